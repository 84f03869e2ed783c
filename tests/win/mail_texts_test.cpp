// The subject and body of a report's mail: the options as written, their
// placeholders filled in from the report's header and sections and the
// whole report text.
#include <windows.h>

#include <gtest/gtest.h>

#include "faxor/delivery/report_delivery_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/settings/settings_win.h"
#include "support/text.h"

namespace {

TEST(MailTexts, PlaceholdersComeFromTheReportsHeaderSectionsAndText) {
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  // The raw message has its line breaks; the header's is one line.
  report->SetExceptMessage(u"Access violation\r\n.at address 00401000");
  for (auto fields : {report->GetBugReportHeader(), report->GetBugReportSections()})
    if (auto* ex = dynamic_cast<IFaxorFieldsEx*>(fields.get())) ex->AcceptData();
  report->GetBugReportHeader()->Add(u"exception class", u"EAccessViolation");
  report->GetBugReportHeader()->Add(u"exception message", u"Access violation at address 00401000.");
  report->GetBugReportSections()->Add(u"Error Details", u"typed\r\nby the user");
  const std::u16string text = u"exception class : EAccessViolation\r\n(the whole report)";

  struct TCase {
    std::u16string subject, body, wantSubject, wantBody;
  };
  const TCase cases[] = {
      {u"[%exceptClass%] %exceptMsg%", u"%bugReport%", u"[EAccessViolation] Access violation at address 00401000.",
       text},
      {u"%EXCEPTMSG%", u"details:%LF%%errorDetails%%lf%--%LF%%BugReport%",
       u"Access violation at address 00401000.",
       u"details:\r\ntyped\r\nby the user\r\n--\r\n" + text},
      {u"bug report", u"please find the bug report attached", u"bug report",
       u"please find the bug report attached"},
      // A body keeps the message's lines (and its full stop, as the header).
      {u"%exceptMsg%", u"Message:%LF%%exceptMsg%", u"Access violation at address 00401000.",
       u"Message:\r\nAccess violation\r\n.at address 00401000."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.subject));
    report->SetMailSubject(c.subject);
    report->SetMailBody(c.body);
    const TMailTexts texts = ExpandedMailTexts(*report, text);
    EXPECT_EQ(texts.subject, c.wantSubject);
    EXPECT_EQ(texts.body, c.wantBody);
  }
}

TEST(MailTexts, APlainSettingsObjectHasNoReportValues) {
  TFaxorPtr<IFaxorModuleSettings> settings = GetModuleSettings(nullptr);
  ASSERT_TRUE(settings->SetMailSubject(u"%exceptMsg% [%exceptClass%]%errorDetails%"));
  ASSERT_TRUE(settings->SetMailBody(u"%bugReport%"));
  const TMailTexts texts = ExpandedMailTexts(*settings, u"the report");
  EXPECT_EQ(texts.subject, u"Unknown []");
  EXPECT_EQ(texts.body, u"the report");
  settings->Reload();
}

}  // namespace
