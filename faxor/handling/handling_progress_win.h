// Signs of life of the handling, for the crashed thread's stall watch.
//
// A thread whose incident cannot continue waits for the handling and ends
// the process when the handling has shown no sign of life for the stall
// limit (a handling that cannot go on, e.g. blocked on a lock that the
// crashed thread holds). Three kinds of signs count:
// - progress notes: every step of the pipeline, every reply and every piece
//   of data that a delivery moves;
// - bounded waits (THandlingWait): a thread of the handling waits for
//   something that answers or times out by itself (a socket, the
//   completion thread); until its bound has passed the wait counts as alive,
//   and its return is progress;
// - user attention (THandlingBeat): while a framework window (the exception
//   box, an assistant, the Save or Print dialog, a message box, a mail
//   program's dialog) is open in a thread, a thread timer beats as long as
//   that thread serves its messages. A thread blocked inside its window
//   stops serving and so stops the beat.
#pragma once

#include <windows.h>

#include <cstdint>

void NoteHandlingProgress();

// The stall limit in milliseconds (60000 unless set; tests shorten it).
void SetHandlingStallLimit(DWORD ms);
DWORD HandlingStallLimit();

// The progress counter (moves with every sign of life) and whether a
// bounded wait has not reached its bound yet at the tick count now.
uint32_t HandlingProgressCount();
bool HandlingWaitPending(DWORD now);

// The stall watch's clock: stalled once the handling has shown no sign of
// life (no progress, no bounded wait within its bound) for the stall limit.
class TStallClock {
 public:
  TStallClock() : seen_(HandlingProgressCount()), since_(GetTickCount()) {}
  bool Stalled() {
    const uint32_t progress = HandlingProgressCount();
    const DWORD now = GetTickCount();
    if (progress != seen_ || HandlingWaitPending(now)) {
      seen_ = progress;
      since_ = now;
      return false;
    }
    return now - since_ >= HandlingStallLimit();
  }

 private:
  uint32_t seen_;
  DWORD since_;
};

class THandlingWait {
 public:
  explicit THandlingWait(DWORD boundMs);
  ~THandlingWait();
  THandlingWait(const THandlingWait&) = delete;
  THandlingWait& operator=(const THandlingWait&) = delete;

 private:
  int slot_;
};

// Output that blocks while nobody reads it (a console write into a pipe
// read slowly, a console window whose user selects text): that is up to
// the reader, and the stall watch does not count it as a stall.
class THandlingOutside {
 public:
  THandlingOutside() : wait_(kUnbounded) {}

 private:
  static constexpr DWORD kUnbounded = 0x7FFFFFFF;
  THandlingWait wait_;
};

class THandlingBeat {
 public:
  THandlingBeat();
  ~THandlingBeat();
  THandlingBeat(const THandlingBeat&) = delete;
  THandlingBeat& operator=(const THandlingBeat&) = delete;

 private:
  UINT_PTR timer_;
};

// How long the stall watch waits on the system's name resolution (which
// has no bound of its own that a caller can set).
inline constexpr DWORD kNameLookupBound = 30000;
