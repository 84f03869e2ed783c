// The linker-map text: the writer's text read back, and the reader's rules
// on hand-made texts.
#include "faxor/debuginfo/map_text.h"

#include <gtest/gtest.h>

#include "faxor/debuginfo/debug_sources.h"

namespace {

// A table for a module at 0x400000 whose code starts at 0x401000 and whose data starts at
// 0x410000. Parsed code offsets are moved by the first range and data offsets by the third, so
// offset 0x100 reads back as 0x401100.
TMapFile Loaded() {
  TMapFile t(u"C:\\x\\app.exe", 0x400000, true);
  t.SetRanges({0x401000, 0, 0x410000, 0});
  return t;
}

// Writes a code-relative table (base 0) as map text and reads it into a loaded table, so every
// address comes back shifted by 0x401000.
TEST(MapText, WrittenTextReadsBackAsTheSameTable) {
  TMapFile s(u"", 0, true);
  s.AppendSegment(true, false, false, false, u"main.cpp", 0x100, 0);
  s.AppendSegment(true, false, false, false, u"util.cpp", 0x80, 0x100);
  s.AppendPublic(true, u"main", false, 0x10);
  s.AppendPublic(true, u"Helper", false, 0x100);
  for (int i = 0; i < 9; ++i) s.AppendLine(10 + i, 0x10 + 8 * static_cast<uint32_t>(i), false);
  s.AppendLine(0, 0x60, false);
  s.AppendLine(3, 0x100, false);
  s.SetEntryPoint(0x10);
  s.SetValid(true);
  const std::string text = MapTextOf(s, {0x1000, 0x180, 0x10});
  TMapFile t = Loaded();
  ASSERT_TRUE(ParseMapText(t, text));
  // Sorting the lines and marking the table valid are separate from parsing and come before the
  // lookups below.
  t.SortLineTable();
  t.SetValid(true);
  ASSERT_EQ(t.Segments().size(), 2u);
  EXPECT_EQ(t.Segments()[1].Unit_, u"util.cpp");
  EXPECT_EQ(t.Segments()[1].StartAddress, 0x401100u);
  ASSERT_EQ(t.Publics().size(), 2u);
  // The procedure name joins the segment's unit and the public's name with a dot.
  EXPECT_EQ(ProcNameIn(t, 0x401100), u"util.cpp.Helper");
  ASSERT_EQ(t.Lines().size(), s.Lines().size());
  // 0x401051 is offset 0x51: after the last of the nine lines (18 at 0x50) and before the line-0
  // entry at 0x60.
  EXPECT_EQ(t.FindLine(0x401051u), 18);
  EXPECT_EQ(t.FindLine(0x401060u), 0);
  EXPECT_EQ(t.FindLine(0x401104u), 3);
  EXPECT_EQ(t.EntryPoint(), 0x401010u);
}

TEST(MapText, EveryProcedureLineAndEndReadsBack) {
  // Names as the build tool makes them: blanks, parentheses at the end,
  // a unit at the front, non-ASCII, and empty names that end a procedure
  // (inside a unit and in code outside every unit).
  TMapFile s(u"", 0, true);
  s.AppendSegment(true, false, false, false, u"box example.cpp", 0x100, 0);
  s.AppendSegment(true, false, false, false, u"util.cpp", 0x80, 0x100);
  const std::pair<uint32_t, const char16_t*> procedures[] = {
      {0x000, u"(anonymous namespace).WriteNowhere"},
      {0x020, u"operator new"},
      {0x030, u"Functor.operator()"},
      {0x040, u""},
      {0x050, u"(weird)"},
      {0x060, u"std.vector<int, std.allocator<int> >.push_back"},
      {0x100, u"util.cpp_start"},
      {0x110, u"UTIL.CPP"},
      {0x120, u"Z\u00e4hler"},
      {0x130, u""},
      {0x180, u"outside"},
      {0x190, u""},
  };
  for (const auto& [address, name] : procedures) s.AppendPublic(true, name, false, address);
  // Line numbers cycle 0 to 4 every 0x10, so every fifth entry (0x50, 0xA0, ...) is a line-0 entry
  // and must come back as well.
  for (uint32_t a = 0; a < 0x1A0; a += 0x10) s.AppendLine(static_cast<int32_t>(a / 0x10 % 5), a, true);
  // Publics are compared by index below, so the source is put in address order first.
  s.SortPublicTable();
  s.SetValid(true);
  ASSERT_EQ(s.Publics().size(), std::size(procedures));

  TMapFile t(u"", 0, true);
  // With base 0 and no ranges set, the addresses read back equal the written ones and are compared
  // as they are.
  ASSERT_TRUE(ParseMapText(t, MapTextOf(s, {0x1000, 0x1A0, 0})));
  t.SortLineTable();
  ASSERT_EQ(t.Publics().size(), s.Publics().size());
  for (size_t i = 0; i < s.Publics().size(); ++i) {
    EXPECT_EQ(t.Publics()[i].Name, s.Publics()[i].Name) << i;
    EXPECT_EQ(t.Publics()[i].Address, s.Publics()[i].Address) << i;
  }
  ASSERT_EQ(t.Lines().size(), s.Lines().size());
  for (size_t i = 0; i < s.Lines().size(); ++i) {
    EXPECT_EQ(t.Lines()[i].Line, s.Lines()[i].Line) << i;
    EXPECT_EQ(t.Lines()[i].Address, s.Lines()[i].Address) << i;
  }
  ASSERT_EQ(t.Segments().size(), s.Segments().size());
  for (size_t i = 0; i < s.Segments().size(); ++i) EXPECT_EQ(t.Segments()[i].Unit_, s.Segments()[i].Unit_);
}

// A hand-made map with CRLF line ends, built from a segment list, a detailed map of two units, two
// publics, one line block ending in a malformed entry, and the entry point.
const char* const kMap =
    "\r\n"
    " Start         Length     Name                   Class\r\n"
    " 0001:00401000 00000200H .text                   CODE\r\n"
    " 0003:00402000 00000100H .data                   DATA\r\n"
    "\r\n"
    "Detailed map of segments\r\n"
    "\r\n"
    " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=Unit1                ACBP=A9\r\n"
    " 0001:00000100 00000100 C=CODE     S=.text    G=(none)   M=C:\\src\\Main.pas       ACBP=A9\r\n"
    "\r\n"
    "  Address         Publics by Value\r\n"
    "\r\n"
    " 0001:00000010       Unit1.TForm1.Click\r\n"
    " 0001:00000104       Go (weird)\r\n"
    "\r\n"
    "Line numbers for Unit1(Unit1.pas) segment .text\r\n"
    "\r\n"
    "    12 0001:00000010    13 0001:00000018  bad:entry\r\n"
    "\r\n"
    "Program entry point at 0001:00000104\r\n";

TEST(MapText, ReaderRules) {
  TMapFile t = Loaded();
  ASSERT_TRUE(ParseMapText(t, kMap));
  t.SetValid(true);
  // The second list entry is numbered 3, not 2: only the first is kept, and
  // both units of the detailed map lie in it.
  ASSERT_EQ(t.Segments().size(), 2u);
  EXPECT_EQ(t.Segments()[0].Unit_, u"Unit1");
  EXPECT_EQ(t.Segments()[1].Unit_, u"Main");
  EXPECT_EQ(ProcNameIn(t, 0x401010), u"Unit1.TForm1.Click");
  // Offset 0x18 lies at 0x401018: the line block's addresses are moved by the code base like the
  // publics.
  EXPECT_EQ(t.FindLine(0x401018u), 13);
  EXPECT_EQ(t.Lines().size(), 2u);  // the malformed entry ends the line
  EXPECT_EQ(t.EntryPoint(), 0x401104u);

  TMapFile unrelated = Loaded();
  // A text without any known section still parses successfully and adds no segment.
  EXPECT_TRUE(ParseMapText(unrelated, "nothing of interest\r\n"));
  EXPECT_TRUE(unrelated.Segments().empty());
}

TEST(MapText, LineEntriesNeedEightDigitsAfterTheColon) {
  struct TCase {
    const char* entries;
    size_t lines;
  };
  const TCase cases[] = {
      {"    12 0001:00000010", 1},
      {"    12 0001:0000001", 0},
      {"    12 0001:00000010    13 0001:00000018", 2},
      {"    12 0001:00000010    13 0001:0000001", 1},
      {"    12 0001:00000010    13 0001:", 1},
  };
  for (const TCase& c : cases) {
    // Cuts kMap where its line block begins, keeping the segment list, the detailed map and the
    // publics. A fresh block header with the case's entries goes behind them.
    const std::string text = std::string(kMap).substr(0, std::string(kMap).find("Line numbers for ")) +
                             "Line numbers for Unit1(Unit1.pas) segment .text\r\n\r\n" + c.entries + "\r\n";
    TMapFile t = Loaded();
    ASSERT_TRUE(ParseMapText(t, text));
    EXPECT_EQ(t.Lines().size(), c.lines) << c.entries;
  }
}

// Here the second list entry is numbered 2, so, unlike in kMap, both segments are kept and the
// .data unit becomes a data segment.
TEST(MapText, SegmentListsAndUnitNames) {
  const std::string text =
      " Start         Length     Name                   Class\r\n"
      " 0001:00401000 00000200H .text                   CODE\r\n"
      " 0002:00402000 00000100H .data                   DATA\r\n"
      "\r\n"
      "Detailed map of segments\r\n"
      "\r\n"
      " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=C:\\src\\Main.pas       ACBP=A9\r\n"
      " 0002:00000010 00000020 C=DATA     S=.data    G=DGROUP   M=C:\\src\\Main.pas       ACBP=A9\r\n"
      "\r\n";
  TMapFile t(u"C:\\x\\app.exe", 0x400000, false);
  t.SetRanges({0x401000, 0, 0x410000, 0});
  ASSERT_TRUE(ParseMapText(t, text));
  ASSERT_EQ(t.Segments().size(), 2u);
  EXPECT_EQ(t.Segments()[0].Unit_, u"Main");  // directory and .pas cut
  EXPECT_FALSE(t.Segments()[1].Code);
  // The data base 0x410000 plus the segment offset 0x10.
  EXPECT_EQ(t.Segments()[1].StartAddress, 0x410010u);  // relative to the data base
}

}  // namespace
