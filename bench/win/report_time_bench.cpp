// Time of a complete bug report against wine's own crash dump, in the same
// session. The crash example's deep-threads case starts threads that wait
// at a chosen call depth in mixed code (direct, pointer and msvcrt qsort
// callback calls), says the performance counter's value and faults in the
// main thread. Measured from that value to the end of the process:
//   framework   the framework on: console text, the complete report with
//               every thread's stack, appended to bugreport.txt, exit 1;
//   winedbg     the framework off (Enabled False) with wine's debugger set
//               up as the crash debugger (winedbg --auto: a backtrace of
//               every thread);
//   bare        the framework off and no debugger (the crash itself).
// What each adds to the crashing run is its time minus bare's. "cold" is
// the first run of a fresh copy (no bug report file yet), "warm" the median
// of the further runs. Rows: thread count and call depth (the first ROWS of
// them when given; 1: the av case alone). Run under wine:
//   scripts/build win && scripts/wine build/win/bin/report_time_bench.exe [runs [rows]]
// It sets the prefix's AeDebug key for the winedbg rows and puts it back.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "example_copies.h"

namespace {

double CounterMs(long long counter) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return counter * 1000.0 / frequency.QuadPart;
}
long long Counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// The times of one crashing run from its "fault at" value, in ms (negative
// when it said none): to the first output after that line (the console
// line), to the last output (the end of the report text) and to the end of
// the process.
struct TRun {
  double firstOutput = -1, lastOutput = -1, end = -1;
};

// Runs the program with its output through a pipe.
TRun RunCrash(const std::wstring& program, const std::wstring& arguments, DWORD* exitCode = nullptr) {
  TRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) return run;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring command = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return run;
  }
  CloseHandle(writeEnd);
  std::string output;
  char buffer[4096];
  DWORD got = 0;
  long long faultAt = 0, firstAfter = 0, last = 0;
  size_t faultLineEnd = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    const long long now = Counter();
    output.append(buffer, got);
    last = now;
    if (!faultAt) {
      const size_t at = output.find("fault at ");
      const size_t lineEnd = at == std::string::npos ? at : output.find('\n', at);
      if (lineEnd != std::string::npos) {
        faultAt = std::atoll(output.c_str() + at + 9);
        faultLineEnd = lineEnd + 1;
      }
    }
    if (faultAt && !firstAfter && output.size() > faultLineEnd) firstAfter = now;
  }
  WaitForSingleObject(process.hProcess, 120000);
  const long long end = Counter();
  if (exitCode) GetExitCodeProcess(process.hProcess, exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(readEnd);
  if (faultAt) {
    run.end = CounterMs(end - faultAt);
    if (firstAfter) run.firstOutput = CounterMs(firstAfter - faultAt);
    if (firstAfter) run.lastOutput = CounterMs(last - faultAt);
  }
  return run;
}

// The crash debugger entry of the prefix.
const wchar_t kAeDebug[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
std::wstring ReadValue(HKEY key, const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value - sizeof(wchar_t), type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS) return {};
  return value;
}
void WriteValue(HKEY key, const wchar_t* name, const std::wstring& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD((value.size() + 1) * sizeof(wchar_t)));
}
// winedbg --auto shows its crash dialog when a display is there (and waits
// for it): the bench asks for the text dump alone.
const wchar_t kWineDbg[] = L"Software\\Wine\\WineDbg";
bool SetCrashDialog(DWORD show, DWORD* old) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kWineDbg, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  DWORD size = sizeof(DWORD), type = 0;
  const bool had = old && RegQueryValueExW(key, L"ShowCrashDialog", nullptr, &type, reinterpret_cast<BYTE*>(old),
                                           &size) == ERROR_SUCCESS;
  RegSetValueExW(key, L"ShowCrashDialog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&show), sizeof show);
  RegCloseKey(key);
  return had;
}

void SetDebugger(const std::wstring& debugger) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAeDebug, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  WriteValue(key, L"Debugger", debugger);
  WriteValue(key, L"Auto", L"1");
  RegCloseKey(key);
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct TTimes {
  double cold = -1, warm = -1;
  TRun warmPhases;  // medians of the warm runs
};

TTimes Measure(const std::wstring& program, const std::wstring& arguments, int runs) {
  TTimes t;
  std::vector<double> warm, first, last;
  for (int i = 0; i <= runs; ++i) {
    const TRun run = RunCrash(program, arguments);
    if (i == 0) {
      t.cold = run.end;
      continue;
    }
    warm.push_back(run.end);
    first.push_back(run.firstOutput);
    last.push_back(run.lastOutput);
  }
  t.warm = Median(warm);
  t.warmPhases = {Median(first), Median(last), t.warm};
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rowCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const std::wstring source = BenchFolder() + L"faxor_example.exe";
  HKEY key;
  std::wstring oldDebugger, oldAuto;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAeDebug, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    oldDebugger = ReadValue(key, L"Debugger");
    oldAuto = ReadValue(key, L"Auto");
    RegCloseKey(key);
  }
  DWORD oldDialog = 1;
  const bool hadDialog = SetCrashDialog(0, &oldDialog);
  struct TRow {
    const wchar_t* arguments;
    const char* label;
  } rows[] = {
      {L"deep-threads 0 0", "the av case (main thread alone)"},
      {L"deep-threads 1 30", "1 thread, depth 30"},
      {L"deep-threads 10 20 50", "10 threads, depth 20-50"},
      {L"deep-threads 50 30", "50 threads, depth 30"},
      {L"deep-threads 1 2000", "1 thread, depth 2000 (~230 KB)"},
      {L"deep-threads 1 18000", "1 thread, depth 18000 (~2 MB)"},
  };
  std::printf("fault to process end, ms (cold = first run of a fresh copy, warm = median of %d)\n", runs);
  std::printf("%-32s %19s %19s %19s %9s\n", "", "framework cold/warm", "winedbg cold/warm", "bare cold/warm",
              "fw/wdbg");
  int n = 0;
  std::vector<std::pair<const char*, TRun>> phases;
  for (const TRow& row : rows) {
    if (n == rowCount) break;
    const std::wstring folder = BenchFolder() + L"report_time_" + std::to_wstring(n++);
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring on = folder + L"\\faxor_example.exe";
    const std::wstring off = folder + L"\\faxor_example_off.exe";
    DeleteFileW((folder + L"\\bugreport.txt").c_str());
    if (!CopyWithSwitch(source, on, nullptr) || !CopyWithSwitch(source, off, "Enabled")) {
      std::printf("cannot copy %ls\n", source.c_str());
      return 1;
    }
    // winedbg names its frames from the DWARF that both copies link to,
    // when the build moved it beside the example.
    const std::wstring dwarf = folder + L"\\faxor_example.exe.debug";
    CopyFileW((source + L".debug").c_str(), dwarf.c_str(), FALSE);
    const TTimes framework = Measure(on, row.arguments, runs);
    SetDebugger(L"winedbg --auto %ld %ld");
    const TTimes winedbg = Measure(off, row.arguments, runs);
    SetDebugger(L"vontrell-no-such-debugger.exe");
    const TTimes bare = Measure(off, row.arguments, runs);
    const double added = framework.warm - bare.warm, addedDbg = winedbg.warm - bare.warm;
    std::printf("%-32s %9.1f/%9.1f %9.1f/%9.1f %9.1f/%9.1f %8.0f%%\n", row.label, framework.cold, framework.warm,
                winedbg.cold, winedbg.warm, bare.cold, bare.warm, addedDbg > 0 ? added * 100 / addedDbg : -1.0);
    phases.push_back({row.label, framework.warmPhases});
    std::fflush(stdout);
    DeleteFileW(on.c_str());
    DeleteFileW(off.c_str());
    DeleteFileW(dwarf.c_str());
    DeleteFileW((folder + L"\\bugreport.txt").c_str());
    RemoveDirectoryW(folder.c_str());
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAeDebug, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    if (!oldDebugger.empty()) WriteValue(key, L"Debugger", oldDebugger);
    if (!oldAuto.empty()) WriteValue(key, L"Auto", oldAuto);
    RegCloseKey(key);
  }
  if (hadDialog) {
    SetCrashDialog(oldDialog, nullptr);
  } else {
    HKEY wineDbg;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kWineDbg, 0, KEY_ALL_ACCESS, &wineDbg) == ERROR_SUCCESS) {
      RegDeleteValueW(wineDbg, L"ShowCrashDialog");
      RegCloseKey(wineDbg);
    }
  }
  std::printf("fw/wdbg: what the framework adds to the crashing run (warm) against what winedbg --auto adds\n");
  std::printf("\nthe framework's phases, warm medians, ms from the fault: console line (exception filtering,\n"
              "the report's header), end of the report text (every thread's stack), end of the process (saving\n"
              "to bugreport.txt, shutdown)\n");
  for (const auto& [label, run] : phases)
    std::printf("%-32s %9.1f %9.1f %9.1f\n", label, run.firstOutput, run.lastOutput, run.end);
  return 0;
}
