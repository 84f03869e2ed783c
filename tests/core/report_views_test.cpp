// The report views' text work: tabs, pages, column stops, the prepared
// views and the HTML page.
#include "faxor/ui/report_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "faxor/handling/placeholders.h"
#include "support/text.h"

#include "tests/core/real_call_stacks.h"

namespace {

using Names = std::vector<std::u16string>;

// A header whose first name is date/time gives a general tab; allocation number, in any case,
// marks a leak report without one. The leading thread sections merge into one call stack tab (call
// stacks when there are two), while a thread section after another section keeps its own tab. cpu
// registers and disassembling get shorter captions, and the call stack tab is there even with no
// sections.
TEST(ReportViews, TabsOfOrdinaryAndLeakReports) {
  struct TCase {
    Names header, sections, tabs;
  };
  const TCase cases[] = {
      {{u"date/time"}, {}, {u"general", u"call stack"}},
      {{u"date/time"},
       {u"main thread ($1a4)", u"thread $2b0", u"modules", u"cpu registers", u"disassembling"},
       {u"general", u"call stacks", u"modules", u"cpu regs", u"disasm"}},
      {{u"date/time"}, {u"main thread ($1a4)", u"modules", u"thread $99"}, {u"general", u"call stack", u"modules", u"thread $99"}},
      {{u"allocation number"}, {u"memory dump", u"stack"}, {u"memory dump", u"stack"}},
      {{u"Allocation Number"}, {}, {u"call stack"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(ReportTabCaptions(c.header, c.sections), c.tabs);
}

TEST(ReportViews, PagesOfTheTabs) {
  const TNamedTexts header = {{u"date/time", u"2026-12-12"}, {u"exception class", u"EAccessViolation"}};
  const TNamedTexts sections = {{u"main thread ($1a4)", u"00401000 app.exe"},
                                {u"thread $2b0", u"00402000 app.exe"},
                                {u"modules", u"00400000 app.exe"}};
  // Tab 0 of an ordinary report lists the header as name, tab, value lines joined by CRLF.
  TReportPage page = ReportPageText(0, header, sections);
  EXPECT_EQ(page.kind, u"general");
  EXPECT_EQ(page.text, u"date/time\t2026-12-12\r\nexception class\tEAccessViolation");
  // Tab 1 joins the thread sections, each under a >> line with its name, with an empty line
  // between them.
  page = ReportPageText(1, header, sections);
  EXPECT_EQ(page.kind, u"call stack");
  EXPECT_EQ(page.text, u">> main thread ($1a4)\r\n00401000 app.exe\r\n\r\n>> thread $2b0\r\n00402000 app.exe");
  page = ReportPageText(2, header, sections);
  EXPECT_EQ(page.kind, u"modules");
  EXPECT_EQ(page.text, u"00400000 app.exe");
  // A negative index gives a page whose tab is -1.
  EXPECT_EQ(ReportPageText(-1, header, sections).tab, -1);
  // A leak report: index 0 is the first section's tab.
  const TNamedTexts leakHeader = {{u"allocation number", u"12"}};
  const TNamedTexts leakSections = {{u"memory dump", u"00a0 ..."}, {u"stack", u"x"}};
  // A leak report has no general tab, so index 0 already reaches the first section.
  page = ReportPageText(0, leakHeader, leakSections);
  EXPECT_EQ(page.kind, u"memory dump");
  EXPECT_EQ(page.text, u"00a0 ...");
}

TEST(ReportViews, ColumnStopsFollowTheAlignment) {
  std::u16string text =
      u"00400000 app.exe      1.0.0.0  C:\\app\\app.exe\r\n"
      u"7c800000 kernel32.dll 5.1.2600 C:\\windows\\system32\\kernel32.dll\r\n"
      u"7c900000 ntdll.dll    5.1.2600 C:\\windows\\system32\\ntdll.dll";
  // A stop is the position after a blank that lines up in every line. The 8 address digits plus a
  // blank give 9, kernel32.dll ends at 21 and gives 22, and the versions end at 30 and give 31.
  const std::vector<int32_t> stops = FindColumnStops(text, SplitLines(text), true);
  EXPECT_EQ(stops, (std::vector<int32_t>{9, 22, 31}));
  TReportPage page;
  page.tab = 3;
  page.kind = u"modules";
  page.text = u"00400000 app.exe      1.0.0.0  C:\\app\\app.exe\r\n"
              u"7c800000 kernel32.dll 5.1.2600 C:\\windows\\system32\\kernel32.dll\r\n"
              u"7c900000 ntdll.dll    5.1.2600 C:\\windows\\system32\\ntdll.dll";
  // With 3 stops the modules text gives 4 columns, and each item's cells are joined by tabs.
  const TReportView view = PrepareReportView(page);
  ASSERT_EQ(view.columns.size(), 4u);
  EXPECT_TRUE(view.columns[0].upperCase);
  EXPECT_EQ(view.columns[2].caption, u"version");
  EXPECT_EQ(view.columns[2].format, 1);
  ASSERT_EQ(view.items.size(), 3u);
  EXPECT_EQ(view.items[1].captions, u"7c800000\tkernel32.dll\t5.1.2600\tC:\\windows\\system32\\kernel32.dll");
  // A run of separators (" = ") gives one stop at its last character.
  std::u16string equals = u"eax = 00000001\r\nebx = 00000002\r\necx = 00000003";
  EXPECT_EQ(FindColumnStops(equals, SplitLines(equals), true), (std::vector<int32_t>{6}));
  // FindColumnStops rewrites the text it is given: the = of each line has become a blank, so "eax
  // = 00" now reads "eax   00".
  EXPECT_EQ(equals.substr(0, 8), u"eax   00");
}

TEST(ReportViews, UnfittingTextsFallBackToTheEdit) {
  TReportPage page;
  page.tab = 2;
  page.kind = u"processes";
  page.text = u"two stops only";  // the process list has 3 to 6
  // A processes page needs 3 to 6 stops, so a text without them gets no columns and falls back to
  // the edit.
  EXPECT_TRUE(PrepareReportView(page).columns.empty());
  // A kind the view does not know, whose first line reads as a sentence, also gets no columns.
  page.kind = u"some notes";
  page.text = u"A long paragraph that is much longer than eighty characters so that it reads as prose text.\r\nanother";
  EXPECT_TRUE(PrepareReportView(page).columns.empty());
}

TEST(ReportViews, CallStackPiecesKeepTheCreatedByBlock) {
  TReportPage page;
  page.tab = 1;
  page.kind = u"call stack";
  page.text =
      u">> main thread ($1a4)\r\n"
      u"00401000 +000 app.exe  unit1  12 +2 Proc1\r\n"
      u"00401100 +100 app.exe  unit1  20 +1 Proc2\r\n"
      u">> created by main thread ($1a4) at:\r\n"
      u"00401200 +200 app.exe  unit2  30 +0 Proc3\r\n"
      u"\r\n"
      u">> thread $2b0\r\n"
      u"7c800000 kernel32.dll   Sleep\r\n"
      u"7c800100 kernel32.dll   Wait";
  // The text is cut into pieces at empty lines. The >> line that opens a piece becomes a title
  // item with a forced color, and a line with fewer words leaves its relative, unit and line cells
  // empty.
  const TReportView view = PrepareReportView(page);
  ASSERT_FALSE(view.columns.empty());
  EXPECT_TRUE(view.callStack);
  std::u16string captions;
  for (const TColumn& column : view.columns) captions += column.caption + u"|";
  EXPECT_EQ(captions, u"address|rel.|module|unit|line|rel.|function|");
  // Nine items: every line of the text, the empty line included.
  ASSERT_EQ(view.items.size(), 9u);
  EXPECT_EQ(view.items[0].captions, u">> main thread ($1a4)");
  EXPECT_TRUE(view.items[0].title);
  EXPECT_EQ(view.items[0].forceColor, 0xFFFFFFu);
  EXPECT_EQ(view.items[1].captions, u"00401000\t+000\tapp.exe\tunit1\t12\t+2\tProc1");
  EXPECT_FALSE(view.items[3].title);  // the created-by line stays in the first piece
  EXPECT_EQ(view.items[4].captions, u"00401200\t+200\tapp.exe\tunit2\t30\t+0\tProc3");
  EXPECT_TRUE(view.items[6].title);  // after the empty line
  // Sleep's line has no relative offsets, unit or line, so four of its seven cells are empty, yet
  // it still fills every column of the header.
  EXPECT_EQ(view.items[7].captions, u"7c800000\t\tkernel32.dll\t\t\t\tSleep");
}

// Stack lines of inlined procedures (the mark before the name, a unit of
// their own, perhaps no relative line) keep the columns of the others: the
// mark stays with the name.
TEST(ReportViews, CallStacksWithInlinedProceduresKeepTheirColumns) {
  const struct {
    const char16_t* text;
    std::u16string columns;
    std::vector<std::u16string> rows;
  } cases[] = {
      {u"10001083 +3 test.dll Unit1     30 +2 [inlined] B.{lambda}.operator()\r\n"
       u"10001083 +3 test.dll Unit1      9 +2 B\r\n"
       u"10001043 +3 test.dll middle.h   7    [inlined] Middle\r\n"
       u"10001043 +3 test.dll Unit1    125 +5 TForm1.Button1Click",
       u"address|rel.|module|unit|line|rel.|function|",
       {u"10001083\t+3\ttest.dll\tUnit1\t30\t+2\t[inlined] B.{lambda}.operator()",
        u"10001043\t+3\ttest.dll\tmiddle.h\t7\t\t[inlined] Middle",
        u"10001043\t+3\ttest.dll\tUnit1\t125\t+5\tTForm1.Button1Click"}},
      {u"10001083 +3 test.dll     Unit1    30 +2 [inlined] B.{lambda}.operator()\r\n"
       u"10001083 +3 test.dll     Unit1     9 +2 B\r\n"
       u"10001043 +3 test.dll     middle.h  7    [inlined] Middle\r\n"
       u"7c800000 +0 kernel32.dll                Sleep",
       u"address|rel.|module|unit|line|rel.|function|",
       {u"10001083\t+3\ttest.dll\tUnit1\t30\t+2\t[inlined] B.{lambda}.operator()",
        u"10001043\t+3\ttest.dll\tmiddle.h\t7\t\t[inlined] Middle",
        u"7c800000\t+0\tkernel32.dll\t\t\t\tSleep"}},
      {u"10001083 test.dll Unit1    30 [inlined] Twice\r\n"
       u"10001083 test.dll Unit1     9 B\r\n"
       u"10001043 test.dll inner.h 400 [inlined] std.vector<int, std.allocator<int> >.push_back",
       u"address|module|unit|line|function|",
       {u"10001083\ttest.dll\tUnit1\t30\t[inlined] Twice",
        u"10001043\ttest.dll\tinner.h\t400\t[inlined] std.vector<int, std.allocator<int> >.push_back"}},
  };
  // Each case checks the column captions and looks for the expected rows anywhere among the items.
  // The third case has no relative offsets, so it has only five columns.
  for (const auto& c : cases) {
    TReportPage page;
    page.tab = 1;
    page.kind = u"call stack";
    page.text = c.text;
    const TReportView view = PrepareReportView(page);
    std::u16string captions;
    for (const TColumn& column : view.columns) captions += column.caption + u"|";
    EXPECT_EQ(captions, c.columns) << TextToUtf8(c.text);
    // A line with no relative line number, such as Middle's, must still put [inlined] in the
    // function cell and leave the second rel. cell empty.
    for (const std::u16string& row : c.rows) {
      bool found = false;
      for (const TItem& item : view.items) found = found || item.captions == row;
      EXPECT_TRUE(found) << TextToUtf8(row);
    }
  }
}

// The call-stack page of a real report: the procedure names hold blanks
// ("(anonymous namespace)", "operator new", "TStepper<std.pair<int, char>,
// long>"), the other columns have the stack line's fixed layout.
TEST(ReportViews, CallStacksOfRealReportsKeepTheNamesWhole) {
  struct TExpect {
    const char* what;
    std::u16string columns;
    std::vector<std::u16string> rows;  // rows that must be there
  };
  const TExpect expects[] = {
      {"cpp-names",
       u"address|rel.|module|unit|line|rel.|function|",
       {u"004021bd\t+00d\tfaxor_example.exe\tcrash_example.cpp\t245\t+2\t(anonymous namespace).TNamedNode.operator new",
        u"00402206\t+006\tfaxor_example.exe\tcrash_example.cpp\t255\t+1\t"
        u"(anonymous namespace).TStepper<std.pair<int, char>, long>.operator()",
        u"00586cc0\t+160\tfaxor_example.exe\tcrash_example.cpp\t847\t+11\tmain",
        u"7b6293de\t+00e\tkernel32.dll\t\t\t\tBaseThreadInitThunk", u"7bc5ca04\t+014\tntdll.dll\t\t\t\t"}},
      {"cpp-names plain",
       u"address|module|unit|line|function|",
       {u"0040216a\tfaxor_example.exe\tcrash_example.cpp\t235\t(anonymous namespace).TFaultingAllocator<int>.allocate",
        u"00402206\tfaxor_example.exe\tcrash_example.cpp\t255\t"
        u"(anonymous namespace).TStepper<std.pair<int, char>, long>.operator()",
        u"00587171\tfaxor_example.exe\tcrash_example.cpp\t847\tmain",
        u"7b6293de\tkernel32.dll\t\t\tBaseThreadInitThunk"}},
      {"trace",
       u"address|rel.|module|unit|line|rel.|function|",
       {u"00401e01\t+0101\tfaxor_example.exe\tcrash_example.cpp\t580\t+10\t(anonymous namespace).TraceTarget",
        u"00401af5\t+045\tfaxor_example.exe\tcrash_example.cpp\t559\t+7\t(anonymous namespace).WaitAtLevel<3>",
        u"0040d197\t+027\tfaxor_example.exe\tinterception_win.cpp\t416\t+3\t(anonymous namespace).CallGuarded",
        u">> created by main thread ($118) at:",
        u"00401db4\t+0b4\tfaxor_example.exe\tcrash_example.cpp\t577\t+7\t(anonymous namespace).TraceTarget"}},
  };
  // The real stacks come in the same order as expects, which the size check and the shared index
  // rely on.
  const std::vector<TRealCallStack> stacks = RealCallStacks();
  ASSERT_EQ(stacks.size(), std::size(expects));
  for (size_t i = 0; i < stacks.size(); ++i) {
    SCOPED_TRACE(stacks[i].what);
    const TExpect& expect = expects[i];
    const TNamedTexts header = {{u"date/time", u"2026-12-13"}};
    TNamedTexts sections(stacks[i].sections.begin(), stacks[i].sections.end());
    // The page is built the way the viewer builds it: through ReportPageText from a header and
    // sections.
    sections.emplace_back(u"modules", u"00400000 faxor_example.exe Z:\\tmp");
    const TReportPage page = ReportPageText(1, header, sections);
    const TReportView view = PrepareReportView(page);
    ASSERT_TRUE(view.callStack);
    std::u16string captions;
    for (const TColumn& column : view.columns) captions += column.caption + u"|";
    EXPECT_EQ(captions, expect.columns);
    for (const std::u16string& row : expect.rows) {
      bool found = false;
      for (const TItem& item : view.items) found = found || item.captions == row;
      EXPECT_TRUE(found) << TextToUtf8(row);
    }
    // Every stack line is one row of exactly the header's cells, and its
    // cells read as the line (blanks collapsed): nothing cut, nothing lost.
    size_t lines = 0;
    // Empty items and >> lines are skipped; every other item must have exactly one cell per
    // column.
    for (const TItem& item : view.items) {
      if (item.captions.empty() || item.captions.compare(0, 2, u">>") == 0) continue;
      ++lines;
      EXPECT_EQ(std::count(item.captions.begin(), item.captions.end(), u'\t') + 1,
                static_cast<std::ptrdiff_t>(view.columns.size()))
          << TextToUtf8(item.captions);
      // Tabs and blanks in the cells are collapsed to single blanks and trailing ones are dropped,
      // so the row can be compared with its source line.
      std::u16string joined;
      for (char16_t c : item.captions) {
        if (c == u'\t' || c == u' ') {
          if (!joined.empty() && joined.back() != u' ') joined += u' ';
        } else {
          joined += c;
        }
      }
      while (!joined.empty() && joined.back() == u' ') joined.pop_back();
      bool inSource = false;
      for (const auto& section : stacks[i].sections) {
        std::u16string collapsed;
        // Runs of blanks in the source are collapsed the same way. The row must then be a whole
        // line there: after a LF and before a CR, the first line, or the end of the text.
        for (char16_t c : section.second) {
          if (c == u' ' && !collapsed.empty() && collapsed.back() == u' ') continue;
          collapsed += c;
        }
        inSource = inSource || collapsed.find(u"\n" + joined + u"\r") != std::u16string::npos ||
                   collapsed.rfind(joined + u"\r", 0) == 0 ||
                   (collapsed.size() >= joined.size() &&
                    collapsed.compare(collapsed.size() - joined.size(), joined.size(), joined) == 0);
      }
      EXPECT_TRUE(inSource) << TextToUtf8(joined);
    }
    // Only non-empty source lines count. Their number must equal the rows counted above, so no
    // line was split into two rows or dropped.
    size_t sourceLines = 0;
    for (const auto& section : stacks[i].sections)
      for (const TLineSpan& span : SplitLines(section.second)) sourceLines += span.len > 0 ? 1 : 0;
    EXPECT_EQ(lines, sourceLines);
  }
}

TEST(ReportViews, CallStackEndingInALoneCarriageReturnEnds) {
  // A piece cut before a lone CR takes the CR along (it once stayed and cut
  // the same empty line forever).
  for (const char16_t* text : {u"00401000 app.exe Proc1\r", u"00401000 app.exe\r\r>> x\r", u"a\r\r\r"}) {
    TReportPage page;
    page.tab = 1;
    page.kind = u"call stack";
    page.text = text;
    const TReportView view = PrepareReportView(page);
    // Returning at all is the check: each of these texts ends in a CR, and the view must come back
    // with items.
    EXPECT_FALSE(view.items.empty());
  }
}

TEST(ReportViews, DisassemblyMarksTheCurrentInstruction) {
  TReportPage page;
  page.tab = 4;
  page.kind = u"disassembling";
  page.text =
      u"00401000      push ebp\r\n"
      u"00401001    > mov eax, [0] ; fault\r\n"
      u"00401006      ret";
  // The line marked with > gets its own color while the others get none, and the ; comment starts
  // a cell of its own.
  const TReportView view = PrepareReportView(page);
  ASSERT_EQ(view.items.size(), 3u);
  EXPECT_TRUE(view.fixedFont);
  EXPECT_EQ(view.columns.size(), 4u);  // with the line column (offset 13)
  EXPECT_EQ(view.items[1].forceColor, 0xD0D0FFu);
  EXPECT_NE(view.items[1].captions.find(u"\t;"), std::u16string::npos);
  EXPECT_EQ(view.items[0].forceColor, 0u);
}

TEST(ReportViews, ListCellsAreTrimmedDoubledAndUpperCased) {
  // Blanks and control characters are trimmed from both ends and & is doubled. The second argument
  // upper-cases the cell, ä included.
  EXPECT_EQ(ListCellText(u"  a&b \x01", false), u"a&&b");
  EXPECT_EQ(ListCellText(u"7c80ab\u00e4", true), u"7C80AB\u00c4");
}

TEST(ReportViews, HtmlPageOfAWebApplication) {
  // HtmlLineBreaks turns %lf% into <br> followed by CRLF.
  const std::u16string page = BuildBugReportHtmlPage(u"App", HtmlLineBreaks(u"Failed.%lf%Sorry."), u"continue application",
                                                     u"show bug report", false, u"report text");
  EXPECT_EQ(page.rfind(u"<html><head><title>App</title></head><body>\r\n", 0), 0u);
  EXPECT_NE(page.find(u"font-size:13pt;margin-left:4px;\">Failed.<br>\r\nSorry.</p></td></tr>\r\n"), std::u16string::npos);
  EXPECT_NE(page.find(u"&nbsp;continue application&nbsp;</button></td>\r\n"), std::u16string::npos);
  // With the report closed, the show button's handler hides the button itself, and the textarea
  // starts hidden.
  EXPECT_NE(page.find(u"this.style.visibility='hidden';\" style=\"height:19.5pt;\">&nbsp;show bug report&nbsp;</button></td>\r\n"),
            std::u16string::npos);
  EXPECT_NE(page.find(u"height:100%;visibility:hidden;\">\r\nreport text</textarea></td></tr></table></body></html>"),
            std::u16string::npos);
  // With the report open and no show caption, the button's cell is just a blank and nothing is
  // hidden. The page ends right after </html>.
  const std::u16string open = BuildBugReportHtmlPage(u"App", u"m", u"c", u"", true, u"r");
  EXPECT_NE(open.find(u"<td>&nbsp;</td>\r\n"), std::u16string::npos);
  EXPECT_EQ(open.find(u"visibility:hidden"), std::u16string::npos);
  EXPECT_EQ(open.substr(open.size() - 7), u"</html>");
}

// Outside text (the report, the exception's class and message, the
// program's settings texts) enters the page as text, never as markup.
TEST(ReportViews, HtmlPageEscapesEveryOutsideText) {
  // &, <, > and the double quote are escaped; the single quote is left alone.
  EXPECT_EQ(HtmlEscape(u"a&b <c> \"d\" 'e'"), u"a&amp;b &lt;c&gt; &quot;d&quot; 'e'");
  // The report text tries to close the textarea and run a script, and every part of it must come
  // out as entities.
  const std::u16string hostile = u"</textarea><script>alert(\"x\")</script>&";
  const std::u16string page =
      BuildBugReportHtmlPage(u"App <b>", u"m", u"go \"on\"", u"<i>show</i>", false, u"report " + hostile);
  EXPECT_EQ(page.find(u"<script>"), std::u16string::npos);
  EXPECT_EQ(page.find(u"<b>"), std::u16string::npos);
  EXPECT_EQ(page.find(u"<i>"), std::u16string::npos);
  EXPECT_NE(page.find(u"<title>App &lt;b&gt;</title>"), std::u16string::npos);
  EXPECT_NE(page.find(u"&nbsp;go &quot;on&quot;&nbsp;"), std::u16string::npos);
  EXPECT_NE(page.find(u"report &lt;/textarea&gt;&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;</textarea>"),
            std::u16string::npos);
  // Exactly one textarea closes: the page's own.
  EXPECT_EQ(page.find(u"</textarea>"), page.rfind(u"</textarea>"));

  // The message: the settings text escaped, its %LF% a line break, the
  // placeholders' values escaped as they go in (also those that come from
  // the process, such as the program's name).
  TPlaceholderSource source;
  source.appName = [] { return std::u16string(u"A&B.exe"); };
  source.exceptClass = u"</p><script>";
  const std::u16string exceptMsg = u"<img src=x onerror=alert(1)>";
  source.exceptMsg = &exceptMsg;
  // The filter is applied to each placeholder value as it is expanded.
  source.filter = HtmlEscape;
  const std::u16string message =
      HtmlMessage(u"Error in %appname% <1>.%LF%%exceptClass%: %exceptMsg%",
                  [&](std::u16string& text) { ExpandPlaceholderText(text, source); });
  // A&B comes out as A&amp;B, escaped once only. So the settings text is escaped before expansion,
  // and the expanded values are escaped by the filter alone.
  EXPECT_EQ(message,
            u"Error in A&amp;B.exe &lt;1&gt;.<br>\r\n&lt;/p&gt;&lt;script&gt;: &lt;img src=x onerror=alert(1)&gt;");
}

}  // namespace
