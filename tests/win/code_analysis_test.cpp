// The code analysis on the running test program itself.
#include "faxor/analysis/code_analysis_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "faxor/analysis/disassembly_hook.h"
#include "faxor/analysis/safe_read_win.h"
#include "faxor/handling/terminate_win.h"

extern "C" void AnalysisSwitch();
extern "C" void AnalysisHalt();
extern "C" void AnalysisTerminate();

// Functions with a known shape: a six-way switch through a jump table right
// after the jump, and calls to routines that never return followed by bytes
// that are no valid code.
__asm__(
    ".text\n"
    ".globl _AnalysisSwitch\n"
    "_AnalysisSwitch:\n"
    "  cmpl $5, %eax\n"
    "  ja 9f\n"
    "  jmp *AnalysisSwitchTable(,%eax,4)\n"
    "AnalysisSwitchTable:\n"
    "  .long 1f, 2f, 3f, 4f, 5f, 6f\n"
    "1: movl $1, %eax\n  ret\n"
    "2: movl $2, %eax\n  ret\n"
    "3: movl $3, %eax\n  ret\n"
    "4: movl $4, %eax\n  ret\n"
    "5: movl $5, %eax\n  ret\n"
    "6: movl $6, %eax\n  ret\n"
    "9: xorl %eax, %eax\n  ret\n"
    ".globl _AnalysisHalt\n"
    "_AnalysisHalt:\n"
    "  testl %eax, %eax\n"
    "  jnz 1f\n"
    "  pushl $1\n"
    "  call *__imp__ExitProcess@4\n"
    "  .byte 0x0f, 0x04\n"
    "1: ret\n"
    ".globl _AnalysisTerminate\n"
    "_AnalysisTerminate:\n"
    "  call __Z20TerminateApplicationv\n"
    "  .byte 0x0f, 0x04\n");

namespace {

template <class T>
TAddr At(T* f) {
  return TAddr(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(f)));
}

TEST(ProcessMemory, ReadsOnlyReadableMemory) {
  const TProcessMemory& memory = OwnProcessMemory();
  uint8_t bytes[4];
  EXPECT_TRUE(memory.Read(At(&AnalysisSwitch), bytes, 4));
  EXPECT_EQ(bytes[0], 0x83);  // cmp eax, imm8
  EXPECT_FALSE(memory.Read(0x10, bytes, 4));
  void* reserved = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(reserved, nullptr);
  VirtualAlloc(reserved, 0x1000, MEM_COMMIT, PAGE_READWRITE);
  const TAddr base = TAddr(reinterpret_cast<uintptr_t>(reserved));
  EXPECT_TRUE(memory.Read(base + 0xFFC, bytes, 4));
  EXPECT_FALSE(memory.Read(base + 0xFFE, bytes, 4));  // runs into reserved pages
  TRegionInfo region;
  ASSERT_TRUE(memory.QueryRegion(base + 0x1000, region));
  EXPECT_FALSE(region.Committed);
  EXPECT_EQ(region.AllocationBase, base);
  VirtualFree(reserved, 0, MEM_RELEASE);
}

// Execute-only code is read (as the safe reader does); a reader with a
// snapshot classifies by it, so memory committed after the snapshot stays
// unreadable to it.
TEST(ProcessMemory, ExecuteOnlyAndSnapshotReads) {
  void* code = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(code, nullptr);
  static_cast<uint8_t*>(code)[0] = 0xC3;
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(code, 0x1000, PAGE_EXECUTE, &old));
  uint8_t byte = 0;
  EXPECT_TRUE(OwnProcessMemory().Read(TAddr(reinterpret_cast<uintptr_t>(code)), &byte, 1));
  EXPECT_EQ(byte, 0xC3);

  void* later = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(later, nullptr);
  TDATryRead* snapshot = TakeMemorySnapshot();
  ASSERT_NE(snapshot, nullptr);
  VirtualAlloc(later, 0x1000, MEM_COMMIT, PAGE_READWRITE);
  const TProcessMemory withSnapshot(snapshot);
  const TAddr laterAddr = TAddr(reinterpret_cast<uintptr_t>(later));
  uint8_t bytes[4];
  EXPECT_TRUE(withSnapshot.Read(At(&AnalysisSwitch), bytes, 4));
  EXPECT_EQ(bytes[0], 0x83);
  EXPECT_FALSE(withSnapshot.Read(laterAddr, bytes, 4));
  EXPECT_TRUE(OwnProcessMemory().Read(laterAddr, bytes, 4));
  TRegionInfo region;
  ASSERT_TRUE(withSnapshot.QueryRegion(laterAddr, region));
  EXPECT_TRUE(region.Committed);  // regions are asked of the system
  FreeMemorySnapshot(snapshot);
  VirtualFree(later, 0, MEM_RELEASE);
  VirtualFree(code, 0, MEM_RELEASE);
}

TEST(OwnCode, SwitchThroughJumpTable) {
  TFunctionInfo info;
  ASSERT_TRUE(ParseFunction(OwnProcessMemory(), At(&AnalysisSwitch), info, nullptr));
  const auto tables = std::count_if(info.CodeAreas.begin(), info.CodeAreas.end(), [](const TCodeArea& a) {
    return a.CaseBlock && a.AreaEnd - a.AreaBegin + 1 == 24;
  });
  EXPECT_EQ(tables, 1);
  const auto cases = std::count_if(info.CodeAreas.begin(), info.CodeAreas.end(),
                                   [](const TCodeArea& a) { return !a.CaseBlock && a.CalledFrom != 0; });
  EXPECT_EQ(cases, 7);  // six cases and the default
  EXPECT_TRUE(info.UnknownTargets.empty());
  EXPECT_TRUE(info.Interceptable);
}

TEST(OwnCode, CallsThatNeverReturnEndTheArea) {
  const TRuntimeRoutines own = OwnRuntimeRoutines();
  for (auto* function : {&AnalysisHalt, &AnalysisTerminate}) {
    TFunctionInfo info;
    EXPECT_TRUE(ParseFunction(OwnProcessMemory(), At(function), info, &own)) << info.LastErrorStr;
    const TRuntimeRoutines none;
    EXPECT_FALSE(ParseFunction(OwnProcessMemory(), At(function), info, &none));
    EXPECT_EQ(info.LastErrorNo, kErrorInvalidCode);
  }
}

// An entry in memory that is reserved but not committed: error 87 with the
// system's own text for it, as every other system error is told.
TEST(OwnCode, AnEntryInUncommittedMemoryGivesTheSystemsTextOfError87) {
  char expected[256] = {};
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 87, 0, expected,
                           sizeof expected, nullptr),
            0u);
  std::string want = expected;
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r' || want.back() == ' ')) want.pop_back();
  void* reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  for (const bool started : {false, true}) {
    if (started) RegisterCodeAnalysis();  // the text read once, at start-up
    TFunctionInfo info;
    EXPECT_FALSE(ParseFunction(OwnProcessMemory(), At(reserved), info));
    EXPECT_EQ(info.LastErrorNo, kErrorNotCommitted);
    EXPECT_EQ(info.LastErrorAddr, At(reserved));
    std::string got = info.LastErrorStr;
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, want);
  }
  VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST(OwnCode, AnalysesAndListsFunctionsOfTheProgram) {
  RegisterCodeAnalysis();
  const TAddr functions[] = {At(&ParseFunction),    At(&TerminateApplication), At(&RegisterCodeAnalysis),
                             At(&OwnRuntimeRoutines), At(&AnalysisSwitch),     At(&AnalysisHalt)};
  for (TAddr f : functions) {
    TFunctionInfo info;
    std::string text;
    ASSERT_TRUE(ListFunction(OwnProcessMemory(), f, text, 0, info, true, 0, &OwnProcessSymbols()))
        << std::hex << f << " " << info.LastErrorStr << " at " << info.LastErrorAddr;
    EXPECT_NE(text.find("; function entry point"), std::string::npos);
    EXPECT_GT(info.CodeLen, 0);
  }
  // Through the report's hook, with the crash marker and the names of calls.
  ASSERT_NE(DisassemblyHook(), nullptr);
  std::string text;
  ASSERT_TRUE(DisassemblyHook()(At(&AnalysisHalt), At(&AnalysisHalt) + 4, true, 0, text));
  std::printf("%s\n", text.c_str());
  EXPECT_NE(text.find(" > push    1"), std::string::npos);
  EXPECT_NE(text.find("ExitProcess"), std::string::npos);
  ASSERT_TRUE(DisassemblyHook()(At(&AnalysisSwitch), 0, true, 0, text));
  EXPECT_NE(text.find("; case jump table"), std::string::npos);
}

}  // namespace
