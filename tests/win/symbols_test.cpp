// The symbol tables that the build embeds: a program names an address of its
// own code with unit, procedure and line.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "faxor/debuginfo/symbol_lookup_win.h"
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

}  // namespace
