// Sends in progress: who counts as running a send, and how long the waits
// for sends last.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "faxor/handling/sends_win.h"

namespace {

struct DeadlineScope {
  explicit DeadlineScope(DWORD ms) : saved(SendDeadline()) { SetSendDeadline(ms); }
  ~DeadlineScope() { SetSendDeadline(saved); }
  DWORD saved;
};

// A sending thread: holds its send for `holdMs`, then ends it.
struct HeldSend {
  std::unique_ptr<TSendInProgress> send;
  DWORD holdMs = 0;
};
DWORD WINAPI HoldSend(void* parameter) {
  std::unique_ptr<HeldSend> held(static_cast<HeldSend*>(parameter));
  Sleep(held->holdMs);
  return 0;
}

// A starting thread that registers a send, hands it to a sending thread it
// makes suspended, and ends before the sending thread has run at all.
struct Starter {
  DWORD holdMs = 0;
  HANDLE sender = nullptr;
};
DWORD WINAPI StartSend(void* parameter) {
  auto* starter = static_cast<Starter*>(parameter);
  auto* held = new HeldSend{std::make_unique<TSendInProgress>(), starter->holdMs};
  DWORD id = 0;
  starter->sender = CreateThread(nullptr, 0, HoldSend, held, CREATE_SUSPENDED, &id);
  held->send->HandTo(id);
  return 0;
}

TEST(SendsInProgress, HandedSendOutlivesTheThreadThatStartedIt) {
  ASSERT_EQ(SendsInProgress(), 0);
  Starter starter{1500};
  HANDLE start = CreateThread(nullptr, 0, StartSend, &starter, 0, nullptr);
  WaitForSingleObject(start, INFINITE);
  CloseHandle(start);
  ASSERT_NE(starter.sender, nullptr);
  // The starting thread is gone and the sending thread has not run yet:
  // the send is in progress all the same.
  EXPECT_EQ(SendsInProgress(), 1);
  ResumeThread(starter.sender);
  const DWORD before = GetTickCount();
  EXPECT_TRUE(WaitForSendsInProgress());
  EXPECT_GE(GetTickCount() - before, 1000u);
  EXPECT_EQ(SendsInProgress(), 0);
  WaitForSingleObject(starter.sender, INFINITE);
  CloseHandle(starter.sender);
}

TEST(SendsInProgress, WaitsEndAtTheDeadline) {
  const DeadlineScope deadline(1000);
  struct Case {
    const char* what;
    DWORD holdMs;
    bool ended;
  };
  const Case cases[] = {
      {"a send that ends within its deadline is waited for", 700, true},
      {"one that goes on is waited for until its deadline only", 6000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* held = new HeldSend{std::make_unique<TSendInProgress>(), c.holdMs};
    DWORD id = 0;
    HANDLE sender = CreateThread(nullptr, 0, HoldSend, held, CREATE_SUSPENDED, &id);
    ASSERT_NE(sender, nullptr);
    held->send->HandTo(id);
    ResumeThread(sender);
    const DWORD before = GetTickCount();
    EXPECT_EQ(WaitForSendThread(sender), c.ended);
    const DWORD waited = GetTickCount() - before;
    EXPECT_GE(waited, c.ended ? c.holdMs - 100 : 1000u);
    EXPECT_LT(waited, 5000u);  // the deadline and a little grace
    WaitForSingleObject(sender, INFINITE);
    CloseHandle(sender);
  }
}

}  // namespace
