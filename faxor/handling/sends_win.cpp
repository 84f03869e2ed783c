#include "faxor/handling/sends_win.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "faxor/handling/handling_progress_win.h"
#include "faxor/settings/settings_win.h"

namespace {

std::atomic<DWORD> gDeadline{300000};

// Fixed slots: a send registers without allocating (it may run while the
// process is short of memory).
constexpr int kSlots = 64;
// The tick count at which a send's deadline ends (0 while it is claimed
// and not yet set).
std::atomic<DWORD> gEnd[kSlots];
// The thread that runs the send; 0 for a free slot. A send whose thread is gone (the system
// ends the other threads first when the process exits without running its
// exit handlers) is nothing to wait for.
std::atomic<DWORD> gOwner[kSlots];

bool OwnerAlive(int slot) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, gOwner[slot].load());
  if (thread == nullptr) return false;
  const bool alive = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  CloseHandle(thread);
  return alive;
}

// A send in progress in this slot now.
bool Live(int slot) { return gEnd[slot].load() != 0 && OwnerAlive(slot); }

DWORD EndFromNow() {
  const DWORD end = GetTickCount() + SendDeadline();
  return end == 0 ? 1 : end;
}
// A little time after the end for the send to close its connection and
// clean up.
constexpr DWORD kGrace = 2000;

// Milliseconds until the latest end of the sends in progress (0: none is
// in progress or all have passed their ends).
DWORD LongestLeft() {
  const DWORD now = GetTickCount();
  DWORD left = 0;
  for (int i = 0; i < kSlots; ++i) {
    const DWORD end = gEnd[i].load();
    if (end == 0 || !OwnerAlive(i)) continue;
    const int32_t until = static_cast<int32_t>(end + kGrace - now);
    if (until > 0) left = std::max(left, static_cast<DWORD>(until));
  }
  return left;
}

// Waits in short steps while there is something to wait for; the stall
// watch hears each step as a bounded wait.
template <typename Done>
bool WaitWhile(Done done) {
  for (;;) {
    if (done()) return true;
    const DWORD left = LongestLeft();
    if (left == 0) return done();
    const DWORD step = std::min<DWORD>(left, 100);
    THandlingWait bounded(step + 100);
    Sleep(step);
  }
}

}  // namespace

void SetSendDeadline(DWORD ms) { gDeadline = ms; }
DWORD SendDeadline() { return gDeadline.load(); }

TSendDeadline::TSendDeadline() : TSendDeadline(SendDeadline()) {}
TSendDeadline::TSendDeadline(DWORD ms) : start_(GetTickCount()), length_(ms) {}

DWORD TSendDeadline::Left() const {
  const DWORD spent = GetTickCount() - start_;
  return spent >= length_ ? 0 : length_ - spent;
}

DWORD TSendDeadline::Bound(DWORD ms) const { return std::min(ms, Left()); }

TSendInProgress::TSendInProgress() : slot_(-1) {
  // (The program's exit waits for sends in progress: WaitForSendsAtExit,
  // registered at start. Not here: a send may start while the program
  // exits, and a registration then would wait for the exit lock that the
  // exiting thread holds.)
  KeepFrameworkModuleLoaded();
  for (int i = 0; i < kSlots; ++i) {
    DWORD expected = 0;
    if (gOwner[i].compare_exchange_strong(expected, GetCurrentThreadId())) {
      slot_ = i;
      gEnd[i] = EndFromNow();
      return;
    }
  }
}

void TSendInProgress::HandTo(DWORD threadId) {
  if (slot_ >= 0) gOwner[slot_] = threadId;
}

TSendInProgress::~TSendInProgress() {
  if (slot_ < 0) return;
  gEnd[slot_] = 0;
  gOwner[slot_] = 0;
}

void TSendInProgress::Renew() {
  if (slot_ >= 0) gEnd[slot_] = EndFromNow();
}

int SendsInProgress() {
  int n = 0;
  for (int i = 0; i < kSlots; ++i) n += Live(i) ? 1 : 0;
  return n;
}

bool WaitForSendsInProgress() {
  return WaitWhile([] { return SendsInProgress() == 0; });
}

namespace {
void WaitAtExit() { WaitForSendsInProgress(); }
}  // namespace

void WaitForSendsAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(WaitAtExit); });
}

bool WaitForSendThread(HANDLE thread) {
  if (thread == nullptr) return true;
  return WaitWhile([thread] { return WaitForSingleObject(thread, 0) != WAIT_TIMEOUT; });
}
