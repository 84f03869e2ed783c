/*
 * Tests placeholder expansion, where each %name% token is matched without regard to letter case
 * and replaced by a value from a TPlaceholderSource. Unknown or unclosed tokens stay as they are,
 * and a substituted value is never scanned again, neither on its own nor together with the text
 * after it. Sample builds a source whose lookup fields are callables that can count their calls.
 * That lets a test check that a value is fetched only when its placeholder appears, and fetched
 * once even when the placeholder appears twice.
 */
#include "faxor/handling/placeholders.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

// Only the lookup fields go through the counting callables; exceptClass, errorDetails and
// bugReport are plain strings. exceptMsg is left unset, and the cases below expect %exceptmsg% to
// become "Unknown" in that state.
TPlaceholderSource Sample(int* lookups = nullptr) {
  TPlaceholderSource s;
  // Each value callable captures the text pointer, not a copy; string literals live for the whole
  // program, so the callables never dangle.
  const auto value = [lookups](const char16_t* text) {
    return [lookups, text] {
      if (lookups) ++*lookups;
      return std::u16string(text);
    };
  };
  s.appName = value(u"app.exe");
  s.modName = value(u"mod.dll");
  s.appVersion = value(u"1.2.3.4");
  s.modVersion = value(u"?");
  s.computerName = value(u"HOST");
  s.os = value(u"Windows 7 Service Pack 1");
  s.desktop = value(u"C:\\Users\\me\\Desktop");
  s.userAppData = value(u"C:\\Users\\me\\AppData\\Roaming");
  s.commonAppData = value(u"C:\\ProgramData");
  s.exceptClass = u"EAccessViolation";
  s.errorDetails = u"details";
  s.bugReport = u"report";
  // The fields run year, month, day, hour, minute, second, milliseconds. So {2026,12,9,2,5,7,42}
  // gives "2026-12-09, 02:05:07, 42ms" for %datetime%, and %date% %time% drop only the first
  // comma.
  s.now = {2026, 12, 9, 2, 5, 7, 42};
  return s;
}

TEST(Placeholders, EachPlaceholderAnyCase) {
  struct Case {
    const char16_t* text;
    const char16_t* expanded;
  };
  // In "%%appname%%" the outer percent signs enclose nothing known, so only the inner token is
  // replaced, giving "%app.exe%". An unknown name and a token without a closing percent are both
  // kept verbatim.
  const Case cases[] = {
      {u"%APPNAME% %exceptmsg%", u"app.exe Unknown"},
      {u"%modname% %AppVersion% %modversion%", u"mod.dll 1.2.3.4 ?"},
      {u"%exceptClass%: %bugreport% / %ERRORDETAILS%", u"EAccessViolation: report / details"},
      {u"a%LF%b%lf%", u"a\r\nb\r\n"},
      {u"%datetime%", u"2026-12-09, 02:05:07, 42ms"},
      {u"%date% %time%", u"2026-12-09 02:05:07, 42ms"},
      {u"%computerName% on %os%", u"HOST on Windows 7 Service Pack 1"},
      {u"%desktop%\\x %userappdata% %commonappdata%",
       u"C:\\Users\\me\\Desktop\\x C:\\Users\\me\\AppData\\Roaming C:\\ProgramData"},
      {u"%unknown% %appname", u"%unknown% %appname"},
      {u"%%appname%%", u"%app.exe%"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string text = c.text;
    // Each case gets a fresh source, so no case depends on what an earlier one looked up.
    ExpandPlaceholderText(text, Sample());
    EXPECT_EQ(text, c.expanded) << TextToUtf8(c.text);
  }
}

TEST(Placeholders, ValuesAndOrder) {
  TPlaceholderSource s = Sample();
  const std::u16string message = u"%appname% failed at %time%";
  // exceptMsg is held by pointer, so message must outlive the expansion call.
  s.exceptMsg = &message;
  s.bugReport.clear();  // an empty value removes its placeholder
  std::u16string text = u"[%exceptMsg%][%bugReport%]";
  ExpandPlaceholderText(text, s);
  // A value put in is never expanded: the message keeps what it says.
  EXPECT_EQ(text, u"[%appname% failed at %time%][]");

  // A value holding its own placeholder is not expanded again.
  s.exceptClass = u"%exceptClass%";
  text = u"%EXCEPTCLASS%!";
  ExpandPlaceholderText(text, s);
  EXPECT_EQ(text, u"%exceptClass%!");

  // Not by a placeholder that comes later either, nor across the seam of
  // a value and the text after it.
  const std::u16string odd = u"50%date% in %userappdata%%LF%%";
  s.exceptMsg = &odd;
  s.errorDetails = u"a%LF%b";
  // After %exceptMsg% is replaced by odd, whose last character is '%', the following "LF%" must
  // not pair with that '%' into %LF%. The expected text therefore keeps "%LF%" literally.
  text = u"%exceptMsg%LF% | %errorDetails% | %os%";
  ExpandPlaceholderText(text, s);
  EXPECT_EQ(text, u"50%date% in %userappdata%%LF%%LF% | a%LF%b | Windows 7 Service Pack 1");

  // Month, day, hour, minute and second are padded to two digits: 1 and 2 become "01" and "02".
  const TLocalTime late{1999, 1, 2, 23, 59, 58, 999};
  EXPECT_EQ(PlaceholderDate(late), u"1999-01-02");
  EXPECT_EQ(PlaceholderTime(late), u"23:59:58, 999ms");
}

TEST(Placeholders, ValuesAreLookedUpOnlyWhenUsed) {
  int lookups = 0;
  std::u16string text = u"%exceptMsg% %date%";
  // Neither placeholder here goes through a lookup: exceptMsg is unset and %date% comes from the
  // now field. The counter stays 0.
  ExpandPlaceholderText(text, Sample(&lookups));
  EXPECT_EQ(lookups, 0);
  text = u"%appversion% %APPVERSION%";
  ExpandPlaceholderText(text, Sample(&lookups));
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(text, u"1.2.3.4 1.2.3.4");
}

}  // namespace
