// What the user enters into an assistant reaches the report: the items of
// completed forms go into the header and the sections by their output
// names; the Send button's assistant (the report's action with the box as
// parent) and the assistant shown instead of the box put them there before
// the report is sent, and keep what was typed in the form cache, from which
// the next assistant of the incident starts.
#include <windows.h>

#include <gtest/gtest.h>

#include "assistant_tools.h"
#include "form_driver.h"

#include <functional>
#include <string>
#include <vector>

#include "faxor/delivery/report_delivery_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/settings/property_text.h"
#include "faxor/settings/settings_win.h"
#include "faxor/ui/assistant_win.h"
#include "faxor/ui/builtin_forms_win.h"
#include "faxor/ui/report_assistants_win.h"
#include "process_runner.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// Sets the item's text directly with WM_SETTEXT, as if the user had typed it.
void Type(HWND form, int index, const wchar_t* text) {
  SendMessageW(Item(form, index), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// Reads at most 255 characters, so a longer text comes back cut short.
std::u16string TextOf(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 255);
  return FromWide(text);
}

// Items 0 to 2 are the main buttons.
constexpr std::string_view kOutputs = R"(object OutputForm: TNVForm
  object HeaderEdit: INVEdit
    OutputName = 'header edit'
    Text = 'one line'
  end
  object SectionMemo: INVEdit
    Lines = 4
    OutputName = 'section memo'
    OutputType = nvoOwnSection
    Text = 'first%lf%second'
  end
  object OneLineOwnSection: INVEdit
    OutputName = 'one line own section'
    OutputType = nvoOwnSection
    Text = 'short'
  end
  object HeaderMemo: INVEdit
    Lines = 3
    OutputName = 'header memo'
    Text = 'a%lf%b'
  end
  object EmptyEdit: INVEdit
    Optional = True
    OutputName = 'empty edit'
  end
  object Unreported: INVEdit
    Text = 'not reported'
  end
  object OnBox: INVCheckBox
    Caption = 'on'
    Checked = True
    OutputName = 'on box'
  end
  object OffBox: INVCheckBox
    Caption = 'off'
    OutputName = 'off box'
  end
  object QuietBox: INVCheckBox
    Caption = 'quiet'
    Checked = True
  end
end
)";

// The test skips this form, so its output-named item must stay out of the report.
constexpr std::string_view kSkipped = R"(object SkippedForm: TNVForm
  object SkippedEdit: INVEdit
    OutputName = 'skipped edit'
    Text = 'from a skipped form'
  end
end
)";

// Builds a report that already holds two header items and one section, with both lists first made
// to accept data, so the tests can count what the assistant adds.
TFaxorPtr<TIFaxorException> NewListedReport() {
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  report->SetExceptMessage(u"Access violation at address 00401000");
  for (auto fields : {report->GetBugReportHeader(), report->GetBugReportSections()})
    if (auto* ex = dynamic_cast<IFaxorFieldsEx*>(fields.get())) ex->AcceptData();
  report->GetBugReportHeader()->Add(u"exception class", u"EAccessViolation");
  report->GetBugReportHeader()->Add(u"exception message", u"Access violation at address 00401000.");
  report->GetBugReportSections()->Add(u"main thread ($1a4)", u"00401000 +000 app.exe  unit1  12 +2 Proc1");
  return report;
}

TEST(AssistantIntoReport, CompletedFormsGoIntoHeaderAndSectionsByOutputName) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TNVAssistantPtr assistant = NewAssistant(u"Outputs", nullptr, {Compile(kOutputs), Compile(kSkipped)});
  ASSERT_TRUE(assistant);
  {
    // Button 0 completes form 0 and gives nvmOk; in the next block, button 1 skips form 1 and
    // gives nvmSkip. Each click runs from the driver while ShowModal blocks.
    TDriver driver([] {
      HWND form = WaitForForm();
      if (form != nullptr) Click(form, 0);
    });
    EXPECT_EQ(assistant->Form(0)->ShowModal(nullptr), nvmOk);
  }
  {
    TDriver driver([] {
      HWND form = WaitForForm();
      if (form != nullptr) Click(form, 1);
    });
    EXPECT_EQ(assistant->Form(1)->ShowModal(nullptr), nvmSkip);
  }
  TFaxorPtr<TIFaxorException> report = NewListedReport();
  auto header = report->GetBugReportHeader();
  auto sections = report->GetBugReportSections();
  // Counts taken before the call allow the growth to be checked: five header items (header edit,
  // one line own section, header memo, on box and off box) and one section (section memo).
  const int32_t headerBefore = header->GetItemCount(), sectionsBefore = sections->GetItemCount();
  PutAssistantIntoReport(*assistant, *report);

  struct TCase {
    const char16_t* name;
    bool inHeader, inSections;
    const char16_t* content;
  };
  // Rows follow kOutputs. A multi-line edit with nvoOwnSection becomes a section, with %lf% turned
  // into CRLF. An empty optional edit and every item of the skipped form leave nothing behind.
  const TCase cases[] = {
      {u"header edit", true, false, u"one line"},
      {u"section memo", false, true, u"first\r\nsecond"},
      {u"one line own section", true, false, u"short"},  // a one-line edit has no section of its own
      {u"header memo", true, false, u"a\r\nb"},
      {u"empty edit", false, false, u""},
      {u"on box", true, false, u"yes"},
      {u"off box", true, false, u"no"},
      {u"skipped edit", false, false, u""},  // its form was not completed
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.name));
    EXPECT_EQ(header->FindItem(c.name) >= 0, c.inHeader);
    EXPECT_EQ(sections->FindItem(c.name) >= 0, c.inSections);
    if (c.inHeader) EXPECT_EQ(header->GetContent(c.name), c.content);
    if (c.inSections) EXPECT_EQ(sections->GetContent(c.name), c.content);
  }
  // Items without an OutputName are not added under their object names either.
  EXPECT_EQ(header->FindItem(u"Unreported"), -1);
  EXPECT_EQ(header->FindItem(u"QuietBox"), -1);
  EXPECT_EQ(header->GetItemCount(), headerBefore + 5);
  EXPECT_EQ(sections->GetItemCount(), sectionsBefore + 1);
}

// The report's actions as the pipeline runs them, the delivery recorded.
struct TSendRecorder {
  // These are static so that the capture-less hook lambdas, which cannot reach the recorder
  // instance, can record into them; each constructor clears them.
  static inline std::vector<std::u16string> sent;
  static inline std::vector<TMailTexts> mails;
  TExceptionReportHooks saved;
  TPipelineHooks savedPipeline = PipelineHooks();
  // Saves both hook sets, routes actions through kActionHandlers and replaces delivery with
  // recording. The destructor puts both sets back, so later tests see the hooks as they were.
  TSendRecorder() {
    saved = ExceptionReportHooks();
    sent.clear();
    mails.clear();
    TExceptionReportHooks& hooks = ExceptionReportHooks();
    hooks = TExceptionReportHooks{};
    // handled stays false unless a handler sets it, and the returned flag tells the caller whether
    // the action was taken.
    hooks.fireAction = [](uintptr_t parent, TExceptAction action, TIFaxorException& report) {
      bool handled = false;
      DispatchHandlers(reinterpret_cast<HWND>(parent), kActionHandlers, action, handled, report);
      return handled;
    };
    // Returning true reports a successful delivery without sending anything.
    hooks.deliver = [](TIFaxorException& report, const std::u16string& text, uintptr_t, bool, bool, bool) {
      sent.push_back(text);
      mails.push_back(ExpandedMailTexts(report, text));
      return true;
    };
    InstallBuiltInForms();
    PipelineHooks().showAssistant = ShowAssistant;
    // Deleting the stored contact form entries makes the first assistant of each test start empty.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Ovrani\\ContactForm");
  }
  ~TSendRecorder() {
    ExceptionReportHooks() = saved;
    PipelineHooks() = savedPipeline;
  }
};

// The executable's settings (SendAssis 'SendAssistant': contact and
// details forms; no screenshot form without a screenshot).
TFaxorPtr<TIFaxorException> NewSendReport() {
  TFaxorPtr<TIFaxorException> report = NewListedReport();
  report->SetModuleSettings(GetModuleSettings(nullptr));
  report->SetMailBody(u"%errorDetails%");
  return report;
}

// Contact form: 4 name, 6 e-mail; details form: 4 the memo.
void FillContactAndDetails(const wchar_t* name, const wchar_t* details) {
  // The sleeps give each form time to settle before typing and before button 0 is clicked. The
  // details form is awaited with the contact form passed in, and if a form never appears the fill
  // stops quietly, which then shows up as failed expectations.
  HWND contact = WaitForForm();
  if (contact == nullptr) return;
  Sleep(100);
  Type(contact, 4, name);
  Type(contact, 6, L"jane@example.org");
  Sleep(50);
  Click(contact, 0);
  HWND detailsForm = WaitForForm(contact);
  if (detailsForm == nullptr) return;
  Sleep(100);
  Type(detailsForm, 4, details);
  Sleep(50);
  Click(detailsForm, 0);
}

TEST(AssistantIntoReport, SendFromTheBoxPutsTheTypedTextIntoTheMailedReportAndTheFormCache) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TSendRecorder recorder;
  // A top-most window is passed as the parent so the test can watch its WS_EX_TOPMOST flag during
  // and after the send.
  HWND box = CreateWindowExW(WS_EX_TOPMOST, L"Static", L"box stand-in", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                             300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(box, nullptr);
  TFaxorPtr<TIFaxorException> report = NewSendReport();
  const uintptr_t parent = reinterpret_cast<uintptr_t>(box);

  // First send: both forms completed.
  bool ownerTopmostMeanwhile = true;
  {
    TDriver driver([&] {
      HWND contact = WaitForForm();
      // This is read right after the contact form appears, while SendBugReport is still running.
      ownerTopmostMeanwhile = (GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
      if (contact != nullptr) FillContactAndDetails(L"Jane Doe", L"clicked save\r\nthen it crashed");
    });
    report->SendBugReport(parent);
  }
  EXPECT_FALSE(ownerTopmostMeanwhile) << "the box leaves the top-most band while the assistant is up";
  EXPECT_TRUE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) << "and comes back to it";
  ASSERT_EQ(TSendRecorder::sent.size(), 1u);
  const std::u16string& text = TSendRecorder::sent[0];
  EXPECT_NE(text.find(u"contact name"), std::u16string::npos) << TextToUtf8(text);
  EXPECT_NE(text.find(u"Jane Doe"), std::u16string::npos);
  EXPECT_NE(text.find(u"jane@example.org"), std::u16string::npos);
  EXPECT_NE(text.find(u"clicked save\r\nthen it crashed"), std::u16string::npos);
  EXPECT_EQ(TSendRecorder::mails[0].body, u"clicked save\r\nthen it crashed");
  // NewSendReport set the mail body to %errorDetails%, so it expands to the memo alone; the
  // tracker description puts the item's name and a CRLF in front of it.
  EXPECT_EQ(report->GetBugTrackerDescription(), u"error details: \r\nclicked save\r\nthen it crashed");
  EXPECT_EQ(report->GetMailFrom(), u"Jane Doe <jane@example.org>");
  // The cache lives in the module's settings rather than in the report, and that is where the
  // second send starts from.
  auto* settings = dynamic_cast<TIFaxorSettings*>(&FormCacheSettings(*report));
  ASSERT_NE(settings, nullptr);
  EXPECT_NE(settings, static_cast<TIFaxorSettings*>(report.get())) << "the module's settings keep the cache";
  ASSERT_TRUE(settings->FormCache());
  EXPECT_EQ(settings->FormCache()->GetContent(u"NameEdit"), u"Jane Doe");
  EXPECT_EQ(settings->FormCache()->GetContent(u"MemCheck"), u"-");

  // Second send: the contact form comes back filled in (the focus on
  // Continue is the form cache's own test); cancelling the details form
  // sends nothing.
  std::u16string nameAgain, emailAgain;
  {
    // Button 2 cancels the details form, so the assistant ends without any delivery and sent keeps
    // its single entry.
    TDriver driver([&] {
      HWND contact = WaitForForm();
      if (contact == nullptr) return;
      Sleep(150);
      nameAgain = TextOf(Item(contact, 4));
      emailAgain = TextOf(Item(contact, 6));
      Click(contact, 0);
      HWND details = WaitForForm(contact);
      if (details == nullptr) return;
      Sleep(100);
      Click(details, 2);
    });
    report->SendBugReport(parent);
  }
  EXPECT_EQ(nameAgain, u"Jane Doe");
  EXPECT_EQ(emailAgain, u"jane@example.org");
  EXPECT_EQ(TSendRecorder::sent.size(), 1u) << "a cancelled assistant sends nothing";
  DestroyWindow(box);
}

TEST(AssistantIntoReport, TheAssistantShownInsteadOfTheBoxGoesIntoTheReport) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TSendRecorder recorder;
  SetConsoleOutput(false);
  struct TCase {
    const char* name;
    int detailsButton;  // 0 Continue, 2 Cancel
    bool inReport;
  };
  // With button 0 the report gets the items of both forms. With button 2 it gets none, not even
  // the completed contact form's name.
  const TCase cases[] = {{"accepted", 0, true}, {"cancelled", 2, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFaxorPtr<TIFaxorException> report = NewSendReport();
    report->SetShowSetting(ssAssistant);
    report->SetShowAssistant(u"SaveAssistant");
    {
      TDriver driver([&] {
        HWND contact = WaitForForm();
        if (contact == nullptr) return;
        Sleep(100);
        Type(contact, 4, L"Max");
        Type(contact, 6, L"max@example.org");
        Sleep(50);
        Click(contact, 0);
        HWND details = WaitForForm(contact);
        if (details == nullptr) return;
        Sleep(100);
        Type(details, 4, L"line one\r\nline two");
        Sleep(50);
        Click(details, c.detailsButton);
      });
      // With ssAssistant and SaveAssistant set, showing the report runs that assistant in place of
      // the box, while the driver fills in its forms.
      ShowExceptionReport(*report);
    }
    EXPECT_EQ(report->GetBugReportHeader()->GetContent(u"contact name"), c.inReport ? u"Max" : u"");
    EXPECT_EQ(report->GetBugReportSections()->FindItem(u"error details") >= 0, c.inReport);
    // What was completed is kept either way.
    auto* settings = dynamic_cast<TIFaxorSettings*>(&FormCacheSettings(*report));
    ASSERT_TRUE(settings && settings->FormCache());
    EXPECT_EQ(settings->FormCache()->GetContent(u"EmailEdit"), u"max@example.org");
    // The contact form's entries are cached in both cases; the details memo is cached only when
    // its form was completed.
    EXPECT_EQ(settings->FormCache()->FindItem(u"DetailsMemo") >= 0, c.inReport);
  }
  SetConsoleOutput(true);
}

}  // namespace
