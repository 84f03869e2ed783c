// Sends a report object's bug report through SMTP for
// tests/delivery/report_send_check.py:
//   report_send_probe PORT BUGREPORTFILE BACKGROUND(0|1) ZIPNAME [OPTIONS]
// The report goes to dev@example.test through 127.0.0.1:PORT (no TLS, no
// account), the bug report file attached (copied, then deleted after the
// send). Prints "sent=0|1 file=0|1" (whether the file is still there).
// OPTIONS, separated by ",": "mapi" and "mailto" switch those transports
// on after SMTP; "parent" sends from a window of the probe's own (the
// sending window's and the failure box's owner); "watch" records the
// framework's windows seen during the send, one line each:
//   window=CLASS|TITLE|TEXT|owner=0|1 (1: the probe's window)|enabled=PARENTENABLED
// and "after=N" for the number of sending windows left afterwards, and
// "after=parent enabled 0|1"; "http=PORT" uploads to
// http://127.0.0.1:PORT/upload instead of mailing; "attach=A;B;..." adds
// additional attachments (names as the user configures them, relative
// ones included; a name ending in "!" is packed into "extra.zip");
// "addfields" gives the settings the fields
// "url=http://x.test/?a=b&c=d|plain=1" to send along; "held"
// holds the files another send of this program would have in the
// framework's temporary folder (bugreport.txt, screenShot.png, the ZIP
// name) open without sharing, as a second instance sending at that moment
// does. Before "sent=": "sendfolders=N", the send folders left in the
// temporary folder.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "faxor/delivery/report_delivery_win.h"
#include "faxor/handling/folders_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/fields.h"
#include "support/text.h"

namespace {

HWND gParent = nullptr;
std::atomic<bool> gWatching{false};
std::set<std::string> gSeen;

std::string TextOf(HWND window) {
  wchar_t text[512] = {};
  InternalGetWindowText(window, text, 511);
  return TextToUtf8(reinterpret_cast<const char16_t*>(text));
}

// Notes the sending windows and message boxes of this process, with the
// text of their static controls.
BOOL CALLBACK NoteWindow(HWND window, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 63);
  if (pid != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
  const std::wstring name = cls;
  if (name != L"prgrAlertWndClass" && name != L"#32770") return TRUE;
  std::string texts;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t childClass[64] = {};
    GetClassNameW(child, childClass, 63);
    if (std::wstring(childClass) == L"Static" && !TextOf(child).empty()) texts += TextOf(child);
  }
  const HWND owner = GetWindow(window, GW_OWNER);
  gSeen.insert("window=" + TextToUtf8(reinterpret_cast<const char16_t*>(name.c_str())) + "|" + TextOf(window) + "|" +
               texts + "|owner=" + (owner != nullptr && owner == gParent ? "1" : "0") +
               "|enabled=" + (gParent != nullptr && IsWindowEnabled(gParent) ? "1" : "0"));
  if (name == L"#32770") PostMessageW(window, WM_COMMAND, IDOK, 0);  // answers the failure box
  return TRUE;
}

DWORD WINAPI Watch(void*) {
  while (gWatching) {
    EnumWindows(NoteWindow, 0);
    Sleep(5);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const std::string options = argc == 6 ? argv[5] : "";
  auto option = [&](const char* name) { return ("," + options + ",").find("," + std::string(name) + ",") != std::string::npos; };
  const uint32_t port = static_cast<uint32_t>(std::atoi(argv[1]));
  const std::u16string file = Utf8ToText(argv[2]);
  const bool background = std::string(argv[3]) == "1";
  InstallSettingsPlaceholders();
  ExceptionReportHooks().deliver = DeliverHook;  // delivery alone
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
  report->SetMailViaMapi(option("mapi"));
  report->SetMailViaMailto(option("mailto"));
  report->SetAttachBugReport(true);
  report->SetAttachBugReportFile(true);
  report->SetDeleteBugReportFile(true);
  report->SetAppendBugReports(true);
  report->SetBugReportFile(file);
  report->SetBugReportSendAs(u"bugreport.txt");
  report->SetBugReportZip(Utf8ToText(argv[4]));
  report->SetAppendScreenShot(false);
  const size_t http = options.find("http=");
  if (http != std::string::npos) {
    report->SetMailAsSmtpClient(false);
    report->SetUploadToCustomScript(true);
    report->SetHttpServer("http://127.0.0.1/upload");
    report->SetHttpPort(static_cast<uint32_t>(std::atoi(options.c_str() + http + 5)));
  }
  if (option("addfields")) report->SetPropStr("AddFields", u"url=http://x.test/?a=b&c=d|plain=1");
  const size_t attach = options.find("attach=");
  if (attach != std::string::npos) {
    std::string names = options.substr(attach + 7);
    names = names.substr(0, names.find(','));
    auto list = report->GetAdditionalAttachments();
    size_t start = 0;
    while (start <= names.size()) {
      size_t end = names.find(';', start);
      if (end == std::string::npos) end = names.size();
      std::string name = names.substr(start, end - start);
      const bool packed = name.size() > 1 && name.back() == '!';
      if (packed) name.pop_back();
      if (!name.empty()) list->Add(Utf8ToText(name), u"", packed ? u"extra.zip" : u"", u"");
      start = end + 1;
    }
  }
  std::vector<HANDLE> held;
  if (option("held")) {
    for (const std::u16string& name : {std::u16string(u"bugreport.txt"), std::u16string(u"screenShot.png"),
                                       Utf8ToText(argv[4])}) {
      if (name.empty()) continue;
      const std::u16string path = FrameworkTempFolder() + name;
      held.push_back(CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_ALWAYS, 0, nullptr));
    }
  }
  report->SetSendInBackground(background);
  if (option("parent")) {
    gParent = CreateWindowExW(0, L"Static", L"probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                              nullptr, nullptr, nullptr);
  }
  HANDLE watcher = nullptr;
  if (option("watch")) {
    gWatching = true;
    watcher = CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
  }
  report->SendBugReport(reinterpret_cast<uintptr_t>(gParent));
  if (background) {
    const uintptr_t thread = *report->PSendThread();
    if (thread == 0) {
      std::printf("sent=0 file=%d thread=0\n", GetFileAttributesW(reinterpret_cast<const wchar_t*>(file.c_str())) != INVALID_FILE_ATTRIBUTES);
      return 1;
    }
    WaitForSingleObject(reinterpret_cast<HANDLE>(thread), 120000);
  }
  if (watcher != nullptr) {
    gWatching = false;
    WaitForSingleObject(watcher, 10000);
    for (const std::string& seen : gSeen) std::printf("%s\n", seen.c_str());
    int left = 0;
    for (HWND w = FindWindowW(L"prgrAlertWndClass", nullptr); w != nullptr;
         w = FindWindowExW(nullptr, w, L"prgrAlertWndClass", nullptr))
      left += IsWindowVisible(w) ? 1 : 0;
    std::printf("after=%d\n", left);
    if (gParent != nullptr) std::printf("after=parent enabled %d\n", IsWindowEnabled(gParent) ? 1 : 0);
  }
  int sendFolders = 0;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(reinterpret_cast<const wchar_t*>((FrameworkTempFolder() + u"send-*").c_str()), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do ++sendFolders;
    while (FindNextFileW(find, &found));
    FindClose(find);
  }
  std::printf("sendfolders=%d\n", sendFolders);
  std::printf("sent=%d file=%d\n", report->GetMailWasSent() ? 1 : 0,
              GetFileAttributesW(reinterpret_cast<const wchar_t*>(file.c_str())) != INVALID_FILE_ATTRIBUTES ? 1 : 0);
  std::fflush(stdout);
  // The answer is out: end without running the report's and the runtime's
  // clean-up, which is not under test here.
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}
