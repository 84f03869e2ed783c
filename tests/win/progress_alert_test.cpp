// The progress window under a real screen: layout by the rules, areas and
// bar positions, closing only through Close, stacking of windows shown
// without activation, and the calls of other threads. The pictures of the
// windows are kept in VONTRELL_SHOTS (build/win/window-shots).
#include "faxor/ui/progress_alert_win.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "faxor/ui/nv_bitmap_win.h"
#include "process_runner.h"
#include "support/text_win.h"

namespace {

bool HaveScreen() { return GetSystemMetrics(SM_CXSCREEN) > 0 && GetDesktopWindow() != nullptr; }

void Pump(int rounds = 10) {
  for (int i = 0; i < rounds; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
}

TIProgressAlert& Impl(const TProgressAlertPtr& alert) { return *dynamic_cast<TIProgressAlert*>(alert.get()); }

std::u16string WindowText(HWND window) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(window, buffer, 1024);
  return FromWide(buffer);
}

RECT ChildRect(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

int BarPosition(HWND bar) { return static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)); }

void KeepShot(const char16_t* name) {
  const std::u16string folder = EnvironmentText(u"VONTRELL_SHOTS");
  if (folder.empty()) return;
  CreateDirectoryW(WideText(folder), nullptr);
  if (TNVBitmapPtr shot = TakeScreenShot(true)) shot->SavePng(folder + u"\\" + name + u".png", pf256Colors);
}

// Runs code in another thread while this one handles its messages.
void InOtherThread(std::function<void()> code) {
  struct TCall {
    static DWORD WINAPI Run(void* p) {
      (*static_cast<std::function<void()>*>(p))();
      return 0;
    }
  };
  HANDLE thread = CreateThread(nullptr, 0, TCall::Run, &code, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (MsgWaitForMultipleObjects(1, &thread, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) Pump(1);
  CloseHandle(thread);
}

TEST(ProgressAlert, PleaseWaitCentredAndOnlyCloseEndsIt) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TProgressAlertPtr alert = NewProgressWindow(u"Completing the report", nullptr, u"");
  ASSERT_TRUE(alert);
  EXPECT_EQ(Impl(alert).MainWindow(), nullptr);
  ASSERT_TRUE(alert->Show(nullptr, true));
  Pump();
  HWND window = FindWindowW(kProgressAlertClass, L"Completing the report");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, Impl(alert).MainWindow());
  const LONG exStyle = GetWindowLongW(window, GWL_EXSTYLE);
  EXPECT_TRUE(exStyle & WS_EX_TOPMOST);
  EXPECT_TRUE(exStyle & WS_EX_TOOLWINDOW);
  HWND label = Impl(alert).Label(), bar = Impl(alert).Bar();
  EXPECT_EQ(WindowText(label), u"Please wait...");

  // Layout: the text is narrower than 220, so label and bar are 220 wide.
  const RECT l = ChildRect(label), b = ChildRect(bar);
  EXPECT_EQ(l.left, 11);
  EXPECT_EQ(l.top, 12);
  EXPECT_EQ(l.right - l.left, 220);
  const int h = l.bottom - l.top;
  EXPECT_GT(h, 8);
  EXPECT_EQ(b.left, 11);
  EXPECT_EQ(b.top, h + 24);
  EXPECT_EQ(b.right - b.left, 220);
  EXPECT_EQ(b.bottom - b.top, GetSystemMetrics(SM_CYVSCROLL));
  RECT w;
  GetWindowRect(window, &w);
  const int width = 220 + 22 + 2 * GetSystemMetrics(SM_CXDLGFRAME);
  const int height = h + 36 + GetSystemMetrics(SM_CYVSCROLL) + GetSystemMetrics(SM_CYSMCAPTION) +
                     2 * GetSystemMetrics(SM_CYDLGFRAME);
  EXPECT_EQ(w.right - w.left, width);
  EXPECT_EQ(w.bottom - w.top, height);
  EXPECT_EQ(w.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(w.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);

  // One area of weight 1000: the bar follows the position.
  PBRANGE range{};
  SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 1000);
  alert->SetPosition(420);
  EXPECT_EQ(BarPosition(bar), 420);
  EXPECT_EQ(alert->GetPosition(), 420);
  KeepShot(u"progress_please_wait");

  // The user cannot close it.
  SendMessageW(window, WM_CLOSE, 0, 0);
  SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE | 3, 0);
  PostMessageW(window, WM_CLOSE, 0, 0);
  Pump();
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(alert->Show(nullptr, true));  // shown already
  alert->SetTitle(u"Sending");
  EXPECT_EQ(WindowText(window), u"Sending");

  alert->Close();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(Impl(alert).MainWindow(), nullptr);
  // Shown again: a new window with the current position.
  ASSERT_TRUE(alert->Show(nullptr, true));
  EXPECT_EQ(BarPosition(Impl(alert).Bar()), 420);
  alert->Close();
}

TEST(ProgressAlert, AreasLongTextsAndTheParent) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  HWND parent = CreateWindowExW(0, L"Static", L"parent", WS_POPUP | WS_VISIBLE, 5, 5, 50, 50, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  TProgressAlertPtr alert = NewProgressWindow(u"Areas", nullptr, u"");
  alert->AddArea(100, u"Short");
  const std::u16string longText =
      u"Collecting the call stacks of all threads of the application, the list of loaded modules and "
      u"the running processes; this may take a while on a busy machine";
  alert->AddArea(100, longText);
  alert->AddArea(200, u"");
  ASSERT_TRUE(alert->Show(parent, false));
  Pump();
  EXPECT_FALSE(IsWindowEnabled(parent));
  HWND label = Impl(alert).Label(), bar = Impl(alert).Bar();
  // A text such as "Connecting to mail & news" shows its "&" instead of
  // underlining the next letter.
  EXPECT_NE(GetWindowLongW(label, GWL_STYLE) & SS_NOPREFIX, 0);
  EXPECT_EQ(WindowText(label), u"Short");
  // Laid out once for the longest text: wrapped within 420 pixels.
  const RECT l = ChildRect(label), b = ChildRect(bar);
  EXPECT_GT(l.right - l.left, 220);
  EXPECT_LE(l.right - l.left, 420);
  EXPECT_GT(l.bottom - l.top, 20) << "the long text takes several lines";
  EXPECT_EQ(b.right - b.left, l.right - l.left);
  RECT before;
  GetWindowRect(Impl(alert).MainWindow(), &before);

  alert->SetCurrentArea(1);
  alert->SetPosition(500);
  EXPECT_EQ(BarPosition(bar), 375);
  EXPECT_EQ(WindowText(label), longText);
  KeepShot(u"progress_long_text");
  alert->SetCurrentArea(7);  // beyond the count: ignored
  EXPECT_EQ(alert->GetCurrentArea(), 1);
  alert->AreaDone();
  EXPECT_EQ(alert->GetCurrentArea(), 2);
  EXPECT_EQ(BarPosition(bar), 500);
  EXPECT_EQ(WindowText(label), longText);  // the empty text repeats the one before
  alert->AreaDone();  // all done
  EXPECT_EQ(alert->GetCurrentArea(), 2);
  EXPECT_EQ(alert->GetPosition(), 1000);
  EXPECT_EQ(BarPosition(bar), 1000);
  RECT after;
  GetWindowRect(Impl(alert).MainWindow(), &after);
  EXPECT_TRUE(EqualRect(&before, &after)) << "changing areas never resizes";

  alert->ClearAreas();
  EXPECT_EQ(alert->GetCurrentArea(), 0);
  EXPECT_EQ(alert->GetPosition(), 1000);
  alert->Close();
  EXPECT_TRUE(IsWindowEnabled(parent));
  DestroyWindow(parent);
}

TEST(ProgressAlert, PictureWidensAndCentresOneLine) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TProgressAlertPtr alert = NewProgressWindow(u"Please wait", GetModuleHandleW(nullptr), u"FAXORIPLWAIT");
  ASSERT_TRUE(alert->Show(nullptr, true));
  Pump(20);
  HWND picture = Impl(alert).PictureControl();
  ASSERT_NE(picture, nullptr);
  const RECT p = ChildRect(picture), l = ChildRect(Impl(alert).Label()), b = ChildRect(Impl(alert).Bar());
  EXPECT_EQ(p.left, 9);
  EXPECT_EQ(p.top, 9);
  EXPECT_EQ(p.right - p.left, 32);
  EXPECT_EQ(l.left, 51);
  const int h = l.bottom - l.top;
  ASSERT_LT(h, 26);
  EXPECT_EQ(l.top, 12 + (26 - h) / 2);
  EXPECT_EQ(b.top, 26 + 24);
  EXPECT_EQ(b.right - b.left, 220);
  EXPECT_EQ(l.right, b.right);

  // The picture blended over the face colour: the clock's white face in the
  // middle, its blue rim near the edge, the face colour in the corner.
  TNVBitmapPtr shot = TakeScreenShot(true);
  ASSERT_TRUE(shot);
  KeepShot(u"progress_picture");
  auto* bitmap = dynamic_cast<TINVBitmap*>(shot.get());
  RECT w, client;
  GetWindowRect(Impl(alert).MainWindow(), &w);
  GetWindowRect(picture, &client);
  auto pixel = [&](int x, int y) {
    const TBitmapBits bits = bitmap->Bits();
    const uint8_t* px = bits.TopRow(client.top - w.top + y) + 4 * (client.left - w.left + x);
    return RGB(px[2], px[1], px[0]);
  };
  EXPECT_EQ(pixel(16, 22), RGB(250, 250, 245));
  EXPECT_EQ(pixel(16, 2), RGB(40, 90, 180));
  // Fully transparent: the face colour with a weight of 255/256.
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  EXPECT_EQ(pixel(0, 0), RGB(GetRValue(face) * 255 / 256, GetGValue(face) * 255 / 256, GetBValue(face) * 255 / 256));
  alert->Close();

  // A missing picture resource gives a window without picture.
  TProgressAlertPtr plain = NewProgressWindow(u"Plain", GetModuleHandleW(nullptr), u"NOSUCHPICTURE");
  ASSERT_TRUE(plain->Show(nullptr, true));
  EXPECT_EQ(Impl(plain).PictureControl(), nullptr);
  EXPECT_EQ(ChildRect(Impl(plain).Label()).left, 11);
  plain->Close();
}

TEST(ProgressAlert, WindowsWithoutActivationStackInSlots) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  RECT work;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  std::vector<TProgressAlertPtr> alerts;
  auto place = [&](const TProgressAlertPtr& a) {
    RECT r;
    GetWindowRect(Impl(a).MainWindow(), &r);
    return r;
  };
  for (int i = 0; i < 3; ++i) {
    alerts.push_back(NewProgressWindow(u"Sending", nullptr, u""));
    ASSERT_TRUE(alerts.back()->Show(nullptr, false));
  }
  Pump();
  KeepShot(u"progress_stacked");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Impl(alerts[i]).Slot(), i);
    const RECT r = place(alerts[i]);
    const int height = r.bottom - r.top;
    EXPECT_EQ(r.right, work.right - 2);
    EXPECT_EQ(r.bottom, work.bottom - 2 - i * height) << i;
  }
  EXPECT_NE(GetForegroundWindow(), Impl(alerts[0]).MainWindow());
  // The lowest place comes free with its object.
  const RECT lowest = place(alerts[0]);
  alerts[0] = nullptr;
  alerts[0] = NewProgressWindow(u"Sending", nullptr, u"");
  ASSERT_TRUE(alerts[0]->Show(nullptr, false));
  EXPECT_EQ(Impl(alerts[0]).Slot(), 0);
  RECT again = place(alerts[0]);
  EXPECT_TRUE(EqualRect(&again, &lowest));
  // Eight slots; a ninth window overlaps the lowest one.
  for (int i = 3; i < 9; ++i) {
    alerts.push_back(NewProgressWindow(u"Sending", nullptr, u""));
    ASSERT_TRUE(alerts.back()->Show(nullptr, false));
  }
  EXPECT_EQ(Impl(alerts[7]).Slot(), 7);
  EXPECT_EQ(Impl(alerts[8]).Slot(), -1);
  RECT ninth = place(alerts[8]);
  EXPECT_TRUE(EqualRect(&ninth, &lowest));
  alerts.clear();
}

// A quit request that arrives while the window runs the thread's messages
// (every SetPosition does) is left for the thread's own loop.
TEST(ProgressAlert, ProcessMessagesLeavesAQuitRequest) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TProgressAlertPtr alert = NewProgressWindow(u"Quit test", nullptr, u"");
  ASSERT_TRUE(alert->Show(nullptr, false));
  PostQuitMessage(42);
  alert->SetPosition(500);
  alert->ProcessMessages();
  MSG m{};
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 42u);
  alert->Close();
}

TEST(ProgressAlert, OtherThreadsPostPositionsSetTextsAndClose) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TProgressAlertPtr alert = NewProgressWindow(u"Sending", nullptr, u"");
  alert->AddArea(1000, u"Connecting");
  alert->AddArea(1000, u"Sending the report");
  ASSERT_TRUE(alert->Show(nullptr, false));
  HWND window = Impl(alert).MainWindow(), bar = Impl(alert).Bar(), label = Impl(alert).Label();
  InOtherThread([&] { alert->SetPosition(600); });
  Pump();  // the posted position arrives when this thread handles messages
  EXPECT_EQ(BarPosition(bar), 300);
  InOtherThread([&] {
    alert->SetCurrentArea(1);
    alert->SetPosition(500);
  });
  Pump();
  EXPECT_EQ(WindowText(label), u"Sending the report");
  EXPECT_EQ(BarPosition(bar), 750);
  InOtherThread([&] { alert->Close(); });
  Pump();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(Impl(alert).MainWindow(), nullptr);
}

}  // namespace
