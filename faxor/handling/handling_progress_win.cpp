/*
 * Keeps a counter that handling code increments on explicit notes, on the start and end of bounded
 * waits, and on a 250 ms timer beat. It also keeps a table of the tick counts at which the current
 * bounded waits end. Readers compare the counter over time and ask whether any wait is still
 * within its bound.
 */
#include "faxor/handling/handling_progress_win.h"

#include <atomic>

namespace {

std::atomic<uint32_t> gProgress{0};
std::atomic<DWORD> gStallLimit{60000};

// The bounded waits in progress: the tick count at which each ends (0: a
// free slot). More waits at once than slots are only noted as progress.
constexpr int kWaitSlots = 32;
std::atomic<DWORD> gWaitEnds[kWaitSlots];

constexpr UINT kBeatMs = 250;

void CALLBACK Beat(HWND, UINT, UINT_PTR, DWORD) { NoteHandlingProgress(); }

}  // namespace

void NoteHandlingProgress() { ++gProgress; }
void SetHandlingStallLimit(DWORD ms) { gStallLimit = ms; }
DWORD HandlingStallLimit() { return gStallLimit.load(); }
uint32_t HandlingProgressCount() { return gProgress.load(); }

bool HandlingWaitPending(DWORD now) {
  for (const std::atomic<DWORD>& end : gWaitEnds) {
    const DWORD at = end.load();
    // The difference is read as signed so that tick-count wraparound is handled. For example, at 5
    // and now 0xFFFFFFF0 give 21, which means the wait is still pending.
    if (at != 0 && static_cast<int32_t>(at - now) > 0) return true;
  }
  return false;
}

THandlingWait::THandlingWait(DWORD boundMs) : slot_(-1) {
  NoteHandlingProgress();
  DWORD end = GetTickCount() + boundMs;
  // An end of 0 would look like a free slot, so it is moved to 1.
  if (end == 0) end = 1;
  for (int i = 0; i < kWaitSlots; ++i) {
    DWORD expected = 0;
    if (gWaitEnds[i].compare_exchange_strong(expected, end)) {
      slot_ = i;
      break;
    }
  }
}

THandlingWait::~THandlingWait() {
  if (slot_ >= 0) gWaitEnds[slot_].store(0);
  NoteHandlingProgress();
}

// The timer has no window, so Beat runs only while this thread dispatches messages. The beat
// therefore stops when the thread's message loop stops.
THandlingBeat::THandlingBeat() : timer_(SetTimer(nullptr, 0, kBeatMs, Beat)) { NoteHandlingProgress(); }

THandlingBeat::~THandlingBeat() {
  if (timer_ != 0) KillTimer(nullptr, timer_);
  NoteHandlingProgress();
}
