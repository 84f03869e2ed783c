// The plug-in registry and the layouts of the module, process and hardware lists.
#include "faxor/report/report_plugins.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

TEST(ReportPlugins, RegistrySelectionAndCalls) {
  // The 8-bit plug-in's text is widened on the call: the byte 0xE4 comes back as U+00E4 below.
  RegisterBugReportPlugin(u"testA", u"8-bit", +[]() { return std::string("a\xe4"); }, false);
  RegisterBugReportPlugin(u"testW", u"wide", +[]() { return std::u16string(u"w"); }, true);
  // A second plug-in of the same name is added beside the first, not in its place.
  RegisterBugReportPlugin(u"testW", u"second of the name", +[]() { return std::u16string(u"w2"); }, true);
  RegisterBugReportPlugin(u"testEx", u"with report",
                          +[](IFaxorException* report) { return std::u16string(report ? u"report" : u"none"); }, true);
  // Names are split at '|' and matched without regard to case. Empty and unknown names are
  // skipped, and the order of the selection is kept.
  const auto selected = SelectedPlugins(u"TESTW|missing||testA|testEx");
  ASSERT_EQ(selected.size(), 3u);  // unknown names show nothing
  EXPECT_EQ(selected[0].name, u"testW");
  EXPECT_EQ(CallBugReportPlugin(selected[0], nullptr), u"w");  // the first of the name
  EXPECT_EQ(CallBugReportPlugin(selected[1], nullptr), u"a\u00e4");
  EXPECT_FALSE(selected[1].ownSection);
  EXPECT_EQ(CallBugReportPlugin(selected[2], nullptr), u"none");
  // Unregistering removes the first of exactly that name.
  UnregisterBugReportPlugin(u"TESTW");
  EXPECT_EQ(CallBugReportPlugin(SelectedPlugins(u"testW")[0], nullptr), u"w");
  // The exact name matches now and removes the first entry, so the second of the name is the one
  // found.
  UnregisterBugReportPlugin(u"testW");
  EXPECT_EQ(CallBugReportPlugin(SelectedPlugins(u"testW")[0], nullptr), u"w2");
  for (const char16_t* name : {u"testW", u"testA", u"testEx"}) UnregisterBugReportPlugin(name);
  EXPECT_TRUE(SelectedPlugins(u"testW|testA|testEx").empty());
}

TEST(ReportPlugins, ModuleListColumns) {
  // Rows are sorted by address, and each address is eight lowercase hex digits. The name and
  // version columns are padded to their longest cell plus one blank, so vontrell.exe's empty
  // version still takes 14 blanks.
  const std::u16string text = FormatModuleList({
      {0x7c800000, u"kernel32.dll", u"5.1.2600.5512", u"C:\\WINDOWS\\system32"},
      {0x00400000, u"vontrell.exe", u"", u"C:\\app"},
      {0x10000000, u"mediainfo.dll", u"23.4.0.0", u"C:\\app"},
  });
  EXPECT_EQ(text,
            u"00400000 vontrell.exe                C:\\app\r\n"
            u"10000000 mediainfo.dll 23.4.0.0      C:\\app\r\n"
            u"7c800000 kernel32.dll  5.1.2600.5512 C:\\WINDOWS\\system32");
  // The longest name of 12 characters pads every name to 13.
  EXPECT_EQ(FormatModuleList({{1, u"abcdefghijkl", u"", u"f"}, {2, u"a", u"", u"g"}}),
            u"00000001 abcdefghijkl  f\r\n00000002 a             g");
}

TEST(ReportPlugins, ProcessListColumns) {
  // The process ID is hex, padded to the widest ID (3 digits in the first case, 2 in the second).
  // The session column appears only when some entry has a nonzero session. Empty cells are still
  // padded, which leaves the Idle line with trailing blanks.
  struct Case { const char* what; std::vector<TProcessEntry> list; std::u16string text; } cases[] = {
      {"no sessions, no column",
       {{0, 0, 0, 0, 0, u"Idle", u""}, {0x1a4, 0, 12, 345, 0x20, u"app.exe", u"C:\\app"}},
       u"000 Idle    0  0          \r\n1a4 app.exe 12 345 normal C:\\app"},
      {"one session adds the column for all",
       {{8, 0, 1, 2, 0x4000, u"a.exe", u"C:"}, {0x10, 1, 3, 4, 0x12345, u"bb.exe", u"D:\\x"}},
       u"08 a.exe  0 1 2 below normal C:\r\n10 bb.exe 1 3 4 $12345       D:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatProcessList(c.list), c.text) << c.what;
  // Known priority values get their names, 0 gives empty text, and any other value is written as $
  // and hex digits.
  struct Priority { uint32_t value; const char16_t* text; } priorities[] = {
      {0, u""}, {0x20, u"normal"}, {0x40, u"idle"}, {0x80, u"high"}, {0x100, u"realtime"},
      {0x4000, u"below normal"}, {0x8000, u"above normal"}, {0x3, u"$3"},
  };
  for (const auto& p : priorities) EXPECT_EQ(PriorityClassText(p.value), p.text) << p.value;
  // The path splits at the last backslash; a path without one is all name and no folder.
  std::u16string name, folder;
  SplitProcessPath(u"C:\\Windows\\explorer.exe", name, folder);
  EXPECT_EQ(name, u"explorer.exe");
  EXPECT_EQ(folder, u"C:\\Windows");
  SplitProcessPath(u"System", name, folder);
  EXPECT_EQ(name, u"System");
  EXPECT_EQ(folder, u"");
}

TEST(ReportPlugins, HardwareListSortedWithEqualNamesKept) {
  std::vector<THardwareClass> classes;
  // Classes and their devices sort without regard to case, equal device names are all kept, and a
  // device's driver text appears in parentheses when it is not empty.
  AddHardwareDevice(classes, u"Ports", {u"COM2", u""});
  AddHardwareDevice(classes, u"disk drives", {u"Disk", u"1.0"});
  AddHardwareDevice(classes, u"Ports", {u"com1", u""});
  AddHardwareDevice(classes, u"Ports", {u"COM2", u""});
  AddHardwareDevice(classes, u"Display", {u"Adapter", u""});
  EXPECT_EQ(FormatHardwareList(classes),
            u"+ disk drives\r\n  - Disk (driver 1.0)\r\n"
            u"+ Display\r\n  - Adapter\r\n"
            u"+ Ports\r\n  - com1\r\n  - COM2\r\n  - COM2");
  EXPECT_EQ(FormatHardwareList({}), u"");
  // The version, trimmed, wins over the date. A provider of microsoft, (Standard) or none gives
  // empty text, and so does having neither a version nor a date.
  struct Case { const char16_t* provider; const char16_t* version; const char16_t* date; const char16_t* text; } cases[] = {
      {u"Vendor", u" 1.2 ", u"1/1/2020", u"1.2"}, {u"Vendor", u"", u"1/1/2020", u"1/1/2020"},
      {u"microsoft", u"1.2", u"", u""}, {u"(Standard)", u"1.2", u"", u""}, {u"", u"1.2", u"", u""},
      {u"Vendor", u"", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(DriverText(c.provider, c.version, c.date), c.text) << TextToUtf8(c.provider);
}

}  // namespace
