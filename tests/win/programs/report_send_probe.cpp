// Sends a report object's bug report through SMTP for
// tests/delivery/report_send_check.py:
//   report_send_probe PORT BUGREPORTFILE BACKGROUND(0|1) ZIPNAME
// The report goes to dev@example.test through 127.0.0.1:PORT (no TLS, no
// account), the bug report file attached (copied, then deleted after the
// send). Prints "sent=0|1 file=0|1" (whether the file is still there).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "faxor/delivery/report_delivery_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/fields.h"
#include "support/text.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const uint32_t port = static_cast<uint32_t>(std::atoi(argv[1]));
  const std::u16string file = Utf8ToText(argv[2]);
  const bool background = std::string(argv[3]) == "1";
  InstallSettingsPlaceholders();
  InstallDeliveryHooks();
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  report->SetExceptMessage(u"Access violation at address 00401000.");
  auto header = report->GetBugReportHeader();
  auto sections = report->GetBugReportSections();
  for (auto* fields : {header.get(), sections.get()})
    if (auto* ex = dynamic_cast<IFaxorFieldsEx*>(fields)) ex->AcceptData();
  header->Add(u"date/time", u"2026-12-12, 21:00:00");
  header->Add(u"exception class", u"EAccessViolation");
  header->Add(u"exception message", u"Access violation at address 00401000.");
  sections->Add(u"main thread ($1a4)", u"00401000 +000 app.exe  unit1  12 +2 Proc1");
  report->SetMailAsSmtpServer(false);
  report->SetMailAsSmtpClient(true);
  report->SetSmtpServer("127.0.0.1");
  report->SetSmtpPort(port);
  report->SetSmtpSsl(false);
  report->SetSmtpTls(false);
  report->SetSmtpAccount(u"");
  report->SetMailAddr(u"dev@example.test, second@example.test");
  report->SetMailFrom(u"");
  report->SetMailSubject(u"Report of %exceptMsg%");
  report->SetMailBody(u"See the attachment.");
  report->SetUploadToCustomScript(false);
  report->SetUploadToFogBugz(false);
  report->SetUploadToBugZilla(false);
  report->SetUploadToMantis(false);
  report->SetMailViaMapi(false);
  report->SetMailViaMailto(false);
  report->SetAttachBugReport(true);
  report->SetAttachBugReportFile(true);
  report->SetDeleteBugReportFile(true);
  report->SetAppendBugReports(true);
  report->SetBugReportFile(file);
  report->SetBugReportSendAs(u"bugreport.txt");
  report->SetBugReportZip(Utf8ToText(argv[4]));
  report->SetAppendScreenShot(false);
  report->SetSendInBackground(background);
  report->SendBugReport(0);
  if (background) {
    const uintptr_t thread = *report->PSendThread();
    if (thread == 0) {
      std::printf("sent=0 file=%d thread=0\n", GetFileAttributesW(reinterpret_cast<const wchar_t*>(file.c_str())) != INVALID_FILE_ATTRIBUTES);
      return 1;
    }
    WaitForSingleObject(reinterpret_cast<HANDLE>(thread), 120000);
  }
  std::printf("sent=%d file=%d\n", report->GetMailWasSent() ? 1 : 0,
              GetFileAttributesW(reinterpret_cast<const wchar_t*>(file.c_str())) != INVALID_FILE_ATTRIBUTES ? 1 : 0);
  std::fflush(stdout);
  // The answer is out: end without running the report's and the runtime's
  // clean-up, which is not under test here.
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}
