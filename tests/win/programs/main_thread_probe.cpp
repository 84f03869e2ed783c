// A program without the framework whose worker thread loads a library that
// carries it (main_thread_dll.dll; the program has the settings): the
// framework's main thread is still the process's first thread.
//   main_thread_probe fault-in-loader   the worker that loaded the library
//                                       faults: the incident continues, the
//                                       worker ends with 0, the program goes on
//   main_thread_probe fault-in-main     the worker loads the library and ends;
//                                       then the main thread faults: the
//                                       incident cannot continue (exit code 1)
//   main_thread_probe hooks             the main thread loads the library and
//                                       prints the hooks its copy of the
//                                       framework left unconnected
// The first two print whether the library's main thread is this program's
// main thread.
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

// The library's own copy of the framework is wired as the program's is.
int Hooks() {
  HMODULE library = LoadLibraryW(L"main_thread_dll.dll");
  using TUnconnected = int (*)(char* buffer, int size);
  auto unconnected = library ? reinterpret_cast<TUnconnected>(reinterpret_cast<void*>(
                                   GetProcAddress(library, "MainThreadDll_UnconnectedHooks")))
                             : nullptr;
  if (!unconnected) {
    Say("library not loaded: error " + std::to_string(GetLastError()));
    return 3;
  }
  char names[4096] = {};
  const int count = unconnected(names, sizeof names);
  std::string rest = names;
  for (size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
    Say("unconnected: " + rest.substr(0, end));
  if (count == 0) Say("all hooks connected");
  Say("end of case hooks");
  return 0;
}

int main(int argc, char** argv) {
  mainThread = GetCurrentThreadId();
  const std::string word = argc > 1 ? argv[1] : "";
  if (word == "hooks") return Hooks();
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
