#include "faxor/analysis/function_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "faxor/analysis/pe_image_buffer.h"
#include "tests/core/pe_builder.h"

namespace {

constexpr TAddr kBase = 0x401000;
constexpr TAddr kHalt = 0x7F000000;  // lies outside the code

// Code bytes placed at kBase in a page of int3 bytes.
struct Code : TBufferAddressSpace {
  Code() : TBufferAddressSpace(kBase, std::vector<uint8_t>(0x1000, 0xCC)) {}
  TAddr Put(TAddr at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), Data.begin() + (at - kBase));
    return at + TAddr(bytes.size());
  }
  // Relative displacement from the end of an instruction at next to target.
  static std::vector<uint8_t> Rel32(TAddr next, TAddr target) {
    const uint32_t d = target - next;
    return {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
  }
  static std::vector<uint8_t> Le32(uint32_t v) { return Rel32(0, v); }
  static std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TFunctionInfo Parse(const Code& code, TAddr entry = kBase) {
  TRuntimeRoutines routines;
  routines.Halt[0] = kHalt;
  TFunctionInfo info;
  ParseFunction(code, entry, info, &routines);
  return info;
}

bool HasArea(const TFunctionInfo& info, TAddr begin, TAddr end) {
  return std::any_of(info.CodeAreas.begin(), info.CodeAreas.end(),
                     [&](const TCodeArea& a) { return a.AreaBegin == begin && a.AreaEnd == end; });
}

TEST(ParseFunction, StraightFunctionWithBranchAndFarCall) {
  Code code;
  // push ebp / mov ebp, esp / test eax, eax / jz L / call far / L: pop ebp / ret
  TAddr at = code.Put(kBase, {0x55, 0x8B, 0xEC, 0x85, 0xC0, 0x74, 0x05});
  at = code.Put(at, Code::Cat({0xE8}, Code::Rel32(at + 5, 0x77001000)));
  code.Put(at, {0x5D, 0xC3});
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  EXPECT_EQ(info.EntryPoint, kBase);
  EXPECT_EQ(info.CodeBegin, kBase);
  EXPECT_EQ(info.CodeLen, 14);
  ASSERT_EQ(info.FarCalls.size(), 1u);
  EXPECT_TRUE(info.FarCalls[0].Call);
  EXPECT_EQ(info.FarCalls[0].Target, 0x77001000u);
  EXPECT_EQ(info.FarCalls[0].CodeAddr1, kBase + 7);
  EXPECT_EQ(info.FarCalls[0].CodeAddr2, kBase + 12);
  EXPECT_TRUE(info.UnknownTargets.empty());
  EXPECT_TRUE(HasArea(info, kBase + 12, kBase + 13));  // the jz target
  EXPECT_TRUE(info.Interceptable);
  EXPECT_EQ(info.Copy.BufferLen, 14 + 4);
  EXPECT_TRUE(info.Copy.IsValid);
}

TEST(ParseFunction, CallToNextInstructionMakesNoAreaOrFarCall) {
  Code code;
  code.Put(kBase, {0xE8, 0, 0, 0, 0, 0x58, 0xC3});  // call $+5 / pop eax / ret
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid);
  EXPECT_EQ(info.CodeAreas.size(), 1u);
  EXPECT_TRUE(info.FarCalls.empty());
  EXPECT_EQ(info.CodeLen, 7);
}

TEST(ParseFunction, HaltRoutineEndsTheArea) {
  Code code;
  // test eax, eax / jnz L / call halt / <garbage> / L: ret
  TAddr at = code.Put(kBase, {0x85, 0xC0, 0x75, 0x07});
  at = code.Put(at, Code::Cat({0xE8}, Code::Rel32(at + 5, kHalt)));
  at = code.Put(at, {0x0F, 0x04});  // would be invalid code
  code.Put(at, {0xC3});
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  EXPECT_TRUE(HasArea(info, kBase, kBase + 8));
  EXPECT_TRUE(HasArea(info, kBase + 11, kBase + 11));
  EXPECT_EQ(info.CodeAreas.size(), 2u);

  // Without the halt routine known the bytes after the call are decoded.
  TFunctionInfo plain;
  TRuntimeRoutines none;
  EXPECT_FALSE(ParseFunction(code, kBase, plain, &none));
  EXPECT_EQ(plain.LastErrorNo, kErrorInvalidCode);
  EXPECT_EQ(plain.LastErrorStr, "Invalid code!");
  EXPECT_EQ(plain.LastErrorAddr, kBase + 9 + 7);  // 0F 04 takes ModR/M and a dword
}

// An exception address is valid where the function can have raised: the
// end of a call that leaves it, or an instruction start in its code; an
// address 4 bytes before such a place is moved onto it.
TEST(ExceptAddr, ValidPlacesAndTheCorrectionByFour) {
  Code code;
  // push ebp / mov ebp, esp / call far / mov eax, imm32 / pop ebp / ret
  TAddr at = code.Put(kBase, {0x55, 0x8B, 0xEC});
  at = code.Put(at, Code::Cat({0xE8}, Code::Rel32(at + 5, 0x77001000)));
  code.Put(at, {0xB8, 1, 2, 3, 4, 0x5D, 0xC3});
  // A second function: push ebp / call halt (never returns) / <not code>
  const TAddr second = kBase + 0x100;
  code.Put(second, Code::Cat({0x55, 0xE8}, Code::Rel32(second + 6, kHalt)));
  code.Put(second + 6, {0x0F, 0x04, 0x0F, 0x04, 0x0F, 0x04});
  const TFunctionInfo first = Parse(code);
  const TFunctionInfo halting = Parse(code, second);
  ASSERT_TRUE(first.IsValid && halting.IsValid);
  struct TCase {
    const char* what;
    const TFunctionInfo* function;
    TAddr addr;
    bool valid;
    TAddr corrected;
  };
  const TCase cases[] = {
      {"the entry", &first, kBase, true, kBase},
      {"the end of the far call", &first, kBase + 8, true, kBase + 8},
      {"inside the call, 4 before its end", &first, kBase + 4, false, kBase + 8},
      {"inside the mov, 4 before pop", &first, kBase + 9, false, kBase + 13},
      {"inside the mov, 4 before ret", &first, kBase + 10, false, kBase + 14},
      {"4 before the end of the function", &first, kBase + 11, false, kBase + 11},
      {"beyond the function", &first, kBase + 15, false, kBase + 15},
      {"no address", &first, 0, false, 0},
      {"after a call that never returns", &halting, second + 6, true, second + 6},
      {"4 before it", &halting, second + 2, false, second + 6},
      {"behind it, no code", &halting, second + 7, false, second + 7},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsValidExceptAddr(code, *c.function, c.addr), c.valid);
    EXPECT_EQ(CorrectedExceptAddr(code, *c.function, c.addr), c.corrected);
  }
  // A failed analysis knows no valid place: nothing moves.
  TFunctionInfo failed;
  EXPECT_FALSE(IsValidExceptAddr(code, failed, kBase + 8));
  EXPECT_EQ(CorrectedExceptAddr(code, failed, kBase + 4), kBase + 4);
}

TEST(ParseFunction, TrapEndsTheArea) {
  Code code;
  // test eax, eax / jnz L / mov eax, [0] / ud2 / <garbage> / L: ret  (a compiler's trap path)
  code.Put(kBase, {0x85, 0xC0, 0x75, 0x09, 0xA1, 0, 0, 0, 0, 0x0F, 0x0B, 0x0F, 0x04, 0xC3});
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  EXPECT_TRUE(HasArea(info, kBase, kBase + 10));
  EXPECT_TRUE(HasArea(info, kBase + 13, kBase + 13));
}

TEST(ParseFunction, JumpTableWithSixEntries) {
  Code code;
  // cmp eax, 5 / ja default / jmp [eax*4 + table] / table (6 entries) / cases
  const TAddr table = kBase + 3 + 2 + 7;
  TAddr at = code.Put(kBase, {0x83, 0xF8, 0x05, 0x77, uint8_t(table + 24 + 12 - (kBase + 5))});
  at = code.Put(at, Code::Cat({0xFF, 0x24, 0x85}, Code::Le32(table)));
  ASSERT_EQ(at, table);
  const TAddr cases = table + 24;
  // Entries 0 and 5 share a case: five distinct case areas.
  const TAddr targets[6] = {cases, cases + 3, cases + 6, cases + 9, cases + 3, cases};
  for (TAddr t : targets) at = code.Put(at, Code::Le32(t));
  for (int i = 0; i < 4; ++i) at = code.Put(at, {0x40, 0x90, 0xC3});  // inc eax / nop / ret
  code.Put(at, {0x33, 0xC0, 0xC3});                                   // default: xor eax, eax / ret
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  const auto caseBlocks = std::count_if(info.CodeAreas.begin(), info.CodeAreas.end(),
                                        [](const TCodeArea& a) { return a.CaseBlock; });
  EXPECT_EQ(caseBlocks, 1);
  EXPECT_TRUE(std::any_of(info.CodeAreas.begin(), info.CodeAreas.end(), [&](const TCodeArea& a) {
    return a.CaseBlock && a.AreaBegin == table && a.AreaEnd == table + 23;
  }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(HasArea(info, cases + 3 * i, cases + 3 * i + 2)) << i;
  for (const TCodeArea& a : info.CodeAreas)
    if (a.AreaBegin >= cases && a.AreaBegin < cases + 12) EXPECT_EQ(a.CalledFrom, kBase + 5);
  EXPECT_EQ(info.CodeAreas.size(), 1u + 1u + 4u + 1u);  // head, table, cases, default
  EXPECT_TRUE(info.UnknownTargets.empty());
  EXPECT_EQ(info.CodeLen, int32_t(at + 3 - kBase));
}

TEST(ParseFunction, Interceptability) {
  struct Case {
    const char* what;
    std::vector<uint8_t> start;  // followed by ret at kBase + 0x20 via the branch
    bool interceptable;
  };
  const Case cases[] = {
      {"long straight start", {0x55, 0x8B, 0xEC, 0x33, 0xC0, 0x5D, 0xC3}, true},
      {"five bytes then a jump elsewhere in the module", {0xE9, 0x1B, 0x00, 0x00, 0x00}, false},
      {"loop among the first bytes", {0x33, 0xC0, 0xE2, 0x1C, 0x90, 0x90, 0xC3}, false},
      {"jecxz among the first bytes", {0x33, 0xC0, 0xE3, 0x1C, 0x90, 0x90, 0xC3}, false},
      {"short jz among the first bytes", {0x33, 0xC0, 0x74, 0x1C, 0x90, 0x90, 0xC3}, true},
      {"branch back into the start", {0x90, 0x90, 0x90, 0x48, 0x75, 0xFC, 0xC3}, false},
  };
  for (const Case& c : cases) {
    Code code;
    code.Put(kBase, c.start);
    code.Put(kBase + 0x20, {0xC3});
    TFunctionInfo info = Parse(code);
    ASSERT_TRUE(info.IsValid) << c.what;
    EXPECT_EQ(info.Interceptable, c.interceptable) << c.what;
  }
}

TEST(ParseFunction, NearJumpAbsorbsTheOtherFunction) {
  Code code;
  TAddr at = code.Put(kBase, {0x33, 0xC0});
  code.Put(at, Code::Cat({0xE9}, Code::Rel32(at + 5, kBase + 0x100)));
  code.Put(kBase + 0x100, {0x40, 0xC3});
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid);
  EXPECT_TRUE(HasArea(info, kBase + 0x100, kBase + 0x101));
  EXPECT_TRUE(info.FarCalls.empty());
  EXPECT_EQ(info.CodeLen, 0x102);
}

TEST(ParseFunction, RegisterJumpResolvedThroughEntryState) {
  Code code;
  // mov eax, offset L / jmp eax / ... L: ret
  code.Put(kBase, Code::Cat(Code::Cat({0xB8}, Code::Le32(kBase + 0x40)), {0xFF, 0xE0}));
  code.Put(kBase + 0x40, {0xC3});
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid);
  EXPECT_TRUE(info.UnknownTargets.empty());
  EXPECT_TRUE(HasArea(info, kBase + 0x40, kBase + 0x40));
}

TEST(ParseFunction, UnresolvedJumpIntoSmallGap) {
  Code code;
  // jz L1 / jmp [ecx*4+$500000] / L1: ret / gap code: inc eax / ret ... jz L2 jumps past it
  code.Put(kBase, {0x74, 0x07, 0xFF, 0x24, 0x8D, 0x00, 0x00, 0x50, 0x00});
  code.Put(kBase + 9, {0x40, 0xC3});
  code.Put(kBase + 11, {0xC3});
  code.Data[1] = 9;  // jz to kBase + 11, leaving kBase + 9 .. 10 as a gap
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid);
  ASSERT_EQ(info.UnknownTargets.size(), 1u);
  EXPECT_FALSE(info.UnknownTargets[0].Call);
  EXPECT_TRUE(HasArea(info, kBase + 9, kBase + 10));
}

TEST(ParseFunction, EntryInFreeMemoryAndInvalidCode) {
  Code code;
  TFunctionInfo info = Parse(code, 0x10000);
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.LastErrorNo, kErrorNotCommitted);
  EXPECT_EQ(info.LastErrorAddr, 0x10000u);
  EXPECT_FALSE(info.LastErrorStr.empty());

  // Code running off the end of readable memory.
  code.Put(kBase + 0xFFE, {0x90, 0x90});
  info = Parse(code, kBase + 0xFFE);
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.LastErrorNo, kErrorInvalidCode);
}

TEST(ParseFunction, ExceptionFrameHandlerBecomesArea) {
  Code code;
  // push offset handler / push dword fs:[0] / mov fs:[0], esp / ... ret
  TAddr at = code.Put(kBase, Code::Cat({0x68}, Code::Le32(kBase + 0x80)));
  at = code.Put(at, {0x64, 0xFF, 0x35, 0, 0, 0, 0, 0x64, 0x89, 0x25, 0, 0, 0, 0, 0xC3});
  code.Put(kBase + 0x80, {0x33, 0xC0, 0xC3});
  TFunctionInfo info = Parse(code);
  ASSERT_TRUE(info.IsValid);
  EXPECT_TRUE(HasArea(info, kBase + 0x80, kBase + 0x82));
}

}  // namespace

namespace {

TEST(ParseFunction, RuntimeExceptionHelpersRevealHiddenCode) {
  constexpr TAddr kFinally = 0x7E000000, kForeign = 0x7E000100;
  TRuntimeRoutines routines;
  routines.FinallyHandler = kFinally;
  routines.ForeignExceptionHelper = kForeign;
  {
    // xor eax, eax / push offset block / t: inc eax / call finally / jmp t ... block: ret
    Code code;
    TAddr at = code.Put(kBase, Code::Cat({0x33, 0xC0, 0x68}, Code::Le32(kBase + 0x40)));
    at = code.Put(at, {0x40});
    at = code.Put(at, Code::Cat({0xE8}, Code::Rel32(at + 5, kFinally)));
    code.Put(at, {0xEB, 0xF8});
    code.Put(kBase + 0x40, {0xC3});
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(code, kBase, info, &routines)) << info.LastErrorStr;
    EXPECT_TRUE(HasArea(info, kBase + 0x40, kBase + 0x40));
  }
  {
    // mov eax, offset descriptor / call helper / ret; the descriptor (kind 0) names a handler
    Code code;
    TAddr at = code.Put(kBase, Code::Cat({0xB8}, Code::Le32(kBase + 0x100)));
    at = code.Put(at, Code::Cat({0xE8}, Code::Rel32(at + 5, kForeign)));
    code.Put(at, {0xC3});
    code.Put(kBase + 0x100 + 10, Code::Cat({0x00, 0x00}, Code::Le32(kBase + 0x50)));
    code.Put(kBase + 0x50, {0x31, 0xC0, 0xC3});
    TFunctionInfo info;
    ASSERT_TRUE(ParseFunction(code, kBase, info, &routines)) << info.LastErrorStr;
    // xor eax, eax forgets the known EAX: the handler's code splits there.
    EXPECT_TRUE(HasArea(info, kBase + 0x50, kBase + 0x51));
    EXPECT_TRUE(HasArea(info, kBase + 0x52, kBase + 0x52));
  }
}

}  // namespace

namespace {

// A call into a jump thunk names the thunk's target when only that target
// is an export; an exported thunk stays the target.
TEST(ParseFunction, CallThroughJumpThunkTakesTheExportedTarget) {
  struct Case {
    bool thunkExported;
    TAddr expected;
  };
  const TAddr otherExport = 0x10000000 + TTestModule::kCodeRva;
  const TAddr thunk = 0x400000 + TTestModule::kCodeRva + 0x20;
  for (const Case& c : {Case{false, otherExport}, Case{true, thunk}}) {
    TTestModule main, other;
    other.Base = 0x10000000;
    other.Name = "other.dll";
    other.Code = {0x33, 0xC0, 0xC3};
    other.Exports = {{"OtherExport", TTestModule::kCodeRva}};
    main.Name = "test.exe";
    // call thunk / call thunk / ret / ... / thunk: jmp OtherExport
    main.Code = std::vector<uint8_t>(0x25, 0xCC);
    const auto put = [&](size_t at, std::vector<uint8_t> bytes) {
      std::copy(bytes.begin(), bytes.end(), main.Code.begin() + std::ptrdiff_t(at));
    };
    put(0, Code::Cat({0xE8}, Code::Rel32(main.CodeAt(5), thunk)));
    put(5, Code::Cat({0xE8}, Code::Rel32(main.CodeAt(10), thunk)));
    put(10, {0xC3});
    put(0x20, Code::Cat({0xE9}, Code::Rel32(thunk + 5, otherExport)));
    main.Exports = {{"MyFunc", TTestModule::kCodeRva}};
    if (c.thunkExported) main.Exports.push_back({"MyThunk", TTestModule::kCodeRva + 0x20});
    const TPeImageBuffer mainImage = main.Load(), otherImage = other.Load();
    TJointSpace memory;
    memory.Parts = {&mainImage, &otherImage};
    TFunctionInfo info;
    ParseFunction(memory, main.CodeAt(0), info, nullptr);
    ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
    ASSERT_EQ(info.FarCalls.size(), 2u);
    for (const TFarCall& call : info.FarCalls) EXPECT_EQ(call.Target, c.expected) << c.thunkExported;
  }
}

}  // namespace

namespace {

// A call may change EAX, ECX and EDX (a delay-load helper returns the real
// target in EAX): a register branch after the call must not use what was
// loaded before it. EBX, ESI, EDI and EBP survive the call.
TEST(ParseFunction, CallForgetsTheRegistersTheCalleeMayChange) {
  constexpr TAddr kHelper = 0x77002000;
  constexpr TAddr kData = kBase + 0x200;  // what the register held before the call
  struct Case {
    const char* name;
    uint8_t load;                   // mov reg, imm32
    std::vector<uint8_t> branch;    // after the call
    bool resolved;                  // the branch is followed to kData
  };
  const Case cases[] = {
      {"mov eax / call / jmp eax", 0xB8, {0xFF, 0xE0}, false},
      {"mov eax / call / call eax", 0xB8, {0xFF, 0xD0, 0xC3}, false},
      {"mov ecx / call / jmp ecx", 0xB9, {0xFF, 0xE1}, false},
      {"mov edx / call / call edx", 0xBA, {0xFF, 0xD2, 0xC3}, false},
      {"mov ebx / call / jmp ebx", 0xBB, {0xFF, 0xE3}, true},
      {"mov esi / call / call esi", 0xBE, {0xFF, 0xD6, 0xC3}, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Code code;
    TAddr at = code.Put(kBase, Code::Cat({t.load}, Code::Le32(kData)));
    at = code.Put(at, Code::Cat({0xE8}, Code::Rel32(at + 5, kHelper)));
    const TAddr branch = at;
    code.Put(at, t.branch);
    // Code at kData when the branch is right to go there; data that does
    // not decode otherwise.
    code.Put(kData, t.resolved ? std::vector<uint8_t>{0xC3} : std::vector<uint8_t>{0xFF, 0xFF});
    TFunctionInfo info = Parse(code);
    if (t.resolved) {
      ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
      const bool toData =
          HasArea(info, kData, kData) ||
          std::any_of(info.FarCalls.begin(), info.FarCalls.end(),
                      [&](const TFarCall& f) { return f.CodeAddr1 == branch && f.Target == kData; });
      EXPECT_TRUE(toData);
      continue;
    }
    ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
    EXPECT_FALSE(HasArea(info, kData, kData + 1));
    EXPECT_TRUE(std::none_of(info.FarCalls.begin(), info.FarCalls.end(),
                             [&](const TFarCall& f) { return f.Target == kData; }));
    ASSERT_EQ(info.UnknownTargets.size(), 1u);
    EXPECT_EQ(info.UnknownTargets[0].CodeAddr1, branch);
    EXPECT_EQ(info.UnknownTargets[0].Call, t.branch.size() == 3);
    // Only the helper is a far call.
    ASSERT_EQ(info.FarCalls.size(), 1u);
    EXPECT_EQ(info.FarCalls[0].Target, kHelper);
  }
}

}  // namespace
