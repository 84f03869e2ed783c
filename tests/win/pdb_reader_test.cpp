// The PDB reader through the debug-help library. Against a stand-in library
// (bin/pdb_stand_in, run as a process of its own since the library is loaded
// once per process): units, procedures and lines, lines only with the lines
// option, the options restored, the mutex waited for with a time-out. Against
// the system's library: a program that clang and lld built with a real PDB
// (bin/pdb_program) is named with unit, procedure and line.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <vector>

#include "faxor/debuginfo/symbol_lookup_win.h"
#include "support/files_win.h"
#include "support/text_win.h"
#include "tests/win/process_runner.h"

namespace {

std::u16string FolderOf(const std::u16string& path) { return path.substr(0, path.find_last_of(u"\\/")); }

// The reader loads the library beside the framework's module only: the
// system's copy is put beside this program.
void PutDbgHelpBesideUs() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  const std::u16string from = FromWide(system, n) + u"\\dbghelp.dll";
  const std::u16string to = FolderOf(ExecutablePath()) + u"\\dbghelp.dll";
  CopyFileW(WideText(from), WideText(to), FALSE);
  ASSERT_NE(GetFileAttributesW(WideText(to)), INVALID_FILE_ATTRIBUTES);
}

std::u16string Program() { return FolderOf(ExecutablePath()) + u"\\pdb_program\\pdb_program.exe"; }

// The program's table, read from its file and PDB (it is not loaded here).
std::shared_ptr<TMapFile> ProgramTable() {
  TLoadedModuleSources sources(nullptr);
  return CreateMapFile(true, {}, Program(), 0, true, false, &sources);
}

TEST(PdbReader, StandInLibrary) {
  // Wine prefers its own library to a file of the same name; the probe
  // (a process of its own) is told to take the file.
  const wchar_t* native = L"native,builtin";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\pdb_probe.exe\\DllOverrides",
                            L"dbghelp", REG_SZ, native, static_cast<DWORD>((wcslen(native) + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const ProcessResult r =
      RunProcess(FolderOf(ExecutablePath()) + u"\\pdb_stand_in\\pdb_probe.exe", {});
  ASSERT_EQ(r.exitCode, 0u) << r.output;  // 3: the wide line enumeration was called
  std::map<std::string, std::vector<std::string>> lines;
  for (const auto& fields : FieldLines(r.output))
    if (fields.size() > 1) lines[fields[0] + (fields[0] == "describe" ? fields[1] : "")] = fields;
  // Two units, the function's name instead of its linker name, no data symbol.
  EXPECT_EQ(lines["read"], (std::vector<std::string>{"read", "1", "2", "2", "5"})) << r.output;
  EXPECT_EQ(lines["describe18"], (std::vector<std::string>{"describe", "18", "1", "alpha.c", "Alpha", "11"}));
  ASSERT_EQ(lines["describe48"].size(), 6u) << r.output;
  EXPECT_EQ(lines["describe48"][3], "beta.c");
  EXPECT_NE(lines["describe48"][4].find("Beta"), std::string::npos);
  EXPECT_EQ(lines["describe48"][5], "31");
  // From the module's file: beta.c runs from $40 to the end of code ($1000),
  // and nothing is named past it.
  EXPECT_EQ(lines["whole"], (std::vector<std::string>{"whole", "1", "beta.c", "40", "1000", "0"}));
  // Read with the lines option, and the caller's options (0x2) back afterwards.
  EXPECT_EQ(lines["options"], (std::vector<std::string>{"options", "1", "2"}));
  // Held elsewhere: given up; free again: read.
  EXPECT_EQ(lines["mutex"], (std::vector<std::string>{"mutex", "0", "1"}));
}

TEST(PdbReader, NamesAnAddressOfAClangProgram) {
  PutDbgHelpBesideUs();
  ASSERT_NE(GetFileAttributesW(WideText(Program())), INVALID_FILE_ATTRIBUTES);
  const auto table = ProgramTable();
  ASSERT_TRUE(table->IsValid()) << "no lines read from the PDB";
  uint32_t twice = 0;
  for (const TMfPublic& p : table->Publics())
    if (p.Name == u"Twice") twice = p.Address;
  ASSERT_NE(twice, 0u);
  for (const TMfPublic& p : table->Publics()) EXPECT_NE(p.Name, u"_Twice") << "the linker's name is dropped";

  TAddressInfo info;
  ASSERT_TRUE(DescribeAddressIn(*table, twice, info));
  EXPECT_EQ(info.unitName, u"pdb_program.c");
  EXPECT_EQ(info.publicName, u"Twice");
  EXPECT_EQ(info.line, 5);  // "int Twice(int x) {"
  // The body's first line: an address inside the procedure.
  uint32_t body = 0;
  for (const TMfLine& l : table->Lines())
    if (l.Line == 6) body = l.Address;
  ASSERT_GT(body, twice);
  ASSERT_TRUE(DescribeAddressIn(*table, body + 1, info));
  EXPECT_EQ(info.publicName, u"Twice");
  EXPECT_EQ(info.unitName, u"pdb_program.c");
  EXPECT_EQ(info.line, 6);
}

}  // namespace
