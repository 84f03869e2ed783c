/*
 * Gives each thread one hidden popup window and a list of message handlers for it, all kept in one
 * process-wide list guarded by a lazily created mutex. HandlerWindow makes the window and its list
 * entry for the calling thread. AddMsgHandler and DelMsgHandler change that entry's handlers, and
 * removing a thread's last handler destroys or closes its window. HandlerWindowProc runs the
 * default window procedure first, then hands its result to each matching handler, which may change
 * it.
 */
#include "support/msg_window_win.h"

#include <string>
#include <vector>

#include "support/system_win.h"
#include "support/text.h"

namespace {

struct THandlerEntry {
  UINT msg;
  TMsgHandler handler;
  TMsgHandlerOO handlerOO;
  // Two entries are the same handler when both the plain function and the bound code and object
  // match; the message number is compared separately.
  bool same(const THandlerEntry& other) const {
    return handler == other.handler && handlerOO.code == other.handlerOO.code &&
           handlerOO.object == other.handlerOO.object;
  }
};

struct TWindowEntry {
  DWORD threadId;
  HWND window;
  std::vector<THandlerEntry> handlers;
};

HANDLE listMutex = nullptr;
void (*mutexHook)(HANDLE) = nullptr;
std::vector<TWindowEntry>* windows = nullptr;  // lives while the mutex lives

// The first caller creates the mutex; when two threads race, the one whose compare-exchange loses
// closes its own handle, so the hook sees only the handle that stays.
HANDLE ListMutex() {
  if (!listMutex) {
    HANDLE created = CreateMutexW(nullptr, FALSE, nullptr);
    if (InterlockedCompareExchangePointer(&listMutex, created, nullptr) != nullptr) {
      CloseHandle(created);
    } else {
      if (mutexHook) mutexHook(created);
    }
  }
  return listMutex;
}

class THold {
 public:
  explicit THold(HANDLE mutex) : mutex_(mutex) { WaitForSingleObject(mutex_, INFINITE); }
  ~THold() { ReleaseMutex(mutex_); }
  THold(const THold&) = delete;
  THold& operator=(const THold&) = delete;

 private:
  HANDLE mutex_;
};

std::vector<TWindowEntry>& Windows() {
  // The list is made on first use and never freed here.
  if (!windows) windows = new std::vector<TWindowEntry>;
  return *windows;
}

TWindowEntry* EntryOfThread(DWORD threadId) {
  for (TWindowEntry& entry : Windows())
    if (entry.threadId == threadId) return &entry;
  return nullptr;
}

TWindowEntry* EntryOfWindow(HWND window) {
  for (TWindowEntry& entry : Windows())
    if (entry.window == window) return &entry;
  return nullptr;
}

// Only the listed message numbers and every number from 0x218 up reach the handlers; any other
// message answers the default procedure's result alone.
bool PassesToHandlers(UINT msg) {
  switch (msg) {
    case 0x11: case 0x12: case 0x15: case 0x16: case 0x17: case 0x1A: case 0x1B: case 0x1C:
    case 0x1D: case 0x1E: case 0x2A: case 0x41: case 0x48: case 0x4A: case 0x50: case 0x51:
    case 0x54: case 0x7E:
      return true;
    default:
      return msg >= 0x218;
  }
}

LRESULT CALLBACK HandlerWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = IsWindowUnicode(window) ? DefWindowProcW(window, msg, wParam, lParam)
                                           : DefWindowProcA(window, msg, wParam, lParam);
  if (!PassesToHandlers(msg)) return result;
  // The handlers run on a copy made under the mutex, so the mutex is not held while they run and a
  // handler that adds or removes handlers does not change this loop.
  std::vector<THandlerEntry> handlers;
  {
    THold hold(ListMutex());
    if (const TWindowEntry* entry = EntryOfWindow(window)) handlers = entry->handlers;
  }
  for (const THandlerEntry& h : handlers) {
    if (h.msg != msg) continue;
    if (h.handler) h.handler(window, msg, wParam, lParam, result);
    if (h.handlerOO.code) h.handlerOO.code(h.handlerOO.object, window, msg, wParam, lParam, result);
  }
  return result;
}

// Lets the message through the message filter: the per-window ChangeWindowMessageFilterEx when
// user32 has it, else the process-wide ChangeWindowMessageFilter.
void AllowMessage(HWND window, UINT msg) {
  HMODULE user = GetModuleHandleW(L"user32.dll");
  using FilterEx = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  using Filter = BOOL(WINAPI*)(UINT, DWORD);
  if (auto filterEx = reinterpret_cast<FilterEx>(
          reinterpret_cast<void*>(GetProcAddress(user, "ChangeWindowMessageFilterEx"))))
    filterEx(window, msg, 1 /* MSGFLT_ALLOW */, nullptr);
  else if (auto filter = reinterpret_cast<Filter>(
               reinterpret_cast<void*>(GetProcAddress(user, "ChangeWindowMessageFilter"))))
    filter(msg, 1 /* MSGFLT_ADD */);
}

UINT AddEntry(const THandlerEntry& added, DWORD threadId) {
  // May create the window for the calling thread; the entry is looked up again under the mutex and
  // answers 0 when it has gone meanwhile.
  HWND window = HandlerWindow(threadId);
  if (!window) return 0;
  THold hold(ListMutex());
  TWindowEntry* entry = EntryOfWindow(window);
  if (!entry) return 0;
  THandlerEntry h = added;
  // Takes the lowest free number from WM_USER up: with handlers on WM_USER and WM_USER + 1, the
  // new one gets WM_USER + 2.
  if (h.msg == 0) {
    h.msg = WM_USER;
    for (bool used = true; used;) {
      used = false;
      for (const THandlerEntry& e : entry->handlers)
        if (e.msg == h.msg) used = true;
      if (used) ++h.msg;
    }
  } else {
    for (const THandlerEntry& e : entry->handlers)
      if (e.msg == h.msg && e.same(h)) return 0;
  }
  entry->handlers.push_back(h);
  AllowMessage(window, h.msg);
  return h.msg;
}

void DelEntry(const THandlerEntry& removed, DWORD threadId) {
  // With no mutex yet, no window was ever made and there is nothing to remove.
  if (!listMutex) return;
  if (threadId == 0) threadId = GetCurrentThreadId();
  HWND gone = nullptr;
  {
    THold hold(listMutex);
    std::vector<TWindowEntry>& list = Windows();
    for (size_t w = 0; w < list.size(); ++w) {
      TWindowEntry& entry = list[w];
      if (entry.threadId != threadId) continue;
      std::vector<THandlerEntry>& handlers = entry.handlers;
      for (size_t i = 0; i < handlers.size();) {
        if (handlers[i].same(removed) && (removed.msg == 0 || handlers[i].msg == removed.msg)) {
          // Removal moves the last handler into the gap, so the order of the handlers that remain
          // can change.
          handlers[i] = handlers.back();
          handlers.pop_back();
        } else {
          ++i;
        }
      }
      // Each thread has at most one entry, so the loop stops after it; the entry leaves the list
      // only while its window still exists.
      if (handlers.empty() && IsWindow(entry.window)) {
        gone = entry.window;
        list[w] = list.back();
        list.pop_back();
      }
      break;
    }
  }
  if (!gone) return;
  // DestroyWindow works only from the window's own thread; any other thread asks the owning thread
  // to close it.
  if (GetWindowThreadProcessId(gone, nullptr) == GetCurrentThreadId())
    DestroyWindow(gone);
  else
    PostMessageW(gone, WM_CLOSE, 0, 0);
}

// Closes the mutex when the program ends.
struct TFinalisation {
  // After this runs, DelEntry and ExistingHandlerWindow find no mutex and return early.
  ~TFinalisation() {
    if (listMutex) CloseHandle(listMutex);
    listMutex = nullptr;
  }
} finalisation;

}  // namespace

HWND HandlerWindow(DWORD threadId) {
  const DWORD self = GetCurrentThreadId();
  if (threadId == 0) threadId = self;
  {
    THold hold(ListMutex());
    if (const TWindowEntry* entry = EntryOfThread(threadId)) return entry->window;
  }
  if (threadId != self) return nullptr;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // The class name carries the thread id and the window procedure's address in hex, so each thread
  // registers a class of its own.
  const std::string className = "zelToolsMsgHandlerWindow" + HexTextA(self) +
                                HexTextA(reinterpret_cast<uintptr_t>(&HandlerWindowProc));
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = HandlerWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = className.c_str();
  RegisterClassA(&windowClass);  // may exist already from an earlier window
  // The window is created without holding the mutex and entered into the list only once it exists.
  HWND window = CreateWindowExAKeepFpu(WS_EX_TOOLWINDOW, className.c_str(), "", WS_POPUP, 0, 0, 0,
                                       0, nullptr, nullptr, instance, nullptr);
  if (!window) return nullptr;
  THold hold(ListMutex());
  Windows().push_back({self, window, {}});
  return window;
}

HWND ExistingHandlerWindow(DWORD threadId) {
  if (!listMutex) return nullptr;  // no window was ever made
  if (threadId == 0) threadId = GetCurrentThreadId();
  THold hold(listMutex);
  const TWindowEntry* entry = EntryOfThread(threadId);
  return entry ? entry->window : nullptr;
}

UINT AddMsgHandler(TMsgHandler handler, UINT msg, DWORD threadId) {
  return AddEntry({msg, handler, {nullptr, nullptr}}, threadId);
}

UINT AddMsgHandler(TMsgHandlerOO handler, UINT msg, DWORD threadId) {
  return AddEntry({msg, nullptr, handler}, threadId);
}

void DelMsgHandler(TMsgHandler handler, UINT msg, DWORD threadId) {
  DelEntry({msg, handler, {nullptr, nullptr}}, threadId);
}

void DelMsgHandler(TMsgHandlerOO handler, UINT msg, DWORD threadId) {
  DelEntry({msg, nullptr, handler}, threadId);
}

void SetMsgWindowMutexHook(void (*hook)(HANDLE)) { mutexHook = hook; }
