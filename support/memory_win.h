// Questions about the own process's memory that never fault: which access
// a range of addresses allows, a copy under a fault guard, and which module
// an address belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "support/held_locks.h"

// Access class of memory: none, executable only, or readable.
enum : uint8_t { maNone = 0, maExecuteOnly = 1, maReadable = 2 };

// Access class of one region as VirtualQuery describes it: committed and
// not guarded, then readable when any readable protection is present,
// executable only for plain PAGE_EXECUTE.
uint8_t RegionAccessClass(unsigned long state, unsigned long protect);

// The weakest access class over every region that [address, address + count)
// touches; maNone when the range wraps around the address space or any
// part of it is not committed. A count of 0 asks about the first byte.
uint8_t RangeAccessClass(const void* address, size_t count);

// Copies count bytes under a fault guard of its own (a registration record
// on the thread's exception chain): answers false instead of faulting.
// Callers must still classify first, since touching a guard page removes
// its guard.
bool GuardedCopy(void* destination, const void* source, size_t count);

// The region of the first byte is committed, readable and not guarded, and
// holds the whole range.
bool IsReadableRange(const void* address, size_t count);

// The module (allocation base of an image region) that holds an address,
// and its file name as 8-bit text (low bytes of each wide character).
bool ModuleOfAddress(const void* address, void*& module, std::string& fileName);

// Calls fn(argument) under a fault guard of its own (a registration record
// on the thread's exception chain): a fault or a system exception inside
// ends the call early and answers false, and faultAddress (when given)
// receives the failing address. Nothing inside fn is unwound: destructors
// do not run (see GuardedRun). C++ exceptions must not leave fn (catch them
// inside).
bool GuardedCall(void (*fn)(void* argument), void* argument, uintptr_t* faultAddress = nullptr);

// Runs f() under a fault guard that also catches C++ exceptions: false when
// f faulted or threw. A fault leaves f without running its destructors: the
// locks f took and noted (TLockHold and the lists' Lock, support/held_locks.h)
// and still held are released, memory it allocated is lost. faultAddress (when given) receives
// the failing address of a fault, 0 for a C++ exception.
template <typename F>
bool GuardedRun(F&& f, uintptr_t* faultAddress = nullptr) {
  struct TFrame {
    std::remove_reference_t<F>* f;
    bool done;
  } frame{&f, false};
  if (faultAddress) *faultAddress = 0;
  const uint64_t mark = HeldLockMark();
  const bool returned = GuardedCall(
      [](void* argument) {
        auto* run = static_cast<TFrame*>(argument);
        try {
          (*run->f)();
          run->done = true;
        } catch (...) {
        }
      },
      &frame, faultAddress);
  // A fault skips every destructor; a C++ exception runs them, but holds
  // taken by hand (a list's Lock() without its Unlock()) stay: both kinds
  // are released here.
  if (!returned || !frame.done) ReleaseHeldLocksSince(mark);
  return returned && frame.done;
}
