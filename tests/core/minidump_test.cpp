// The minidump's levels and its place beside the bug report file.
#include <gtest/gtest.h>

#include "faxor/report/minidump.h"

TEST(MiniDump, LevelsTakeMoreOfTheProcessStepByStep) {
  struct Case {
    int32_t level;
    uint32_t flags;
  };
  const Case cases[] = {
      {-1, 0x0000},  // below the range: the smallest dump
      {0, 0x0000},   // threads, stacks, modules, exception
      {1, 0x0001},   // + data sections
      {2, 0x1065},   // + referenced memory, handles, thread times, unloaded modules
      {3, 0x1826},   // whole memory and its layout, handles, thread times, unloaded modules
      {9, 0x1826},   // above the range: the biggest dump
  };
  for (const Case& c : cases) EXPECT_EQ(MiniDumpTypeFlags(c.level), c.flags) << "level " << c.level;
}

TEST(MiniDump, LiesBesideTheBugReportFileWithItsOwnExtension) {
  struct Case {
    const char16_t* report;
    const char16_t* dump;
  };
  const Case cases[] = {
      {u"C:\\app\\bugreport.txt", u"C:\\app\\bugreport.dmp"},
      {u"C:\\app\\bug.report.fxr", u"C:\\app\\bug.report.dmp"},
      {u"C:\\app\\bugreport", u"C:\\app\\bugreport.dmp"},
      {u"C:\\app.d\\bugreport", u"C:\\app.d\\bugreport.dmp"},  // a dot of the folder is not the file's
      {u"C:\\app\\.fxr", u"C:\\app\\.fxr.dmp"},
      {u"bugreport.txt", u"bugreport.dmp"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(MiniDumpPathBeside(c.report), c.dump);
}
