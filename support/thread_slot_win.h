// A thread's mark in a thread-local slot (TlsAlloc), read and set without
// changing the thread's last error (TlsGetValue clears it): the framework
// marks threads from inside the program's own calls.
#pragma once

#include <windows.h>

// Whether the calling thread's slot holds a value (false for no slot).
inline bool ThreadSlotSet(DWORD index) {
  if (index == TLS_OUT_OF_INDEXES) return false;
  const DWORD error = GetLastError();
  const bool set = TlsGetValue(index) != nullptr;
  SetLastError(error);
  return set;
}

// Gives the calling thread's slot a value; answers the value it replaces.
inline void* SwapThreadSlot(DWORD index, void* value) {
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = GetLastError();
  void* before = TlsGetValue(index);
  TlsSetValue(index, value);
  SetLastError(error);
  return before;
}

// The slot holds the value for the object's lifetime, then what it held
// before (so that marks nest).
class TThreadSlotValue {
 public:
  TThreadSlotValue(DWORD index, void* value) : index_(index), before_(SwapThreadSlot(index, value)) {}
  ~TThreadSlotValue() { SwapThreadSlot(index_, before_); }
  TThreadSlotValue(const TThreadSlotValue&) = delete;
  TThreadSlotValue& operator=(const TThreadSlotValue&) = delete;

 private:
  DWORD index_;
  void* before_;
};
