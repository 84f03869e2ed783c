// The thread-creation hook's fallback: a program that embeds the framework,
// undoes the retargeted call inside CreateThread (the way systems without
// that call are left) and takes the import redirection instead. Threads
// started by CreateThread and by std::thread (msvcrt's _beginthreadex) must
// still pass the framework's thread frame:
//   thread_hook_probe     prints the hook kind before and after, then two
//                         failing threads, each reported and ended with -1
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "faxor/faxor.h"
#include "faxor/handling/interception_win.h"
#include "faxor/handling/patches_win.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

DWORD WINAPI FaultingThread(void*) {
  Say("value " + std::to_string(*static_cast<volatile int*>(nullptr)));
  return 0;
}

}  // namespace

int main() {
  Say("hook kind at start: " + std::to_string(ThreadHookKind()));
  RestorePatches();  // the retargeted call back as it was
  const bool redirected = RedirectThreadCreationImports();
  Say(std::string("imports redirected: ") + (redirected ? "yes" : "no"));
  Say("hook kind now: " + std::to_string(ThreadHookKind()));

  HANDLE thread = CreateThread(nullptr, 0, FaultingThread, nullptr, 0, nullptr);
  if (!thread) {
    Say("cannot create a thread");
    return 3;
  }
  if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) Say("thread did not end");
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  Say("thread exit code: " + std::to_string(int32_t(code)));

  std::thread standard([] { throw std::out_of_range("thrown in a std::thread"); });
  standard.join();
  Say("std::thread joined");
  return 0;
}
