// Start-up cost of the framework: the crash example's "caught" case (start,
// a caught exception, normal end) with the framework on, against a copy of
// the same executable whose settings switch it off (Enabled false: no
// checksum check, no hooks, no threads), run alternately many times in one
// session. Also the time from a fault to the framework's console line in
// the av-read case against the same fault under the system's own handling
// (the framework switched off: wine's crash dump through winedbg --auto when
// the prefix has it configured). Windows-only; run under wine:
//   scripts/build win && scripts/wine build/win/bin/startup_bench.exe [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring Folder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

double NowMs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return counter.QuadPart * 1000.0 / frequency.QuadPart;
}

// Runs the program to its end; the time in ms, negative on failure.
double RunOnce(const std::wstring& program, const wchar_t* word) {
  std::wstring command = L"\"" + program + L"\" " + word;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  const double start = NowMs();
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    CloseHandle(nul);
    return -1;
  }
  WaitForSingleObject(process.hProcess, 60000);
  const double took = NowMs() - start;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(nul);
  return took;
}

// A copy of the executable whose settings stream says False for a boolean
// property that is True.
bool WriteSwitchedOffCopy(const std::wstring& from, const std::wstring& to, const std::string& name) {
  HANDLE file = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes(GetFileSize(file, nullptr), '\0');
  DWORD got = 0;
  ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr);
  CloseHandle(file);
  // The property's name and the value True (value type 9).
  const std::string property = std::string(1, char(name.size())) + name + "\x09";
  const size_t at = bytes.find(property);
  if (at == std::string::npos) return false;
  bytes[at + property.size() - 1] = '\x08';  // False
  file = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return written == bytes.size();
}

struct Stats {
  double median, mean;
};
Stats Of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  return {times[times.size() / 2], sum / times.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 30;
  const std::wstring on = Folder() + L"faxor_example.exe";
  const std::wstring off = Folder() + L"faxor_example_off.exe";
  const std::wstring unchecked = Folder() + L"faxor_example_nocrc.exe";
  if (!WriteSwitchedOffCopy(on, off, "Enabled") || !WriteSwitchedOffCopy(on, unchecked, "CheckFileCrc")) {
    std::printf("cannot make the switched-off copies of %ls\n", on.c_str());
    return 1;
  }
  RunOnce(on, L"caught");  // warm the system's caches
  RunOnce(off, L"caught");
  std::vector<double> withFramework, without, withoutCheck;
  for (int i = 0; i < runs; ++i) {
    withFramework.push_back(RunOnce(on, L"caught"));
    without.push_back(RunOnce(off, L"caught"));
    withoutCheck.push_back(RunOnce(unchecked, L"caught"));
  }
  const Stats a = Of(withFramework), b = Of(without), e = Of(withoutCheck);
  std::printf("start to end, %d runs each (ms):\n", runs);
  std::printf("  framework on:  median %7.1f  mean %7.1f\n", a.median, a.mean);
  std::printf("  framework off: median %7.1f  mean %7.1f\n", b.median, b.mean);
  std::printf("  on, no checksum check: median %7.1f  mean %7.1f\n", e.median, e.mean);
  std::printf("  start-up cost: %+.1f ms (%+.1f%% of the bare program's median)\n", a.median - b.median,
              (a.median - b.median) * 100 / b.median);

  const int faultRuns = std::max(3, runs / 5);
  std::vector<double> handled, system;
  for (int i = 0; i < faultRuns; ++i) {
    handled.push_back(RunOnce(on, L"av-read"));
    system.push_back(RunOnce(off, L"av-read"));
  }
  const Stats c = Of(handled), d = Of(system);
  std::printf("av-read start to end, %d runs each (ms):\n", faultRuns);
  std::printf("  framework (console line, exit 1): median %7.1f\n", c.median);
  std::printf("  system's own handling:            median %7.1f\n", d.median);
  DeleteFileW(off.c_str());
  DeleteFileW(unchecked.c_str());
  return 0;
}
