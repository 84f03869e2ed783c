// Sends in progress and their deadline.
//
// Every way of sending a report gets one deadline for its whole send (name
// resolution, connection, every request and reply, attachments): a slow or
// hostile server cannot keep the program alive beyond it. A send registers
// itself for as long as it runs, and renews its end when the next way of
// sending starts; whoever must wait for sends (the pipeline before it
// closes or restarts the program, the process's exit) waits at most until
// the last registered end has passed. The program's exit waits so too, as
// soon as a send has started.
#pragma once

#include <windows.h>

#include <cstdint>

// The deadline of one way of sending, in milliseconds (300000 unless set;
// tests shorten it).
void SetSendDeadline(DWORD ms);
DWORD SendDeadline();

// A deadline on the tick counter.
class TSendDeadline {
 public:
  // Ends SendDeadline() from now.
  TSendDeadline();
  explicit TSendDeadline(DWORD ms);
  // Milliseconds left (0 when passed).
  DWORD Left() const;
  bool Passed() const { return Left() == 0; }
  // The shorter of `ms` and what is left.
  DWORD Bound(DWORD ms) const;

 private:
  DWORD start_, length_;
};

// One send in progress. Made by the thread that starts the send (before a
// sending thread exists, so that no wait misses it) and ended by whoever
// runs the send, when it is over.
class TSendInProgress {
 public:
  TSendInProgress();
  ~TSendInProgress();
  TSendInProgress(const TSendInProgress&) = delete;
  TSendInProgress& operator=(const TSendInProgress&) = delete;
  // The next way of sending starts: this send may now run until its
  // deadline from now.
  void Renew();
  // The given thread runs the send from now on (a sending thread that
  // takes over a send registered by the thread that started it). The
  // starting thread hands the send over before the sending thread runs (it
  // makes that thread suspended): the starting thread may end at once, and
  // a send whose thread is gone counts as over.
  void HandTo(DWORD threadId);

 private:
  int slot_;
};

// Sends in progress now (in threads that still run).
int SendsInProgress();
// Waits until no send is in progress, or until the last end of those in
// progress has passed (a send that renews its end while waited for is
// waited for again, each way of sending up to its own deadline). True when
// none is left.
bool WaitForSendsInProgress();
// The same for one sending thread: waits for it to end while sends are in
// progress within their ends. True when it ended.
bool WaitForSendThread(HANDLE thread);
// Registers (once, at start) the wait for sends in progress as an exit
// handler of the program, so that a program whose framework is started
// without the start-up object still lets its sends go out when it exits.
void WaitForSendsAtExit();
