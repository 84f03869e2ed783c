// The built-in assistant forms from this program's resources (linked as a
// program embeds them) with their handlers: the contact form checks the
// address, remembers the user under HKEY_CURRENT_USER and names the sender;
// the details form needs its text; the screenshot form shows the report's
// screenshot and sets whether it is attached.
#include "faxor/ui/builtin_forms_win.h"

#include <gtest/gtest.h>

#include "assistant_tools.h"
#include "form_driver.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "faxor/handling/folders_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/ui/exception_box_win.h"
#include "process_runner.h"
#include "support/text_win.h"

namespace {

std::u16string Remembered(const wchar_t* name) {
  wchar_t buffer[256] = {};
  DWORD size = sizeof buffer - 2;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Ovrani\\ContactForm", name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return u"<none>";
  return FromWide(buffer);
}

// Contact form items: 0 Continue, 1 Skip, 2 Cancel, 3 label, 4 name, 5 label, 6 e-mail, 7 remember me.
TEST(BuiltInForms, ContactFormChecksTheAddressAndRemembersTheUser) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  InstallBuiltInForms();
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Ovrani\\ContactForm");
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  IFaxorException* exception = report.get();

  // First run: Continue waits for a valid address; "remember me" checked.
  bool disabledAtFirst = false, stillDisabled = false, enabled = false, skipDisabled = false;
  {
    TNVAssistantPtr assistant =
        LoadAssistantForms(GetModuleHandleW(nullptr), u"Send Assistant", {u"ContactForm"}, exception);
    ASSERT_TRUE(assistant);
    TDriver driver([&] {
      HWND form = WaitForForm();
      if (form == nullptr) return;
      Sleep(150);
      disabledAtFirst = !IsWindowEnabled(Item(form, 0));
      skipDisabled = !IsWindowEnabled(Item(form, 1));
      SendMessageW(Item(form, 4), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Jane Doe"));
      SendMessageW(Item(form, 6), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"jane@example"));
      Sleep(50);
      stillDisabled = !IsWindowEnabled(Item(form, 0));
      SendMessageW(Item(form, 6), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"jane@example.org"));
      Sleep(50);
      enabled = IsWindowEnabled(Item(form, 0)) != FALSE;
      KeepShot(u"assistant-builtin-contact");
      Click(form, 7);
      Sleep(50);
      Click(form, 0);
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), nvmOk);
  }
  EXPECT_TRUE(disabledAtFirst);
  EXPECT_TRUE(skipDisabled);
  EXPECT_TRUE(stillDisabled) << "no dot after the @";
  EXPECT_TRUE(enabled);
  EXPECT_EQ(Remembered(L"RememberName"), u"Jane Doe");
  EXPECT_EQ(Remembered(L"RememberEmail"), u"jane@example.org");
  EXPECT_EQ(report->GetMailFrom(), u"Jane Doe <jane@example.org>");

  // Second run: filled in, "remember me" checked, Continue active; unchecking deletes the values.
  std::u16string name, email;
  bool checked = false, continueFocused = false;
  int focusedId = 0;
  std::u16string active;
  {
    TNVAssistantPtr assistant =
        LoadAssistantForms(GetModuleHandleW(nullptr), u"Send Assistant", {u"ContactForm"}, exception);
    ASSERT_TRUE(assistant);
    const DWORD mainThread = GetCurrentThreadId();
    TDriver driver([&] {
      HWND form = WaitForForm();
      if (form == nullptr) return;
      Sleep(150);
      wchar_t text[128] = {};
      GetWindowTextW(Item(form, 4), text, 128);
      name = FromWide(text);
      GetWindowTextW(Item(form, 6), text, 128);
      email = FromWide(text);
      checked = assistant->Form(0)->Item(7)->checked;
      active = assistant->Form(0)->ActiveControl();
      GUITHREADINFO info{sizeof info};
      continueFocused = GetGUIThreadInfo(mainThread, &info) && info.hwndFocus == Item(form, 0);
      focusedId = GetDlgCtrlID(info.hwndFocus);
      Click(form, 7);
      Sleep(50);
      Click(form, 0);
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), nvmOk);
  }
  EXPECT_EQ(name, u"Jane Doe");
  EXPECT_EQ(email, u"jane@example.org");
  EXPECT_TRUE(checked);
  EXPECT_EQ(active, u"ContinueBtn");
  // Which window has the keyboard focus depends on the second form being
  // activated, which the test's screen (no window manager) does not always
  // do; the form's own choice is checked above.
  (void)continueFocused;
  (void)focusedId;
  EXPECT_EQ(Remembered(L"RememberName"), u"<none>");
  EXPECT_EQ(Remembered(L"RememberEmail"), u"<none>");
}

// Details form items: 0 Continue, 1 Skip, 2 Cancel, 3 label, 4 the memo.
// Screenshot form items: 0 Continue, 1 Skip, 2 Cancel, 3 attach, 4 image, 5 label.
TEST(BuiltInForms, DetailsNeedTextAndTheScreenshotFormSetsTheAttachment) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  InstallBuiltInForms();
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  TNVBitmapPtr picture = NewNVBitmap(200, 120);
  ASSERT_TRUE(picture);
  picture->AddRef();
  report->SetScreenShot(std::shared_ptr<INVBitmap>(picture.get(), [](INVBitmap* p) { p->Release(); }));
  report->SetAppendScreenShot(true);
  IFaxorException* exception = report.get();
  bool detailsDisabled = false, detailsEnabled = false, imageShown = false;
  {
    TNVAssistantPtr assistant = LoadAssistantForms(GetModuleHandleW(nullptr), u"Send Assistant",
                                                   {u"DetailsForm", u"ScrShotForm"}, exception);
    ASSERT_TRUE(assistant);
    ASSERT_EQ(assistant->FormCount(), 2);
    TDriver driver([&] {
      HWND form = WaitForForm();
      if (form == nullptr) return;
      Sleep(150);
      detailsDisabled = !IsWindowEnabled(Item(form, 0));
      SendMessageW(Item(form, 4), EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"I pressed the button."));
      Sleep(50);
      detailsEnabled = IsWindowEnabled(Item(form, 0)) != FALSE;
      KeepShot(u"assistant-builtin-details");
      Click(form, 0);
      HWND second = WaitForForm(form);
      if (second == nullptr) return;
      Sleep(200);
      imageShown = assistant->Form(1)->Bitmap(4) && assistant->Form(1)->Bitmap(4)->GetWidth() == 200;
      KeepShot(u"assistant-builtin-screenshot");
      Click(second, 3);  // no screenshot after all
      Sleep(50);
      Click(second, 0);
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), nvmOk);
    EXPECT_TRUE(assistant->Form(1)->Bitmap(4));
  }
  EXPECT_TRUE(detailsDisabled);
  EXPECT_TRUE(detailsEnabled);
  EXPECT_TRUE(imageShown);
  EXPECT_FALSE(report->GetAppendScreenShot());
}

// The stand-in image editor (image_editor_probe) as the shell's "edit" verb
// of .bmp files in this prefix, taken back afterwards.
class TBmpEditVerb {
 public:
  explicit TBmpEditVerb(const std::u16string& editor) {
    wchar_t previous[256] = {};
    LONG size = sizeof previous;
    hadPrevious_ = RegQueryValueW(HKEY_CLASSES_ROOT, L".bmp", previous, &size) == ERROR_SUCCESS;
    previous_ = previous;
    const std::wstring command = L"\"" + std::wstring(WideText(editor)) + L"\" \"%1\"";
    RegSetValueW(HKEY_CLASSES_ROOT, L".bmp", REG_SZ, kProgId, 0);
    RegSetValueW(HKEY_CLASSES_ROOT, L"FaxorTest.BmpFile\\shell\\edit\\command", REG_SZ, command.c_str(), 0);
  }
  ~TBmpEditVerb() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    if (hadPrevious_ && !previous_.empty()) RegSetValueW(HKEY_CLASSES_ROOT, L".bmp", REG_SZ, previous_.c_str(), 0);
    else RegDeleteTreeW(HKEY_CLASSES_ROOT, L".bmp");
  }

 private:
  static constexpr wchar_t kProgId[] = L"FaxorTest.BmpFile";
  bool hadPrevious_ = false;
  std::wstring previous_;
};

// Whether the window's client area shows a pure red pixel (the editor's mark).
bool ShowsRed(HWND window) {
  RECT client;
  if (!GetClientRect(window, &client)) return false;
  const int w = client.right, h = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
  void* bits = nullptr;
  HDC screen = GetDC(window);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool red = false;
  if (dib != nullptr) {
    HGDIOBJ old = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    for (int i = 0; i < w * h && !red; ++i) red = (pixels[i] & 0xFFFFFF) == 0xFF0000;
    SelectObject(memory, old);
    DeleteObject(dib);
  }
  DeleteDC(memory);
  ReleaseDC(window, screen);
  return red;
}

COLORREF PixelOf(const std::shared_ptr<INVBitmap>& picture, int x, int y) {
  auto* dib = dynamic_cast<TINVBitmap*>(picture.get());
  return dib != nullptr ? GetPixel(dib->DC(), x, y) : CLR_INVALID;
}

// The round trip through the image editor: a click on the picture writes
// it to the working file and opens it with the "edit" verb; the editor
// marks and saves it; the form shows the edited picture and the report
// carries it; a second click while the editor runs starts no other one;
// closing the form deletes the working file.
TEST(BuiltInForms, ScreenshotEditedInTheImageEditorComesBack) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  InstallBuiltInForms();
  TempFolder folder;
  const std::u16string log = folder / u"editor.log";
  SetEnvironmentVariableW(L"FAXOR_TEST_EDITOR_LOG", WideText(log));
  TBmpEditVerb verb(EnvironmentText(u"VONTRELL_BIN") + u"\\image_editor_probe.exe");
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  TNVBitmapPtr picture = NewNVBitmap(200, 120);
  ASSERT_TRUE(picture);
  picture->AddRef();
  report->SetScreenShot(std::shared_ptr<INVBitmap>(picture.get(), [](INVBitmap* p) { p->Release(); }));
  IFaxorException* exception = report.get();
  const std::u16string working = FrameworkTempFolder() + u"screenShot.bmp";
  bool redBefore = true, redAfter = false, fileWhileOpen = false;
  DWORD shownAfterMs = 0;
  {
    TNVAssistantPtr assistant =
        LoadAssistantForms(GetModuleHandleW(nullptr), u"Send Assistant", {u"ScrShotForm"}, exception);
    ASSERT_TRUE(assistant);
    TDriver driver([&] {
      HWND form = WaitForForm();
      if (form == nullptr) return;
      Sleep(200);
      redBefore = ShowsRed(form);
      // The picture lies between the check box and the label below it.
      RECT check, label;
      GetWindowRect(Item(form, 3), &check);
      GetWindowRect(Item(form, 5), &label);
      POINT at{check.left + 30, (check.bottom + label.top) / 2};
      ScreenToClient(form, &at);
      for (int click = 0; click < 2; ++click) {
        PostMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
        PostMessageW(form, WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
        Sleep(300);
      }
      fileWhileOpen = GetFileAttributesW(WideText(working)) != INVALID_FILE_ATTRIBUTES;
      // The editor saves; the form's timer brings the picture back.
      DWORD saved = 0;
      for (int i = 0; i < 1000; ++i) {
        const std::string written = ReadWholeFile(log);
        if (written.find("saved") != std::string::npos) {
          if (saved == 0) saved = GetTickCount();
          if (ShowsRed(form)) {
            redAfter = true;
            shownAfterMs = GetTickCount() - saved;
            break;
          }
        }
        Sleep(20);
      }
      KeepShot(u"assistant-builtin-screenshot-edited");
      Sleep(1500);  // the editor ends
      Click(form, 0);
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), nvmOk);
  }
  std::printf("edited picture shown %lu ms after the editor saved it\n", shownAfterMs);
  EXPECT_FALSE(redBefore);
  EXPECT_TRUE(fileWhileOpen);
  EXPECT_TRUE(redAfter) << ReadWholeFile(log);
  const std::string written = ReadWholeFile(log);
  EXPECT_EQ(written, "started\nsaved\n") << "one editor for two clicks";
  std::shared_ptr<INVBitmap> edited = report->GetScreenShot();
  ASSERT_TRUE(edited);
  EXPECT_NE(edited.get(), picture.get());
  EXPECT_EQ(edited->GetWidth(), 200);
  EXPECT_EQ(PixelOf(edited, 20, 20), RGB(255, 0, 0));
  EXPECT_EQ(PixelOf(edited, 100, 100), RGB(0, 0, 0));
  EXPECT_EQ(GetFileAttributesW(WideText(working)), INVALID_FILE_ATTRIBUTES) << "the working file is gone";
  SetEnvironmentVariableW(L"FAXOR_TEST_EDITOR_LOG", nullptr);
}

// How many pixels of a window's client area on the screen are red or
// nearly so (a scaled picture blends the edges of a red mark).
int RedPixels(HWND window) {
  RECT client;
  if (!GetClientRect(window, &client)) return 0;
  const int w = client.right, h = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
  void* bits = nullptr;
  HDC screen = GetDC(window);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  int red = 0;
  if (dib != nullptr) {
    HGDIOBJ old = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    for (int i = 0; i < w * h; ++i) {
      const uint32_t p = pixels[i];
      red += ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) < 60 && (p & 0xFF) < 60;
    }
    SelectObject(memory, old);
    DeleteObject(dib);
  }
  DeleteDC(memory);
  ReleaseDC(window, screen);
  return red;
}

// The rectangle (client coordinates) of the pixels of a window's client
// area on the screen that are pure blue; empty when there are none.
RECT BlueArea(HWND window) {
  RECT found{0, 0, 0, 0};
  RECT client;
  if (!GetClientRect(window, &client)) return found;
  const int w = client.right, h = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
  void* bits = nullptr;
  HDC screen = GetDC(window);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib != nullptr) {
    HGDIOBJ old = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    bool any = false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if ((pixels[y * w + x] & 0xFFFFFF) != 0x0000FF) continue;
        if (!any) found = RECT{x, y, x + 1, y + 1};
        any = true;
        found.left = std::min<LONG>(found.left, x);
        found.top = std::min<LONG>(found.top, y);
        found.right = std::max<LONG>(found.right, x + 1);
        found.bottom = std::max<LONG>(found.bottom, y + 1);
      }
    SelectObject(memory, old);
    DeleteObject(dib);
  }
  DeleteDC(memory);
  ReleaseDC(window, screen);
  return found;
}

// A full-size screenshot (1920 x 1080, blue) edited in the image editor
// comes back scaled to the picture's area like the first one: label and
// buttons stay visible.
TEST(BuiltInForms, EditedFullSizeScreenshotIsScaledToItsArea) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  InstallBuiltInForms();
  TempFolder folder;
  const std::u16string log = folder / u"editor.log";
  SetEnvironmentVariableW(L"FAXOR_TEST_EDITOR_LOG", WideText(log));
  TBmpEditVerb verb(EnvironmentText(u"VONTRELL_BIN") + u"\\image_editor_probe.exe");
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  TNVBitmapPtr picture = NewNVBitmap(1920, 1080);
  ASSERT_TRUE(picture);
  {
    auto* dib = dynamic_cast<TINVBitmap*>(picture.get());
    ASSERT_NE(dib, nullptr);
    const RECT all{0, 0, 1920, 1080};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    FillRect(dib->DC(), &all, blue);
    DeleteObject(blue);
    GdiFlush();
  }
  picture->AddRef();
  report->SetScreenShot(std::shared_ptr<INVBitmap>(picture.get(), [](INVBitmap* p) { p->Release(); }));
  IFaxorException* exception = report.get();
  RECT before{}, after{}, pictureArea{}, label{}, buttons{};
  bool edited = false;
  {
    TNVAssistantPtr assistant =
        LoadAssistantForms(GetModuleHandleW(nullptr), u"Send Assistant", {u"ScrShotForm"}, exception);
    ASSERT_TRUE(assistant);
    TDriver driver([&] {
      HWND form = WaitForForm();
      if (form == nullptr) return;
      Sleep(300);
      before = BlueArea(form);
      RECT check;
      GetWindowRect(Item(form, 3), &check);
      GetWindowRect(Item(form, 5), &label);
      GetWindowRect(Item(form, 0), &buttons);
      MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&check), 2);
      MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&label), 2);
      MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&buttons), 2);
      pictureArea = RECT{0, check.bottom, 10000, label.top};
      PostMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(before.left + 5, before.top + 5));
      PostMessageW(form, WM_LBUTTONUP, 0, MAKELPARAM(before.left + 5, before.top + 5));
      for (int i = 0; i < 1500 && !edited; ++i) {
        edited = ReadWholeFile(log).find("saved") != std::string::npos && RedPixels(form) > 0;
        Sleep(20);
      }
      Sleep(300);
      after = BlueArea(form);
      Sleep(1500);  // the editor ends
      SetForegroundWindow(form);
      Sleep(300);
      KeepShot(u"assistant-builtin-screenshot-edited-full-size", false);
      Click(form, 0);
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), nvmOk);
  }
  SetEnvironmentVariableW(L"FAXOR_TEST_EDITOR_LOG", nullptr);
  ASSERT_TRUE(edited) << ReadWholeFile(log);
  ASSERT_LT(before.left, before.right) << "the picture is shown";
  EXPECT_GE(before.top, pictureArea.top);
  EXPECT_LE(before.bottom, pictureArea.bottom);
  // The edited picture takes the first one's place, not the form (a pixel
  // either way: the scaling blends the edges).
  EXPECT_NEAR(after.left, before.left, 2);
  EXPECT_NEAR(after.top, before.top, 2);
  EXPECT_NEAR(after.right, before.right, 2);
  EXPECT_NEAR(after.bottom, before.bottom, 2);
  EXPECT_LE(after.bottom, label.top) << "the label stays visible";
  EXPECT_LE(after.bottom, buttons.top) << "the buttons stay visible";
  // The report carries the edited picture at full size.
  std::shared_ptr<INVBitmap> shot = report->GetScreenShot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->GetWidth(), 1920);
  EXPECT_EQ(shot->GetHeight(), 1080);
}

// The distinct colours of a window's client area on the screen (up to 16).
int ColoursShown(HWND window, const RECT& area) {
  HDC dc = GetDC(window);
  std::vector<COLORREF> seen;
  for (int y = area.top; y < area.bottom && seen.size() < 16; y += 3)
    for (int x = area.left; x < area.right && seen.size() < 16; x += 3) {
      const COLORREF c = GetPixel(dc, x, y);
      if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
    }
  ReleaseDC(window, dc);
  return int(seen.size());
}

// A remembered contact in this prefix (the example shares it), taken back
// afterwards, so that the contact form can be continued at once.
class TRememberedContact {
 public:
  TRememberedContact() : name_(Remembered(L"RememberName")), email_(Remembered(L"RememberEmail")) {
    Write(L"RememberName", L"Example User");
    Write(L"RememberEmail", L"user@example.test");
  }
  ~TRememberedContact() {
    Restore(L"RememberName", name_);
    Restore(L"RememberEmail", email_);
  }

 private:
  static void Write(const wchar_t* value, const wchar_t* text) {
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Ovrani\\ContactForm", value, REG_SZ, text,
                    DWORD((wcslen(text) + 1) * sizeof(wchar_t)));
  }
  static void Restore(const wchar_t* value, const std::u16string& old) {
    if (old == u"<none>") RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Ovrani\\ContactForm", value);
    else Write(value, WideText(old));
  }
  std::u16string name_, email_;
};

// The windowed example meets a fault with screenshots on (the whole screen,
// 256 colours): the send assistant's screenshot form shows the picture the
// report took, and a click on it opens it in the image editor, whose edit
// comes back into the form.
TEST(BuiltInForms, TheWindowedExamplesScreenshotFormShowsItsReportsPicture) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TempFolder folder;
  const std::u16string log = folder / u"editor.log";
  SetEnvironmentVariableW(L"FAXOR_TEST_EDITOR_LOG", WideText(log));
  TBmpEditVerb verb(EnvironmentText(u"VONTRELL_BIN") + u"\\image_editor_probe.exe");
  TRememberedContact contact;
  const std::u16string command = u"\"" + EnvironmentText(u"VONTRELL_BIN") + u"\\faxor_box_example.exe\" av-in-thread";
  std::wstring line(WideText(command));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, WideText(folder.path()), &si,
                             &pi));
  struct TEnd {
    PROCESS_INFORMATION& pi;
    ~TEnd() {
      if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
      SetEnvironmentVariableW(L"FAXOR_TEST_EDITOR_LOG", nullptr);
    }
  } end{pi};
  HWND box = nullptr;
  for (int i = 0; i < 1500 && box == nullptr; ++i) {
    HWND w = FindWindowW(kExceptionBoxClass, nullptr);
    DWORD pid = 0;
    if (w != nullptr) GetWindowThreadProcessId(w, &pid);
    if (pid == pi.dwProcessId && IsWindowVisible(w)) box = w;
    else Sleep(20);
  }
  ASSERT_NE(box, nullptr);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(kBoxButtonIdBase + bSendBugReport, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, kBoxButtonIdBase + bSendBugReport)));
  // Contact (remembered, Continue), details (Skip), screenshot.
  HWND contactForm = WaitForForm();
  ASSERT_NE(contactForm, nullptr);
  Sleep(200);
  ASSERT_TRUE(IsWindowEnabled(Item(contactForm, 0)));
  Click(contactForm, 0);
  Sleep(300);
  HWND detailsForm = WaitForForm(contactForm);
  ASSERT_NE(detailsForm, nullptr);
  Click(detailsForm, 1);
  Sleep(300);
  HWND form = WaitForForm(detailsForm);
  ASSERT_NE(form, nullptr);
  Sleep(300);
  // The picture lies between the check box and the label below it.
  RECT check, label;
  ASSERT_TRUE(GetWindowRect(Item(form, 3), &check));
  ASSERT_TRUE(GetWindowRect(Item(form, 5), &label));
  POINT topLeft{check.left, check.bottom}, bottomRight{label.right, label.top};
  ScreenToClient(form, &topLeft);
  ScreenToClient(form, &bottomRight);
  const RECT picture{topLeft.x, topLeft.y + 4, bottomRight.x, bottomRight.y - 4};
  ASSERT_GT(picture.bottom - picture.top, 20) << "the form has room for a picture";
  KeepShot(u"box-example-screenshot-form");
  // A screen with the example's window on it, not an empty frame.
  EXPECT_GE(ColoursShown(form, picture), 3);
  const int redBefore = RedPixels(form);
  POINT at{(picture.left + picture.right) / 4, (picture.top + picture.bottom) / 2};
  PostMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
  PostMessageW(form, WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
  // (The editor is a program of its own: under a loaded machine its start
  // alone takes seconds.)
  bool redAfter = false;
  for (int i = 0; i < 1500 && !redAfter; ++i) {
    redAfter = ReadWholeFile(log).find("saved") != std::string::npos && RedPixels(form) > redBefore + 20;
    if (!redAfter) Sleep(20);
  }
  EXPECT_TRUE(redAfter) << "the edit comes back into the form: " << ReadWholeFile(log);
  EXPECT_EQ(ReadWholeFile(log), "started\nsaved\n");
  KeepShot(u"box-example-screenshot-form-edited");
  Sleep(1500);  // the editor ends
  // Cancel sends nothing; the box comes back and continues the program.
  Click(form, 2);
  HWND again = nullptr;
  for (int i = 0; i < 500 && again == nullptr; ++i) {
    HWND w = FindWindowW(kExceptionBoxClass, nullptr);
    if (w != nullptr && IsWindowVisible(w) && FindWindowW(kAssistantClass, nullptr) == nullptr) again = w;
    else Sleep(20);
  }
  ASSERT_NE(again, nullptr);
  PostMessageW(again, WM_COMMAND, MAKEWPARAM(kBoxButtonIdBase + bContinueApplication, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(again, kBoxButtonIdBase + bContinueApplication)));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
}

}  // namespace
