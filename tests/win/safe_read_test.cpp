#include "faxor/analysis/safe_read_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/memory_win.h"

namespace {

// Pages of the own process with chosen protections, released at the end.
class Pages {
 public:
  // Reserves count pages and commits the first committed of them.
  Pages(unsigned count, unsigned committed, DWORD protect) {
    base_ = static_cast<char*>(VirtualAlloc(nullptr, count * kPage, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ && committed) VirtualAlloc(base_, committed * kPage, MEM_COMMIT, PAGE_READWRITE);
    for (unsigned i = 0; i < committed; ++i) std::memset(base_ + i * kPage, 0x40 + i, kPage);
    DWORD old;
    if (base_ && committed && protect != PAGE_READWRITE)
      VirtualProtect(base_, committed * kPage, protect, &old);
  }
  ~Pages() { VirtualFree(base_, 0, MEM_RELEASE); }
  char* at(size_t offset) const { return base_ + offset; }
  void Protect(unsigned page, DWORD protect) const {
    DWORD old;
    VirtualProtect(base_ + page * kPage, kPage, protect, &old);
  }

  static constexpr size_t kPage = 4096;

 private:
  char* base_ = nullptr;
};

struct Snapshot {
  Snapshot() : handle(TakeMemorySnapshot()) {}
  ~Snapshot() { FreeMemorySnapshot(handle); }
  TDATryRead* handle;
};

TEST(SafeRead, ReadsReadableMemoryWithAndWithoutSnapshot) {
  const char text[] = "readable bytes";
  Snapshot snapshot;
  for (TMemSnapshot tryRead : {TMemSnapshot{}, TMemSnapshot{snapshot.handle}}) {
    char copy[sizeof(text)] = {};
    EXPECT_TRUE(SafeRead(text, copy, sizeof(text), tryRead));
    EXPECT_STREQ(copy, text);
  }
}

TEST(SafeRead, UnreadableMemoryAnswersFalseAndTouchesNothing) {
  const Pages noAccess(1, 1, PAGE_NOACCESS);
  const Pages guarded(1, 1, PAGE_READWRITE | PAGE_GUARD);
  const Pages reservedOnly(1, 0, PAGE_NOACCESS);
  Snapshot snapshot;
  for (TMemSnapshot tryRead : {TMemSnapshot{}, TMemSnapshot{snapshot.handle}}) {
    for (const char* address : {noAccess.at(16), guarded.at(16), reservedOnly.at(16)}) {
      char copy[4] = {1, 2, 3, 4};
      EXPECT_FALSE(SafeRead(address, copy, sizeof(copy), tryRead));
      EXPECT_EQ(copy[0], 1);
    }
    EXPECT_FALSE(SafeRead(nullptr, nullptr, 4, tryRead));
  }
  // The guard page kept its guard: nothing touched it.
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(guarded.at(0), &info, sizeof(info)), sizeof(info));
  EXPECT_TRUE(info.Protect & PAGE_GUARD);
}

TEST(SafeRead, RangeRunningIntoUnreadableMemoryAnswersFalse) {
  // Page 0 readable; page 1 reserved only, then a readable page followed by
  // a no-access one, then one followed by free memory.
  const Pages reserved(2, 1, PAGE_READWRITE);
  const Pages protectedAfter(2, 2, PAGE_READWRITE);
  protectedAfter.Protect(1, PAGE_NOACCESS);
  Snapshot snapshot;
  for (TMemSnapshot tryRead : {TMemSnapshot{}, TMemSnapshot{snapshot.handle}}) {
    char copy[8];
    EXPECT_FALSE(SafeRead(reserved.at(Pages::kPage - 4), copy, 8, tryRead));
    EXPECT_FALSE(SafeRead(protectedAfter.at(Pages::kPage - 4), copy, 8, tryRead));
    EXPECT_TRUE(SafeRead(reserved.at(Pages::kPage - 8), copy, 8, tryRead));
  }
  // A readable range over two regions of different protection reads without
  // a snapshot too.
  const Pages twoKinds(2, 2, PAGE_READWRITE);
  twoKinds.Protect(1, PAGE_READONLY);
  char copy[8];
  ASSERT_TRUE(SafeRead(twoKinds.at(Pages::kPage - 4), copy, 8));
  EXPECT_EQ(copy[0], 0x40);
  EXPECT_EQ(copy[7], 0x41);
}

TEST(SafeRead, ExecuteOnlyMemoryIsRead) {
  const Pages code(1, 1, PAGE_EXECUTE);
  Snapshot snapshot;
  EXPECT_EQ(SnapshotAccess(snapshot.handle, code.at(0), 16), 1);
  for (TMemSnapshot tryRead : {TMemSnapshot{}, TMemSnapshot{snapshot.handle}}) {
    char copy[4] = {};
    EXPECT_TRUE(SafeRead(code.at(100), copy, sizeof(copy), tryRead));
    EXPECT_EQ(copy[3], 0x40);
  }
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(code.at(0), &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE));

  // Where direct reads fault, the protection is lifted for the read and put
  // back afterwards.
  SetDirectExecuteOnlyReads(false);
  char copy[4] = {};
  EXPECT_TRUE(SafeRead(code.at(200), copy, sizeof(copy)));
  EXPECT_EQ(copy[0], 0x40);
  ASSERT_EQ(VirtualQuery(code.at(0), &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE));
  SetDirectExecuteOnlyReads(true);
}

TEST(SafeRead, GuardedCopyCatchesFaults) {
  const Pages noAccess(1, 1, PAGE_NOACCESS);
  char copy[4] = {};
  EXPECT_FALSE(GuardedCopy(copy, noAccess.at(0), 4));
  EXPECT_FALSE(GuardedCopy(copy, reinterpret_cast<const void*>(16), 4));
  // The thread's exception chain is intact afterwards: a C++ exception still
  // travels normally, and the guard works again.
  EXPECT_THROW(throw std::runtime_error("after"), std::runtime_error);
  const int value = 1234;
  int read = 0;
  EXPECT_TRUE(GuardedCopy(&read, &value, sizeof(read)));
  EXPECT_EQ(read, 1234);
}

// A registration record on the thread's exception chain, as system code
// puts one around a block with a __finally.
struct TNotingRecord {
  void* next;
  void* handler;
  bool* unwound;
};
EXCEPTION_DISPOSITION __cdecl NoteUnwinding(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
  if (record->ExceptionFlags & EXCEPTION_UNWINDING) *static_cast<TNotingRecord*>(frame)->unwound = true;
  return ExceptionContinueSearch;
}
void* ChainHead() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

// A fault inside a guarded block unwinds what the block registered (its
// __finally blocks run) and leaves the thread's chain as it was before.
TEST(SafeRead, AFaultGuardUnwindsTheHandlersInsideItsBlock) {
  bool unwound = false;
  void* const before = ChainHead();
  const bool completed = GuardedRun([&] {
    TNotingRecord record{ChainHead(), reinterpret_cast<void*>(NoteUnwinding), &unwound};
    asm volatile("movl %0, %%fs:0" : : "r"(&record) : "memory");
    *static_cast<volatile int*>(nullptr) = 1;
  });
  EXPECT_FALSE(completed);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(ChainHead(), before);
}

TEST(SafeRead, SnapshotCoversTheLowTwoGigabytesOnly) {
  Snapshot snapshot;
  ASSERT_NE(snapshot.handle, nullptr);
  const TDATryRead& entries = *snapshot.handle;
  ASSERT_FALSE(entries.empty());
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LE(entries[i - 1].areaEnd, entries[i].areaBegin);
    EXPECT_FALSE(entries[i - 1].areaEnd == entries[i].areaBegin &&
                 entries[i - 1].flags == entries[i].flags);
  }
  EXPECT_EQ(SnapshotAccess(snapshot.handle, reinterpret_cast<const void*>(0x80001000u), 4), 0);
  EXPECT_EQ(SnapshotAccess(nullptr, &entries, 4), 0);
  // The own stack is readable in it.
  int local = 0;
  EXPECT_EQ(SnapshotAccess(snapshot.handle, &local, sizeof(local)), 2);
  FreeMemorySnapshot(nullptr);
}

TEST(SafeRead, IsReadableRangeLooksAtTheFirstRegionOnly) {
  const Pages pages(2, 2, PAGE_READWRITE);
  pages.Protect(1, PAGE_READONLY);
  EXPECT_TRUE(IsReadableRange(pages.at(0), Pages::kPage));
  EXPECT_FALSE(IsReadableRange(pages.at(Pages::kPage - 4), 8));
  const Pages guarded(1, 1, PAGE_READONLY | PAGE_GUARD);
  EXPECT_FALSE(IsReadableRange(guarded.at(0), 1));
  const Pages code(1, 1, PAGE_EXECUTE);
  EXPECT_FALSE(IsReadableRange(code.at(0), 1));
}

TEST(SafeRead, NoWin9xObfuscatorOnNt) {
  EXPECT_EQ(Win9xObfuscator(), 0u);
  EXPECT_FALSE(IsWin95());
}

}  // namespace
