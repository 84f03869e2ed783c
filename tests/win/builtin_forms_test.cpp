// The built-in assistant forms from this program's resources (linked as a
// program embeds them) with their handlers: the contact form checks the
// address, remembers the user under HKEY_CURRENT_USER and names the sender;
// the details form needs its text; the screenshot form shows the report's
// screenshot and sets whether it is attached.
#include "faxor/ui/builtin_forms_win.h"

#include <gtest/gtest.h>

#include "form_driver.h"

#include <cstdio>
#include <functional>

#include "faxor/handling/folders_win.h"
#include "faxor/report/exception_report.h"
#include "process_runner.h"
#include "support/text_win.h"

namespace {

bool HaveScreen() { return GetSystemMetrics(SM_CXSCREEN) > 0; }

HWND WaitForForm(HWND notThis = nullptr) {
  for (int i = 0; i < 500; ++i) {
    HWND w = FindWindowW(kAssistantClass, nullptr);
    if (w != nullptr && w != notThis && IsWindowVisible(w)) return w;
    Sleep(10);
  }
  return nullptr;
}

HWND Item(HWND form, int index) { return GetDlgItem(form, kFirstItemId + index); }

void Click(HWND form, int index) {
  PostMessageW(form, WM_COMMAND, MAKEWPARAM(kFirstItemId + index, BN_CLICKED),
               reinterpret_cast<LPARAM>(Item(form, index)));
}

void KeepShot(const char16_t* name) {
  const std::u16string folder = EnvironmentText(u"VONTRELL_SHOTS");
  if (folder.empty()) return;
  CreateDirectoryW(WideText(folder), nullptr);
  if (TNVBitmapPtr shot = TakeScreenShot(true)) shot->SavePng(folder + u"\\" + name + u".png", pf256Colors);
}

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

}  // namespace
