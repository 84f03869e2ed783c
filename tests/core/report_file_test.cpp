// The bug report file's text logic: field and section extraction, header
// line insertion, the duplicate key and the folding and cutting of a file.
#include "faxor/report/report_file.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

// A report as the renderer writes it: labels padded to one colon column.
std::u16string Report(const std::u16string& crc, const std::u16string& exe = u"app.exe",
                      const std::u16string& cls = u"EAccessViolation", const std::u16string& extra = u"") {
  // Labels are padded so every colon sits in the same column. An empty cls leaves out the
  // exception class line, which is how a freeze is written. extra is appended to the message, and
  // the cpu registers and modules sections follow a blank line.
  std::u16string r = u"date/time          : 2024-03-03, 02:05:09, 7ms\r\n"
                     u"executable         : " + exe + u"\r\n"
                     u"version            : 1.2.3.4\r\n"
                     u"process id         : $1a2b\r\n"
                     u"callstack crc      : " + crc + u"\r\n";
  if (!cls.empty()) r += u"exception class    : " + cls + u"\r\n";
  r += u"exception message  : boom." + extra +
       u"\r\n\r\ncpu registers:\r\neax = 00000001\r\nebx = 00000002\r\n\r\nmodules:\r\n00400000 app.exe";
  return r;
}

// Duplicate keys take one, two or all three values of this list. kCrcA2 differs from kCrcA only in
// the third value, kCrcA3 in the second and third, and kCrcB only in the first.
const std::u16string kCrcA = u"$11111111, $22222222, $33333333";
const std::u16string kCrcA2 = u"$11111111, $22222222, $44444444";  // other threads differ
const std::u16string kCrcA3 = u"$11111111, $55555555, $44444444";  // crashing stack differs
const std::u16string kCrcB = u"$99999999, $22222222, $33333333";

// A stored report is UTF-8 followed by a blank line, which separates it from the next report in
// the file.
std::string Stored(const std::u16string& report) { return TextToUtf8(report) + "\r\n\r\n"; }

// A label is found only after a CR LF and with exact letter case. The value is the rest of that
// line after the colon, trimmed of blanks.
TEST(ReportFileText, ExtractHeaderField) {
  const std::u16string r = Report(kCrcA);
  struct Case { const char16_t* label; const char16_t* expect; } cases[] = {
      {u"process id", u"$1a2b"},
      {u"executable", u"app.exe"},
      {u"callstack crc", kCrcA.c_str()},
      {u"exception message", u"boom."},
      {u"missing", u""},
      {u"date/time", u""},        // the first line has no CR LF before it
      {u"Process id", u""},       // exact letter case
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractBugReportHeaderField(r, c.label), c.expect) << TextToUtf8(c.label);
  // After some text the first line is found; the value runs to the end.
  EXPECT_EQ(ExtractBugReportHeaderField(u"x\r\ndate/time : 1", u"date/time"), u"1");
  // With no colon, the text after the label up to the line end, trimmed, is still the value.
  EXPECT_EQ(ExtractBugReportHeaderField(u"x\r\nlabel no colon ", u"label"), u"no colon");
}

TEST(ReportFileText, ExtractSection) {
  const std::u16string r = Report(kCrcA);
  // A section runs from after "name:" to the next blank line or the end of the text; an absent
  // section yields an empty string.
  EXPECT_EQ(ExtractBugReportSection(r, u"cpu registers"), u"\r\neax = 00000001\r\nebx = 00000002");
  EXPECT_EQ(ExtractBugReportSection(r, u"modules"), u"\r\n00400000 app.exe");
  EXPECT_EQ(ExtractBugReportSection(r, u"threads"), u"");
}

TEST(ReportFileText, AddHeaderInfoAlignsTheColon) {
  std::u16string r = Report(kCrcA);
  // The new line goes after the anchor line, with its label padded to the same colon column as the
  // existing header.
  AddHeaderInfo(r, u"count", u"callstack crc", u"2");
  EXPECT_NE(r.find(u"callstack crc      : " + kCrcA + u"\r\ncount              : 2\r\nexception class"),
            std::u16string::npos);
  EXPECT_EQ(ExtractBugReportHeaderField(r, u"count"), u"2");
  // Missing anchor, line end or colon: nothing happens.
  struct Case { const char16_t* text; const char16_t* after; } cases[] = {
      {u"a\r\nb : 1\r\n", u"missing"},
      {u"a\r\nlast : line", u"last"},  // no line end
      {u"a\r\nnocolon\r\nx : 1\r\n", u"nocolon"},  // the colon is not in that line
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    AddHeaderInfo(text, u"count", c.after, u"2");
    EXPECT_EQ(text, c.text) << TextToUtf8(c.after);
  }
}

TEST(ReportFileText, DuplicateKeyByRules) {
  TBugReportFileRules rules;
  rules.noDupExcepts = true;
  // The key is the first value of the crc for the exception address, the first two for the
  // crashing stack, and all three for all stacks. A crc not yet computed gives no key. A report
  // without an exception class counts as a freeze and gets a key, by dupFreezeDef, only when
  // noDupFreezes is set. With noDupExcepts off no report gets a key.
  struct Case { TFaxorDupDef def; std::u16string crc; std::u16string cls; bool noDupFreezes; std::u16string key; } cases[] = {
      {ddExceptAddrIdentical, kCrcA, u"E", false, u"$11111111"},
      {ddCrashStackIdentical, kCrcA, u"E", false, u"$11111111, $22222222"},
      {ddAllStacksIdentical, kCrcA, u"E", false, kCrcA},
      {ddAllStacksIdentical, u"will be calculated soon", u"E", false, u""},
      {ddAllStacksIdentical, kCrcA, u"", false, u""},  // a freeze with NoDupFreezes off
      {ddAllStacksIdentical, kCrcA, u"", true, kCrcA},  // freezes use DupFreezeDef
  };
  for (const auto& c : cases) {
    rules.dupExceptDef = c.def;
    rules.noDupFreezes = c.noDupFreezes;
    rules.dupFreezeDef = ddAllStacksIdentical;
    EXPECT_EQ(BugReportDuplicateKey(Report(c.crc, u"app.exe", c.cls), rules), c.key) << TextToUtf8(c.crc);
  }
  rules.noDupExcepts = false;
  EXPECT_EQ(BugReportDuplicateKey(Report(kCrcA), rules), u"");
}

// Saves as the save routine does: fold, then append.
std::string Save(std::string file, std::u16string report, const TBugReportFileRules& rules) {
  TBugReportFold fold = FoldBugReportFile(file, report, rules);
  return fold.kept + Stored(report);
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one past each hit, so overlapping hits are counted too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The second save of A folds the first into a count of 2 and the third raises it to 3. The B
// report is never touched, so two reports remain.
TEST(ReportFileFold, SameIncidentThreeTimesLeavesOneWithCount3) {
  TBugReportFileRules rules;
  rules.noDupExcepts = true;
  std::string file;
  file = Save(file, Report(kCrcB), rules);
  for (int i = 0; i < 3; ++i) file = Save(file, Report(kCrcA), rules);
  EXPECT_EQ(Occurrences(file, "date/time"), 2);
  EXPECT_EQ(Occurrences(file, TextToUtf8(kCrcA)), 1);
  EXPECT_EQ(Occurrences(file, "count              : 3\r\n"), 1);
  // The folded report moved to the end; the other one stays first.
  EXPECT_LT(file.find(TextToUtf8(kCrcB)), file.find(TextToUtf8(kCrcA)));
  EXPECT_EQ(file.substr(file.size() - 4), "\r\n\r\n");
}

// Only the parts of the crc named by the definition are compared. The executable and the exception
// class must also match, while a different message still folds.
TEST(ReportFileFold, FoldingFollowsTheDefinitionAndTheFacts) {
  struct Case {
    const char* what;
    TFaxorDupDef def;
    std::u16string first, second;
    bool folded;
  } cases[] = {
      {"same address folds", ddExceptAddrIdentical, Report(kCrcA), Report(kCrcA3), true},
      {"other stack kept with all stacks", ddAllStacksIdentical, Report(kCrcA), Report(kCrcA2), false},
      {"crash stack equal folds", ddCrashStackIdentical, Report(kCrcA), Report(kCrcA2), true},
      {"crash stack differs", ddCrashStackIdentical, Report(kCrcA), Report(kCrcA3), false},
      {"other executable kept", ddAllStacksIdentical, Report(kCrcA), Report(kCrcA, u"other.exe"), false},
      {"other class kept", ddAllStacksIdentical, Report(kCrcA), Report(kCrcA, u"app.exe", u"EOther"), false},
      {"other message folds", ddAllStacksIdentical, Report(kCrcA), Report(kCrcA, u"app.exe", u"EAccessViolation", u" x"), true},
  };
  for (const auto& c : cases) {
    TBugReportFileRules rules;
    rules.noDupExcepts = true;
    rules.dupExceptDef = c.def;
    std::string file = Save("", c.first, rules);
    std::u16string second = c.second;
    // The file holds only the first report, so a fold leaves nothing kept and gives a count of 2.
    const TBugReportFold fold = FoldBugReportFile(file, second, rules);
    EXPECT_EQ(fold.changed, c.folded) << c.what;
    EXPECT_EQ(fold.count, c.folded ? 2 : 0) << c.what;
    EXPECT_EQ(fold.kept.empty(), c.folded) << c.what;
    // The fold writes the count into the new report itself, which is why it is passed as a
    // modifiable string.
    EXPECT_EQ(ExtractBugReportHeaderField(second, u"count"), c.folded ? u"2" : u"") << c.what;
  }
}

TEST(ReportFileFold, WithoutVersionTheFileTimesMustMatch) {
  // The version line is swapped for an "exec. date/time" line. Without a version, two reports fold
  // only when these file times are equal.
  auto withoutVersion = [](std::u16string r, const std::u16string& date) {
    const size_t v = r.find(u"version ");
    const size_t e = r.find(u"\r\n", v);
    r.replace(v, e - v, u"exec. date/time    : " + date);
    return r;
  };
  TBugReportFileRules rules;
  rules.noDupExcepts = true;
  const std::string file = Save("", withoutVersion(Report(kCrcA), u"2024-01-01 10:00"), rules);
  std::u16string same = withoutVersion(Report(kCrcA), u"2024-01-01 10:00");
  EXPECT_EQ(FoldBugReportFile(file, same, rules).count, 2);
  std::u16string rebuilt = withoutVersion(Report(kCrcA), u"2024-02-02 11:00");
  EXPECT_EQ(FoldBugReportFile(file, rebuilt, rules).count, 0);
}

TEST(ReportFileFold, CountOfTheEarlierReportGoesOn) {
  TBugReportFileRules rules;
  rules.noDupExcepts = true;
  std::u16string earlier = Report(kCrcA);
  AddHeaderInfo(earlier, u"count", u"callstack crc", u"41");
  std::u16string report = Report(kCrcA);
  // The earlier report already carries a count of 41; folding adds this one, giving 42.
  EXPECT_EQ(FoldBugReportFile(Stored(earlier), report, rules).count, 42);
}

// The crc appears in the file, but no report start comes before it, so the fold must keep the file
// unchanged.
TEST(ReportFileFold, TextBeforeTheFirstReportIsNoReport) {
  TBugReportFileRules rules;
  rules.noDupExcepts = true;
  // A hit not preceded by a report start is passed over.
  const std::string file = "some text: " + TextToUtf8(kCrcA) + "\r\n\r\n";
  std::u16string report = Report(kCrcA);
  const TBugReportFold fold = FoldBugReportFile(file, report, rules);
  EXPECT_FALSE(fold.changed);
  EXPECT_EQ(fold.kept, file);
}

TEST(ReportFileFold, SizeLimitCutsOldReportsAtABoundary) {
  TBugReportFileRules rules;
  rules.sizeLimit = 100000;
  std::string file;
  int n = 0;
  while (file.size() <= 100000) file += Stored(Report(u"$" + DecText(n++, 8, u'0') + u", x"));
  std::u16string report = Report(kCrcB);
  const TBugReportFold fold = FoldBugReportFile(file, report, rules);
  ASSERT_TRUE(fold.changed);
  // The kept text starts with "date/time", so the cut falls at a report start, and it is a tail of
  // the original file, so the newest reports survive.
  EXPECT_EQ(fold.kept.rfind("date/time", 0), 0u);
  EXPECT_LT(fold.kept.size(), 75000u);
  // The cut is at the first boundary: one report more would reach the limit's three quarters.
  const size_t one = Stored(Report(u"$00000000, x")).size();
  // Keeping one more report would reach 75000, three quarters of the limit, so no extra report was
  // dropped.
  EXPECT_GE(fold.kept.size() + one, 75000u);
  EXPECT_EQ(file.substr(file.size() - fold.kept.size()), fold.kept);

  // A limit of 0 never cuts; a file under the limit is not cut.
  for (uint32_t limit : {0u, 10000000u}) {
    rules.sizeLimit = limit;
    EXPECT_FALSE(FoldBugReportFile(file, report, rules).changed) << limit;
  }
}

}  // namespace
