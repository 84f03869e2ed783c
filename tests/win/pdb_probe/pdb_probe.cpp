// Runs the PDB reader against the stand-in debug-help library beside this
// program and prints what it found, one line per fact, fields separated
// by "|" (read by pdb_reader_test.cpp).
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "faxor/debuginfo/symbol_lookup_win.h"
#include "support/files_win.h"
#include "support/text.h"
#include "support/text_win.h"
#include "tests/core/pe_builder.h"

namespace {

std::u16string Folder() {
  const std::u16string path = ExecutablePath();
  return path.substr(0, path.find_last_of(u"\\/"));
}

bool Read(TMapFile& table) {
  table.SetCorrectBase(0x1000);
  table.SetTopOfCode(0x100);  // the last unit reaches the end of code
  return ReadPdbThroughDbgHelp(table, Folder() + u"\\probe_module.pdb");
}

void Describe(const TMapFile& table, uint32_t address) {
  TAddressInfo info;
  const bool ok = DescribeAddressIn(table, address, info);
  std::printf("describe|%x|%d|%s|%s|%d\n", address, ok ? 1 : 0, TextToUtf8(info.unitName).c_str(),
              TextToUtf8(info.publicName).c_str(), info.line);
}

}  // namespace

int main() {
  // The reader needs the PDB file to exist; the stand-in ignores its content.
  std::ofstream(NarrowText(Folder() + u"\\probe_module.pdb"), std::ios::binary) << "stand-in";
  const std::u16string module = Folder() + u"\\probe_module.exe";

  TMapFile table(module, 0, true);
  const bool ok = Read(table);
  table.SortLineTable();
  table.SetValid(ok);
  std::printf("read|%d|%zu|%zu|%zu\n", ok ? 1 : 0, table.Segments().size(), table.Publics().size(),
              table.Lines().size());
  Describe(table, 0x18);
  Describe(table, 0x48);

  // The whole way for a module that is not loaded: its file gives the code
  // range (RVA $1000-$2000), the last unit reaches the end of code and no
  // further.
  {
    const std::vector<uint8_t> image = TTestModule().Build();
    std::ofstream(NarrowText(module), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    TLoadedModuleSources sources(nullptr);
    const auto whole = CreateMapFile(true, {}, module, 0, true, false, &sources);
    const TMfSegment last = whole->Segments().empty() ? TMfSegment{} : whole->Segments().back();
    std::printf("whole|%d|%s|%x|%x|%d\n", whole->IsValid() ? 1 : 0, TextToUtf8(last.Unit_).c_str(),
                last.StartAddress, last.StartAddress + last.Length, whole->PublicAt(0x1000) ? 1 : 0);
  }

  // The library's options come back as they were.
  HMODULE library = GetModuleHandleW(WideText(Folder() + u"\\dbghelp.dll"));
  using TGet = DWORD(WINAPI*)();
  using TSet = DWORD(WINAPI*)(DWORD);
  const auto get = library ? reinterpret_cast<TGet>(reinterpret_cast<void*>(GetProcAddress(library, "SymGetOptions"))) : nullptr;
  const auto set = library ? reinterpret_cast<TSet>(reinterpret_cast<void*>(GetProcAddress(library, "SymSetOptions"))) : nullptr;
  if (get && set) {
    set(0x2);
    TMapFile again(module, 0, true);
    const bool read = Read(again);
    std::printf("options|%d|%x\n", read ? 1 : 0, static_cast<unsigned>(get()));
  }

  // Another holder of the mutex: the reader gives up after its wait.
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"FaxorDbgHelp");
    SetEvent(taken);
    WaitForSingleObject(done, 60000);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  WaitForSingleObject(taken, 10000);
  TMapFile blocked(module, 0, true);
  const bool whileHeld = Read(blocked);
  SetEvent(done);
  holder.join();
  TMapFile freed(module, 0, true);
  const bool afterwards = Read(freed);
  std::printf("mutex|%d|%d\n", whileHeld ? 1 : 0, afterwards ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
