#include "faxor/analysis/stack_tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "faxor/analysis/pe_image_buffer.h"
#include "support/text.h"
#include "tests/core/fake_symbols.h"
#include "tests/core/pe_builder.h"

namespace {

// A small DLL image with these functions (offsets into its code):
//   main $00: push ebp; mov ebp,esp; call A (ret $08); pop ebp; ret
//   A    $40: push ebp; mov ebp,esp; call B (ret $48); pop ebp; ret
//   B    $80: push ebp; mov ebp,esp; mov eax,[0] (faults at $83); pop ebp; ret
//   C    $c0: push ebp; mov ebp,esp; call C (ret $c8); call B (ret $cd); pop ebp; ret
//   D   $100: push ebp; mov ebp,esp; call C (ret $108); pop ebp; ret
//   E   $140: push ebp; mov ebp,esp; nop; nop; ret            (calls nothing)
//   R   $180: ret                                              (a raise routine by its name)
//   F   $1c0: push ebp; mov ebp,esp; call R (ret $1c8); pop ebp; ret
//   T   $200: jmp B                                             (a jump stub)
//   U   $210: mov edi,edi; push ebp; mov ebp,esp; pop ebp; jmp [$230] (an export's stub; $230 holds T)
//   G   $240: push ebp; mov ebp,esp; call T (ret $248); pop ebp; ret
//   H   $280: push ebp; mov ebp,esp; call U (ret $288); pop ebp; ret
//   K   $2c0: push ebp; mov ebp,esp; nop; pop ebp; ret     (its body)
//   Kc  $300: call B (ret $305); jmp $2c4                   (K's cold part)
//   L   $340: push ebp; mov ebp,esp; call K (ret $348); pop ebp; ret
//   M   $380: mov eax,[esp+4]; jmp eax; call [eax+10h] (ret $389); ret
//                                  (its call lies where the analysis cannot follow)
//   N   $3c0: push ebp; mov ebp,esp; call M (ret $3c8); pop ebp; ret
// plus a stack buffer, the two joined into one address space.
constexpr uint32_t kMain = 0x00, kA = 0x40, kB = 0x80, kC = 0xC0, kD = 0x100, kE = 0x140, kR = 0x180, kF = 0x1C0;
constexpr uint32_t kT = 0x200, kU = 0x210, kSlot = 0x230, kG = 0x240, kH = 0x280;
constexpr uint32_t kK = 0x2C0, kKCold = 0x300, kL = 0x340, kM = 0x380, kN = 0x3C0;
constexpr TAddr kStackBase = 0x00100000;

std::vector<uint8_t> CallTo(uint32_t at, uint32_t target) {
  const uint32_t d = target - (at + 5);
  return {0xE8, uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
}

TTestModule MakeModule() {
  TTestModule m;
  m.Base = 0x10000000;
  m.Code.assign(0x400, 0xCC);
  auto put = [&](uint32_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), m.Code.begin() + at);
    return at + uint32_t(bytes.size());
  };
  auto prologue = [&](uint32_t at) { return put(at, {0x55, 0x89, 0xE5}); };
  const uint32_t c = TTestModule::kCodeRva;
  uint32_t p = prologue(kMain);
  p = put(p, CallTo(c + p, c + kA));
  put(p, {0x5D, 0xC3});
  p = prologue(kA);
  p = put(p, CallTo(c + p, c + kB));
  put(p, {0x5D, 0xC3});
  p = prologue(kB);
  put(p, {0xA1, 0, 0, 0, 0, 0x5D, 0xC3});
  p = prologue(kC);
  p = put(p, CallTo(c + p, c + kC));
  p = put(p, CallTo(c + p, c + kB));
  put(p, {0x5D, 0xC3});
  p = prologue(kD);
  p = put(p, CallTo(c + p, c + kC));
  put(p, {0x5D, 0xC3});
  p = prologue(kE);
  put(p, {0x90, 0x90, 0xC3});
  put(kR, {0xC3});
  p = prologue(kF);
  p = put(p, CallTo(c + p, c + kR));
  put(p, {0x5D, 0xC3});
  std::vector<uint8_t> jump = CallTo(c + kT, c + kB);
  jump[0] = 0xE9;
  put(kT, jump);
  const uint32_t slot = uint32_t(m.Base) + c + kSlot;
  put(kU, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25, uint8_t(slot), uint8_t(slot >> 8), uint8_t(slot >> 16),
           uint8_t(slot >> 24)});
  const uint32_t stub = uint32_t(m.Base) + c + kT;
  put(kSlot, {uint8_t(stub), uint8_t(stub >> 8), uint8_t(stub >> 16), uint8_t(stub >> 24)});
  p = prologue(kG);
  p = put(p, CallTo(c + p, c + kT));
  put(p, {0x5D, 0xC3});
  p = prologue(kH);
  p = put(p, CallTo(c + p, c + kU));
  put(p, {0x5D, 0xC3});
  p = prologue(kK);
  put(p, {0x90, 0x5D, 0xC3});
  p = put(kKCold, CallTo(c + kKCold, c + kB));
  std::vector<uint8_t> back = CallTo(c + p, c + kK + 4);
  back[0] = 0xE9;
  put(p, back);
  p = prologue(kL);
  p = put(p, CallTo(c + p, c + kK));
  put(p, {0x5D, 0xC3});
  put(kM, {0x8B, 0x44, 0x24, 0x04, 0xFF, 0xE0, 0xFF, 0x50, 0x10, 0xC3});
  p = prologue(kN);
  p = put(p, CallTo(c + p, c + kM));
  put(p, {0x5D, 0xC3});
  m.Exports = {{"main", c + kMain}, {"A", c + kA}, {"B", c + kB}, {"C", c + kC}, {"D", c + kD}, {"E", c + kE},
               {"@System@@RaiseExcept", c + kR}, {"F", c + kF}, {"T", c + kT}, {"U", c + kU}, {"G", c + kG},
               {"H", c + kH}};
  return m;
}

class TJoined : public IAddressSpace {
 public:
  std::vector<const IAddressSpace*> Parts;
  bool Read(TAddr addr, void* dest, uint32_t len) const override {
    for (auto* p : Parts)
      if (p->Read(addr, dest, len)) return true;
    return false;
  }
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override {
    for (auto* p : Parts)
      if (p->QueryRegion(addr, info)) return true;
    return false;
  }
};


std::shared_ptr<const IModuleSymbols> gSymbols;
std::shared_ptr<const IModuleSymbols> SymbolsOf(TAddr) { return gSymbols; }

struct StackTracer : ::testing::Test {
  TTestModule Module = MakeModule();
  TPeImageBuffer Image;
  TBufferAddressSpace Stack{kStackBase, std::vector<uint8_t>(0x1000, 0)};
  TJoined Memory;
  TStackCaches Caches;
  TTraceEnvironment Env;

  void SetUp() override {
    ASSERT_TRUE(Image.LoadImage(Module.Build()));
    Memory.Parts = {&Image, &Stack};
    Env.memory = &Memory;
    Env.caches = &Caches;
    gSymbols.reset();
  }
  void TearDown() override { gSymbols.reset(); }
  TAddr Code(uint32_t off) const { return Module.CodeAt(off); }
  // A new case: no cached analyses, an empty stack.
  void Restart() {
    Caches.Clear();
    std::fill(Stack.Data.begin(), Stack.Data.end(), 0);
  }
  void Put(TAddr slot, uint32_t v) {
    for (int i = 0; i < 4; ++i) Stack.Data[slot - kStackBase + i] = uint8_t(v >> (8 * i));
  }
  // The thread of a fault in B at $83 with the given slots from stackBottom up.
  TTraceThread FaultThread(TAddr bottom, TAddr ebp) {
    TTraceThread t;
    t.stackBottom = bottom;
    t.stackTop = kStackBase + 0x1000;
    t.ebp = ebp;
    t.exceptAddr = Code(kB + 3);
    t.exceptThread = true;
    t.extException = true;
    return t;
  }
  TTraceResult Trace(const TTraceThread& t, TTraceOptions o = {}, TTraceWork* work = nullptr) {
    TTraceResult r;
    TraceStack(Env, t, o, r, nullptr, nullptr, work);
    return r;
  }
  // Symbols of main, A (TForm1.Button1Click) and B (or the names given),
  // two lines each, and the frames main -> A -> B with frame pointers below
  // kStackBase + 0xF00.
  std::shared_ptr<TFakeSymbols> NamedMainAB(const char16_t* mainName = u"main",
                                            const char16_t* aName = u"TForm1.Button1Click",
                                            const char16_t* bName = u"B") {
    auto sym = std::make_shared<TFakeSymbols>();
    sym->Publics = {{Code(kMain), mainName}, {Code(kA), aName}, {Code(kB), bName}};
    sym->Lines = {{Code(kMain), 10}, {Code(kMain + 3), 11}, {Code(kA), 120}, {Code(kA + 3), 125},
                  {Code(kB), 7},     {Code(kB + 3), 9}};
    gSymbols = sym;
    Env.naming.symbols = SymbolsOf;
    const TAddr x = kStackBase + 0xF00;
    Put(x - 4, Code(kMain + 8));
    Put(x - 8, x);
    Put(x - 12, Code(kA + 8));
    Put(x - 16, x - 8);
    return sym;
  }
  static std::vector<std::u16string> Names(const TTraceResult& r) {
    std::vector<std::u16string> n;
    for (const auto& i : r.callstack) n.push_back(i.FunctionName);
    return n;
  }
};

using N = std::vector<std::u16string>;

TEST(CouldFollowCall, CallFormsEndingAtTheAddress) {
  struct Case {
    std::vector<uint8_t> bytes;  // the 8 bytes before the address
    bool expect;
  } cases[] = {
      {{0, 0, 0, 0xE8, 1, 2, 3, 4}, true},          // call rel32
      {{0, 0, 0, 0, 0, 0, 0xFF, 0xD0}, true},       // call eax
      {{0, 0, 0, 0, 0, 0, 0xFF, 0x18}, true},       // call far [eax]
      {{0, 0, 0, 0, 0, 0xFF, 0x55, 0x08}, true},    // call [ebp+8]
      {{0, 0, 0, 0, 0xFF, 0x14, 0x85, 0}, true},    // call [eax*4+0]... 4 bytes
      {{0, 0, 0xFF, 0x15, 1, 2, 3, 4}, true},       // call [abs32]
      {{0, 0xFF, 0x94, 0x24, 1, 2, 3, 4}, true},    // call [esp+disp32] (7 bytes)
      {{0, 0x9A, 1, 2, 3, 4, 5, 6}, true},          // far call
      {{0, 0, 0, 0, 0, 0, 0xFF, 0xE0}, false},      // jmp eax
      {{0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = c.bytes;
    data.push_back(0xC3);
    TBufferAddressSpace m(0x1000, data);
    EXPECT_EQ(CouldFollowCall(m, 0x1008), c.expect) << int(c.bytes[6]) << " " << int(c.bytes[7]);
  }
  TBufferAddressSpace m(0x1000, std::vector<uint8_t>(4, 0xE8));
  EXPECT_FALSE(CouldFollowCall(m, 0x1004));  // bytes before the buffer cannot be read
}

// main -> A -> B with frame pointers, and without (the same chain from the
// calls alone); a value in code that follows no call is no item.
TEST_F(StackTracer, FramePointerAndFrameLessChainsNameTheCallsInnermostFirst) {
  const TAddr x = kStackBase + 0xF00;
  for (bool withFp : {true, false}) {
    Restart();
    Put(x + 8, Code(kE + 4));  // in code, after a nop: no call before it
    Put(x, 0);                 // main's saved ebp
    Put(x - 4, Code(kMain + 8));
    Put(x - 8, withFp ? x : 0);
    Put(x - 12, Code(kA + 8));
    Put(x - 16, withFp ? x - 8 : 0);
    const TTraceResult r = Trace(FaultThread(x - 16, withFp ? x - 16 : 0));
    SCOPED_TRACE(withFp);
    EXPECT_EQ(Names(r), (N{u"B", u"A", u"main"}));
    ASSERT_EQ(r.callstack.size(), 3u);
    EXPECT_EQ(r.callstack[0].Addr, Code(kB + 3));
    EXPECT_EQ(r.callstack[1].Addr, Code(kA + 3));
    EXPECT_EQ(r.callstack[2].Addr, Code(kMain + 3));
    EXPECT_EQ(r.callstack[1].relAddr, 3u);
    EXPECT_EQ(r.callstack[0].ModuleName, u"test.dll");
    EXPECT_EQ(r.text, u"10001083 test.dll B\r\n10001043 test.dll A\r\n10001003 test.dll main");
    EXPECT_EQ(r.firstAddr, Code(kB + 3));
    EXPECT_EQ(r.crashProc, Code(kB));
  }
}

// A call through a jump stub, and through an export's stub that jumps on
// through a pointer to another stub, reaches the procedure whose frame lies
// above it: the caller is linked, with and without frame pointers, and a
// stale return address left between the two frames (of A, which does call
// B) is no frame.
TEST_F(StackTracer, CallsReachTheirProcedureThroughStubs) {
  const TAddr x = kStackBase + 0xF00;
  for (const auto& [caller, name] : {std::pair{kG, u"G"}, std::pair{kH, u"H"}})
    for (bool withFp : {true, false}) {
      SCOPED_TRACE(TextToUtf8(name) + (withFp ? " with frame pointers" : " without"));
      Restart();
      Put(x, 0);
      Put(x - 4, Code(caller + 8));
      Put(x - 8, withFp ? x : 0);
      Put(x - 20, Code(kA + 8));  // stale
      const TTraceResult r = Trace(FaultThread(x - 28, withFp ? x - 8 : 0));
      EXPECT_EQ(Names(r), (N{u"B", name}));
    }
}

// A return address whose call cannot reach the frame above it (D calls C,
// not B or A), left deeper on the stack between two frames that do link, is
// never a frame of its own: with and without frame pointers, wherever it
// lies between B, A and main.
TEST_F(StackTracer, AStaleReturnAddressBetweenLinkedFramesIsNoFrame) {
  const TAddr x = kStackBase + 0xF00;
  // main's frame at x, A's at x - 8 (a local at x - 12), B's at x - 20 (a
  // local at x - 24); the stale value lies in one of the two locals.
  struct Case {
    const char* where;
    TAddr slot;
  } cases[] = {{"between B and A", x - 24}, {"between A and main", x - 12}};
  for (const Case& c : cases)
    for (bool withFp : {true, false}) {
      SCOPED_TRACE(std::string(c.where) + (withFp ? " with frame pointers" : " without"));
      Restart();
      Put(x, 0);
      Put(x - 4, Code(kMain + 8));
      Put(x - 8, withFp ? x : 0);
      Put(x - 16, Code(kA + 8));
      Put(x - 20, withFp ? x - 8 : 0);
      Put(c.slot, Code(kD + 8));  // stale: D called C, neither A nor B
      const TTraceResult r = Trace(FaultThread(x - 28, withFp ? x - 20 : 0));
      EXPECT_EQ(Names(r), (N{u"B", u"A", u"main"})) << TextToUtf8(r.text);
    }
}

// A frame in a procedure's cold part (its catch blocks, moved far from its
// body, which no jump of the body reaches) belongs to the procedure that
// its caller called, as the symbol tables tell by name: L calls K, K's
// cold part calls B. The frame says it is the cold part.
TEST_F(StackTracer, AFrameInAProceduresColdPartLinksToTheProceduresCaller) {
  auto sym = std::make_shared<TFakeSymbols>();
  sym->Publics = {{Code(kB), u"B"}, {Code(kC), u"C"}, {Code(kK), u"K"}, {Code(kKCold), u"K"}, {Code(kL), u"L"}};
  gSymbols = sym;
  Env.naming.symbols = SymbolsOf;
  const TAddr x = kStackBase + 0xF00;
  for (bool withFp : {true, false}) {
    SCOPED_TRACE(withFp ? "with frame pointers" : "without");
    Restart();
    Put(x, 0);
    Put(x - 4, Code(kL + 8));
    Put(x - 8, withFp ? x : 0);
    Put(x - 12, Code(kKCold + 5));
    Put(x - 16, withFp ? x - 8 : 0);
    const TTraceResult r = Trace(FaultThread(x - 16, withFp ? x - 16 : 0));
    EXPECT_EQ(Names(r), (N{u"B", u"cold part of K", u"L"})) << TextToUtf8(r.text);
  }
}

// A thread inside the handling of its own exception, in code no table
// covers: the slot that holds the dispatcher's return address (F stands for
// the dispatcher) has the exception record and context pointers above it,
// and the stack goes on from the context: a fault at its own instruction,
// an exception raised by a call at that call.
TEST_F(StackTracer, AThreadInItsOwnExceptionGoesOnFromTheDispatchersContext) {
  struct Case {
    const char* name;
    uint32_t code;
    TAddr eip;
    TAddr espOffset;  // from the frames' base
    N names;          // from the interrupted code on
    TAddr firstAddr;
  } cases[] = {
      {"access violation", 0xC0000005u, Code(kB + 3), 0, {u"B", u"A", u"main"}, Code(kB + 3)},
      {"raised by a call", 0xE0001234u, Code(kA + 8), 8, {u"A", u"main"}, Code(kA + 3)},
  };
  const TAddr x = kStackBase + 0x400, record = x + 0x40, context = x + 0x80, y = x + 0x400;
  Env.exceptionDispatcher = Code(kF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Put(x + 0x10, Code(kF + 8));  // the dispatcher's call
    Put(x + 0x14, record);
    Put(x + 0x18, context);
    Put(x + 0x1C, record);
    Put(x + 0x20, context);
    Put(record, c.code);
    Put(context, 0x10007);
    Put(context + 0xB4, y + c.espOffset);  // ebp
    Put(context + 0xB8, c.eip);
    Put(context + 0xC4, y + c.espOffset);  // esp
    Put(y, y + 8);  // B's frame: the saved frame pointer, A's call
    Put(y + 4, Code(kA + 8));
    Put(y + 0xC, Code(kMain + 8));
    TTraceThread t;
    t.stackBottom = x;
    t.stackTop = kStackBase + 0x1000;
    t.noTopItem = true;
    t.registers = TCallFrameRegisters::Of(Code(kE + 4), x, 0, 0, 0, 0);
    const TTraceResult r = Trace(t);
    const N names = Names(r);
    const auto first = std::find(names.begin(), names.end(), c.names.front());
    ASSERT_NE(first, names.end()) << TextToUtf8(r.text);
    EXPECT_EQ(N(first, names.end()), c.names) << TextToUtf8(r.text);
    EXPECT_EQ(r.callstack[size_t(first - names.begin())].Addr, c.firstAddr) << TextToUtf8(r.text);
  }
}

// A frame whose call is indirect and lies where the function analysis
// cannot follow (after a jump through a register): the symbol tables place
// the return address in M and a call ends right at it, so the frame is M's,
// at the line of its call, not of the statement after it.
TEST_F(StackTracer, AnIndirectCallTheAnalysisDidNotReachIsTheFramesCall) {
  auto sym = std::make_shared<TFakeSymbols>();
  sym->Publics = {{Code(kB), u"B"}, {Code(kM), u"M"}, {Code(kN), u"N"}, {Code(kN + 0x40), u"after"}};
  sym->Lines = {{Code(kB), 7}, {Code(kM), 30}, {Code(kM + 6), 31}, {Code(kM + 9), 32}, {Code(kN), 40}};
  gSymbols = sym;
  Env.naming.symbols = SymbolsOf;
  const TAddr x = kStackBase + 0xF00;
  Put(x - 4, Code(kN + 8));
  Put(x - 12, Code(kM + 9));
  const TTraceResult r = Trace(FaultThread(x - 16, 0));
  ASSERT_EQ(Names(r), (N{u"B", u"M", u"N"})) << TextToUtf8(r.text);
  EXPECT_EQ(r.callstack[1].Addr, Code(kM + 6));
  EXPECT_EQ(r.callstack[1].Line, 31);
}

// A saved stack address whose bytes before it happen to read as a call
// (wine leaves such a value above a thread's first frame) is no item: the
// chain ends with main.
TEST_F(StackTracer, StackAddressThatFollowsCallBytesIsNoFrame) {
  const TAddr x = kStackBase + 0xF00;
  const TAddr fake = kStackBase + 0xF80;
  for (TAddr at = fake - 5, i = 0; i < 5; ++i) Stack.Data[at + i - kStackBase] = CallTo(0, 0x40)[i];
  Put(x + 12, fake);
  Put(x - 4, Code(kMain + 8));
  Put(x - 12, Code(kA + 8));
  ASSERT_TRUE(CouldFollowCall(Memory, fake)) << "the bytes before it read as a call";
  const TTraceResult r = Trace(FaultThread(x - 16, 0));
  EXPECT_EQ(Names(r), (N{u"B", u"A", u"main"}));
  EXPECT_EQ(r.text.find(u"???"), std::u16string::npos) << TextToUtf8(r.text);
}

TEST_F(StackTracer, RepeatedRecursionKeepsOneCopyOfTheBlock) {
  // D -> C -> C -> C -> C -> B (fault), no frame pointers.
  TAddr s = kStackBase + 0xF00;
  Put(s, Code(kD + 8));
  for (int i = 0; i < 4; ++i) Put(s -= 4, Code(kC + 8));
  Put(s -= 4, Code(kC + 13));
  const TTraceResult r = Trace(FaultThread(s, 0));
  EXPECT_EQ(Names(r), (N{u"B", u"C", u"C", u"D"}));
  // the innermost C made the call to B, the other the recursive call
  ASSERT_EQ(r.callstack.size(), 4u);
  EXPECT_EQ(r.callstack[1].Addr, Code(kC + 8));
  EXPECT_EQ(r.callstack[2].Addr, Code(kC + 3));
}

TEST_F(StackTracer, PreparedStackGivesTheSameTrace) {
  const TAddr x = kStackBase + 0xF00;
  Put(x - 4, Code(kMain + 8));
  Put(x - 8, x);
  Put(x - 12, Code(kA + 8));
  Put(x - 16, x - 8);
  Put(x - 20, 0x12345678);  // below the stack pointer: never looked at
  const std::string prepared = PrepareStack(Env, x - 16, kStackBase + 0x1000, x - 16);
  const auto entries = ReadPreparedStack(prepared);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], std::make_pair(true, Code(kMain + 8)));
  EXPECT_EQ(entries[1], std::make_pair(true, Code(kA + 8)));
  EXPECT_EQ(prepared.size(), 4u + 2 * 5);
  // the stop value ends the scan
  EXPECT_EQ(ReadPreparedStack(PrepareStack(Env, 0, kStackBase + 0x1000, x - 16, true, Code(kA + 8))).size(), 1u);
  // unreadable range: empty
  EXPECT_TRUE(PrepareStack(Env, 0, kStackBase + 0x2000, x - 16).empty());
  // damaged prepared stacks read as nothing
  EXPECT_TRUE(ReadPreparedStack(std::string("\xff\xff\xff\x7f", 4)).empty());

  TTraceThread t = FaultThread(0, 0);
  t.preparedStack = prepared;
  const TTraceResult r = Trace(t);
  EXPECT_EQ(Names(r), (N{u"B", u"A", u"main"}));
}

// An exception raised by a call to a raise routine: the exception address
// is that call's return address, and the top item is shown at the call.
TEST_F(StackTracer, RaiseCallMovesTheTopItemOntoTheCall) {
  const TAddr x = kStackBase + 0xF00;
  Put(x - 4, Code(kMain + 8));
  Put(x - 8, x);
  TTraceThread t = FaultThread(x - 8, x - 8);
  t.exceptAddr = Code(kF + 8);
  t.extException = false;
  const TTraceResult r = Trace(t);
  ASSERT_FALSE(r.callstack.empty()) << std::string(r.text.begin(), r.text.end());
  EXPECT_EQ(r.callstack[0].Addr, Code(kF + 3));
  EXPECT_EQ(r.callstack[0].FunctionName, u"F");
}

TEST_F(StackTracer, UnreadableStackGivesNothing) {
  TTraceThread t = FaultThread(kStackBase + 0xF00, 0);
  t.stackTop = kStackBase + 0x1004;
  const TTraceResult r = Trace(t);
  EXPECT_TRUE(r.text.empty());
  EXPECT_TRUE(r.callstack.empty());
}

TEST_F(StackTracer, SymbolTableGivesUnitsLinesColumnsAndCrcs) {
  NamedMainAB();
  const TAddr x = kStackBase + 0xF00;
  TTraceOptions both;
  both.showRelAddrs = both.showRelLines = true;
  const TTraceResult r = Trace(FaultThread(x - 16, x - 16), both);
  EXPECT_EQ(r.text,
            u"10001083 +3 test.dll Unit1   9 +2 B\r\n"
            u"10001043 +3 test.dll Unit1 125 +5 TForm1.Button1Click\r\n"
            u"10001003 +3 test.dll Unit1  11 +1 main");
  ASSERT_EQ(r.callstack.size(), 3u);
  EXPECT_EQ(r.callstack[1].Line, 125);
  EXPECT_EQ(r.callstack[1].relLine, 5);
  EXPECT_EQ(r.callstack[1].UnitName, u"Unit1");
  EXPECT_TRUE(r.anyLine);
  EXPECT_EQ(r.crashAddr, Code(kB + 3));
  EXPECT_EQ(r.crashProc, Code(kB));

  const TTraceResult plain = Trace(FaultThread(x - 16, x - 16));
  EXPECT_EQ(plain.text,
            u"10001083 test.dll Unit1   9 B\r\n"
            u"10001043 test.dll Unit1 125 TForm1.Button1Click\r\n"
            u"10001003 test.dll Unit1  11 main");
  // The CRCs: crc1 of the innermost item, crc2 over all; the same stack at
  // another depth in the same procedures keeps them; another path changes crc2.
  EXPECT_EQ(plain.crc1, r.crc1);
  EXPECT_EQ(plain.crc2, r.crc2);
  std::u16string low = u"test.dllunit1b";
  EXPECT_NE(r.crc1, 0u);
  Put(x + 4, Code(kD + 8));  // an outer frame more
  const TTraceResult deeper = Trace(FaultThread(x - 16, x - 16));
  EXPECT_EQ(deeper.crc1, r.crc1);
  EXPECT_NE(deeper.crc2, r.crc2);

  // FormatStackAddr: one line, single spaces.
  EXPECT_EQ(FormatStackAddr(Env, Code(kA + 3), true, true), u"10001043 +3 test.dll Unit1 125 +5 TForm1.Button1Click");
  EXPECT_EQ(FormatStackAddr(Env, Code(kA + 3), false, false), u"10001043 test.dll Unit1 125 TForm1.Button1Click");
  EXPECT_EQ(FormatStackAddr(Env, 0x7000, true, false), u"00007000 +0 ???");
  EXPECT_EQ(FormatStackAddr(Env, 0x7000, false, false), u"00007000 ???");
}

// One address as one line when code is inlined there: the innermost inlined
// procedure's unit and line, then the procedures it is inlined into, out to
// the frame's own; the offset counts from the frame's procedure.
TEST_F(StackTracer, OneAddressNamesTheProceduresInlinedThere) {
  const auto sym = NamedMainAB();
  // (a throw's return address is described by its call, the byte before)
  EXPECT_EQ(FormatStackAddr(Env, Code(kA + 3), false, false, true), u"10001043 test.dll Unit1 120 TForm1.Button1Click");
  sym->Inlined[Code(kA + 3)] = {{u"Inner", u"Unit2", 300, 298}, {u"Middle", u"Unit1", 140, 130}};
  EXPECT_EQ(FormatStackAddr(Env, Code(kA + 3), true, true),
            u"10001043 +3 test.dll Unit2 300 +2 [inlined] Inner in Middle in TForm1.Button1Click");
  EXPECT_EQ(FormatStackAddr(Env, Code(kA + 3), false, false),
            u"10001043 test.dll Unit2 300 [inlined] Inner in Middle in TForm1.Button1Click");
  // (a line not known inside the inlined procedure: the frame's line stands)
  sym->Inlined[Code(kA + 3)] = {{u"Inner", u"", 0, 0}};
  EXPECT_EQ(FormatStackAddr(Env, Code(kA + 3), false, true),
            u"10001043 test.dll Unit1 125 +5 [inlined] Inner in TForm1.Button1Click");
}

// Code inlined into a frame's procedure: at the frame's address the
// inlined procedures come first, innermost first, each marked and at its
// own unit and line (relative to its first line when known), then the
// frame's procedure at the line of the outermost call. The checksums and
// the crash procedure are those of the frames alone.
TEST_F(StackTracer, InlinedProceduresComeBeforeTheirFramesLine) {
  const auto sym = NamedMainAB();
  const TAddr x = kStackBase + 0xF00;
  TTraceOptions both;
  both.showRelAddrs = both.showRelLines = true;
  const TTraceResult bare = Trace(FaultThread(x - 16, x - 16), both);
  sym->Inlined[Code(kB + 3)] = {{u"B.{lambda}.operator()", u"Unit1", 30, 28}};
  sym->Inlined[Code(kA + 3)] = {{u"Inner", u"inner.h", 40, 38}, {u"Middle", u"middle.h", 7, 0}};
  const TTraceResult r = Trace(FaultThread(x - 16, x - 16), both);
  EXPECT_EQ(r.text,
            u"10001083 +3 test.dll Unit1     30 +2 [inlined] B.{lambda}.operator()\r\n"
            u"10001083 +3 test.dll Unit1      9 +2 B\r\n"
            u"10001043 +3 test.dll inner.h   40 +2 [inlined] Inner\r\n"
            u"10001043 +3 test.dll middle.h   7    [inlined] Middle\r\n"
            u"10001043 +3 test.dll Unit1    125 +5 TForm1.Button1Click\r\n"
            u"10001003 +3 test.dll Unit1     11 +1 main");
  ASSERT_EQ(r.callstack.size(), 6u);
  EXPECT_EQ(Names(r), (N{u"B.{lambda}.operator()", u"B", u"Inner", u"Middle", u"TForm1.Button1Click", u"main"}));
  for (size_t i = 0; i < r.callstack.size(); ++i) EXPECT_EQ(r.callstack[i].Inlined, i == 0 || i == 2 || i == 3) << i;
  EXPECT_EQ(r.callstack[2].Addr, Code(kA + 3));
  EXPECT_EQ(r.callstack[2].UnitName, u"inner.h");
  EXPECT_EQ(r.callstack[2].Line, 40);
  EXPECT_EQ(r.callstack[2].relLine, 2);
  EXPECT_EQ(r.callstack[3].relLine, 0);
  EXPECT_EQ(r.crc1, bare.crc1);
  EXPECT_EQ(r.crc2, bare.crc2);
  EXPECT_EQ(r.anyLine, bare.anyLine);
  EXPECT_EQ(r.crashProc, Code(kB));
  EXPECT_EQ(r.crashAddr, Code(kB + 3));

  // Without relative addresses and lines, and with the items without lines
  // left out: the inlined lines go with their frame.
  TTraceOptions plain;
  plain.hideUglyItems = true;
  EXPECT_EQ(Trace(FaultThread(x - 16, x - 16), plain).text,
            u"10001083 test.dll Unit1     30 [inlined] B.{lambda}.operator()\r\n"
            u"10001083 test.dll Unit1      9 B\r\n"
            u"10001043 test.dll inner.h   40 [inlined] Inner\r\n"
            u"10001043 test.dll middle.h   7 [inlined] Middle\r\n"
            u"10001043 test.dll Unit1    125 TForm1.Button1Click\r\n"
            u"10001003 test.dll Unit1     11 main");
}

// A procedure part whose first line lies below the line of an address in
// it (the compiler's cold part of a procedure, named like the procedure)
// shows the relative line +0, never a negative one.
TEST_F(StackTracer, ALineBeforeTheProceduresFirstLineShowsPlusZero) {
  auto sym = std::make_shared<TFakeSymbols>();
  sym->Publics = {{Code(kMain), u"main"}, {Code(kA), u"main"}};
  sym->Lines = {{Code(kMain), 10}, {Code(kMain + 3), 11}, {Code(kA), 130}, {Code(kA + 3), 125}};
  gSymbols = sym;
  Env.naming.symbols = SymbolsOf;
  const TAddr x = kStackBase + 0xF00;
  Put(x - 4, Code(kMain + 8));
  Put(x - 8, x);
  TTraceOptions both;
  both.showRelAddrs = both.showRelLines = true;
  TTraceThread t = FaultThread(x - 8, x - 8);
  t.exceptAddr = Code(kA + 3);
  const TTraceResult r = Trace(t, both);
  EXPECT_EQ(r.text,
            u"10001043 +3 test.dll Unit1 125 +0 main\r\n"
            u"10001003 +3 test.dll Unit1  11 +1 main");
  ASSERT_EQ(r.callstack.size(), 2u);
  EXPECT_EQ(r.callstack[0].relLine, 0);
}

// The framework's frame procedures (here A, between the thread's start and
// its procedure B) are left out of the text and the call stack, yet count in
// the checksums; an incident inside such a procedure shows every frame; with
// the option off they show.
TEST_F(StackTracer, TheFrameworksFramesAreLeftOutUnlessTheIncidentIsInOne) {
  NamedMainAB(u"ThreadStart", u"CallGuarded", u"Work");
  const std::vector<TAddr> frames{Code(kA)};
  Env.frameworkFrames = &frames;
  const TAddr x = kStackBase + 0xF00;
  const TTraceResult hidden = Trace(FaultThread(x - 16, x - 16));
  EXPECT_EQ(hidden.text,
            u"10001083 test.dll Unit1  9 Work\r\n"
            u"10001003 test.dll Unit1 11 ThreadStart");
  EXPECT_EQ(Names(hidden), (std::vector<std::u16string>{u"Work", u"ThreadStart"}));
  TTraceOptions off;
  off.hideFrameworkFrames = false;
  const TTraceResult all = Trace(FaultThread(x - 16, x - 16), off);
  EXPECT_EQ(Names(all), (std::vector<std::u16string>{u"Work", u"CallGuarded", u"ThreadStart"}));
  EXPECT_EQ(hidden.crc1, all.crc1);
  EXPECT_EQ(hidden.crc2, all.crc2);
  // A fault inside the frame procedure itself.
  TTraceThread inFrame = FaultThread(x - 8, x - 8);
  inFrame.exceptAddr = Code(kA + 3);
  EXPECT_EQ(Names(Trace(inFrame)), (std::vector<std::u16string>{u"CallGuarded", u"ThreadStart"}));
}

TEST_F(StackTracer, HideUglyItemsDropsNamelessItemsButNeverTheTopItem) {
  // The module is the main executable without symbols: no export naming.
  Env.mainModule = Module.Base;
  Env.naming.moduleName = [](TAddr) { return std::u16string(u"test.exe"); };
  const TAddr x = kStackBase + 0xF00;
  Put(x - 4, Code(kMain + 8));
  Put(x - 8, x);
  Put(x - 12, Code(kA + 8));
  Put(x - 16, x - 8);
  TTraceOptions hide;
  hide.hideUglyItems = true;
  const TTraceResult r = Trace(FaultThread(x - 16, x - 16), hide);
  ASSERT_EQ(r.callstack.size(), 1u);
  EXPECT_EQ(r.callstack[0].Addr, Code(kB + 3));
  const TTraceResult all = Trace(FaultThread(x - 16, x - 16));
  EXPECT_EQ(all.text, u"10001083 test.exe\r\n10001043 test.exe\r\n10001003 test.exe");
}

TEST_F(StackTracer, AbortFlagEndsTheTraceWithNothing) {
  const TAddr x = kStackBase + 0xF00;
  Put(x - 4, Code(kMain + 8));
  std::atomic<bool> abort{true};
  TTraceResult r;
  EXPECT_FALSE(TraceStack(Env, FaultThread(x - 4, 0), {}, r, &abort));
  EXPECT_TRUE(r.aborted);
  EXPECT_TRUE(r.text.empty());
}

TEST_F(StackTracer, ProgressRisesToOneThousand) {
  const TAddr x = kStackBase + 0xF00;
  Put(x - 4, Code(kMain + 8));
  Put(x - 8, Code(kA + 8));
  std::vector<int> seen;
  TTraceResult r;
  TraceStack(Env, FaultThread(x - 8, 0), {}, r, nullptr, [&](int v) { seen.push_back(v); });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 25);
  EXPECT_EQ(seen.back(), 1000);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A 2 MB stack full of plausible return addresses (every slot follows a call,
// in a pseudo-random order, no frame pointers): the trace ends within the work
// budget with the fault on top, and the chain scoring walks long chains
// without deep native recursion.
TEST_F(StackTracer, HostileTwoMegabyteStackStaysWithinTheWorkBound) {
  const uint32_t size = 2u << 20;
  TBufferAddressSpace big(0x01000000, std::vector<uint8_t>(size));
  const TAddr returns[] = {Code(kMain + 8), Code(kA + 8), Code(kC + 8), Code(kC + 13), Code(kD + 8)};
  uint32_t seed = 12345;
  for (uint32_t off = 0; off < size; off += 4) {
    seed = seed * 1103515245u + 12345u;
    const TAddr v = returns[(seed >> 16) % 5];
    for (int i = 0; i < 4; ++i) big.Data[off + i] = uint8_t(v >> (8 * i));
  }
  Memory.Parts = {&Image, &big};
  TTraceThread t = FaultThread(0x01000000, 0);
  t.stackTop = 0x01000000 + size;
  TTraceWork work;
  const TTraceResult r = Trace(t, {}, &work);
  ASSERT_FALSE(r.callstack.empty());
  EXPECT_EQ(r.callstack[0].Addr, Code(kB + 3));
  EXPECT_LE(work.items, kMaxStackItems);
  const uint64_t steps = work.locates + work.linkScans + work.decodes + work.recursionSteps;
  // the deep phases stop at the budget; the candidate scan costs a few steps a slot
  EXPECT_TRUE(work.budgetExhausted);
  EXPECT_LE(steps, kTraceWorkBudget + 4 * work.candidates + 64 * work.analyses + kMaxLinkScan);
  EXPECT_LE(work.links, kTraceWorkBudget);
  // the scoring visits every link at most a few times
  EXPECT_LE(work.scoreSteps, 4 * (work.links + work.items) + 16);
}

// A hostile module's call-frame table: P at $400 calls itself from one
// place after another, and its FDE holds 64 KB of instructions that all run
// for any of its rows; the stack holds P's frames (CFA esp + 8) returning to
// those places in turn. The walk draws on the trace's budget, not on a
// walk's default one: it goes on past that, ends once the trace's budget is
// spent, and the trace still gives the fault and the frames found.
TEST_F(StackTracer, AHostileCallFrameTableSpendsTheTracesBudgetAndTheTraceGoesOn) {
  constexpr uint32_t kP = 0x400, kCalls = (0x1000 - kP) / 5, kInstructions = 0x8000;
  TTestModule hostile = Module;
  hostile.Code.resize(0x1000, 0xCC);
  for (uint32_t i = 0; i < kCalls; ++i) {
    const std::vector<uint8_t> call = CallTo(TTestModule::kCodeRva + kP + 5 * i, TTestModule::kCodeRva + kP);
    std::copy(call.begin(), call.end(), hostile.Code.begin() + kP + 5 * i);
  }
  std::vector<uint8_t>& b = hostile.Extra;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  // CIE "zR" (CFA esp+4, return address at CFA-4), then P's FDE: def_cfa_offset 8 again and again
  u32(20);
  u32(0);
  for (int x : {1, int('z'), int('R'), 0, 1, 0x7C, 8, 1, 0x1B, 0x0C, 4, 4, 0x88, 1, 0, 0}) b.push_back(uint8_t(x));
  u32(13 + 2 * kInstructions + 3);
  u32(28);
  u32(hostile.CodeAt(kP) - (hostile.Base + TTestModule::kSize + 32));
  u32(0x1000 - kP);
  b.push_back(0);
  for (uint32_t i = 0; i < kInstructions; ++i) b.insert(b.end(), {0x0E, 8});
  b.insert(b.end(), 3, 0);
  hostile.ExtraName = ".eh_fram";
  ASSERT_TRUE(Image.LoadImage(hostile.Build()));
  const size_t frames = Stack.Data.size() / 8;
  for (size_t i = 0; i < frames; ++i) Put(kStackBase + 8 * TAddr(i) + 4, Code(kP + 5 + 5 * uint32_t(i % kCalls)));
  TTraceThread t = FaultThread(kStackBase, 0);
  t.exceptAddr = Code(kP + 5 * kCalls);
  t.registers = TCallFrameRegisters::Of(t.exceptAddr, kStackBase, 0, 0, 0, 0);
  TTraceWork work;
  const TTraceResult r = Trace(t, {}, &work);
  EXPECT_TRUE(work.budgetExhausted);
  EXPECT_GT(work.exactFrames, TCallFrameWork::kDefaultLimit / kInstructions);
  EXPECT_LE(work.exactFrames, kTraceWorkBudget / kInstructions);
  ASSERT_FALSE(r.callstack.empty());
  EXPECT_EQ(r.callstack[0].Addr, t.exceptAddr);
  EXPECT_GT(r.callstack.size(), work.exactFrames);
}

}  // namespace

// Call-frame tables for the functions of the test module, as a frame-less
// build would have them: each function's CFA is esp + 4 + its locals from
// its fourth byte on (B: $10 bytes, A and main: 4).
std::vector<uint8_t> FrameTables(TAddr address, const TTestModule& m,
                                 std::vector<std::pair<uint32_t, int>> procedures = {{kB, 0x14}, {kA, 0x08},
                                                                                     {kMain, 0x08}}) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  // CIE "zR", pc-relative pointers; CFA esp+4, return address at CFA-4
  u32(20);
  u32(0);
  for (int x : {1, int('z'), int('R'), 0, 1, 0x7C, 8, 1, 0x1B, 0x0C, 4, 4, 0x88, 1, 0, 0}) b.push_back(uint8_t(x));
  for (auto [entry, cfa] : procedures) {
    const uint32_t at = uint32_t(b.size());
    u32(16);
    u32(at + 4);  // back to the CIE at 0
    u32(m.CodeAt(entry) - (address + uint32_t(b.size())));
    u32(0x20);
    for (int x : {0, 0x43, 0x0E, cfa}) b.push_back(uint8_t(x));  // no augmentation; advance 3; def_cfa_offset
  }
  return b;
}

// A fault in B, frame-less, whose locals hold the return addresses an
// earlier chain D -> C -> C -> B left (longer than the real one); A and main
// have no frame pointers either. The tables give the frames exactly: the old
// chain is no part of the stack, whatever its links.
TEST_F(StackTracer, TheModulesCallFrameTablesGiveTheFramesTheyCover) {
  TTestModule withTables = Module;
  withTables.ExtraName = ".eh_fram";
  const TAddr tables = withTables.Base + TTestModule::kSize;
  withTables.Extra = FrameTables(tables, withTables);
  ASSERT_TRUE(Image.LoadImage(withTables.Build()));
  const TAddr x = kStackBase + 0xE00;
  Put(x + 0x00, Code(kC + 0xD));  // stale: C's call of B
  Put(x + 0x04, Code(kC + 8));    // stale: C's call of C
  Put(x + 0x08, Code(kD + 8));    // stale: D's call of C
  Put(x + 0x10, Code(kA + 8));
  Put(x + 0x18, Code(kMain + 8));
  struct Case {
    const char* name;
    bool tables;
    bool registers;
    size_t exactFrames;
  } cases[] = {
      {"tables followed", true, true, 2},
      {"no registers", true, false, 0},
      {"tables not followed", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Caches.Clear();
    Env.callFrameTables = c.tables;
    TTraceThread t = FaultThread(x, 0);
    if (c.registers) t.registers = TCallFrameRegisters::Of(Code(kB + 3), x, 0, 0, 0, 0);
    TTraceWork work;
    const TTraceResult r = Trace(t, {}, &work);
    EXPECT_EQ(work.exactFrames, c.exactFrames);
    // (the candidates alone make B C C D of it)
    if (c.exactFrames) EXPECT_EQ(Names(r), (N{u"B", u"A", u"main"}));
  }
}

// B faults; C, whose code no table covers, called it; D (with a table)
// called C; above D a return address into main. The tables give B, the
// candidates link C and D, and from D's return address on the tables give
// the frames again: main's, which no call of D's caller leads to.
TEST_F(StackTracer, TheTablesGoOnAboveAFrameTheyDoNotCover) {
  TTestModule m = Module;
  m.ExtraName = ".eh_fram";
  m.Extra = FrameTables(m.Base + TTestModule::kSize, m, {{kB, 0x14}, {kD, 0x08}, {kMain, 0x08}});
  ASSERT_TRUE(Image.LoadImage(m.Build()));
  const TAddr x = kStackBase + 0xE00;
  Put(x + 0x10, Code(kC + 0xD));  // C's call of B
  Put(x + 0x14, x + 0x1C);        // C's saved frame pointer
  Put(x + 0x18, Code(kD + 8));    // D's call of C
  Put(x + 0x20, Code(kMain + 8));
  TTraceThread t = FaultThread(x, 0);
  t.registers = TCallFrameRegisters::Of(Code(kB + 3), x, 0, 0, 0, 0);
  TTraceWork work;
  const TTraceResult r = Trace(t, {}, &work);
  EXPECT_EQ(Names(r), (N{u"B", u"C", u"D", u"main"})) << TextToUtf8(r.text);
  EXPECT_EQ(work.exactFrames, 3u);  // B, then D and main
}

// A module without symbol tables: a frame is named by the function the
// module's call-frame table gives, by its export when one starts there, else
// as module + offset of the function (the frame's offset counts from it).
TEST_F(StackTracer, FramesOfAModuleWithoutSymbolsAreNamedByTheirTablesFunction) {
  const TAddr x = kStackBase + 0xE00;
  struct Case {
    const char* name;
    bool exportA;
    const char16_t* aName;
  } cases[] = {
      {"A exported", true, u"A"},
      {"A not exported", false, u"test.dll+1040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestModule m = Module;
    if (!c.exportA)
      m.Exports.erase(std::remove_if(m.Exports.begin(), m.Exports.end(), [](const auto& e) { return e.first == "A"; }),
                      m.Exports.end());
    m.ExtraName = ".eh_fram";
    m.Extra = FrameTables(m.Base + TTestModule::kSize, m);
    ASSERT_TRUE(Image.LoadImage(m.Build()));
    Restart();
    Put(x + 0x10, Code(kA + 8));
    Put(x + 0x18, Code(kMain + 8));
    TTraceThread t = FaultThread(x, 0);
    t.registers = TCallFrameRegisters::Of(Code(kB + 3), x, 0, 0, 0, 0);
    TTraceOptions o;
    o.showRelAddrs = true;
    const TTraceResult r = Trace(t, o);
    ASSERT_EQ(Names(r), (N{u"B", c.aName, u"main"})) << TextToUtf8(r.text);
    EXPECT_EQ(r.callstack[1].relAddr, 3u);
  }
}

// Nested exceptions: B faulted while it ran as a handler of an earlier
// fault in A (at the dispatcher's call, F stands for the dispatcher), and
// the thread now handles the second one. Each dispatcher frame carries its
// record and context; B's table leads from the inner context straight to
// the outer dispatcher frame. Whether the walk from the registers reaches
// the inner dispatcher frame (B covered by its table) or the frame is found
// on the stack (E covered by none), both contexts are followed: the earlier
// fault and its caller main are frames.
TEST_F(StackTracer, NestedExceptionsGoOnFromEachDispatchersContext) {
  TTestModule m = Module;
  m.ExtraName = ".eh_fram";
  m.Extra = FrameTables(m.Base + TTestModule::kSize, m);
  ASSERT_TRUE(Image.LoadImage(m.Build()));
  Env.exceptionDispatcher = Code(kF);
  struct Case {
    const char* name;
    TAddr eip;
  } cases[] = {
      {"the walk reaches the dispatcher", Code(kB + 3)},
      {"the dispatcher found on the stack", Code(kE + 4)},
  };
  const TAddr x = kStackBase + 0x400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // a dispatcher frame at slot, its record and context above, the
    // context's stack at esp
    auto dispatcherFrame = [&](TAddr slot, TAddr eip, TAddr esp) {
      const TAddr record = slot + 0x30, context = slot + 0x70;
      Put(slot, Code(kF + 8));
      Put(slot + 4, record);
      Put(slot + 8, context);
      Put(slot + 12, record);
      Put(slot + 16, context);
      Put(record, 0xC0000005u);
      Put(context, 0x10007);
      Put(context + 0xB8, eip);
      Put(context + 0xC4, esp);
    };
    const TAddr y = x + 0x800;
    dispatcherFrame(x + 0x10, Code(kB + 3), x + 0x400);  // B's table: its return address at esp + $10
    dispatcherFrame(x + 0x410, Code(kA + 3), y);          // A's: at esp + 4
    Put(y + 4, Code(kMain + 8));
    TTraceThread t;
    t.stackBottom = x;
    t.stackTop = kStackBase + 0x1000;
    t.noTopItem = true;
    t.registers = TCallFrameRegisters::Of(c.eip, x, 0, 0, 0, 0);
    TTraceWork work;
    const TTraceResult r = Trace(t, {}, &work);
    const N names = Names(r);
    const auto first = std::find(names.begin(), names.end(), u"F");
    ASSERT_NE(first, names.end()) << TextToUtf8(r.text);
    EXPECT_EQ(N(first, names.end()), (N{u"F", u"B", u"F", u"A", u"main"})) << TextToUtf8(r.text);
    EXPECT_EQ(work.exactFrames, 3u);  // the dispatcher frames and main's
  }
}
