// The patch list, import redirection, inner-call retargeting and the trace
// entry's writing into another process's shared memory.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "faxor/handling/patches_win.h"
#include "faxor/faxor.h"
#include "faxor/handling/trace_win.h"

namespace {

// Executable memory for hand-made code.
struct CodeBuffer {
  uint8_t* bytes = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  ~CodeBuffer() { VirtualFree(bytes, 0, MEM_RELEASE); }
  void Put(size_t at, std::initializer_list<uint8_t> code) { std::memcpy(bytes + at, code.begin(), code.size()); }
  void Put32(size_t at, uint32_t value) { std::memcpy(bytes + at, &value, 4); }
};

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

extern "C" __attribute__((noinline)) int Original() { return 1; }
extern "C" __attribute__((noinline)) int Replacement() { return 2; }
UINT WINAPI FakeOemCodePage() { return 4242; }
// Each call reads the import slot anew (the compiler keeps a slot it read
// once in a register otherwise).
__attribute__((noinline)) UINT OemCodePage() {
  asm volatile("" ::: "memory");
  return GetOEMCP();
}

class PatchesTest : public ::testing::Test {
 protected:
  void TearDown() override { FreePatchList(); }
};

TEST_F(PatchesTest, WritingTwiceRecordsOnceAndRestoreLeavesChangedPlacesAlone) {
  CodeBuffer code;
  code.Put(0, {0x90, 0x90, 0x90, 0x90, 0x11, 0x22, 0x33, 0x44});
  const uint8_t patch[4] = {1, 2, 3, 4};
  EXPECT_TRUE(WritePatch(code.bytes, patch, 4));
  EXPECT_FALSE(WritePatch(code.bytes, patch, 4));  // holds the bytes already
  EXPECT_TRUE(PatchValue(code.bytes + 4, 0xAABBCCDD));
  ASSERT_EQ(PatchListCopy().size(), 2u);
  EXPECT_EQ(std::memcmp(code.bytes, patch, 4), 0);
  code.bytes[5] = 0x55;  // someone else changed the second place since
  RestorePatches();
  EXPECT_EQ(code.bytes[0], 0x90);
  EXPECT_EQ(code.bytes[3], 0x90);
  EXPECT_EQ(code.bytes[5], 0x55);
  EXPECT_EQ(code.bytes[4], 0xDD);
  FreePatchList();
  EXPECT_TRUE(PatchListCopy().empty());
}

TEST_F(PatchesTest, JumpsGoThroughImportThunks) {
  CodeBuffer code;
  // The thunk at 0 jumps through the slot at 64 to the routine at 128.
  code.Put(0, {0xFF, 0x25});
  code.Put32(2, Address(code.bytes + 64));
  code.Put32(64, Address(code.bytes + 128));
  code.Put(128, {0x55, 0x89, 0xE5, 0x5D, 0xC3});
  ASSERT_TRUE(PatchJump(code.bytes, code.bytes + 512));
  EXPECT_EQ(code.bytes[0], 0xFF);
  EXPECT_EQ(code.bytes[128], 0xE9);
  uint32_t displacement = 0;
  std::memcpy(&displacement, code.bytes + 129, 4);
  EXPECT_EQ(displacement, Address(code.bytes + 512) - Address(code.bytes + 133));
  ASSERT_TRUE(PatchCall(code.bytes + 256, code.bytes + 512));
  EXPECT_EQ(code.bytes[256], 0xE8);
}

TEST_F(PatchesTest, RetargetsRelativeAndIndirectCalls) {
  CodeBuffer code;
  // push ebp; mov ebp, esp; call Original; pop ebp; ret
  code.Put(0, {0x55, 0x89, 0xE5, 0xE8});
  code.Put32(4, Address(reinterpret_cast<void*>(Original)) - Address(code.bytes + 8));
  code.Put(8, {0x5D, 0xC3});
  // push ebp; mov ebp, esp; call [slot]; pop ebp; ret
  code.Put(64, {0x55, 0x89, 0xE5, 0xFF, 0x15});
  code.Put32(69, Address(code.bytes + 256));
  code.Put(73, {0x5D, 0xC3});
  code.Put32(256, Address(reinterpret_cast<void*>(Original)));
  using TProc = int (*)();
  auto relative = reinterpret_cast<TProc>(code.bytes);
  auto indirect = reinterpret_cast<TProc>(code.bytes + 64);
  ASSERT_EQ(relative(), 1);
  ASSERT_EQ(indirect(), 1);

  TRetargetedCall first, second;
  ASSERT_TRUE(RetargetInnerCall(code.bytes, reinterpret_cast<void*>(Original),
                                reinterpret_cast<void*>(Replacement), &first));
  ASSERT_TRUE(RetargetInnerCall(code.bytes + 64, reinterpret_cast<void*>(Original),
                                reinterpret_cast<void*>(Replacement), &second));
  EXPECT_EQ(relative(), 2);
  EXPECT_EQ(indirect(), 2);
  EXPECT_EQ(first.position, code.bytes + 4);
  EXPECT_EQ(second.position, code.bytes + 256);
  // A callee the routine does not call is not found.
  EXPECT_FALSE(RetargetInnerCall(code.bytes, reinterpret_cast<void*>(FakeOemCodePage),
                                 reinterpret_cast<void*>(Replacement)));
  UndoRetargetedCall(first, reinterpret_cast<void*>(Replacement));
  EXPECT_EQ(relative(), 1);
  EXPECT_EQ(indirect(), 2);
  FreePatchList();
  EXPECT_EQ(indirect(), 1);
}

TEST_F(PatchesTest, RedirectsImportsOfOneModuleAndPutsThemBack) {
  const UINT real = OemCodePage();
  void* original = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetOEMCP"));
  ASSERT_NE(original, nullptr);
  EXPECT_GE(RedirectImports(GetModuleHandleW(nullptr), original, reinterpret_cast<void*>(FakeOemCodePage)), 1);
  EXPECT_EQ(OemCodePage(), 4242u);
  FreePatchList();
  EXPECT_EQ(OemCodePage(), real);
  EXPECT_EQ(RedirectImports(GetModuleHandleW(nullptr), nullptr, reinterpret_cast<void*>(FakeOemCodePage)), 0);
}

// The other process names the buffer size; the text is cut there, and never
// runs beyond the view that was really mapped, whatever size is claimed.
TEST(TraceText, WritesAtMostTheClaimedSizeAndTheMappedView) {
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"zelTraceProcessMap");
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  const std::u16string longText(20000, u'a');
  const struct {
    int32_t size;
    size_t expected;
  } cases[] = {{1, 0}, {64, 63}, {4096, 4095}, {1000000, 4095}};
  for (const auto& c : cases) {
    std::memset(view, 'x', 4096);
    EXPECT_TRUE(WriteTraceText(longText, c.size)) << c.size;
    EXPECT_EQ(strnlen(view, 4096), c.expected) << c.size;
  }
  std::memset(view, 'x', 4096);
  EXPECT_TRUE(WriteTraceText(u"short \u00e9", 4096));
  EXPECT_STREQ(view, "short \xc3\xa9");
  EXPECT_FALSE(WriteTraceText(u"", 4096));
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  EXPECT_FALSE(WriteTraceText(u"nobody listens", 4096));
}

std::u16string FaultingReport() {
  *static_cast<volatile int*>(nullptr) = 1;
  return u"never";
}
std::u16string ThrowingReport() { throw std::runtime_error("no report"); }

// The entry runs in a thread another process made: a report that faults or
// throws while it is made ends neither that thread nor this process; the
// thread list answers instead.
TEST(TraceText, AFaultWhileTheReportIsMadeStaysInTheEntry) {
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"zelTraceProcessMap");
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  const TTraceReportMaker before = TraceReportMaker();
  for (TTraceReportMaker maker : {FaultingReport, ThrowingReport}) {
    SetTraceReportMaker(maker);
    std::memset(view, 0, 4096);
    EXPECT_EQ(zelTraceProcess(4096), 0u);
    EXPECT_EQ(std::string(view, 8), "Process ");
    EXPECT_NE(std::strstr(view, "thread "), nullptr) << view;
  }
  SetTraceReportMaker(before);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

}  // namespace
