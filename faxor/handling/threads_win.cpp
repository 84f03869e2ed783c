#include "faxor/handling/threads_win.h"

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "faxor/handling/thread_caption.h"
#include "faxor/settings/property_table.h"
#include "support/files_win.h"
#include "support/memory_win.h"
#include "support/msg_window_win.h"
#include "support/paths.h"
#include "support/system_win.h"
#include "support/text.h"
#include "support/text_win.h"
#include "support/held_locks.h"
#include "support/section_hold_win.h"
#include "support/never_destroyed.h"

namespace {

// One thread's entry, allocated zero-filled from the process heap so that
// every module of the process can free it. Entries of older framework
// versions may end after next (12 bytes) or after creatorThreadId (24).
struct TThreadEntry {
  DWORD threadId;
  char* name;  // packed text or none
  TThreadEntry* next;
  char* className;  // packed text or none
  const void* creatorAddress;
  DWORD creatorThreadId;
  HANDLE threadHandle;
};

constexpr SIZE_T kEntryWithCreator = 24;
constexpr SIZE_T kEntryWithHandle = 28;

TThreadNameBuf* buffer = nullptr;
DWORD mainThreadId = 0;
bool startingUp = false;

// Uses of this copy's view of the buffer: one for the open book (from
// StartThreadBook to StopThreadBook) and one for each call that is reading
// it at the moment. The view is let go when the count drops to 0, so that a
// thread still inside SetThreadInfo while the book stops (a worker ending as
// the process ends) finishes on a mapped buffer, and a call that comes
// later finds no buffer.
volatile LONG bufferUses = 0;
volatile LONG bookOpen = 0;

void LeaveBuffer();

bool UseBuffer() {
  for (LONG uses = bufferUses; uses > 0;) {
    const LONG seen = InterlockedCompareExchange(&bufferUses, uses + 1, uses);
    if (seen == uses) return true;
    uses = seen;
  }
  return false;
}

void DoneWithBuffer() {
  if (InterlockedDecrement(&bufferUses) == 0) LeaveBuffer();
}

class TBufferUse {
 public:
  TBufferUse() : held_(UseBuffer()) {}
  ~TBufferUse() {
    if (held_) DoneWithBuffer();
  }
  TBufferUse(const TBufferUse&) = delete;
  TBufferUse& operator=(const TBufferUse&) = delete;
  bool held() const { return held_; }

 private:
  const bool held_;
};

SIZE_T EntrySize(const void* block) {
  const SIZE_T size = HeapSize(GetProcessHeap(), 0, block);
  return size == static_cast<SIZE_T>(-1) ? 0 : size;
}

// ---- Texts of the entries: packed texts as the settings keep them, in
// the system's code page, on the process heap that every copy of the
// framework shares.

const TAnsiCodePage kSystemCodePage{NarrowText, TextOfAnsi};

char* PackText(const std::u16string& text) {
  const std::string bytes = PackedStringBytes(text, kSystemCodePage);
  if (bytes.empty()) return nullptr;
  auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, bytes.size()));
  if (block) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

std::u16string UnpackText(const char* block) {
  return block ? ReadPackedString(block, EntrySize(block), kSystemCodePage) : std::u16string();
}

void FreeEntry(TThreadEntry* entry) {
  const SIZE_T size = EntrySize(entry);
  if (entry->name) HeapFree(GetProcessHeap(), 0, entry->name);
  if (size > 12 && entry->className) HeapFree(GetProcessHeap(), 0, entry->className);
  HeapFree(GetProcessHeap(), 0, entry);
}

HANDLE EntryHandle(const TThreadEntry* entry) {
  return EntrySize(entry) >= kEntryWithHandle ? entry->threadHandle : nullptr;
}

// The list lies in memory every copy of the framework in the process writes
// (and a crash may have damaged): every walk of it stops after this many
// entries, so that a loop in it cannot keep a thread for ever.
constexpr int kMaxEntries = 65536;

bool WaitForListMutex(DWORD timeout) {
  if (!buffer->listMutex) return false;
  const DWORD result = WaitForSingleObject(buffer->listMutex, timeout);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// The list mutex, taken only while the buffer is in use (no lock when the
// book is closed or closing).
class TListLock {
 public:
  // Noted while held, so that a fault guard that abandons the holder lets
  // the mutex go.
  explicit TListLock(DWORD timeout) : held_(use_.held() && WaitForListMutex(timeout)), mutex_(held_ ? buffer->listMutex : nullptr) {
    if (held_) NoteHeldLock(mutex_, [](void* mutex) { ReleaseMutex(static_cast<HANDLE>(mutex)); });
  }
  ~TListLock() {
    if (!held_) return;
    ForgetHeldLock(mutex_);
    ReleaseMutex(mutex_);
  }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;
  bool held() const { return held_; }

 private:
  const TBufferUse use_;  // outlives the mutex
  const bool held_;
  HANDLE const mutex_;
};

// Unlinks and returns the entry of a thread (nullptr when none).
TThreadEntry* Unlink(DWORD threadId) {
  auto** link = reinterpret_cast<TThreadEntry**>(&buffer->head);
  int steps = 0;
  for (TThreadEntry* entry = *link; entry && ++steps < kMaxEntries; link = &entry->next, entry = entry->next) {
    if (entry->threadId == threadId) {
      *link = entry->next;
      return entry;
    }
  }
  return nullptr;
}

TThreadEntry* Find(DWORD threadId) {
  int steps = 0;
  for (auto* entry = static_cast<TThreadEntry*>(buffer->head); entry && ++steps < kMaxEntries; entry = entry->next)
    if (entry->threadId == threadId) return entry;
  return nullptr;
}

// Drops one entry whose thread has ended.
void DropOneEndedThread() {
  int steps = 0;
  for (auto* entry = static_cast<TThreadEntry*>(buffer->head); entry && ++steps < kMaxEntries; entry = entry->next) {
    HANDLE handle = EntryHandle(entry);
    if (handle && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
      Unlink(entry->threadId);
      CloseHandle(handle);
      FreeEntry(entry);
      return;
    }
  }
}

std::u16string BufferName() {
  return u"FaxorThreadNameBuf" + HexText(static_cast<uint32_t>(GetCurrentProcessId()));
}

// ---- Naming threads for debuggers.

LONG CALLBACK SwallowThreadNaming(EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION
                                                                 : EXCEPTION_CONTINUE_SEARCH;
}

void TellDebuggers(DWORD threadId, const std::u16string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
  auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "SetThreadDescription")));
  if (!setDescription)
    setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription) {
    if (threadId == GetCurrentThreadId()) {
      setDescription(GetCurrentThread(), WideText(name));
    } else if (HANDLE thread = OpenThreadById(threadId, THREAD_SET_LIMITED_INFORMATION)) {
      setDescription(thread, WideText(name));
      CloseHandle(thread);
    }
  }
  if (!IsDebuggerPresent() || name.empty()) return;
  const std::string utf8 = TextToUtf8(name);
  const ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>(utf8.c_str()), threadId, 0};
  // A debugger that passes the notification on leaves it to this handler.
  void* swallow = AddVectoredExceptionHandler(1, SwallowThreadNaming);
  RaiseException(0x406D1388, 0, 4, info);
  if (swallow) RemoveVectoredExceptionHandler(swallow);
}

// ---- Pausing.

CRITICAL_SECTION* pauseLock = nullptr;
HANDLE mainEvent = nullptr;
HANDLE otherEvent = nullptr;
constinit TNeverDestroyed<std::vector<DWORD>> pausedThreads;  // guarded by the pause lock; (never destroyed: used at exit)
void (*pauseHookInstaller)() = nullptr;
UINT pauseWakeMessage = 0;

CRITICAL_SECTION* PauseLock() {
  if (!pauseLock) {
    auto* created = new CRITICAL_SECTION;
    InitializeCriticalSection(created);
    if (InterlockedCompareExchangePointer(reinterpret_cast<void**>(&pauseLock), created, nullptr)) {
      DeleteCriticalSection(created);
      delete created;
    } else if (pauseHookInstaller) {
      pauseHookInstaller();
    }
  }
  return pauseLock;
}

void WakeMainThread() {
  const DWORD main = MainThreadId();
  HWND window = HandlerWindow(main);
  if (window && pauseWakeMessage)
    PostMessageW(window, pauseWakeMessage, 1, 0);
  else if (main)
    PostThreadMessageW(main, WM_NULL, 1, 0);
}

using NtQuerySystemInformationProc = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using NtOpenThreadProc = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, void*, void*);

FARPROC NtdllProc(const char* name) { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name); }

std::vector<DWORD> ThreadsByToolhelp();

}  // namespace

// ---- The shared buffer ----------------------------------------------------------

DWORD FirstThreadOfProcess() {
  const std::vector<DWORD> threads = ListProcessThreads();
  return threads.empty() ? 0 : threads.front();
}

void NoteMainThreadIs(DWORD threadId) {
  if (!mainThreadId) mainThreadId = threadId;
}

void NoteMainThread() {
  if (!mainThreadId) mainThreadId = FirstThreadOfProcess();
  if (!mainThreadId) mainThreadId = GetCurrentThreadId();
}

bool StartThreadBook() {
  if (bookOpen) return true;
  if (buffer) return false;  // the last view is still in use
  TOpenSecurity security;
  const std::u16string name = BufferName();
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE,
                                      0, sizeof(TThreadNameBuf), WideText(name));
  if (!mapping) return false;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  auto* view = static_cast<TThreadNameBuf*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TThreadNameBuf)));
  if (!view) {
    CloseHandle(mapping);
    return false;
  }
  buffer = view;
  // The main thread is the process's first thread, whichever thread starts
  // the book (a copy of the framework in a library that a worker loads);
  // known already when the executable's own start-up told it.
  if (!mainThreadId) mainThreadId = FirstThreadOfProcess();
  if (existed) {
    // Only this copy's mapping handle; the buffer's own stays with its creator.
    CloseHandle(mapping);
    InterlockedIncrement(&buffer->userCount);
    InterlockedExchange(&bufferUses, 1);
    InterlockedExchange(&bookOpen, 1);
    if (!mainThreadId) {
      TListLock lock(INFINITE);
      int steps = 0;
      for (auto* entry = static_cast<TThreadEntry*>(buffer->head); entry && ++steps < kMaxEntries; entry = entry->next)
        mainThreadId = entry->threadId;  // the last entry is the oldest
    }
    NoteMainThread();
    return true;
  }
  buffer->userCount = 1;
  buffer->watchMutex = CreateMutexW(nullptr, FALSE, nullptr);
  buffer->listMutex = CreateMutexW(nullptr, FALSE, nullptr);
  buffer->head = nullptr;
  buffer->mapping = mapping;
  InterlockedExchange(&bufferUses, 1);
  InterlockedExchange(&bookOpen, 1);
  NoteMainThread();
  const std::u16string mainName = u"main thread";
  startingUp = true;
  SetThreadInfo(mainThreadId, nullptr, &mainName, 0, nullptr, nullptr);
  startingUp = false;
  return true;
}

void StopThreadBook() {
  if (InterlockedExchange(&bookOpen, 0)) DoneWithBuffer();
}

namespace {

// The last use of this copy's view: leaves the buffer; the last copy of the
// process frees the list and closes the buffer.
void LeaveBuffer() {
  TThreadNameBuf* view = buffer;
  if (!view) return;
  if (InterlockedDecrement(&view->userCount) == 0) {
    const bool locked = WaitForListMutex(INFINITE);
    int steps = 0;
    while (auto* entry = static_cast<TThreadEntry*>(view->head)) {
      if (++steps >= kMaxEntries) break;
      view->head = entry->next;
      if (HANDLE handle = EntryHandle(entry)) CloseHandle(handle);
      FreeEntry(entry);
    }
    if (locked) ReleaseMutex(view->listMutex);
    HANDLE mapping = view->mapping;
    CloseHandle(view->listMutex);
    CloseHandle(view->watchMutex);
    buffer = nullptr;
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  } else {
    buffer = nullptr;
    UnmapViewOfFile(view);
  }
}

}  // namespace

TThreadNameBuf* ThreadNameBuf() { return buffer; }
DWORD MainThreadId() { return mainThreadId; }

// ---- Entries -----------------------------------------------------------------------

void SetThreadInfo(DWORD threadId, HANDLE handle, const std::u16string* name,
                   DWORD creatorThreadId, const void* creatorAddress,
                   const std::u16string* className) {
  if (!buffer) return;
  TListLock lock(INFINITE);
  if (!lock.held()) return;
  const bool recording = name || creatorAddress;
  std::u16string newName = name ? *name : std::u16string();
  std::u16string newClass = className ? *className : std::u16string();
  HANDLE kept = nullptr;
  if (TThreadEntry* old = Unlink(threadId)) {
    const SIZE_T size = EntrySize(old);
    if (recording) {
      if (!name) newName = UnpackText(old->name);
      if (size > 12) {
        if (!className) newClass = UnpackText(old->className);
        if (!creatorAddress) creatorAddress = old->creatorAddress;
        if (!creatorThreadId) creatorThreadId = old->creatorThreadId;
      }
    }
    kept = EntryHandle(old);
    FreeEntry(old);
  }
  if (recording) {
    if (!kept) {
      const DWORD access = SYNCHRONIZE | THREAD_QUERY_INFORMATION;
      if (!handle || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &kept,
                                      access, FALSE, 0))
        kept = OpenThreadById(threadId, access);
    }
    if (kept) {
      auto* entry = static_cast<TThreadEntry*>(
          HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TThreadEntry)));
      if (entry) {
        entry->threadId = threadId;
        entry->name = PackText(newName);
        entry->className = PackText(newClass);
        entry->creatorAddress = creatorAddress;
        entry->creatorThreadId = creatorThreadId;
        entry->threadHandle = kept;
        entry->next = static_cast<TThreadEntry*>(buffer->head);
        buffer->head = entry;
      } else {
        CloseHandle(kept);
      }
    }
  } else if (kept) {
    CloseHandle(kept);
  }
  if (!startingUp) DropOneEndedThread();
}

void TellDebuggersOwnName(const std::u16string& name) { TellDebuggers(GetCurrentThreadId(), name); }

void SetThreadName(DWORD threadId, const std::u16string& name) {
  SetThreadInfo(threadId, nullptr, &name, 0, nullptr, nullptr);
  TellDebuggers(threadId, name);
}

std::u16string ThreadCaption(DWORD threadId, bool force, const void** creatorAddress,
                             DWORD* creatorThreadId) {
  if (creatorAddress) *creatorAddress = nullptr;
  if (creatorThreadId) *creatorThreadId = 0;
  const TListLock lock(50);
  // (A list held by a thread that cannot go on, e.g. one that waits for a
  // heap the crashed thread holds, still names the main thread: the
  // framework knows it without the list.)
  if (!lock.held())
    return ThreadCaptionText(threadId, threadId == MainThreadId() ? u"main thread" : u"", u"", force);
  std::u16string name, className;
  if (const TThreadEntry* entry = Find(threadId)) {
    name = UnpackText(entry->name);
    if (EntrySize(entry) > 12) {
      className = UnpackText(entry->className);
      if (creatorAddress) *creatorAddress = entry->creatorAddress;
      if (creatorThreadId) *creatorThreadId = entry->creatorThreadId;
    }
  }
  return ThreadCaptionText(threadId, name, className, force);
}

// ---- Threads of the process ---------------------------------------------------------

namespace {

std::vector<DWORD> ThreadsByToolhelp() {
  std::vector<DWORD> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) threads.push_back(entry.th32ThreadID);
  CloseHandle(snapshot);
  return threads;
}

}  // namespace

std::vector<DWORD> ListProcessThreads() {
  auto query = reinterpret_cast<NtQuerySystemInformationProc>(
      reinterpret_cast<void*>(NtdllProc("NtQuerySystemInformation")));
  if (!query || (GetVersion() & 0x80000000u)) return ThreadsByToolhelp();
  constexpr ULONG kProcessInformation = 5;
  ULONG needed = 0;
  query(kProcessInformation, nullptr, 0, &needed);
  ULONG size = needed ? needed * 2 : 128 * 1024;
  std::vector<uint8_t> data;
  for (;;) {
    data.assign(size, 0);
    if (query(kProcessInformation, data.data(), size, &needed) >= 0) break;
    if (size >= 4 * 1024 * 1024) return ThreadsByToolhelp();
    size *= 2;
  }
  // Process records: next offset at 0, thread count at 4, process id at
  // 0x44; the thread records (0x40 bytes each, client id's thread at 0x24)
  // follow at 0xB8, or at 0x88 on NT 4.
  const uint32_t threadsAt = (GetVersion() & 0xFF) == 4 ? 0x88 : 0xB8;
  const uintptr_t self = GetCurrentProcessId();
  std::vector<DWORD> threads;
  for (size_t at = 0; at + threadsAt <= data.size();) {
    const uint8_t* record = data.data() + at;
    uint32_t next, count;
    uintptr_t processId;
    std::memcpy(&next, record, 4);
    std::memcpy(&count, record + 4, 4);
    std::memcpy(&processId, record + 0x44, sizeof(processId));
    if (processId == self) {
      for (uint32_t i = 0; i < count && at + threadsAt + 0x40 * (i + 1) <= data.size(); ++i) {
        DWORD threadId;
        std::memcpy(&threadId, record + threadsAt + 0x40 * i + 0x24, 4);
        threads.push_back(threadId);
      }
      break;
    }
    if (next == 0) break;
    at += next;
  }
  return threads;
}

HANDLE OpenThreadById(DWORD threadId, DWORD access) {
  using OpenThreadProc = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
  if (auto open = reinterpret_cast<OpenThreadProc>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "OpenThread"))))
    return open(access, FALSE, threadId);
  auto ntOpen = reinterpret_cast<NtOpenThreadProc>(reinterpret_cast<void*>(NtdllProc("NtOpenThread")));
  if (!ntOpen) return nullptr;
  struct {
    ULONG length;
    HANDLE root;
    void* name;
    ULONG attributes;
    void* security;
    void* quality;
  } attributes{sizeof(attributes), nullptr, nullptr, 0, nullptr, nullptr};
  struct {
    HANDLE process;
    HANDLE thread;
  } client{nullptr, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId))};
  HANDLE thread = nullptr;
  return ntOpen(&thread, access, &attributes, &client) >= 0 ? thread : nullptr;
}

// ---- Pausing ---------------------------------------------------------------------------

bool IsPausableThread(DWORD threadId) {
  const void* creator = nullptr;
  {
    const TListLock lock(50);
    if (!lock.held()) return false;
    const TThreadEntry* entry = Find(threadId);
    if (!entry || EntrySize(entry) <= 12) return false;
    creator = entry->creatorAddress;
  }
  void* module = nullptr;
  std::string fileName;
  if (!creator || !ModuleOfAddress(creator, module, fileName)) return false;
  return FindResourceW(static_cast<HMODULE>(module), L"FAXOR", L"ZEL") != nullptr;
}

void PauseOtherThreads(bool pause, DWORD sparedThreadId) {
  {
    TSectionHold hold(PauseLock());
    pausedThreads->clear();
    if (pause) {
      if (!mainEvent) mainEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      else ResetEvent(mainEvent);
      if (!otherEvent) otherEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      else ResetEvent(otherEvent);
      const DWORD self = GetCurrentThreadId();
      for (DWORD thread : ListProcessThreads())
        if (thread != self && thread != MainThreadId() && thread != sparedThreadId &&
            IsPausableThread(thread))
          pausedThreads->push_back(thread);
    } else {
      if (mainEvent) SetEvent(mainEvent);
      if (otherEvent) SetEvent(otherEvent);
    }
  }
  WakeMainThread();
}

void WaitWhilePaused() {
  if (!pauseLock) return;
  const DWORD lastError = GetLastError();
  const DWORD self = GetCurrentThreadId();
  if (self == MainThreadId()) {
    if (mainEvent) WaitForSingleObject(mainEvent, INFINITE);
  } else {
    EnterCriticalSection(pauseLock);
    const bool paused =
        std::find(pausedThreads->begin(), pausedThreads->end(), self) != pausedThreads->end();
    HANDLE event = otherEvent;
    LeaveCriticalSection(pauseLock);
    if (paused && event) WaitForSingleObject(event, INFINITE);
  }
  SetLastError(lastError);
}

bool LetMainThreadRun() {
  if (!mainEvent || WaitForSingleObject(mainEvent, 0) == WAIT_OBJECT_0) return false;
  SetEvent(mainEvent);
  return true;
}

void HoldMainThread() {
  if (mainEvent) ResetEvent(mainEvent);
  WakeMainThread();
}

void SetPauseHookInstaller(void (*installer)()) { pauseHookInstaller = installer; }
void SetPauseWakeMessage(UINT msg) { pauseWakeMessage = msg; }

// ---- Helpers -----------------------------------------------------------------------------

std::u16string ModuleFileName(HMODULE module) { return ModulePath(module); }

std::u16string AbsolutePath(const std::u16string& path) {
  return AbsolutePathFrom(path, FolderOf(ModuleFileName(nullptr)));
}

std::u16string ComputerName() {
  wchar_t name[MAX_PATH + 1];
  DWORD length = MAX_PATH;
  return GetComputerNameW(name, &length) ? FromWide(name, length) : std::u16string();
}

std::u16string ReadRegText(HKEY root, const std::u16string& key, const std::u16string& value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, WideText(key), 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
  std::u16string result;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(opened, WideText(value), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<wchar_t> text(size + 2, L'\0');  // twice the size in characters
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(opened, WideText(value), nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &got) == ERROR_SUCCESS)
      result = FromWide(text.data());
  }
  RegCloseKey(opened);
  return result;
}

bool WriteRegText(HKEY root, const std::u16string& key, const std::u16string& value,
                  const std::u16string& text) {
  HKEY opened = nullptr;
  if (RegCreateKeyExW(root, WideText(key), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const bool written =
      RegSetValueExW(opened, WideText(value), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
  RegCloseKey(opened);
  return written;
}

bool DeleteRegValue(HKEY root, const std::u16string& key, const std::u16string& value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, WideText(key), 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS) return false;
  const bool deleted = RegDeleteValueW(opened, WideText(value)) == ERROR_SUCCESS;
  RegCloseKey(opened);
  return deleted;
}

int64_t NowSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) / 10000000);
}

std::vector<TModuleEntry> ListModules() {
  std::vector<TModuleEntry> modules;
  modules.reserve(16);
  uintptr_t at = 0;
  while (at < 0x80000000u) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) != sizeof(info)) break;
    const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (end <= at) break;
    if (info.State == MEM_COMMIT && info.Type == MEM_IMAGE && info.AllocationBase == info.BaseAddress) {
      HMODULE module = static_cast<HMODULE>(info.AllocationBase);
      const std::u16string name = ModuleFileName(module);
      if (!name.empty()) modules.push_back({module, FileNameOf(name)});
    }
    at = end;
  }
  return modules;
}
