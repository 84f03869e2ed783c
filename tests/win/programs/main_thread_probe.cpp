// A program without the framework whose worker thread loads a library that
// carries it (main_thread_dll.dll; the program has the settings): the
// framework's main thread is still the process's first thread.
//   main_thread_probe fault-in-loader   the worker that loaded the library
//                                       faults: the incident continues, the
//                                       worker ends with 0, the program goes on
//   main_thread_probe fault-in-main     the worker loads the library and ends;
//                                       then the main thread faults: the
//                                       incident cannot continue (exit code 1)
// Each prints whether the library's main thread is this program's main thread.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

DWORD mainThread = 0;

__attribute__((noinline)) void ReadNowhere() {
  volatile int* nowhere = nullptr;
  Say("value " + std::to_string(*nowhere));
}

DWORD WINAPI LoadLibraryThread(void* fault) {
  HMODULE library = LoadLibraryW(L"main_thread_dll.dll");
  using TMainThread = DWORD (*)();
  auto mainOfLibrary = library ? reinterpret_cast<TMainThread>(reinterpret_cast<void*>(
                                     GetProcAddress(library, "MainThreadDll_MainThread")))
                               : nullptr;
  if (!mainOfLibrary) {
    Say("library not loaded: error " + std::to_string(GetLastError()));
    return 3;
  }
  Say(std::string("library's main thread is the program's: ") + (mainOfLibrary() == mainThread ? "yes" : "no"));
  if (fault) ReadNowhere();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mainThread = GetCurrentThreadId();
  const std::string word = argc > 1 ? argv[1] : "";
  const bool inLoader = word == "fault-in-loader";
  if (!inLoader && word != "fault-in-main") return 3;
  HANDLE worker = CreateThread(nullptr, 0, LoadLibraryThread, inLoader ? &mainThread : nullptr, 0, nullptr);
  DWORD code = 0;
  if (!worker || WaitForSingleObject(worker, 30000) != WAIT_OBJECT_0 || !GetExitCodeThread(worker, &code)) {
    Say("worker did not end");
    return 3;
  }
  Say("worker exit code: " + std::to_string(int32_t(code)));
  if (!inLoader) ReadNowhere();
  Say("end of case " + word);
  return 0;
}
