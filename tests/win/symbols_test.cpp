// The symbol tables that the build embeds: a program names an address of its
// own code with unit, procedure and line. The images as the build ships them.
#include <gtest/gtest.h>
#include <windows.h>
#include <imagehlp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "faxor/debuginfo/symbol_lookup_win.h"
#include "support/text.h"
#include "support/text_win.h"
#include "tests/win/process_runner.h"

namespace {

TEST(EmbeddedSymbols, AProgramNamesItsOwnCode) {
  const ProcessResult r = RunProcess(EnvironmentText(u"VONTRELL_BIN") + u"\\symbols_probe.exe", {});
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  // Lines of fields separated by "|", by their first field.
  std::map<std::string, std::vector<std::string>> lines;
  for (const auto& fields : FieldLines(r.output))
    if (!fields.empty()) lines[fields[0]] = fields;
  const auto& d = lines["describe"];
  ASSERT_EQ(d.size(), 6u) << r.output;
  EXPECT_EQ(d[5], "1");
  EXPECT_EQ(d[1], "symbols_probe.cpp");
  EXPECT_EQ(d[2], "(anonymous namespace).Caller");
  EXPECT_EQ(d[3], d[4]);  // the line of the call
  EXPECT_NE(d[3], "0");
  ASSERT_EQ(lines["proc"].size(), 2u);
  EXPECT_EQ(lines["proc"][1], "symbols_probe.cpp.(anonymous namespace).Probed");
  EXPECT_EQ(lines["zero"], (std::vector<std::string>{"zero", "0", "0"}));  // address 0: nothing
  ASSERT_EQ(lines["cold"].size(), 3u);
  EXPECT_EQ(lines["cold"][2], "1");
  const long long coldUs = std::stoll(lines["cold"][1]);
  std::printf("cold load of the table: %lld us\n", coldUs);
}

TEST(EmbeddedSymbols, TargetsOfAnyKindCarryTheirTables) {
  // A DLL whose .def file names its export: the export is the function,
  // and the tables built with the target's own link name it.
  const std::u16string bin = EnvironmentText(u"VONTRELL_BIN");
  HMODULE dll = LoadLibraryW(WideText(bin + u"\\debug_info_def.dll"));
  ASSERT_NE(dll, nullptr);
  const auto answer = reinterpret_cast<int (*)(int)>(GetProcAddress(dll, "Answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(7), 43);
  EXPECT_EQ(GetProcAddress(dll, "DefLibraryAnswer"), nullptr);  // only the .def's name
  TAddressInfo info;
  ASSERT_TRUE(DescribeAddress(reinterpret_cast<const void*>(answer), info));
  EXPECT_EQ(info.unitName, u"def_library.cpp");
  EXPECT_EQ(info.publicName, u"DefLibraryAnswer");
  EXPECT_GT(info.line, 0);
  FreeLibrary(dll);

  // A program with its own standard and flags was built from objects
  // compiled with them (it does not compile otherwise) and runs.
  const ProcessResult r = RunProcess(bin + u"\\debug_info_own_properties.exe", {});
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("own properties 7"), std::string::npos) << r.output;
}

// The section names of an image file, long ones through the COFF string
// table ("/offset").
std::vector<std::string> SectionNames(const std::string& image) {
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= image.size()) std::memcpy(&v, image.data() + at, 4);
    return v;
  };
  const uint32_t nt = u32(0x3C);
  const uint32_t count = u32(nt + 6) & 0xFFFF, table = nt + 24 + (u32(nt + 20) & 0xFFFF);
  const size_t strings = size_t{u32(nt + 12)} + 18 * size_t{u32(nt + 16)};
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count && table + 40 * (i + 1) <= image.size(); ++i) {
    std::string name = image.substr(table + 40 * i, 8);
    name = name.substr(0, name.find('\0'));
    if (name.size() > 1 && name[0] == '/' && strings + std::stoul(name.substr(1)) < image.size()) {
      name = image.c_str() + strings + std::stoul(name.substr(1));
    }
    names.push_back(name);
  }
  return names;
}

// The build moves a target's DWARF into NAME.debug beside it and leaves the
// image naming that file, unless the target keeps it (KEEP_DWARF, or
// FAXOR_KEEP_DWARF for all); either way the checksum, set last, is the
// shipped file's.
TEST(EmbeddedSymbols, ImagesShipWithoutTheirDwarfUnlessKept) {
  const std::u16string bin = EnvironmentText(u"VONTRELL_BIN");
  const struct {
    const char16_t* name;
    bool kept;
  } cases[] = {{u"symbols_probe.exe", false}, {u"debug_info_def.dll", false}, {u"debug_info_own_properties.exe", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.name));
    const bool split = !c.kept && !FAXOR_KEEP_DWARF_ALL;
    std::string image = ReadWholeFile(bin + u"\\" + c.name);
    ASSERT_GT(image.size(), 4096u);
    const std::vector<std::string> sections = SectionNames(image);
    const auto has = [&](const char* name) { return std::count(sections.begin(), sections.end(), name) == 1; };
    EXPECT_TRUE(has(".text") && has(".rsrc"));
    EXPECT_EQ(has(".debug_info"), !split);
    EXPECT_EQ(has(".gnu_debuglink"), split);
    const std::u16string debug = bin + u"\\" + c.name + u".debug";
    EXPECT_EQ(GetFileAttributesW(WideText(debug)) != INVALID_FILE_ATTRIBUTES, split);
    if (split) {
      const std::vector<std::string> dwarf = SectionNames(ReadWholeFile(debug));
      EXPECT_EQ(std::count(dwarf.begin(), dwarf.end(), ".debug_info"), 1);
    }
    DWORD stored = 0, computed = 0;
    ASSERT_NE(CheckSumMappedFile(image.data(), DWORD(image.size()), &stored, &computed), nullptr);
    EXPECT_NE(stored, 0u);
    EXPECT_EQ(stored, computed);
  }
}

}  // namespace
