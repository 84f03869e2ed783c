#include "faxor/analysis/call_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faxor/analysis/pe_image_buffer.h"
#include "tests/core/pe_builder.h"

namespace {

using TBytes = std::vector<uint8_t>;

TBytes Uleb(uint64_t v) {
  TBytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(uint8_t(b | (v ? 0x80 : 0)));
  } while (v);
  return out;
}
TBytes Sleb(int64_t v) {
  TBytes out;
  for (bool more = true; more;) {
    uint8_t b = v & 0x7F;
    v >>= 7;
    more = !((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40)));
    out.push_back(uint8_t(b | (more ? 0x80 : 0)));
  }
  return out;
}
TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Call-frame instructions (data alignment -4: offset n means CFA - 4n).
TBytes DefCfa(uint8_t reg, uint32_t off) { return Cat({{0x0C, reg}, Uleb(off)}); }
TBytes DefCfaOffset(uint32_t off) { return Cat({{0x0E}, Uleb(off)}); }
TBytes DefCfaRegister(uint8_t reg) { return {0x0D, reg}; }
TBytes Offset(uint8_t reg, uint32_t n) { return Cat({{uint8_t(0x80 | reg)}, Uleb(n)}); }
TBytes Restore(uint8_t reg) { return {uint8_t(0xC0 | reg)}; }
TBytes Advance(uint8_t d) { return {uint8_t(0x40 | d)}; }
const TBytes kRemember{0x0A}, kRestoreState{0x0B};
// DW_OP_breg<reg> off [DW_OP_deref]
TBytes Breg(uint8_t reg, int32_t off, bool deref) {
  TBytes e = Cat({{uint8_t(0x70 + reg)}, Sleb(off)});
  if (deref) e.push_back(0x06);
  return e;
}
TBytes DefCfaExpression(const TBytes& e) { return Cat({{0x0F}, Uleb(e.size()), e}); }
TBytes Expression(uint8_t reg, const TBytes& e) { return Cat({{0x10, reg}, Uleb(e.size()), e}); }

// An .eh_frame section at Address, record by record.
struct TEhFrameBuilder {
  TAddr Address = 0x00403000;
  TBytes B;

  size_t Begin() {
    const size_t at = B.size();
    B.resize(at + 4);
    return at;
  }
  void End(size_t at) {
    while ((B.size() - at) % 4) B.push_back(0);  // DW_CFA_nop
    const uint32_t length = uint32_t(B.size() - at - 4);
    for (int i = 0; i < 4; ++i) B[at + i] = uint8_t(length >> (8 * i));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) B.push_back(uint8_t(v >> (8 * i)));
  }
  void Add(const TBytes& bytes) { B.insert(B.end(), bytes.begin(), bytes.end()); }

  // A CIE: code alignment 1, data alignment -4, return address column 8.
  size_t Cie(const std::string& augmentation, const TBytes& augmentationData, const TBytes& instructions,
             uint8_t version = 1) {
    const size_t at = Begin();
    U32(0);
    B.push_back(version);
    Add(TBytes(augmentation.begin(), augmentation.end()));
    B.push_back(0);
    Add(Uleb(1));
    Add(Sleb(-4));
    if (version == 1) B.push_back(crEip);
    else Add(Uleb(crEip));
    if (!augmentation.empty() && augmentation[0] == 'z') Add(Cat({Uleb(augmentationData.size()), augmentationData}));
    Add(instructions);
    End(at);
    return at;
  }
  // The usual CIE of i386 code: "zR", pc-relative 4-byte pointers, CFA =
  // esp + 4, return address at CFA - 4.
  size_t UsualCie() { return Cie("zR", {0x1B}, Cat({DefCfa(crEsp, 4), Offset(crEip, 1)})); }
  // An FDE for [begin, begin + range) with pc-relative pointers.
  size_t Fde(size_t cie, TAddr begin, uint32_t range, const TBytes& instructions, const TBytes& augmentation = {}) {
    const size_t at = Begin();
    U32(uint32_t(B.size() - cie));
    U32(begin - (Address + uint32_t(B.size())));
    U32(range);
    Add(Cat({Uleb(augmentation.size()), augmentation}));
    Add(instructions);
    End(at);
    return at;
  }
  TEhFrameTable Table() const {
    TEhFrameTable t;
    EXPECT_TRUE(t.Load(B, Address));
    return t;
  }
};

std::string Text(const TCfiRule& r) {
  static const char* const names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};
  const std::string reg = r.Reg < 9 ? names[r.Reg] : "?";
  switch (r.Kind) {
    case ckUnspecified: return "u";
    case ckUndefined: return "undef";
    case ckSameValue: return "s";
    case ckOffset: return "c" + std::to_string(r.Offset);
    case ckValOffset: return "v" + std::to_string(r.Offset);
    case ckRegister: return reg;
    case ckExpression: return std::string(r.Simple ? "" : "?") + "*(" + reg + std::to_string(r.Offset) + ")" + (r.Deref ? "*" : "");
    case ckValExpression: return "val(" + reg + std::to_string(r.Offset) + ")";
    case ckRegOffset: return reg + "+" + std::to_string(r.Offset);
  }
  return "?";
}

// ---- pointer encodings ---------------------------------------------------------------------------

TEST(EhFramePointers, EncodingsAsTheyOccurInImages) {
  // memory for the indirect case: at 0x5000 the pointer 0x00401234
  TBufferAddressSpace memory(0x5000, {0x34, 0x12, 0x40, 0x00});
  const TEhFrameBases bases{0x1000, 0x2000};
  struct Case {
    const char* name;
    uint8_t encoding;
    TBytes bytes;
    TAddr field;  // address of the field
    bool ok;
    TAddr value;
    size_t length;
  } cases[] = {
      {"absptr", 0x00, {0x78, 0x56, 0x34, 0x12}, 0x9000, true, 0x12345678, 4},
      {"udata2", 0x02, {0xFE, 0xFF}, 0x9000, true, 0xFFFE, 2},
      {"sdata2 negative", 0x0A, {0xFE, 0xFF}, 0x9000, true, 0xFFFFFFFE, 2},
      {"udata4", 0x03, {1, 0, 0, 0}, 0x9000, true, 1, 4},
      {"uleb128", 0x01, {0xE5, 0x8E, 0x26}, 0x9000, true, 624485, 3},
      {"sleb128", 0x09, {0x7F}, 0x9000, true, 0xFFFFFFFF, 1},
      {"udata8 keeps the low half", 0x04, {1, 2, 3, 4, 5, 6, 7, 8}, 0x9000, true, 0x04030201, 8},
      {"pcrel sdata4 backwards", 0x1B, {0xF0, 0xFF, 0xFF, 0xFF}, 0x9000, true, 0x8FF0, 4},
      {"pcrel sdata4 forwards", 0x1B, {0x10, 0, 0, 0}, 0x9000, true, 0x9010, 4},
      {"textrel", 0x23, {4, 0, 0, 0}, 0x9000, true, 0x1004, 4},
      {"datarel", 0x33, {4, 0, 0, 0}, 0x9000, true, 0x2004, 4},
      {"funcrel", 0x43, {4, 0, 0, 0}, 0x9000, true, 0x7004, 4},
      {"aligned skips to the next 4-byte address", 0x50, {0xAA, 0xAA, 0x01, 0, 0, 0}, 0x9002, true, 1, 6},
      {"indirect pcrel (a personality)", 0x9B, {0x00, 0xC0, 0xFF, 0xFF}, 0x9000, true, 0x00401234, 4},
      {"indirect to memory that cannot be read", 0x9B, {0, 0, 0, 0}, 0x9000, false, 0, 0},
      {"omit", 0xFF, {}, 0x9000, true, 0, 0},
      {"unknown format", 0x05, {1, 2, 3, 4}, 0x9000, false, 0, 0},
      {"unknown application", 0x63, {1, 2, 3, 4}, 0x9000, false, 0, 0},
      {"truncated", 0x03, {1, 2}, 0x9000, false, 0, 0},
      {"unterminated uleb128", 0x01, {0x80, 0x80}, 0x9000, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 0;
    TAddr value = 0;
    EXPECT_EQ(ReadEncodedPointer(c.bytes.data(), c.bytes.size(), at, c.encoding, c.field, bases, 0x7000, &memory,
                                 value),
              c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(at, c.length);
  }
}

// ---- rows -------------------------------------------------------------------------------------------

// A function with a frame pointer and three saved registers, an early exit
// in its middle (remember/restore state) and its epilogue:
//   $00 push ebp        $01 mov ebp,esp   $03 push edi/esi/ebx ... $06 body
//   $20 pop ebx ... leave; ret (early exit)   $26 body goes on   $3f ret
TBytes PrologueAndEpilogue() {
  return Cat({Advance(1), DefCfaOffset(8), Offset(crEbp, 2), Advance(2), DefCfaRegister(crEbp), Advance(3),
              Offset(crEdi, 3), Offset(crEsi, 4), Offset(crEbx, 5), Advance(0x1A), kRemember, Restore(crEbx),
              Restore(crEsi), Restore(crEdi), Restore(crEbp), DefCfa(crEsp, 4), Advance(6), kRestoreState,
              Advance(0x19), DefCfa(crEsp, 4)});
}

TEST(EhFrameTable, RowsFollowThePrologueTheEarlyExitAndTheEpilogue) {
  TEhFrameBuilder b;
  const size_t cie = b.UsualCie();
  const TAddr f = 0x00401000;
  b.Fde(cie, f, 0x40, PrologueAndEpilogue());
  const TEhFrameTable table = b.Table();
  ASSERT_EQ(table.Fdes().size(), 1u);
  EXPECT_EQ(table.Fdes()[0].Begin, f);
  EXPECT_EQ(table.Fdes()[0].End, f + 0x40);
  struct Case {
    uint32_t offset;
    const char *cfa, *ebp, *ebx, *ra;
    uint32_t rowBegin, rowEnd;
  } cases[] = {
      {0x00, "esp+4", "u", "u", "c-4", 0x00, 0x01},     {0x01, "esp+8", "c-8", "u", "c-4", 0x01, 0x03},
      {0x02, "esp+8", "c-8", "u", "c-4", 0x01, 0x03},   {0x03, "ebp+8", "c-8", "u", "c-4", 0x03, 0x06},
      {0x06, "ebp+8", "c-8", "c-20", "c-4", 0x06, 0x20}, {0x1F, "ebp+8", "c-8", "c-20", "c-4", 0x06, 0x20},
      {0x20, "esp+4", "u", "u", "c-4", 0x20, 0x26},     {0x25, "esp+4", "u", "u", "c-4", 0x20, 0x26},
      {0x26, "ebp+8", "c-8", "c-20", "c-4", 0x26, 0x3F}, {0x3F, "esp+4", "c-8", "c-20", "c-4", 0x3F, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    TCfiRow row;
    ASSERT_TRUE(table.RowAt(f + c.offset, row));
    EXPECT_EQ(Text(row.Cfa), c.cfa);
    EXPECT_EQ(Text(row.Regs[crEbp]), c.ebp);
    EXPECT_EQ(Text(row.Regs[crEbx]), c.ebx);
    EXPECT_EQ(Text(row.Regs[crEip]), c.ra);
    EXPECT_EQ(row.Begin, f + c.rowBegin);
    EXPECT_EQ(row.End, f + c.rowEnd);
  }
  std::vector<TCfiRow> rows;
  ASSERT_TRUE(table.Rows(table.Fdes()[0], rows));
  ASSERT_EQ(rows.size(), 7u);
  for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i].End, rows[i + 1].Begin);
  TCfiRow row;
  EXPECT_FALSE(table.RowAt(f - 1, row));
  EXPECT_FALSE(table.RowAt(f + 0x40, row));
}

// Several objects' tables one after the other, as the linker joins them:
// each with its CIE, the FDEs out of address order, a zero terminator in
// between, and a CIE with a personality routine and FDEs with an LSDA.
TEST(EhFrameTable, JoinedTablesWithPersonalitiesAndTerminatorsAreIndexedInAddressOrder) {
  TEhFrameBuilder b;
  const size_t first = b.UsualCie();
  b.Fde(first, 0x00402000, 0x10, {});
  b.Fde(first, 0x00401000, 0x20, {});
  b.U32(0);  // the terminator of the first object
  // "zPLR": personality indirect pc-relative, LSDA and FDE pointers pc-relative
  const size_t second = b.Cie("zPLR", {0x9B, 0, 0, 0, 0, 0x1B, 0x1B}, Cat({DefCfa(crEsp, 4), Offset(crEip, 1)}));
  b.Fde(second, 0x00401800, 0x30, Cat({Advance(1), DefCfaOffset(8)}), {0x10, 0, 0, 0});
  b.Fde(second, 0x00401900, 0, {});  // code the linker dropped
  const TEhFrameTable table = b.Table();
  EXPECT_FALSE(table.Damaged());
  ASSERT_EQ(table.Cies().size(), 2u);
  EXPECT_EQ(table.Cies()[1].Augmentation, "zPLR");
  EXPECT_EQ(table.Cies()[1].FdeEncoding, 0x1B);
  EXPECT_EQ(table.Cies()[1].LsdaEncoding, 0x1B);
  ASSERT_EQ(table.Fdes().size(), 3u);
  EXPECT_EQ(table.Fdes()[0].Begin, 0x00401000u);
  EXPECT_EQ(table.Fdes()[1].Begin, 0x00401800u);
  EXPECT_EQ(table.Fdes()[2].Begin, 0x00402000u);
  EXPECT_NE(table.Fdes()[1].Lsda, 0u);
  TCfiRow row;
  ASSERT_TRUE(table.RowAt(0x00401801, row));
  EXPECT_EQ(Text(row.Cfa), "esp+8");
  EXPECT_FALSE(table.RowAt(0x00401900, row));
  EXPECT_EQ(table.FindFde(0x0040201F), nullptr);
  EXPECT_EQ(table.FindFde(0x0040200F), &table.Fdes()[2]);
}

TEST(EhFrameTable, ExpressionsOfRealignedStacks) {
  // lea ecx,[esp+4]; and esp,-16; push [ecx-4]; push ebp; mov ebp,esp; push ecx
  TEhFrameBuilder b;
  const size_t cie = b.UsualCie();
  const TAddr f = 0x00401000;
  b.Fde(cie, f, 0x40,
        Cat({Advance(4), DefCfa(crEcx, 0), Advance(9), Expression(crEbp, Breg(crEbp, 0, false)), Advance(1),
             DefCfaExpression(Breg(crEbp, -4, true)), Advance(1),
             Expression(crEbx, {0x30, 0x22}) /* DW_OP_lit0 DW_OP_plus: not understood */}));
  const TEhFrameTable table = b.Table();
  TCfiRow row;
  ASSERT_TRUE(table.RowAt(f + 0x0E, row));
  EXPECT_EQ(Text(row.Cfa), "*(ebp-4)*");
  EXPECT_EQ(Text(row.Regs[crEbp]), "*(ebp0)");
  ASSERT_TRUE(table.RowAt(f + 0x0F, row));
  EXPECT_EQ(Text(row.Regs[crEbx]), "?*(eax0)");

  // unwinding it: ebp = $1000 holds the caller's ebp, $0ffc the saved ecx
  // (the CFA), the return address at CFA - 4
  TBufferAddressSpace stack(0x0F00, TBytes(0x200, 0));
  auto put = [&](TAddr at, uint32_t v) {
    for (int i = 0; i < 4; ++i) stack.Data[at - 0x0F00 + i] = uint8_t(v >> (8 * i));
  };
  put(0x1000, 0x2000);  // caller's ebp
  put(0x0FFC, 0x1040);  // saved ecx = CFA
  put(0x103C, 0x00405678);
  ASSERT_TRUE(table.RowAt(f + 0x0E, row));
  TCallFrameRegisters regs = TCallFrameRegisters::Of(f + 0x0E, 0x0FF0, 0x1000, 7, 8, 9);
  TAddr slot = 0;
  ASSERT_TRUE(UnwindCallFrame(stack, row, regs, slot));
  EXPECT_EQ(regs.Value[crEsp], 0x1040u);
  EXPECT_EQ(regs.Value[crEbp], 0x2000u);
  EXPECT_EQ(regs.Value[crEip], 0x00405678u);
  EXPECT_EQ(slot, 0x103Cu);
  EXPECT_EQ(regs.Value[crEbx], 7u);
  EXPECT_FALSE(regs.Has(crEcx));
}

// Damage of every kind ends in "no rule", never in a fault or a wrong row.
TEST(EhFrameTable, DamagedTablesAnswerNoRule) {
  const TAddr f = 0x00401000;
  struct Case {
    const char* name;
    TBytes instructions;
    bool row;  // a row for f + 2
  } cases[] = {
      {"restore_state without remember_state", Cat({Advance(1), kRestoreState}), false},
      {"an unknown instruction", Cat({Advance(1), {0x3F}}), false},
      {"an expression longer than its record", Cat({Advance(1), {0x0F, 0x7F}}), false},
      {"an unknown instruction after the row", Cat({Advance(3), {0x3F}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEhFrameBuilder b;
    b.Fde(b.UsualCie(), f, 0x10, c.instructions);
    const TEhFrameTable table = b.Table();
    TCfiRow row;
    EXPECT_EQ(table.RowAt(f + 2, row), c.row);
  }
  {
    SCOPED_TRACE("remember_state without end");
    TBytes deep;
    for (int i = 0; i < 100; ++i) deep.push_back(0x0A);
    TEhFrameBuilder b;
    b.Fde(b.UsualCie(), f, 0x10, deep);
    TCfiRow row;
    EXPECT_FALSE(b.Table().RowAt(f, row));
  }
  struct Load {
    const char* name;
    bool loads;
    size_t fdes;
    bool damaged;
  };
  auto load = [](const Load& c, const TBytes& bytes) {
    SCOPED_TRACE(c.name);
    TEhFrameTable table;
    EXPECT_EQ(table.Load(bytes, 0x00403000), c.loads);
    EXPECT_EQ(table.Fdes().size(), c.fdes);
    EXPECT_EQ(table.Damaged(), c.damaged);
  };
  TEhFrameBuilder good;
  const size_t cie = good.UsualCie();
  good.Fde(cie, f, 0x10, {});
  TBytes truncated = good.B;
  truncated.resize(truncated.size() - 3);
  load({"the last record cut short", true, 0, true}, truncated);
  TBytes badLength = good.B;
  badLength[cie + 3] = 0x7F;
  load({"a length past the end", false, 0, true}, badLength);
  TBytes orphan = good.B;
  orphan[good.B.size() - 0x14 + 4] += 8;  // the FDE's CIE pointer points nowhere
  load({"an FDE without its CIE", true, 0, true}, orphan);
  TBytes version = good.B;
  version[cie + 8] = 2;
  load({"a CIE of an unknown version", false, 0, true}, version);
  TEhFrameBuilder fdeFirst;
  fdeFirst.U32(12);
  fdeFirst.U32(4);
  fdeFirst.U32(0);
  fdeFirst.U32(0);
  load({"no CIE first", false, 0, false}, fdeFirst.B);
  load({"nothing", false, 0, false}, {});
}

// ---- finding and following the tables of a module ------------------------------------------------

TEST(CallFrameModules, TheSectionIsFoundByItsNameOrByItsContent) {
  TEhFrameBuilder b;
  TTestModule m;
  b.Address = m.Base + TTestModule::kSize;
  b.Fde(b.UsualCie(), m.CodeAt(0), 0x10, {});
  struct Case {
    const char* name;
    bool cie;  // the section holds the table (else other data)
    bool found;
  } cases[] = {
      {".eh_fram", true, true},
      {"/4", true, true},
      {"/4", false, false},
      {".rdata2", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.cie ? " with a table" : " with other data"));
    m.ExtraName = c.name;
    m.Extra = c.cie ? b.B : TBytes(64, 0x11);
    const TPeImageBuffer image = m.Load();
    TAddr address = 0;
    uint32_t size = 0;
    EXPECT_EQ(FindEhFrameSection(image, m.Base, address, size), c.found);
    if (c.found) {
      EXPECT_EQ(address, b.Address);
      EXPECT_EQ(size, 0x1000u);
    }
    TCallFrameTables tables;
    EXPECT_EQ(tables.TableFor(image, m.CodeAt(4)) != nullptr, c.found);
    EXPECT_EQ(tables.TableFor(image, m.CodeAt(0x10)), nullptr);  // past the FDE
    EXPECT_EQ(tables.Count(), 1u);                               // one reading per module
  }
}

// A module unloaded and another loaded at its base: the table read from the
// first is not the second's (their headers differ), in either order.
TEST(CallFrameModules, AnotherModuleAtTheSameBaseGetsItsOwnTable) {
  TEhFrameBuilder b;
  TTestModule with;
  b.Address = with.Base + TTestModule::kSize;
  b.Fde(b.UsualCie(), with.CodeAt(0), 0x10, {});
  with.ExtraName = ".eh_fram";
  with.Extra = b.B;
  TTestModule without;  // no table, a smaller image
  const TPeImageBuffer first = with.Load(), second = without.Load();
  TCallFrameTables tables;
  EXPECT_NE(tables.TableFor(first, with.CodeAt(4)), nullptr);
  EXPECT_EQ(tables.TableFor(second, without.CodeAt(4)), nullptr);
  EXPECT_NE(tables.TableFor(first, with.CodeAt(4)), nullptr);
  EXPECT_EQ(tables.Count(), 1u);
}

// main $00 -> A $40 -> B $80 (waits at $90 in a call's return), each
// frame-less with locals; the stack holds stale return addresses between
// the frames. The walk reads exactly the return-address slots.
struct CallFrameWalk : ::testing::Test {
  static constexpr TAddr kStack = 0x00100000;
  TTestModule Module;
  TPeImageBuffer Image;
  TBufferAddressSpace Stack{kStack, TBytes(0x100, 0)};
  TJointSpace Memory;
  TCallFrameTables Tables;

  void SetUp() override {
    TEhFrameBuilder b;
    b.Address = Module.Base + TTestModule::kSize;
    const size_t cie = b.UsualCie();
    // sub esp,N at +3: CFA esp+4+N from +3 on (main N=8, A N=0x10, B N=0x20)
    b.Fde(cie, Module.CodeAt(0x00), 0x40, Cat({Advance(3), DefCfaOffset(12)}));
    b.Fde(cie, Module.CodeAt(0x40), 0x40, Cat({Advance(3), DefCfaOffset(0x14)}));
    b.Fde(cie, Module.CodeAt(0x80), 0x40, Cat({Advance(3), DefCfaOffset(0x24)}));
    Module.ExtraName = ".eh_fram";
    Module.Extra = b.B;
    Module.Code.assign(0x100, 0x90);
    Module.Code[0x90] = 0xC3;  // B's ret
    ASSERT_TRUE(Image.LoadImage(Module.Build()));
    Memory.Parts = {&Image, &Stack};
  }
  void Put(TAddr at, uint32_t v) {
    for (int i = 0; i < 4; ++i) Stack.Data[at - kStack + i] = uint8_t(v >> (8 * i));
  }
};

TEST_F(CallFrameWalk, EveryFrameFollowsFromItsCalleesRow) {
  // B at $90 with esp $00: its frame $00..$24, return into A at $20
  const TAddr ra1 = Module.CodeAt(0x60), ra2 = Module.CodeAt(0x20), ra3 = 0x7F000000;
  Put(kStack + 0x08, Module.CodeAt(0x70));  // stale
  Put(kStack + 0x20, ra1);
  Put(kStack + 0x28, Module.CodeAt(0x30));  // stale
  Put(kStack + 0x34, ra2);
  Put(kStack + 0x40, ra3);  // main's return: outside every module
  std::vector<TAddr> judged;
  auto judge = [&](TAddr ra) {
    judged.push_back(ra);
    return ra != ra3;
  };
  const TCallFrameRegisters start = TCallFrameRegisters::Of(Module.CodeAt(0x90), kStack, 0x55, 1, 2, 3);
  TCallFrameRegisters last;
  const std::vector<TExactFrame> frames =
      WalkCallFrames(Memory, Tables, start, kStack, kStack + 0x100, judge, 100, &last);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].CalleeEsp, kStack);
  EXPECT_EQ(frames[0].RaSlot, kStack + 0x20);
  EXPECT_EQ(frames[0].ReturnAddr, ra1);
  EXPECT_EQ(frames[1].CalleeEsp, kStack + 0x24);
  EXPECT_EQ(frames[1].RaSlot, kStack + 0x34);
  EXPECT_EQ(judged, (std::vector<TAddr>{ra1, ra2, ra3}));
  EXPECT_EQ(last.Value[crEip], ra2);
  EXPECT_EQ(last.Value[crEbp], 0x55u);  // never saved: the same register

  const TExactStackSlots slots(frames);
  struct Case {
    TAddr slot;
    TExactStackSlots::TKind kind;
  } cases[] = {{kStack + 0x08, TExactStackSlots::esNoFrame}, {kStack + 0x20, TExactStackSlots::esFrame},
               {kStack + 0x28, TExactStackSlots::esNoFrame}, {kStack + 0x34, TExactStackSlots::esFrame},
               {kStack + 0x38, TExactStackSlots::esOpen},    {kStack - 4, TExactStackSlots::esOpen}};
  for (const Case& c : cases) EXPECT_EQ(slots.At(c.slot), c.kind) << std::hex << c.slot;
}

// A throw's registers: the return address of a call that was the last
// instruction of A, so that it is the first byte of B. A's row (the call's)
// gives A's frame; B's would read A's locals as the return address.
TEST_F(CallFrameWalk, AReturnAddressPastItsProcedureIsReadAsItsCall) {
  const TAddr ra2 = Module.CodeAt(0x20);
  Put(kStack + 0x24, Module.CodeAt(0x30));  // A's local, a stale value
  Put(kStack + 0x34, ra2);
  auto all = [](TAddr ra) { return ra != 0; };
  const TCallFrameRegisters start = TCallFrameRegisters::Of(Module.CodeAt(0x80), kStack + 0x24, 0, 0, 0, 0);
  const std::vector<TExactFrame> frames =
      WalkCallFrames(Memory, Tables, start, kStack, kStack + 0x100, all, 1, nullptr, true);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].RaSlot, kStack + 0x34);
  EXPECT_EQ(frames[0].ReturnAddr, ra2);
  const std::vector<TExactFrame> asInstruction =
      WalkCallFrames(Memory, Tables, start, kStack, kStack + 0x100, all, 1, nullptr, false);
  ASSERT_EQ(asInstruction.size(), 1u);
  EXPECT_NE(asInstruction[0].ReturnAddr, ra2);
}

TEST_F(CallFrameWalk, WhereNoTableCoversTheCodeTheWalkStopsUnlessAtAReturn) {
  Put(kStack + 0x00, Module.CodeAt(0x60));
  Put(kStack + 0x14, Module.CodeAt(0x20));
  auto all = [](TAddr ra) { return ra != 0; };
  struct Case {
    const char* name;
    TAddr eip;
    TAddr esp;
    size_t frames;
  } cases[] = {
      // a stub of its own at $c0 (no FDE) standing on its ret: the return
      // address is on top, and A's frame follows from A's row
      {"a ret outside the tables", Module.CodeAt(0xC0), kStack, 2},
      {"other code outside the tables", Module.CodeAt(0xC1), kStack, 0},
      {"a stack pointer outside the stack", Module.CodeAt(0x90), kStack + 0x100, 0},
  };
  Module.Code[0xC0] = 0xC2;  // ret n
  ASSERT_TRUE(Image.LoadImage(Module.Build()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TCallFrameRegisters start = TCallFrameRegisters::Of(c.eip, c.esp, 0, 0, 0, 0);
    EXPECT_EQ(WalkCallFrames(Memory, Tables, start, kStack, kStack + 0x100, all).size(), c.frames);
  }
  // the rules need a register nobody knows
  TCfiRow row;
  row.Cfa.Kind = ckRegOffset;
  row.Cfa.Reg = crEbp;
  row.Cfa.Offset = 8;
  row.Regs[crEip].Kind = ckOffset;
  row.Regs[crEip].Offset = -4;
  TCallFrameRegisters regs;
  regs.Set(crEsp, kStack);
  TAddr slot = 0;
  EXPECT_FALSE(UnwindCallFrame(Memory, row, regs, slot));
  regs.Set(crEbp, kStack + 0x18);
  EXPECT_TRUE(UnwindCallFrame(Memory, row, regs, slot));
  EXPECT_EQ(slot, kStack + 0x1C);
  row.Regs[crEip].Kind = ckUndefined;  // the outermost frame
  EXPECT_FALSE(UnwindCallFrame(Memory, row, regs, slot));
}

// ---- the work of a walk --------------------------------------------------------------------------

// A deep stack of frames of one procedure (CFA esp + 8, the return address
// at CFA - 4), every one returning into it, and its FDE: short, or 64 KB of
// instructions that all come before its only row ends, so that finding any
// of its rows runs all of them.
struct CallFrameWalkWork : ::testing::Test {
  static constexpr TAddr kStack = 0x00100000;
  static constexpr size_t kFrames = 20000;
  static constexpr uint32_t kLongInstructions = 0x8000;  // def_cfa_offset 8, two bytes each
  TTestModule Module;
  TPeImageBuffer Image;
  TBufferAddressSpace Stack{kStack, TBytes(8 * kFrames, 0)};
  TJointSpace Memory;
  TCallFrameTables Tables;

  // callSites: how many places in the procedure the frames return to, in turn
  void Build(bool longFde, uint32_t callSites) {
    TEhFrameBuilder b;
    b.Address = Module.Base + TTestModule::kSize;
    TBytes instructions = DefCfaOffset(8);
    if (longFde)
      for (uint32_t i = 1; i < kLongInstructions; ++i) instructions.insert(instructions.end(), {0x0E, 8});
    b.Fde(b.UsualCie(), Module.CodeAt(0), 0x1000, instructions);
    Module.ExtraName = ".eh_fram";
    Module.Extra = b.B;
    ASSERT_TRUE(Image.LoadImage(Module.Build()));
    Memory.Parts = {&Image, &Stack};
    for (size_t i = 0; i < kFrames; ++i) {
      const uint32_t ra = ReturnAddr(i, callSites);
      for (int k = 0; k < 4; ++k) Stack.Data[8 * i + 4 + k] = uint8_t(ra >> (8 * k));
    }
  }
  TAddr ReturnAddr(size_t frame, uint32_t callSites) const { return Module.CodeAt(0x10 + uint32_t(frame % callSites)); }
  std::vector<TExactFrame> Walk(TCallFrameWork* work) {
    const TCallFrameRegisters start = TCallFrameRegisters::Of(Module.CodeAt(0xFF0), kStack, 0, 0, 0, 0);
    return WalkCallFrames(Memory, Tables, start, kStack, kStack + TAddr(Stack.Data.size()),
                          [](TAddr) { return true; }, kFrames + 1, nullptr, false, work);
  }
};

// Each frame of the long FDE costs at least its instructions: a walk ends
// once its limit is passed (by one unit at most), keeping the frames found
// up to there, each the right one.
TEST_F(CallFrameWalkWork, ALimitedWalkStopsWithinItsLimitAndKeepsItsFrames) {
  Build(true, 0xF00);
  for (uint64_t limit : {uint64_t(0), uint64_t(1), uint64_t(kLongInstructions), uint64_t(300000)}) {
    SCOPED_TRACE(limit);
    TCallFrameWork work;
    work.Limit = limit;
    const std::vector<TExactFrame> frames = Walk(&work);
    EXPECT_TRUE(work.Exhausted());
    EXPECT_EQ(work.Spent, limit + 1);
    EXPECT_LE(frames.size(), limit / kLongInstructions);
    EXPECT_GE(frames.size() + 1, limit / (kLongInstructions + 8));
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].RaSlot, kStack + 8 * i + 4);
      ASSERT_EQ(frames[i].ReturnAddr, ReturnAddr(i, 0xF00));
    }
  }
  // without a limit of its own the walk has the default one
  const std::vector<TExactFrame> frames = Walk(nullptr);
  EXPECT_GT(frames.size(), 0u);
  EXPECT_LE(frames.size(), TCallFrameWork::kDefaultLimit / kLongInstructions);
}

// Ordinary stacks are walked whole under the default limit, however deep:
// short FDEs cost little, and a recursion returning to the same place again
// and again finds that place's row once, however long its FDE.
TEST_F(CallFrameWalkWork, DeepStacksAreWalkedWholeUnderTheDefaultLimit) {
  struct Case {
    const char* name;
    bool longFde;
    uint32_t callSites;
  } cases[] = {
      {"a short FDE, many call sites", false, 0xF00},
      {"a long FDE, one call site", true, 1},
      {"a long FDE, a recursion through two call sites", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables.Clear();
    Build(c.longFde, c.callSites);
    TCallFrameWork work;
    const std::vector<TExactFrame> frames = Walk(&work);
    ASSERT_EQ(frames.size(), kFrames);
    EXPECT_EQ(frames.back().RaSlot, kStack + 8 * (kFrames - 1) + 4);
    EXPECT_FALSE(work.Exhausted());
    if (c.longFde) EXPECT_LT(work.Spent, (c.callSites + 1) * (kLongInstructions + 8) + 2 * kFrames);
  }
}

}  // namespace
