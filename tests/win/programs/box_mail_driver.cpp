// A person at the windowed example's exception box, for
// tests/delivery/box_mail_check.py:
//   box_mail_driver EXAMPLE.exe FOLDER SIGNALFILE
// Starts EXAMPLE av-read in FOLDER, then with the mouse and the keyboard
// (SendInput, as a person's input arrives): presses "send bug report",
// types a name and an e-mail address into the contact form, two lines into
// the details form, accepts the screenshot form, waits until SIGNALFILE
// exists (the test's mail server got the mail) and the sending window is
// gone, and presses "close application". One line per step:
//   box=1 contact=1 details=1 screenshot-form=0|1 mail=0|1 exit=CODE
// or "failed=STEP" (the example is then ended).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "faxor/settings/settings.h"
#include "faxor/ui/assistant_win.h"
#include "faxor/ui/exception_box_win.h"

namespace {

PROCESS_INFORMATION gExample{};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& step) {
  Say("failed=" + step);
  TerminateProcess(gExample.hProcess, 99);
  std::exit(1);
}

bool OfExample(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid == gExample.dwProcessId;
}

struct TFind {
  const wchar_t* cls;
  HWND notThis;
  HWND found;
};

BOOL CALLBACK FindVisible(HWND window, LPARAM param) {
  auto* find = reinterpret_cast<TFind*>(param);
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 63);
  if (window != find->notThis && OfExample(window) && IsWindowVisible(window) && std::wstring(cls) == find->cls) {
    find->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND Visible(const wchar_t* cls, HWND notThis = nullptr) {
  TFind find{cls, notThis, nullptr};
  EnumWindows(FindVisible, reinterpret_cast<LPARAM>(&find));
  return find.found;
}

HWND WaitFor(const wchar_t* cls, DWORD ms, HWND notThis = nullptr) {
  for (DWORD waited = 0; waited < ms; waited += 50) {
    if (HWND found = Visible(cls, notThis)) return found;
    if (WaitForSingleObject(gExample.hProcess, 0) == WAIT_OBJECT_0) return nullptr;
    Sleep(50);
  }
  return nullptr;
}

void MouseTo(int x, int y, DWORD flags = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  input.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | flags;
  SendInput(1, &input, sizeof input);
  Sleep(40);
}

// A left click in the middle of the control.
void ClickOn(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  MouseTo(x, y);
  MouseTo(x, y, MOUSEEVENTF_LEFTDOWN);
  MouseTo(x, y, MOUSEEVENTF_LEFTUP);
  Sleep(150);
}

void KeyEvent(WORD vk, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &input, sizeof input);
  Sleep(10);
}

// The keys a person presses for the text (Shift where the character needs it).
void Type(const std::wstring& text) {
  for (wchar_t c : text) {
    const SHORT scan = VkKeyScanW(c);
    const WORD vk = LOBYTE(scan);
    const bool shift = (HIBYTE(scan) & 1) != 0;
    if (shift) KeyEvent(VK_SHIFT, false);
    KeyEvent(vk, false);
    KeyEvent(vk, true);
    if (shift) KeyEvent(VK_SHIFT, true);
    Sleep(15);
  }
  Sleep(150);
}

HWND FormItem(HWND form, int index) { return GetDlgItem(form, kFirstItemId + index); }

// What the control holds now. GetWindowText would not do: for a window of
// another process it answers the window's caption, never asking the control
// (an edit's typed text is not its caption).
std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, 511, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &copied))
    return L"";
  return text;
}

// What the control holds once it shows the expected text, or after a few
// seconds: a sent WM_GETTEXT is answered before the keys still queued for
// the example, which is slow beside other work.
std::wstring SettledText(HWND window, const std::wstring& expected) {
  std::wstring got = TextOf(window);
  for (int i = 0; i < 100 && got != expected; ++i) {
    Sleep(50);
    got = TextOf(window);
  }
  return got;
}

// Types into an edit of the form after clicking into it; the text must
// arrive as typed.
void TypeInto(HWND form, int index, const std::wstring& text, const std::wstring& expected, const char* step) {
  HWND edit = FormItem(form, index);
  if (edit == nullptr) Fail(step);
  ClickOn(edit);
  Type(text);
  const std::wstring got = SettledText(edit, expected);
  if (got != expected) {
    std::string seen;
    for (wchar_t c : got) seen += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &info);
    wchar_t cls[64] = {};
    GetClassNameW(info.hwndFocus, cls, 63);
    std::string focus;
    for (wchar_t c : std::wstring(cls)) focus += static_cast<char>(c);
    Fail(std::string(step) + "-typed:" + seen + (GetForegroundWindow() == form ? "|foreground" : "|background") +
         (info.hwndFocus == edit ? "|focused" : "|focus-on-" + focus) + (info.hwndActive == form ? "|active" : ""));
  }
}

// Waits until the form's Continue button takes the click, then clicks it.
void Continue(HWND form, const char* step) {
  HWND button = FormItem(form, 0);
  for (int i = 0; i < 100 && button != nullptr && !IsWindowEnabled(button); ++i) Sleep(50);
  if (button == nullptr || !IsWindowEnabled(button)) Fail(std::string(step) + "-continue");
  ClickOn(button);
  for (int i = 0; i < 100 && IsWindow(form); ++i) Sleep(50);
  if (IsWindow(form)) Fail(std::string(step) + "-closed");
}

bool FileThere(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 4) {
    Say("usage: box_mail_driver EXAMPLE.exe FOLDER SIGNALFILE");
    return 2;
  }
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\" av-read";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, argv[2], &si, &gExample)) {
    Say("failed=start");
    return 1;
  }

  HWND box = WaitFor(kExceptionBoxClass, 60000);
  if (box == nullptr) Fail("box");
  Say("box=1");
  Sleep(700);  // painted and its buttons live
  HWND send = GetDlgItem(box, kBoxButtonIdBase + bSendBugReport);
  if (send == nullptr) Fail("send-button");
  ClickOn(send);

  // Contact form: 4 the name, 6 the e-mail address.
  HWND contact = WaitFor(kAssistantClass, 20000);
  if (contact == nullptr) Fail("contact");
  Sleep(300);
  TypeInto(contact, 4, L"Jane Doe", L"Jane Doe", "contact-name");
  TypeInto(contact, 6, L"jane@example.org", L"jane@example.org", "contact-email");
  Continue(contact, "contact");
  Say("contact=1");

  // Details form: 4 the nine-line edit; Enter starts a new line there.
  HWND details = WaitFor(kAssistantClass, 20000, contact);
  if (details == nullptr) Fail("details");
  Sleep(300);
  HWND memo = FormItem(details, 4);
  if (memo == nullptr) Fail("details-memo");
  ClickOn(memo);
  Type(L"clicked the tool bar");
  KeyEvent(VK_RETURN, false);
  KeyEvent(VK_RETURN, true);
  Type(L"then it crashed");
  const std::wstring lines = L"clicked the tool bar\r\nthen it crashed";
  if (SettledText(memo, lines) != lines) Fail("details-typed");
  Continue(details, "details");
  Say("details=1");

  // The screenshot form, when the report has a screenshot.
  HWND shot = WaitFor(kAssistantClass, 8000, details);
  if (shot != nullptr) {
    Sleep(400);
    Continue(shot, "screenshot-form");
  }
  Say(std::string("screenshot-form=") + (shot != nullptr ? "1" : "0"));

  bool mail = false;
  for (int i = 0; i < 1200 && !(mail = FileThere(argv[3])); ++i) Sleep(50);
  Say(std::string("mail=") + (mail ? "1" : "0"));
  // The send is over when its window has been gone for a second.
  for (int quiet = 0, i = 0; quiet < 20 && i < 600; ++i) {
    quiet = Visible(L"prgrAlertWndClass") != nullptr ? 0 : quiet + 1;
    Sleep(50);
  }
  Sleep(500);

  if (!IsWindow(box)) Fail("box-gone");
  HWND close = GetDlgItem(box, kBoxButtonIdBase + bCloseApplication);
  if (close == nullptr) Fail("close-button");
  ClickOn(close);
  if (WaitForSingleObject(gExample.hProcess, 30000) != WAIT_OBJECT_0) Fail("exit");
  DWORD code = 0;
  GetExitCodeProcess(gExample.hProcess, &code);
  Say("exit=" + std::to_string(code));
  return 0;
}
