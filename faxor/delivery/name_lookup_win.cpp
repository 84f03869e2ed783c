/*
 * Resolves a host name in a thread of its own, so the caller waits no longer than it chose. The
 * caller and the thread share one reference-counted record, and whichever lets go last frees it. A
 * lookup that outlives the wait therefore still writes into memory that is alive.
 */
#include "faxor/delivery/name_lookup_win.h"

#include <cstring>

#include "faxor/handling/handling_progress_win.h"

namespace {

// Shared by the waiting caller and the lookup thread; the last one to let
// go deletes it.
struct TLookup {
  std::string name;
  in_addr address{};
  bool found = false;
  DWORD error = 0;
  // One reference is for the caller and one is for the lookup thread.
  LONG refs = 2;
  void Release() {
    if (InterlockedDecrement(&refs) == 0) delete this;
  }
};

DWORD WINAPI LookupThread(void* parameter) {
  auto* lookup = static_cast<TLookup*>(parameter);
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) == 0) {
    const hostent* host = gethostbyname(lookup->name.c_str());
    if (host != nullptr && host->h_addr_list[0] != nullptr && host->h_length == 4) {
      memcpy(&lookup->address, host->h_addr_list[0], 4);
      lookup->found = true;
    } else {
      lookup->error = WSAGetLastError();
    }
    WSACleanup();
  }
  lookup->Release();
  return 0;
}

}  // namespace

bool LookUpBounded(const std::string& name, DWORD waitMs, in_addr& address, DWORD& error) {
  if (waitMs == 0) {
    error = WSAETIMEDOUT;
    return false;
  }
  auto* lookup = new TLookup;
  lookup->name = name;
  HANDLE thread = CreateThread(nullptr, 0, LookupThread, lookup, 0, nullptr);
  if (thread == nullptr) {
    // No thread holds a reference, so the caller frees the record itself.
    delete lookup;
    error = GetLastError();
    return false;
  }
  DWORD waited;
  {
    THandlingWait bounded(waitMs);
    waited = WaitForSingleObject(thread, waitMs);
  }
  CloseHandle(thread);
  bool found = false;
  // The results are read only when the thread has ended; after a timeout they may still be
  // written.
  if (waited == WAIT_OBJECT_0) {
    found = lookup->found;
    address = lookup->address;
    error = lookup->error;
  } else {
    error = WSAETIMEDOUT;
  }
  lookup->Release();
  return found;
}
