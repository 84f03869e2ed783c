// ledger: a console program that embeds Faxor and fails on command.
//
//   ledger status            whether the framework runs, and where the
//                            program is (an 8-bit system call: the program
//                            is built without UNICODE); exit code 0
//   ledger sum-nowhere       sums a column at address 0 in the main thread:
//                            an access violation the program cannot
//                            continue after (exit code 1)
//   ledger import-in-thread  a std::thread imports a broken line and throws
//                            (std::runtime_error); the thread ends, the
//                            program goes on (exit code 0)
//
// Faxor prints its error text and the bug report on standard output and
// appends the report to ledger_bugreport.txt beside the program
// (ledger_settings.txt).
#include <cstdio>
#include <cstring>
#include <thread>

#include "faxor/faxor.h"
#include "ledger.h"

namespace {

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void ImportInThread() {
  Ledger ledger;
  std::thread importer([&ledger] { ledger.Book(ImportEntries({"rent;-95000", "salary;"})); });
  importer.join();
  Say("importer joined");
}

}  // namespace

int main(int argc, char** argv) {
  const char* command = argc > 1 ? argv[1] : "status";
  if (std::strcmp(command, "status") == 0) {
    Say(FaxorStarted() && FaxorHooksInstalled() ? "faxor: running" : "faxor: off");
    // TCHAR is char here: GetModuleFileName is GetModuleFileNameA.
    TCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileName(nullptr, path, MAX_PATH);
    const char* name = std::strrchr(path, '\\');
    std::printf("ledger at %s\n", length && name ? name + 1 : "?");
  } else if (std::strcmp(command, "sum-nowhere") == 0) {
    std::printf("sum %ld\n", Ledger::SumColumn(nullptr, 3));
  } else if (std::strcmp(command, "import-in-thread") == 0) {
    ImportInThread();
  } else {
    Say("usage: ledger status|sum-nowhere|import-in-thread");
    return 2;
  }
  Say("ledger done");
  return 0;
}
