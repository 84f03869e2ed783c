// Start-up cost of the framework: the crash example's "caught" case (start,
// a caught exception, normal end) with the framework on, against a copy of
// the same executable whose settings switch it off (Enabled false: no
// checksum check, no hooks, no threads), run alternately many times in one
// session, and a copy without the checksum check; also the framework's
// start-up as the program itself measures it (FaxorStartupMs), which a
// loaded machine disturbs far less.
// (The time from a fault to the end of the report, against wine's own crash
// dump, is report_time_bench's.)
//   scripts/build win && scripts/wine build/win/bin/startup_bench.exe [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "example_copies.h"

namespace {

double NowMs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return counter.QuadPart * 1000.0 / frequency.QuadPart;
}

struct Run {
  double ms = -1;  // start to end (wall)
  std::string output;
};

struct TReader {
  HANDLE pipe;
  std::string output;
};

DWORD WINAPI ReadOutput(void* argument) {
  auto* reader = static_cast<TReader*>(argument);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    if (reader->output.size() < 4096) reader->output.append(buffer, got);
  return 0;
}

// Runs the program to its end, its output read through a pipe.
Run RunOnce(const std::wstring& program, const wchar_t* word) {
  Run run;
  std::wstring command = L"\"" + program + L"\" " + word;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) return run;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  TReader reader{readEnd};
  const double start = NowMs();
  const bool started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return run;
  }
  HANDLE thread = CreateThread(nullptr, 0, ReadOutput, &reader, 0, nullptr);
  WaitForSingleObject(process.hProcess, 60000);
  const double end = NowMs();
  run.ms = end - start;
  if (thread) {
    WaitForSingleObject(thread, 2000);
    CloseHandle(thread);
  }
  run.output = reader.output;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(readEnd);
  return run;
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

void Print(const char* label, const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> values;
  for (const Run& r : runs) values.push_back(r.*field);
  const Stats s = Of(values);
  std::printf("  %-34s median %7.1f  mean %7.1f\n", label, s.median, s.mean);
}

double Median(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> values;
  for (const Run& r : runs) values.push_back(r.*field);
  return Of(values).median;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 30;
  const std::wstring on = BenchFolder() + L"faxor_example.exe";
  const std::wstring off = BenchFolder() + L"faxor_example_off.exe";
  const std::wstring unchecked = BenchFolder() + L"faxor_example_nocrc.exe";
  if (!CopyWithSwitch(on, off, "Enabled") || !CopyWithSwitch(on, unchecked, "CheckFileCrc")) {
    std::printf("cannot make the switched-off copies of %ls\n", on.c_str());
    return 1;
  }
  RunOnce(on, L"caught");  // warm the system's caches
  RunOnce(off, L"caught");
  RunOnce(unchecked, L"caught");
  std::vector<Run> withFramework, without, withoutCheck;
  // (Each round runs the three in another order: whichever runs first
  // after another program's end is not always the same.)
  for (int i = 0; i < runs; ++i) {
    std::vector<std::pair<const std::wstring*, std::vector<Run>*>> order{
        {&on, &withFramework}, {&off, &without}, {&unchecked, &withoutCheck}};
    std::rotate(order.begin(), order.begin() + i % 3, order.end());
    if (i / 3 % 2) std::swap(order[0], order[1]);
    for (auto& [program, into] : order) into->push_back(RunOnce(*program, L"caught"));
  }
  std::printf("start to end, %d runs each (ms):\n", runs);
  Print("framework on, wall:", withFramework, &Run::ms);
  Print("framework off, wall:", without, &Run::ms);
  Print("on without checksum check, wall:", withoutCheck, &Run::ms);
  const double a = Median(withFramework, &Run::ms), b = Median(without, &Run::ms), e = Median(withoutCheck, &Run::ms);
  // The runs alternate: the difference within each round drifts less with
  // the machine's load than the difference of the medians.
  std::vector<double> paired;
  for (int i = 0; i < runs; ++i) paired.push_back(withFramework[i].ms - without[i].ms);
  const double p = Of(paired).median;
  std::printf("  on minus off within each round: median %+.1f ms (%+.1f%%)\n", p, p * 100 / b);
  std::printf("  start-up cost: %+.1f ms (%+.1f%% of the bare program's median); without the checksum check "
              "%+.1f ms (%+.1f%%)\n",
              a - b, (a - b) * 100 / b, e - b, (e - b) * 100 / b);
  // The framework's own start-up as the program measures it (a loaded
  // machine disturbs this far less than the whole process's time).
  std::vector<double> inside, insideUnchecked;
  for (int i = 0; i < runs; ++i) {
    for (auto [program, into] : {std::pair{&on, &inside}, std::pair{&unchecked, &insideUnchecked}}) {
      const Run r = RunOnce(*program, L"startup-time");
      const size_t at = r.output.find("framework start-up: ");
      if (at != std::string::npos) into->push_back(std::atof(r.output.c_str() + at + 20));
    }
  }
  if (!inside.empty() && !insideUnchecked.empty())
    std::printf("  the framework's start-up inside the program: median %.2f ms, without the checksum check "
                "%.2f ms (%d runs)\n",
                Of(inside).median, Of(insideUnchecked).median, runs);

  DeleteFileW(off.c_str());
  DeleteFileW(unchecked.c_str());
  return 0;
}
