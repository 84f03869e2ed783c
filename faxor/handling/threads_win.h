// Thread bookkeeping: the process-wide list of thread names, creators and
// runtime classes (shared by every module that carries the framework
// through a named memory block), thread listing and opening, and the
// cooperative pausing of threads while an incident is handled.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// The shared thread-name buffer "FaxorThreadNameBuf$<pid>" as it lies in
// memory; its layout is shared with other modules of the process.
struct TThreadNameBuf {
  HANDLE watchMutex;   // held by the active freeze watch
  HANDLE listMutex;    // guards the entry list
  void* head;          // first thread entry
  LONG userCount;      // framework modules using the buffer
  HANDLE mapping;      // the buffer's own mapping, closed by the last user
};

// Creates or joins the shared buffer. The creator records the process's
// first thread as "main thread". False when the buffer cannot be had (the
// start-up then ends the process).
bool StartThreadBook();
// Leaves the buffer; the last user frees the list and closes the buffer.
// A call that is inside the bookkeeping at that moment finishes first: the
// view goes with the last call that uses it.
void StopThreadBook();
// The shared buffer, or nullptr before StartThreadBook (valid while the
// book is open).
TThreadNameBuf* ThreadNameBuf();
// The process's main thread: its first thread (which is not always the
// thread that starts the framework), noted by StartThreadBook or
// NoteMainThread; 0 before.
DWORD MainThreadId();
void NoteMainThread();
// Tells the main thread where the caller knows it without asking the
// system's thread list (the executable's own static initialisation runs in
// the process's first thread); no change once noted.
void NoteMainThreadIs(DWORD threadId);
// The oldest thread of the own process (0 when the threads cannot be listed).
DWORD FirstThreadOfProcess();

// Records or updates a thread's entry when a name or a creator address is
// given (values not given are kept from the old entry), drops it when
// neither is. nullptr / 0 mean "not given". A thread that cannot be opened
// gets no entry.
void SetThreadInfo(DWORD threadId, HANDLE handle, const std::u16string* name,
                   DWORD creatorThreadId, const void* creatorAddress,
                   const std::u16string* className);
// Names a thread in the list and for debuggers.
void SetThreadName(DWORD threadId, const std::u16string& name);
// The two halves of it for a thread the framework starts: its creator puts
// the name in the list before the thread could be seen without it (with
// SetThreadInfo and the thread's handle), the thread tells debuggers itself.
void TellDebuggersOwnName(const std::u16string& name);

// The thread's caption for reports (empty for the framework's own threads
// unless forced), with its creator as far as known.
std::u16string ThreadCaption(DWORD threadId, bool force, const void** creatorAddress = nullptr,
                             DWORD* creatorThreadId = nullptr);

// The ids of the own process's threads.
std::vector<DWORD> ListProcessThreads();
// A handle of a thread of any process by its id, or nullptr.
HANDLE OpenThreadById(DWORD threadId, DWORD access);

// The thread was created from a module that carries the framework.
bool IsPausableThread(DWORD threadId);
// Pauses (or releases) every pausable thread but the caller, the main
// thread and the spared one. Paused threads wait in WaitWhilePaused, which
// the framework's message hooks run before each message retrieval.
void PauseOtherThreads(bool pause, DWORD sparedThreadId);
void WaitWhilePaused();
// Lets a held main thread run (true when it was held) / holds it again.
bool LetMainThreadRun();
void HoldMainThread();
// Installs the message hooks on the first pause (set by the start-up).
void SetPauseHookInstaller(void (*installer)());
// The message posted (wParam 1) to the main thread's message window when
// pausing changes; the handling pipeline registers it.
void SetPauseWakeMessage(UINT msg);

// ---- Helpers ----------------------------------------------------------------

// Full file name of a module (nullptr: the executable).
std::u16string ModuleFileName(HMODULE module);
// Relative paths against the executable's folder, a single leading
// backslash against its drive; "\.\" and "name\..\" folded.
std::u16string AbsolutePath(const std::u16string& path);
std::u16string ComputerName();
std::u16string ReadRegText(HKEY root, const std::u16string& key, const std::u16string& value);
bool WriteRegText(HKEY root, const std::u16string& key, const std::u16string& value,
                  const std::u16string& text);
bool DeleteRegValue(HKEY root, const std::u16string& key, const std::u16string& value);
// UTC seconds since 1601-01-01.
int64_t NowSeconds();

struct TModuleEntry {
  HMODULE module;
  std::u16string fileName;  // without folder
};
// Every image loaded in the address space with a file name.
std::vector<TModuleEntry> ListModules();
