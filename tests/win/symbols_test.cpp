// The symbol tables that the build embeds: a program names an address of its
// own code with unit, procedure and line.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/win/process_runner.h"

namespace {

TEST(EmbeddedSymbols, AProgramNamesItsOwnCode) {
  const ProcessResult r = RunProcess(EnvironmentText(u"VONTRELL_BIN") + u"\\symbols_probe.exe", {});
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  std::istringstream in(r.output);
  std::string word, unit, procedure, proc;
  int line = 0, expected = -1, found = 0;
  in >> word >> unit >> procedure >> line >> expected >> found;
  EXPECT_EQ(word, "describe");
  EXPECT_EQ(found, 1);
  EXPECT_EQ(unit, "symbols_probe.cpp");
  EXPECT_NE(procedure.find("Caller"), std::string::npos) << procedure;
  EXPECT_EQ(line, expected);
  in >> word >> proc;
  EXPECT_EQ(word, "proc");
  EXPECT_NE(proc.find("symbols_probe.cpp."), std::string::npos) << proc;
  EXPECT_NE(proc.find("Probed"), std::string::npos) << proc;
  int zeroFound = -1;
  size_t zeroName = 99;
  in >> word >> zeroFound >> zeroName;
  EXPECT_EQ(zeroFound, 0);
  EXPECT_EQ(zeroName, 0u);
  long long coldUs = 0;
  int valid = 0;
  in >> word >> coldUs >> word >> valid;
  EXPECT_EQ(valid, 1);
  std::printf("cold load of the table: %lld us\n", coldUs);
}

}  // namespace
