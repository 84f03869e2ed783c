// The exception box under a real screen. In this process: the layout of the
// full and the simple box against the layout rules (widths measured with
// the box's own font), the box's own messages, the details opened through
// the loop's reshow, and a quit request inside the loop. As the user meets
// it: the windowed example crashes, the test finds the box by class and
// caption, presses its buttons with posted messages and reads the exit code.
// Pictures of the boxes are kept in VONTRELL_SHOTS (build/win/window-shots).
#include "faxor/ui/exception_box_win.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <new>
#include <string>
#include <vector>

#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/ui/nv_bitmap_win.h"
#include "process_runner.h"
#include "tests/core/real_call_stacks.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// True only when the primary screen has a width and a desktop window exists; every window test
// checks it first and skips, because creating, measuring and screenshotting windows needs a
// desktop.
bool HaveScreen() { return GetSystemMetrics(SM_CXSCREEN) > 0 && GetDesktopWindow() != nullptr; }

// Drains this thread's queue `rounds` times, sleeping 10 ms after each pass so timers and posted
// messages have time to arrive; the default of 10 rounds waits about 100 ms plus dispatch time. A
// box created on this thread only lays out, repaints and reacts to posted messages while they are
// dispatched here.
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

// Reads at most 1023 characters plus the terminator; a longer window text is cut at the buffer's
// end, which matters only for callers reading long texts such as an Edit page.
std::u16string WindowText(HWND window) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(window, buffer, 1024);
  return FromWide(buffer);
}

// Gets the child's screen rectangle and maps both corners (the RECT read as two POINTs) into the
// parent's client coordinates, so layout checks compare directly with the positions the box used
// when it placed the control.
RECT ChildRect(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// appOnly: this process's windows; else the whole screen (another
// process's box).
void KeepShot(const char16_t* name, bool appOnly = true) {
  // Without VONTRELL_SHOTS nothing is captured, so the tests never depend on pictures.
  // CreateDirectoryW simply fails when the folder already exists, and that result is ignored.
  const std::u16string folder = EnvironmentText(u"VONTRELL_SHOTS");
  if (folder.empty()) return;
  CreateDirectoryW(WideText(folder), nullptr);
  // Saves a PNG named after `name` only when a screenshot could be taken; a null result from
  // TakeScreenShot skips the save without failing the test.
  if (TNVBitmapPtr shot = TakeScreenShot(appOnly)) shot->SavePng(folder + u"\\" + name + u".png", pf256Colors);
}

// The width the box gives a caption: its text in the box's font plus 39.
int CaptionWidth(const std::u16string& text) {
  HDC dc = CreateCompatibleDC(nullptr);
  // A height of -11 asks for a character height of 11 pixels rather than a cell height. The layout
  // expectations only hold if the box draws its captions with this same face and size.
  HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, WideText(text), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  // Worked example: a caption measuring 50 pixels gives 89. The layout test then expects the
  // button to be 85 wide (w - 4) and the next button to start 89 further right, the 4 pixels being
  // the gap.
  return size.cx + 39;
}

// Returns the first direct child of that class in z order, or null; the tests use it where the box
// has one Static, one Edit or one tab control of interest.
HWND FindChild(HWND parent, const wchar_t* className) {
  return FindWindowExW(parent, nullptr, className, nullptr);
}

// Every action of the report only records itself and closes the box as the
// real actions do; nothing here ends the test process.
struct TActionRecorder {
  // The hooks set below capture nothing, so they reach the log through this static. It survives
  // the box, so each test reads it after the window is gone, and tests with several cases clear it
  // per case.
  static inline std::vector<std::string> log;
  TExceptionReportHooks saved;
  TActionRecorder() {
    // The current hooks are copied before they are overwritten, so the destructor can restore
    // exactly what was there, including hooks another test or the pipeline had installed.
    saved = ExceptionReportHooks();
    log.clear();
    TExceptionReportHooks& hooks = ExceptionReportHooks();
    // Resets every hook to a default-constructed value first, so only the four hooks assigned
    // below differ from the defaults during the test.
    hooks = TExceptionReportHooks{};
    // Records the action as "action " followed by its enum value, for example
    // eaContinueApplication, and returns false; the tests compare the last log entry with such a
    // string.
    hooks.fireAction = [](uintptr_t, TExceptAction action, TIFaxorException&) {
      log.push_back("action " + std::to_string(static_cast<int>(action)));
      return false;
    };
    // Still delivers the box's own window message, sent or posted as the caller asks, so a box
    // closes exactly as it does with the real actions.
    hooks.notifyWindow = [](uintptr_t window, uint32_t msg, bool send) {
      if (send) SendMessageW(reinterpret_cast<HWND>(window), msg, 0, 0);
      else PostMessageW(reinterpret_cast<HWND>(window), msg, 0, 0);
    };
    // Terminate and restart only write to the log, so a case whose button or timeout ends the
    // program keeps the test process alive and checks "terminate" or "restart" as the last entry
    // instead.
    hooks.terminateProcess = [] { log.push_back("terminate"); };
    hooks.restartProcess = [] { log.push_back("restart"); };
  }
  // Restores the saved hooks when the recorder leaves scope, which also happens when an ASSERT
  // returns early from the test body.
  ~TActionRecorder() { ExceptionReportHooks() = saved; }
};

// Builds the report every in-process box test starts from. The title "Box under test" is what
// WaitForBox and FindWindowW look for, and the ExceptMsg puts the message after the fixed
// sentence. AutoShowBugReport and AutoDelay start off; tests that need details or a timed button
// set them afterwards.
TFaxorPtr<TIFaxorException> NewReport(const std::u16string& message, bool canContinue = true) {
  TFaxorPtr<TIFaxorException> report(new TIFaxorException(0));
  report->SetExceptMessage(message);
  report->SetCanContinueAtCreation(canContinue);
  report->SetTitleBar(u"Box under test");
  report->SetExceptMsg(u"An error occurred in the application. %exceptMsg%");
  report->SetAutoShowBugReport(false);
  report->SetAutoDelay(0);
  return report;
}

// One layout to check: which buttons are visible, whether the right group is expected in a column,
// and whether the buttons are system-drawn.
struct TLayoutCase {
  const char* name;
  // The entries follow the box's button indices as Button(i) uses them: 0 to 3 form the left
  // group, 4 to 6 the right group that is aligned to the window's right edge.
  bool vis[7];  // send save print show continue restart close
  // True when the right-hand buttons are expected one above another in a column; false when they
  // are expected side by side in the same row as the left buttons.
  bool stacked;
  bool ugly = false;  // UglyBtns: system-drawn frames, 26 pixels high
};

TEST(ExceptionBox, FullBoxLayoutFollowsTheRules) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  // Covers three and two stacked right buttons, one row with a right group of one or of two, and
  // the stacked case again with system-drawn buttons, which changes only the button height.
  const TLayoutCase cases[] = {
      {"three right, stacked", {true, true, false, true, true, true, true}, true},
      {"two right, stacked", {true, false, false, false, true, false, true}, true},
      {"one right, one row", {true, false, false, true, false, false, true}, false},
      {"right only, one row", {false, false, false, false, true, true, true}, false},
      {"three right, stacked, plain buttons", {true, true, false, true, true, true, true}, true, true},
  };
  for (const TLayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = NewReport(u"Access violation at address 00401000. Read of address 00000000.");
    report->SetSendBtnVisible(c.vis[0]);
    report->SetSaveBtnVisible(c.vis[1]);
    report->SetPrintBtnVisible(c.vis[2]);
    report->SetShowBtnVisible(c.vis[3]);
    report->SetContinueBtnVisible(c.vis[4]);
    report->SetRestartBtnVisible(c.vis[5]);
    report->SetCloseBtnVisible(c.vis[6]);
    report->SetFocusedButton(bSendBugReport);
    report->SetNoOwnerDrawButtons(c.ugly);
    // The expected button height; each row of buttons below takes bh + 4 pixels, the extra 4 being
    // the vertical gap.
    const int bh = c.ugly ? 26 : 22;
    TExceptionBox box(report.get(), false, false, false);
    // Five pump rounds let the box create and place its children before anything is measured.
    Pump(5);
    HWND window = box.MainWnd();
    ASSERT_NE(window, nullptr);
    // Finding the window by class and caption proves both the registered class and the title set
    // through SetTitleBar.
    EXPECT_EQ(FindWindowW(kExceptionBoxClass, L"Box under test"), window);
    EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);

    // The captions are read back from the report rather than written here, so the test follows
    // whatever default texts the report has.
    const std::u16string captions[7] = {report->GetSendBtnCaption(),     report->GetSaveBtnCaption(),
                                        report->GetPrintBtnCaption(),    report->GetShowBtnCaption(),
                                        report->GetContinueBtnCaption(), report->GetRestartBtnCaption(),
                                        report->GetCloseBtnCaption()};
    int w[7] = {};
    int lastW = 0, R = 0;
    // For each button, w is the width the box should give it: its caption width plus 39, or 0 when
    // hidden. lastW is the widest visible right-hand button (indices 4 to 6) and R counts those
    // buttons; for example, continue, restart and close visible gives R = 3.
    for (int i = 0; i < 7; ++i) {
      w[i] = c.vis[i] ? CaptionWidth(captions[i]) : 0;
      if (i >= 4 && w[i] > 0) {
        lastW = std::max(lastW, w[i]);
        ++R;
      }
      // A button handle must exist exactly when the case makes it visible, and its text must be
      // the report's caption.
      EXPECT_EQ(box.Button(i) != nullptr, c.vis[i]) << i;
      if (box.Button(i) != nullptr) EXPECT_EQ(WindowText(box.Button(i)), captions[i]);
    }
    RECT wr;
    GetWindowRect(window, &wr);
    const int clientW = wr.right - wr.left;  // the window is as wide as the laid-out client width
    HWND message = FindChild(window, L"Static");
    ASSERT_NE(message, nullptr);
    const RECT mr = ChildRect(message);
    const int textH = mr.bottom - mr.top;
    // The layout expected depends on whether the first Button child carries 8 in its user data:
    // then the message text starts at 51 instead of 11.
    const bool picture = GetWindowLongPtrW(FindChild(window, L"Button"), GWLP_USERDATA) == 8;
    EXPECT_EQ(mr.left, picture ? 51 : 11);
    // Y is the top of the first button row: 31 when that picture is there and the text is under 26
    // pixels high, otherwise the text height plus 5. Example: a 13-pixel line of text without the
    // picture gives Y = 18.
    int Y = picture && textH < 26 ? 31 : textH + 5;
    // With three stacked right buttons the rows start one row higher, but never above 7. Example:
    // Y = 31 and bh = 22 give 31 - 26 = 5, which is raised to 7.
    if (R == 3 && c.stacked) Y = std::max(7, Y - (bh + 4));
    // In the one-row layout R is taken as 2, so the left and the right buttons both sit one row
    // below Y and the height below counts two rows.
    if (!c.stacked) R = 2;
    // Rows and columns.
    int x = 6;
    for (int i = 0; i < 4; ++i) {
      if (!c.vis[i]) continue;
      const RECT r = ChildRect(box.Button(i));
      EXPECT_EQ(r.left, x) << i;
      EXPECT_EQ(r.top, Y + (R - 1) * (bh + 4)) << i;
      EXPECT_EQ(r.right - r.left, w[i] - 4) << i;
      EXPECT_EQ(r.bottom - r.top, bh) << i;
      x += w[i];
    }
    // Stacked right buttons all share the widest width: left edge at clientW - lastW - 8, width
    // lastW - 4. They take rows 0, 1, ... in index order, except close (index 6), which always
    // takes the last row; with continue and close only (R = 2), continue is on row 0 and close on
    // row 1.
    if (c.stacked) {
      int row = 0;
      for (int i = 4; i < 7; ++i) {
        if (!c.vis[i]) continue;
        const RECT r = ChildRect(box.Button(i));
        EXPECT_EQ(r.left, clientW - lastW - 8) << i;
        EXPECT_EQ(r.right - r.left, lastW - 4) << i;
        const int expectedRow = i == 6 ? R - 1 : row;
        EXPECT_EQ(r.top, Y + expectedRow * (bh + 4)) << i;
        ++row;
      }
    } else {
      // In one row the right group is right-aligned: it starts at clientW minus the sum of the
      // right widths minus 8; hidden buttons add nothing because their w is 0.
      int rx = clientW - (w[4] + w[5] + w[6]) - 8;
      for (int i = 4; i < 7; ++i) {
        if (!c.vis[i]) continue;
        const RECT r = ChildRect(box.Button(i));
        EXPECT_EQ(r.left, rx) << i;
        EXPECT_EQ(r.top, Y + bh + 4) << i;
        rx += w[i];
      }
    }
    // Height: the button rows, the label strip, the caption.
    const int H = R * (bh + 4) + Y + 8 + 11;
    EXPECT_EQ(wr.bottom - wr.top, H + GetSystemMetrics(SM_CYCAPTION));
    // Centred on the screen.
    EXPECT_EQ(wr.left, (GetSystemMetrics(SM_CXSCREEN) - clientW) / 2);
    if (std::string(c.name) == "three right, stacked") KeepShot(u"exception-box-full");
    if (c.ugly) KeepShot(u"exception-box-plain-buttons");
    // Each case closes its box, so the next case's FindWindowW by title finds only the new window.
    box.CloseMainWnd();
  }
}

TEST(ExceptionBox, SimpleBoxButtonsAreAtLeast75PixelsAndCentred) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  // Long enough that the window is wider than the system's smallest one.
  auto report = NewReport(u"A message long enough for a simple box of some width.");
  // Setting the captions explicitly keeps CaptionWidth measuring the same texts the box shows.
  report->SetOkBtnCaption(u"OK");
  report->SetDetailsBtnCaption(u"Details");
  for (bool details : {false, true}) {
    SCOPED_TRACE(details ? "with details" : "OK only");
    // Here the second argument builds the simple box and the third adds the details button, as the
    // check on bShowBugReport below shows.
    TExceptionBox box(report.get(), true, details, false);
    Pump(5);
    HWND window = box.MainWnd();
    ASSERT_NE(window, nullptr);
    HWND ok = box.Button(bContinueApplication);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(box.Button(bShowBugReport) != nullptr, details);
    // Captions narrower than 75 pixels are raised to 79 (75 plus the 4-pixel gap), so even a short
    // "OK" gets a 75-pixel button.
    const int wOk = CaptionWidth(u"OK") < 75 ? 79 : CaptionWidth(u"OK");
    const int wDet = CaptionWidth(u"Details") < 75 ? 79 : CaptionWidth(u"Details");
    RECT wr;
    GetWindowRect(window, &wr);
    const int clientW = wr.right - wr.left;
    const RECT r = ChildRect(ok);
    EXPECT_EQ(r.right - r.left, wOk - 4);
    // Simple-box buttons are 23 pixels high, not the 22 of the full box's owner-drawn buttons.
    EXPECT_EQ(r.bottom - r.top, 23);
    if (details) {
      // The pair is centred together. Example: clientW = 300 and both widths 79 give (302 - 158) /
      // 2 - 3 = 69; OK is then 75 wide, ending at 144, and Details starts 2 pixels after it at
      // 146.
      EXPECT_EQ(r.left, (clientW + 2 - wOk - wDet) / 2 - 3);
      const RECT d = ChildRect(box.Button(bShowBugReport));
      EXPECT_EQ(d.left, r.right + 2);
      EXPECT_EQ(d.right - d.left, wDet - 4);
      KeepShot(u"exception-box-simple-details");
    } else {
      // A lone OK button is centred alone. Example: clientW = 300 and wOk = 79 give (304 - 79) / 2
      // - 3 = 109.
      EXPECT_EQ(r.left, (clientW + 4 - wOk) / 2 - 3);
    }
    // The simple box leaves its buttons to the system's drawing, whatever the report's owner-draw
    // setting.
    EXPECT_NE(GetWindowLongW(ok, GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
    box.CloseMainWnd();
  }
}

// A message of 200 KB (100 000 sentences ". "): the box stays inside the
// work area, the message scrolls in its own area and every button stays on
// the screen, in the full box, the simple box and the box with its details.
TEST(ExceptionBox, LongMessageScrollsInsideTheWorkAreaAndKeepsTheButtons) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  std::u16string message;
  // 100 000 repetitions of ". " make a message of 200 000 characters, far taller than any screen
  // at one sentence per line.
  for (int i = 0; i < 100000; ++i) message += u". ";
  RECT work{};
  // The work area is the screen without the taskbar and docked bars; the box and each of its
  // buttons must stay inside it.
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  struct TCase {
    const char* name;
    bool simple, details;
    const char16_t* shot;
  };
  const TCase cases[] = {
      {"full box", false, false, u"exception-box-long-message"},
      {"simple box", true, false, nullptr},
      {"details open", false, true, u"exception-box-long-message-details"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = NewReport(message);
    report->SetAutoShowBugReport(c.details);
    report->SetOkBtnCaption(u"OK");
    // The simple flag is passed twice, so the simple box also gets its details button; that is why
    // at least two buttons are expected for it below.
    TExceptionBox box(report.get(), c.simple, c.simple, false);
    Pump(5);
    HWND window = box.MainWnd();
    ASSERT_NE(window, nullptr);
    RECT wr;
    GetWindowRect(window, &wr);
    EXPECT_GE(wr.left, work.left);
    EXPECT_GE(wr.top, work.top);
    EXPECT_LE(wr.right, work.right);
    EXPECT_LE(wr.bottom, work.bottom);
    // The message: an area that scrolls, all of the text in it (the split
    // after each sentence is the host test's; this wine's edit control
    // counts its lines lazily under load).
    HWND area = FindChild(window, L"Edit");
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(GetWindowLongW(area, GWL_STYLE) & WS_VSCROLL);
    // Allows ten characters fewer than the full 200 000, since the comment above notes the edit
    // control counts lazily under load.
    EXPECT_GE(GetWindowTextLengthW(area), 2 * 100000 - 10);
    const RECT ar = ChildRect(area);
    // Every button inside the window's client area, clear of the message
    // and on the screen.
    RECT client;
    GetClientRect(window, &client);
    int buttons = 0;
    for (int i = 0; i < 7; ++i) {
      HWND button = box.Button(i);
      if (button == nullptr) continue;
      ++buttons;
      EXPECT_TRUE(IsWindowVisible(button)) << i;
      const RECT r = ChildRect(button);
      RECT overlap;
      // IntersectRect returns FALSE when the rectangles do not overlap, so every button must lie
      // wholly clear of the scrolling area.
      EXPECT_FALSE(IntersectRect(&overlap, &r, &ar)) << i;
      EXPECT_GE(r.left, 0) << i;
      EXPECT_LE(r.right, client.right) << i;
      EXPECT_LE(r.bottom, client.bottom) << i;
      RECT sr;
      GetWindowRect(button, &sr);
      // The same button in screen coordinates must also stay within the work area's top and
      // bottom.
      EXPECT_LE(sr.bottom, work.bottom) << i;
      EXPECT_GE(sr.top, work.top) << i;
    }
    // Three buttons at least in the full box, two (OK and details) in the simple one.
    EXPECT_GE(buttons, c.simple ? 2 : 3);
    if (c.details) {
      HWND tabs = FindChild(window, WC_TABCONTROLW);
      ASSERT_NE(tabs, nullptr);
      const RECT tr = ChildRect(tabs);
      // With the details open, the tab control keeps at least 150 pixels of height even beside the
      // long message and ends inside the client area.
      EXPECT_GE(tr.bottom - tr.top, 150);
      EXPECT_LE(tr.bottom, client.bottom);
    }
    if (c.shot != nullptr) KeepShot(c.shot);
    box.CloseMainWnd();
  }
}

TEST(ExceptionBox, CannotContinueDisablesContinueOnlyBesideAnotherWay) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  for (bool others : {true, false}) {
    // The report is created unable to continue; only the right-hand alternatives change between
    // the two passes.
    auto report = NewReport(u"Fatal.", false);
    report->SetRestartBtnVisible(others);
    report->SetCloseBtnVisible(others);
    TExceptionBox box(report.get(), false, false, false);
    HWND cont = box.Button(bContinueApplication);
    ASSERT_NE(cont, nullptr);
    // Continue is disabled only when restart and close are also shown; when both are hidden it
    // stays enabled.
    EXPECT_EQ(IsWindowEnabled(cont) == FALSE, others);
    // The continue button's user data follows the case: 7 beside the other two buttons, 4 when
    // they are hidden.
    EXPECT_EQ(GetWindowLongPtrW(cont, GWLP_USERDATA), others ? 7 : 4);
    if (!others) {
      // Pressing it closes the application.
      PostMessageW(box.MainWnd(), WM_COMMAND, MAKEWPARAM(kBoxButtonIdBase + bContinueApplication, BN_CLICKED),
                   reinterpret_cast<LPARAM>(cont));
      Pump(30);
      EXPECT_FALSE(IsWindow(box.MainWnd()));
      ASSERT_FALSE(TActionRecorder::log.empty());
      // Pressing the still-enabled continue button of a report that cannot continue logs a
      // termination, not a continue action.
      EXPECT_EQ(TActionRecorder::log.back(), "terminate");
    }
    box.CloseMainWnd();
  }
}

TEST(ExceptionBox, OwnMessagesCloseTheBox) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  struct TCase {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool closes;
    bool reshow;
  };
  // WM_NULL closes the box only with 777 in both parameters, not with 777 and 1; 1803 closes it;
  // 1802 closes it and sets Reshow; 1801 with 1357 and 2468 leaves it open without a reshow.
  const TCase cases[] = {
      {WM_NULL, 777, 777, true, false},
      {WM_NULL, 777, 1, false, false},
      {1803, 0, 0, true, false},
      {1802, 0, 0, true, true},
      {1801, 1357, 2468, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.msg);
    auto report = NewReport(u"Message test.");
    TExceptionBox box(report.get(), false, false, false);
    PostMessageW(box.MainWnd(), c.msg, c.wParam, c.lParam);
    // About 200 ms of pumping lets the posted message, and any closing it starts, complete before
    // the checks.
    Pump(20);
    EXPECT_EQ(!IsWindow(box.MainWnd()), c.closes);
    EXPECT_EQ(box.Reshow(), c.reshow);
    box.CloseMainWnd();
  }
}

// Runs code in another thread while this one runs the box's loop.
struct TOtherThread {
  std::function<void()> code;
  HANDLE thread = nullptr;
  // The thread starts at once with `this` as its argument, so the object must stay in place until
  // its destructor has waited for the code to finish.
  explicit TOtherThread(std::function<void()> c) : code(std::move(c)) {
    thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  static DWORD WINAPI Run(void* p) {
    static_cast<TOtherThread*>(p)->code();
    return 0;
  }
  // Waits up to 20 seconds for the code, so variables the lambda captured by reference normally
  // outlive it; the handle is closed afterwards in either case.
  ~TOtherThread() {
    WaitForSingleObject(thread, 20000);
    CloseHandle(thread);
  }
};

// The box goes while the report's completion is telling its callbacks of a
// change: the notifier has copied the callback list and is still in an
// earlier callback when the box is destroyed. The box's memory is then
// filled with the handle of a window of the test: a BugReportChanged that
// runs on the destroyed box posts its message there.
struct TNotifierGate {
  // entered and open are manual-reset events the test creates; armed keeps the callback inert
  // while the box is built and after the test is done.
  static inline HANDLE entered = nullptr, open = nullptr;
  static inline std::atomic<bool> armed{false};
  static void Callback(bool, const std::u16string&, IFaxorException*) {
    // When armed, it signals that the notifier has entered the callback and then blocks up to 10
    // seconds until the test opens the gate, holding the notifier in the middle of its
    // notification while the box is destroyed.
    if (!armed) return;
    SetEvent(entered);
    WaitForSingleObject(open, 10000);
  }
};

TEST(ExceptionBox, ABoxDestroyedWhileTheReportNotifiesIsNotCalledAfterwards) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  auto report = NewReport(u"Notified while closing.");
  // Both events are manual-reset and start unsignalled, so once set they stay set for every later
  // wait.
  TNotifierGate::entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TNotifierGate::open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TNotifierGate::armed = false;
  // The gate callback is registered before the box is constructed.
  report->RegisterBugReportCallback(&TNotifierGate::Callback, false);
  // A message-only window (parent HWND_MESSAGE) is never shown but has a queue, so a message
  // posted to its handle can be found afterwards with PeekMessageW.
  HWND witness = CreateWindowExW(0, L"STATIC", L"witness", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(witness, nullptr);

  // The box lives in a local buffer through placement new, so its destructor can be called
  // explicitly and its memory overwritten afterwards while the buffer itself stays valid.
  alignas(TExceptionBox) unsigned char storage[sizeof(TExceptionBox)];
  auto* box = new (storage) TExceptionBox(report.get(), false, false, false);
  Pump(2);
  // Armed only now, so notifications during construction and the first pumping pass through
  // without blocking.
  TNotifierGate::armed = true;
  {
    // The change event fires on another thread, which blocks inside the gate callback while this
    // thread destroys the box.
    TOtherThread notifier([&] { report->FireChangeEvent(); });
    // Continues only once the notifier is known to be inside the callback.
    ASSERT_EQ(WaitForSingleObject(TNotifierGate::entered, 10000), WAIT_OBJECT_0);
    box->~TExceptionBox();
    // Every HWND-aligned slot of the freed storage now holds the witness handle, so code that
    // reads any window handle from the destroyed box would post to the witness.
    for (size_t at = 0; at + sizeof(HWND) <= sizeof storage; at += alignof(HWND))
      std::memcpy(storage + at, &witness, sizeof witness);
    // Releasing the gate lets the notifier go on through its copied callback list; the
    // TOtherThread destructor at the end of the block then waits for it to finish.
    SetEvent(TNotifierGate::open);
  }  // the notifier has ended
  MSG m;
  // Looks only at the witness window and only for kBoxReportChangedMsg, removing it if found; the
  // test expects none to be there.
  const bool posted = PeekMessageW(&m, witness, kBoxReportChangedMsg, kBoxReportChangedMsg, PM_REMOVE);
  EXPECT_FALSE(posted) << "BugReportChanged ran on the destroyed box";
  // Disarmed before unregistering, so no late notification can block on a closed event.
  TNotifierGate::armed = false;
  report->UnregisterBugReportCallback(&TNotifierGate::Callback);
  DestroyWindow(witness);
  CloseHandle(TNotifierGate::entered);
  CloseHandle(TNotifierGate::open);
}

// Polls every 20 ms for a visible window of the box class with this caption that is not `other`,
// for at most `ms` milliseconds (10 s by default), returning null on timeout. The unsigned
// subtraction of tick counts stays correct across the counter's wraparound. `other` lets a caller
// wait for a second box while the first may still exist.
HWND WaitForBox(const wchar_t* caption, HWND other = nullptr, DWORD ms = 10000) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    HWND found = FindWindowW(kExceptionBoxClass, caption);
    if (found != nullptr && found != other && IsWindowVisible(found)) return found;
    Sleep(20);
  }
  return nullptr;
}

TEST(ExceptionBox, ShowBugReportReopensWithTheDetailsAndEscapeContinues) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  auto report = NewReport(u"Details test.");
  // A timed continue that has to be stopped: the reshown details box must come up without it.
  report->SetAutoContinue(true);
  report->SetAutoDelay(5);
  HWND first = nullptr, second = nullptr, tabs = nullptr;
  bool firstGone = false;
  {
    // The driver works from another thread because this one is blocked in ExceptionBoxLoop, which
    // owns and pumps the box.
    TOtherThread driver([&] {
      first = WaitForBox(L"Box under test");
      if (first == nullptr) return;
      // 1802 is the message the own-messages test expects to close the box and set Reshow.
      PostMessageW(first, 1802, 0, 0);
      // Waits up to about 4 seconds, in 20 ms steps, for the first box to go before looking for
      // the second.
      for (int i = 0; i < 200 && IsWindow(first); ++i) Sleep(20);
      firstGone = !IsWindow(first);
      // The first handle is passed as `other`, so an old window still visible under the same title
      // is not taken for the new one.
      second = WaitForBox(L"Box under test", first);
      if (second == nullptr) return;
      tabs = FindWindowExW(second, nullptr, WC_TABCONTROLW, nullptr);
      PostMessageW(second, 1801, 1357, 2468);
      Sleep(300);
      KeepShot(u"exception-box-details");
      // Escape is sent to the details box; the checks after the loop show it continues.
      PostMessageW(second, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    // Blocks until the box loop ends; the driver block's destructor then waits for the driver
    // thread before the results are read.
    ExceptionBoxLoop(*report, ssFullBox);
  }
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(firstGone);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(tabs, nullptr);
  EXPECT_FALSE(IsWindow(second));
  // The details box is shown without timed buttons, resizable.
  EXPECT_TRUE(report->GetAutoShowBugReport());
  EXPECT_FALSE(report->GetAutoContinue());
  // Escape with the send button focused: continue (the report can).
  ASSERT_FALSE(TActionRecorder::log.empty());
  EXPECT_EQ(TActionRecorder::log.back(), "action " + std::to_string(static_cast<int>(eaContinueApplication)));
}

// Escape or the close button of the simple box follows the focused button:
// a due automatic close closes, a due automatic restart restarts, otherwise
// the application continues (it can).
TEST(ExceptionBox, SimpleBoxEscapeFollowsTheFocusedButton) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  // The log text for a continue action, built the same way as TActionRecorder writes it.
  const std::string continued = "action " + std::to_string(static_cast<int>(eaContinueApplication));
  // Each case picks the box form, which automatic action is due and whether the title bar's close
  // command or Escape is sent; expected is the last log entry.
  const struct {
    const char* name;
    TFaxorShowSetting form;
    uint32_t autoClose, autoRestart;
    bool systemClose;  // the title bar's close button instead of Escape
    std::string expected;
  } cases[] = {
      {"close due, Escape", ssSimpleBox, 1, 0, false, "terminate"},
      {"close due, close button", ssDetailBox, 1, 0, true, "terminate"},
      {"restart due, Escape", ssDetailBox, 0, 1, false, "restart"},
      {"nothing due, Escape", ssSimpleBox, 0, 0, false, continued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One recorder serves all the cases, so its log is cleared per case.
    TActionRecorder::log.clear();
    auto report = NewReport(u"Simple box test.");
    report->SetAutoClose(c.autoClose);
    report->SetAutoRestart(c.autoRestart);
    {
      TOtherThread driver([&] {
        // The simple box's title is the program's name.
        HWND box = nullptr;
        const DWORD start = GetTickCount();
        while (box == nullptr && GetTickCount() - start < 10000) {
          // Searches by class alone, because the simple box's title is the program's name and not
          // the report's title.
          box = FindWindowW(kExceptionBoxClass, nullptr);
          if (box != nullptr && !IsWindowVisible(box)) box = nullptr;
          Sleep(20);
        }
        if (box == nullptr) return;
        Sleep(100);
        // SC_CLOSE through WM_SYSCOMMAND is what the title bar's close button sends.
        if (c.systemClose) PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        else PostMessageW(box, WM_KEYDOWN, VK_ESCAPE, 0);
      });
      ExceptionBoxLoop(*report, c.form);
    }
    ASSERT_FALSE(TActionRecorder::log.empty());
    EXPECT_EQ(TActionRecorder::log.back(), c.expected);
  }
}

TEST(ExceptionBox, QuitRequestInsideTheLoopIsPostedAgain) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  auto report = NewReport(u"Quit test.");
  // The box's thread is asked to quit while the box is up.
  PostQuitMessage(42);
  ExceptionBoxLoop(*report, ssFullBox);
  MSG m{};
  // After the loop the quit request is in the queue again with the same exit code 42, so an outer
  // message loop of the program still receives it.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 42u);
  // The box is gone even though the loop ended because of the quit request.
  EXPECT_EQ(FindWindowW(kExceptionBoxClass, L"Box under test"), nullptr);
}

// A report with a header and sections as the report code builds them.
void FillReport(TIFaxorException& report) {
  // Each fields object that supports IFaxorFieldsEx gets AcceptData before anything is added.
  auto header = report.GetBugReportHeader();
  auto sections = report.GetBugReportSections();
  for (auto* fields : {header.get(), sections.get()})
    if (auto* ex = dynamic_cast<IFaxorFieldsEx*>(fields)) ex->AcceptData();
  // Three header entries: the general tab's list view has three rows, and its second row's second
  // cell is the exception class.
  header->Add(u"date/time", u"2026-12-12, 21:00:00");
  header->Add(u"exception class", u"EAccessViolation");
  header->Add(u"exception message", u"Access violation at address 00401000.");
  // Two thread sections of two lines each: the call stacks tab shows them as seven rows, with a
  // title row per thread and an empty row between.
  sections->Add(u"main thread ($1a4)",
                u"00401000 +000 app.exe  unit1  12 +2 Proc1\r\n"
                u"00401100 +100 app.exe  unit1  20 +1 Proc2");
  sections->Add(u"thread $2b0",
                u"7c800000 kernel32.dll   Sleep\r\n"
                u"7c800100 kernel32.dll   Wait");
  // The modules section: its second row's second cell is the module name kernel32.dll.
  sections->Add(u"modules",
                u"00400000 app.exe      1.0.0.0  C:\\app\\app.exe\r\n"
                u"7c800000 kernel32.dll 5.1.2600 C:\\windows\\system32\\kernel32.dll\r\n"
                u"7c900000 ntdll.dll    5.1.2600 C:\\windows\\system32\\ntdll.dll");
  // The registers section: the second row's second cell is 00000002.
  sections->Add(u"cpu registers", u"eax = 00000001\r\nebx = 00000002\r\necx = 00000003");
  // A section without columns: its tab shows an Edit, not a list view.
  sections->Add(u"notes", u"A single paragraph of prose that the views show in an edit because it has no columns at all.");
}

// The countdown over the timed button (continue, one second) fires unless a
// button gains or loses the focus first: another button, the details' tab
// control, another window of the program.
TEST(ExceptionBox, CountdownStopsWhenAButtonGainsOrLosesTheFocus) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  // Where the focus goes before the one-second countdown runs out; none leaves it on the timed
  // button.
  enum TMove { none, anotherButton, tabControl, anotherWindow };
  const struct {
    const char* name;
    TMove move;
    bool fires;
  } cases[] = {
      {"untouched", none, true},
      {"another button takes the focus", anotherButton, false},
      {"a click into the tabs", tabControl, false},
      {"another window takes the focus", anotherWindow, false},
  };
  const std::string continued = "action " + std::to_string(static_cast<int>(eaContinueApplication));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TActionRecorder::log.clear();
    auto report = NewReport(u"Countdown test.");
    // Only the tab-control case opens the details, since it needs the tab control to take the
    // focus.
    report->SetAutoShowBugReport(c.move == tabControl);
    report->SetAutoContinue(true);
    report->SetAutoDelay(1);
    report->SetSendBtnVisible(true);
    FillReport(*report);
    HWND other = nullptr;
    {
      TExceptionBox box(report.get(), false, false, false);
      Pump(10);
      ASSERT_TRUE(IsWindow(box.MainWnd()));
      // Precondition: the box puts the focus on the timed continue button; each case then moves it
      // away or leaves it.
      ASSERT_EQ(GetFocus(), box.Button(bContinueApplication));
      switch (c.move) {
        case anotherButton: SetFocus(box.Button(bSendBugReport)); break;
        case tabControl: SetFocus(FindChild(box.MainWnd(), WC_TABCONTROLW)); break;
        case anotherWindow:
          // A second top-level window of this program, made the foreground window and given the
          // focus, so the box loses the focus to another window.
          other = CreateWindowExW(0, L"Static", L"another window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
          SetForegroundWindow(other);
          SetFocus(other);
          break;
        case none: break;
      }
      const DWORD start = GetTickCount();
      while (GetTickCount() - start < 1800 && IsWindow(box.MainWnd())) Pump(1);
      // The countdown counts as fired when the last log entry is the continue action.
      const bool fired = !TActionRecorder::log.empty() && TActionRecorder::log.back() == continued;
      EXPECT_EQ(fired, c.fires);
      // The box is still open exactly when the countdown did not fire.
      EXPECT_EQ(IsWindow(box.MainWnd()) != FALSE, !c.fires);
      box.CloseMainWnd();
    }
    // The other window is destroyed only after the box, since it was still needed while the box
    // was pumped.
    if (other != nullptr) DestroyWindow(other);
  }
}

TEST(ExceptionBox, ReportViewsShowEveryTab) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  auto report = NewReport(u"Views test.");
  report->SetAutoShowBugReport(true);
  FillReport(*report);
  struct TSeen {
    std::u16string caption, pageClass, firstCell;
    int rows = 0;
  };
  std::vector<TSeen> seen;
  {
    TOtherThread driver([&] {
      HWND box = WaitForBox(L"Box under test");
      if (box == nullptr) return;
      HWND tabs = FindWindowExW(box, nullptr, WC_TABCONTROLW, nullptr);
      if (tabs == nullptr) return;
      // The driver visits every tab; the expectations below require five.
      const int count = static_cast<int>(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0));
      for (int i = 0; i < count; ++i) {
        // Selects the tab, sends the box 1801 with the same parameters as elsewhere in these
        // tests, then waits 150 ms before reading the page.
        SendMessageW(tabs, TCM_SETCURSEL, i, 0);
        SendMessageW(box, 1801, 1357, 2468);
        Sleep(150);
        TSeen s;
        wchar_t text[256] = {};
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = text;
        item.cchTextMax = 255;
        SendMessageW(tabs, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
        s.caption = FromWide(text);
        // The page shown for the selected tab is the tab control's first child window.
        HWND page = GetWindow(tabs, GW_CHILD);
        if (page != nullptr) {
          wchar_t name[64] = {};
          GetClassNameW(page, name, 64);
          s.pageClass = FromWide(name);
          if (s.pageClass == u"SysListView32") {
            s.rows = static_cast<int>(SendMessageW(page, LVM_GETITEMCOUNT, 0, 0));
            wchar_t cell[256] = {};
            LVITEMW get{};
            // Reads the second column of row 1, or of row 0 when the list has a single row; an
            // Edit page leaves firstCell empty.
            get.iSubItem = 1;
            get.pszText = cell;
            get.cchTextMax = 255;
            SendMessageW(page, LVM_GETITEMTEXTW, s.rows > 1 ? 1 : 0, reinterpret_cast<LPARAM>(&get));
            s.firstCell = FromWide(cell);
          }
        }
        seen.push_back(s);
        // The shot name ends in the tab's digit, which works for the ten tabs 0 to 9.
        const std::u16string shot = u"exception-box-tab-" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        KeepShot(shot.c_str());
      }
      // 1803 closes the box, as the own-messages test shows, which ends ExceptionBoxLoop in the
      // main thread.
      SendMessageW(box, 1803, 0, 0);
    });
    ExceptionBoxLoop(*report, ssFullBox);
  }
  // Five tabs in the order the report's sections were added after the general tab; only the notes
  // page is an Edit.
  ASSERT_EQ(seen.size(), 5u);
  const char16_t* captions[] = {u"general", u"call stacks", u"modules", u"cpu regs", u"notes"};
  const char16_t* classes[] = {u"SysListView32", u"SysListView32", u"SysListView32", u"SysListView32", u"Edit"};
  const char16_t* cells[] = {u"EAccessViolation", u"+000", u"kernel32.dll", u"00000002", u""};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].caption, captions[i]);
    EXPECT_EQ(seen[i].pageClass, classes[i]);
    EXPECT_EQ(seen[i].firstCell, cells[i]);
  }
  // The three header entries FillReport adds.
  EXPECT_EQ(seen[0].rows, 3);
  EXPECT_EQ(seen[1].rows, 7);  // two titles, two rows each, one empty line between
}

TEST(ExceptionBox, ResizingMovesTheRightButtonsAndGrowsTheDetails) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  auto report = NewReport(u"Resize test.");
  report->SetAutoShowBugReport(true);
  FillReport(*report);
  TExceptionBox box(report.get(), false, false, false);
  Pump(5);
  HWND window = box.MainWnd();
  ASSERT_NE(window, nullptr);
  // With the details open the box has a sizing frame and no show-details button.
  EXPECT_TRUE(GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME);
  EXPECT_EQ(box.Button(bShowBugReport), nullptr) << "the details are open already";
  RECT before;
  GetWindowRect(window, &before);
  MINMAXINFO info{};
  // The minimum tracking size the box reports is the size it opened with.
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, before.right - before.left);
  EXPECT_EQ(info.ptMinTrackSize.y, before.bottom - before.top);
  const RECT closeBefore = ChildRect(box.Button(bCloseApplication));
  const RECT sendBefore = ChildRect(box.Button(bSendBugReport));
  HWND tabs = FindChild(window, WC_TABCONTROLW);
  ASSERT_NE(tabs, nullptr);
  const RECT tabsBefore = ChildRect(tabs);
  // Grows the window by 100 by 50 pixels without moving it or changing its z order or activation.
  SetWindowPos(window, nullptr, 0, 0, before.right - before.left + 100, before.bottom - before.top + 50,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Pump(5);
  const RECT closeAfter = ChildRect(box.Button(bCloseApplication));
  const RECT sendAfter = ChildRect(box.Button(bSendBugReport));
  const RECT tabsAfter = ChildRect(tabs);
  // The right buttons move right by exactly the width added and stay at their height; the left
  // buttons stay; the tab control takes all of the added width and height.
  EXPECT_EQ(closeAfter.left, closeBefore.left + 100);
  EXPECT_EQ(closeAfter.top, closeBefore.top);
  EXPECT_EQ(sendAfter.left, sendBefore.left) << "the left buttons stay";
  EXPECT_EQ(tabsAfter.right - tabsAfter.left, tabsBefore.right - tabsBefore.left + 100);
  EXPECT_EQ(tabsAfter.bottom - tabsAfter.top, tabsBefore.bottom - tabsBefore.top + 50);
  box.CloseMainWnd();
}

// A person drags the box's lower right corner with the mouse: bigger first,
// then far below the size the box opened with, which is its minimum; the
// box stops there and its right buttons and pages go back where they were.
void MouseTo(int x, int y, DWORD flags = 0) {
  // SendInput's absolute coordinates run from 0 to 65535 across the primary screen. Example: on a
  // 1920-pixel screen, x = 959 becomes 959 * 65535 / 1919, about 32750. The 40 ms sleep lets the
  // system and the box handle each move.
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  input.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | flags;
  SendInput(1, &input, sizeof input);
  Sleep(40);
}

// Moves to the start, presses there, moves in eight equal steps and releases at the end. Example:
// from (100, 100) to (220, 180), the first step lands at (115, 110). The final 200 ms lets the box
// finish resizing.
void DragFromTo(POINT from, POINT to) {
  MouseTo(from.x, from.y);
  MouseTo(from.x, from.y, MOUSEEVENTF_LEFTDOWN);
  for (int step = 1; step <= 8; ++step)
    MouseTo(from.x + (to.x - from.x) * step / 8, from.y + (to.y - from.y) * step / 8);
  MouseTo(to.x, to.y, MOUSEEVENTF_LEFTUP);
  Sleep(200);
}

TEST(ExceptionBox, DraggingTheCornerStopsAtTheMinimumSize) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  auto report = NewReport(u"Drag test.");
  report->SetAutoShowBugReport(true);
  FillReport(*report);
  SIZE opened{}, minimum{}, grown{}, shrunk{};
  RECT closeOpened{}, closeGrown{}, closeShrunk{}, tabsOpened{}, tabsShrunk{};
  {
    TOtherThread driver([&] {
      HWND box = WaitForBox(L"Box under test");
      if (box == nullptr) return;
      Sleep(300);
      // The close button is found by its control id, kBoxButtonIdBase plus its index.
      HWND close = GetDlgItem(box, kBoxButtonIdBase + bCloseApplication);
      HWND tabs = FindWindowExW(box, nullptr, WC_TABCONTROLW, nullptr);
      if (close == nullptr || tabs == nullptr) return;
      MINMAXINFO info{};
      SendMessageW(box, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
      minimum = {info.ptMinTrackSize.x, info.ptMinTrackSize.y};
      const auto size = [&] {
        RECT r;
        GetWindowRect(box, &r);
        return SIZE{r.right - r.left, r.bottom - r.top};
      };
      const auto corner = [&] {
        RECT r;
        GetWindowRect(box, &r);
        // Two pixels inside the bottom right edge, on the sizing border, where a press starts a
        // corner drag.
        return POINT{r.right - 2, r.bottom - 2};
      };
      // Room below and to the right for the bigger size.
      SetWindowPos(box, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      Sleep(100);
      opened = size();
      closeOpened = ChildRect(close);
      tabsOpened = ChildRect(tabs);
      POINT at = corner();
      DragFromTo(at, POINT{at.x + 120, at.y + 80});
      grown = size();
      closeGrown = ChildRect(close);
      KeepShot(u"exception-box-dragged-bigger");
      at = corner();
      // Drags 400 left and 300 up, far below the minimum; the box is expected to stop at its
      // minimum size.
      DragFromTo(at, POINT{at.x - 400, at.y - 300});
      shrunk = size();
      closeShrunk = ChildRect(close);
      tabsShrunk = ChildRect(tabs);
      KeepShot(u"exception-box-dragged-below-minimum");
      // Moves the pointer out of the way before the box is closed with 1803.
      MouseTo(5, 5);
      SendMessageW(box, 1803, 0, 0);
    });
    ExceptionBoxLoop(*report, ssFullBox);
  }
  // The minimum equals the opening size, the drag grows the box by exactly the distance dragged,
  // and shrinking below the minimum brings the size, the close button and the tabs back to where
  // they opened.
  EXPECT_EQ(minimum.cx, opened.cx);
  EXPECT_EQ(minimum.cy, opened.cy);
  EXPECT_EQ(grown.cx, opened.cx + 120) << "the drag reached the box";
  EXPECT_EQ(grown.cy, opened.cy + 80);
  EXPECT_EQ(closeGrown.left, closeOpened.left + 120);
  EXPECT_EQ(shrunk.cx, minimum.cx) << "not below the minimum";
  EXPECT_EQ(shrunk.cy, minimum.cy);
  EXPECT_EQ(closeShrunk.left, closeOpened.left);
  EXPECT_EQ(closeShrunk.top, closeOpened.top);
  EXPECT_EQ(tabsShrunk.right - tabsShrunk.left, tabsOpened.right - tabsOpened.left);
  EXPECT_EQ(tabsShrunk.bottom - tabsShrunk.top, tabsOpened.bottom - tabsOpened.top);
}

// A stand-in development environment: its main window (class "TAppBuilder")
// and, in the same thread, the message handler window whose class name is
// "zelToolsMsgHandlerWindow" and the thread's id in hexadecimal; it keeps
// every jump command it receives.
class TIdeStandIn {
 public:
  // One received jump: the WPARAM the sender passed, the text at the LPARAM pointer, and how many
  // zero bytes follow that text.
  struct TJump {
    WPARAM processId;
    std::string line;
    size_t zeros;  // zero bytes from the line's end up to 260
  };
  // Waits up to 10 seconds for the thread to create its windows, so a test does not send jumps
  // before the handler window exists.
  TIdeStandIn() {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, Run, this, 0, &threadId_);
    WaitForSingleObject(ready_, 10000);
  }
  // WM_QUIT ends the thread's GetMessageW loop, after which it destroys its windows and
  // unregisters its classes.
  ~TIdeStandIn() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
    CloseHandle(ready_);
  }
  // Read after the jumps were sent (SendMessageTimeout returns after the
  // stand-in answered).
  std::vector<TJump> Jumps() const { return jumps_; }

 private:
  static DWORD WINAPI Run(void* p) {
    auto* self = static_cast<TIdeStandIn*>(p);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The handler window's class name carries this thread's id, written by HexText; threadId_ is
    // already set because CreateThread stores it before returning.
    const std::wstring handlerClass = WideText(u"zelToolsMsgHandlerWindow" + HexText(self->threadId_, 1, u'0'));
    WNDCLASSW builder{};
    builder.lpfnWndProc = DefWindowProcW;
    builder.hInstance = instance;
    builder.lpszClassName = L"TAppBuilder";
    RegisterClassW(&builder);
    WNDCLASSW handler{};
    handler.lpfnWndProc = HandlerProc;
    handler.hInstance = instance;
    handler.lpszClassName = handlerClass.c_str();
    RegisterClassW(&handler);
    HWND main = CreateWindowExW(0, L"TAppBuilder", L"IDE", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, instance,
                                nullptr);
    HWND messages = CreateWindowExW(0, handlerClass.c_str(), L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                    instance, nullptr);
    SetWindowLongPtrW(messages, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    SetEvent(self->ready_);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    DestroyWindow(messages);
    DestroyWindow(main);
    UnregisterClassW(handlerClass.c_str(), instance);
    UnregisterClassW(L"TAppBuilder", instance);
    return 0;
  }
  static LRESULT CALLBACK HandlerProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    // A registered message has the same value for every process that registers the same name; the
    // static registers it once.
    static const UINT jump = RegisterWindowMessageW(L"FaxorIdeJumpCommand");
    if (msg == jump) {
      auto* self = reinterpret_cast<TIdeStandIn*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      // lParam points to a narrow text in this process, readable here because the sender is a
      // thread of the same process.
      const char* text = reinterpret_cast<const char*>(lParam);
      TJump j{wParam, text, 0};
      // Counts zero bytes from the text's terminator up to byte 260. Example: a 40-character line
      // followed only by zeros gives 220, so line size plus zeros is 260 when the sender used a
      // 260-byte buffer.
      for (size_t i = j.line.size(); i < 260 && text[i] == 0; ++i) ++j.zeros;
      if (self != nullptr) self->jumps_.push_back(j);
      return 1;
    }
    return DefWindowProcW(window, msg, wParam, lParam);
  }
  HANDLE ready_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  std::vector<TJump> jumps_;
};

// The cells of a list view row joined by single blanks.
std::string RowText(HWND list, int row) {
  // The column count comes from the list view's header control; each cell is read with up to 511
  // characters and the cells are joined by single blanks, then converted to UTF-8.
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int columns = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
  std::u16string text;
  for (int c = 0; c < columns; ++c) {
    wchar_t cell[512] = {};
    LVITEMW get{};
    get.iSubItem = c;
    get.pszText = cell;
    get.cchTextMax = 511;
    SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&get));
    if (c > 0) text += u" ";
    text += FromWide(cell);
  }
  return TextToUtf8(text);
}

TEST(ExceptionBox, DoubleClickOnACallStackLineJumpsToTheDevelopmentEnvironment) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  auto report = NewReport(u"Jump test.");
  report->SetAutoShowBugReport(true);
  FillReport(*report);
  TIdeStandIn ide;
  std::string expected, titleRow;
  size_t afterStackLine = 0, afterTitle = 0, afterGeneral = 0;
  {
    TOtherThread driver([&] {
      HWND box = WaitForBox(L"Box under test");
      if (box == nullptr) return;
      HWND tabs = FindWindowExW(box, nullptr, WC_TABCONTROLW, nullptr);
      if (tabs == nullptr) return;
      // Finds the row's bounds (LVIR_BOUNDS goes in left), aims 20 pixels in from the left and at
      // the middle of the row, posts the button messages of a real double click and waits 400 ms
      // for any jump.
      const auto doubleClick = [](HWND list, int row) {
        RECT r{};
        r.left = LVIR_BOUNDS;
        SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r));
        const LPARAM at = MAKELPARAM(r.left + 20, (r.top + r.bottom) / 2);
        PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(list, WM_LBUTTONUP, 0, at);
        PostMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
        PostMessageW(list, WM_LBUTTONUP, 0, at);
        Sleep(400);
      };
      // The general page is no call stack: nothing jumps.
      Sleep(300);
      // Row 1 of the general page, which is not a call stack, must send nothing.
      doubleClick(GetWindow(tabs, GW_CHILD), 1);
      afterGeneral = ide.Jumps().size();
      // Switches to the call stacks tab and sends the box 1801 with the usual parameters before
      // reading its list.
      SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
      SendMessageW(box, 1801, 1357, 2468);
      Sleep(300);
      HWND list = GetWindow(tabs, GW_CHILD);
      // Row 1 holds the first stack line (Proc1); row 0 is the thread's title row.
      expected = RowText(list, 1);
      titleRow = RowText(list, 0);
      doubleClick(list, 1);
      afterStackLine = ide.Jumps().size();
      doubleClick(list, 0);  // a thread's title row
      afterTitle = ide.Jumps().size();
      KeepShot(u"exception-box-ide-jump");
      SendMessageW(box, 1803, 0, 0);
    });
    ExceptionBoxLoop(*report, ssFullBox);
  }
  const std::vector<TIdeStandIn::TJump> jumps = ide.Jumps();
  EXPECT_EQ(afterGeneral, 0u);
  EXPECT_EQ(afterStackLine, 1u);
  EXPECT_EQ(afterTitle, 1u) << "a title row does not jump";
  ASSERT_EQ(jumps.size(), 1u);
  // The jump's WPARAM is the sending process's id.
  EXPECT_EQ(jumps[0].processId, GetCurrentProcessId());
  EXPECT_NE(expected.find("Proc1"), std::string::npos) << expected;
  EXPECT_EQ(jumps[0].line, expected) << "the line's cells, blanks instead of tabs";
  EXPECT_EQ(jumps[0].line.find('\t'), std::string::npos);
  EXPECT_EQ(jumps[0].line.size() + jumps[0].zeros, 260u) << "a buffer of 260 bytes";
  EXPECT_NE(titleRow, expected);
}

// The header captions of a list view, "|" after each.
std::u16string ColumnCaptions(HWND list) {
  // Each caption is read with up to 127 characters and followed by "|"; two columns give for
  // example "address|module|".
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int columns = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
  std::u16string captions;
  for (int c = 0; c < columns; ++c) {
    wchar_t text[128] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = text;
    column.cchTextMax = 127;
    SendMessageW(list, LVM_GETCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
    captions += FromWide(text) + u"|";
  }
  return captions;
}

// The call-stack tab of real reports of the crash example, whose procedure
// names hold blanks: each name stays whole in the function column, the
// numbers under line and rel., with and without relative lines.
TEST(ExceptionBox, CallStackTabOfRealReportsShowsWholeCppNames) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  struct TExpect {
    const char16_t* shot;
    const char16_t* columns;
    int row;            // a row of the list view (0: the thread's title)
    const char* cells;  // its cells (the address column is upper-cased)
  };
  // For each real stack: the expected column captions and the text of one row, as RowText joins
  // it.
  const TExpect expects[] = {
      {u"exception-box-call-stack-cpp-names", u"address|rel.|module|unit|line|rel.|function|", 4,
       "00402206 +006 faxor_example.exe crash_example.cpp 255 +1 "
       "(anonymous namespace).TStepper<std.pair<int, char>, long>.operator()"},
      {u"exception-box-call-stack-cpp-names-plain", u"address|module|unit|line|function|", 3,
       "004021BD faxor_example.exe crash_example.cpp 245 (anonymous namespace).TNamedNode.operator new"},
      {u"exception-box-call-stack-trace", u"address|rel.|module|unit|line|rel.|function|", 12,
       "00401AF5 +045 faxor_example.exe crash_example.cpp 559 +7 (anonymous namespace).WaitAtLevel<3>"},
  };
  // There must be exactly one expectation per stack RealCallStacks returns.
  const std::vector<TRealCallStack> stacks = RealCallStacks();
  ASSERT_EQ(stacks.size(), std::size(expects));
  for (size_t i = 0; i < stacks.size(); ++i) {
    SCOPED_TRACE(stacks[i].what);
    auto report = NewReport(u"Access violation at address $4015b0 in module 'faxor_example.exe'. Write of address $10.");
    report->SetAutoShowBugReport(true);
    auto header = report->GetBugReportHeader();
    auto sections = report->GetBugReportSections();
    // As in FillReport, AcceptData runs before the entries are added.
    for (auto* fields : {header.get(), sections.get()})
      if (auto* ex = dynamic_cast<IFaxorFieldsEx*>(fields)) ex->AcceptData();
    header->Add(u"date/time", u"2026-12-13, 19:21:00");
    header->Add(u"exception class", u"ZelException");
    // The sections come unchanged from the real reports.
    for (const auto& section : stacks[i].sections) sections->Add(section.first, section.second);
    std::u16string columns;
    std::string row;
    {
      TOtherThread driver([&] {
        HWND box = WaitForBox(L"Box under test");
        if (box == nullptr) return;
        HWND tabs = FindWindowExW(box, nullptr, WC_TABCONTROLW, nullptr);
        if (tabs == nullptr) return;
        // Selects the call stacks tab and sends 1801 so its list view is the one read.
        SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
        SendMessageW(box, 1801, 1357, 2468);
        Sleep(300);
        HWND list = GetWindow(tabs, GW_CHILD);
        columns = ColumnCaptions(list);
        row = RowText(list, expects[i].row);
        KeepShot(expects[i].shot);
        SendMessageW(box, 1803, 0, 0);
      });
      ExceptionBoxLoop(*report, ssFullBox);
    }
    EXPECT_EQ(columns, expects[i].columns);
    EXPECT_EQ(row, expects[i].cells);
  }
}

TEST(ExceptionBox, DetailsViewInsideAnotherWindowFollowsItsReport) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  HWND host = CreateWindowExW(0, L"Static", L"details host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 500, 400,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(host, nullptr);
  auto full = NewReport(u"Full report.");
  FillReport(*full);
  auto small = NewReport(u"Small report.");
  {
    // The view is built inside the host window at the given rectangle, with no report yet.
    TExceptionBox view(host, RECT{10, 10, 410, 310});
    HWND tabs = view.TabControl();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(GetParent(tabs), host);
    const RECT r = ChildRect(tabs);
    EXPECT_EQ(r.left, 10);
    // The tab control starts at the rectangle's left but is 402 by 302, two pixels more than the
    // 400 by 300 rectangle in each direction.
    EXPECT_EQ(r.right - r.left, 402);
    EXPECT_EQ(r.bottom - r.top, 302);
    view.UpdateException(full.get());
    Pump(5);
    // The full report gives five tabs with the first selected, and the general page's list has its
    // three header rows.
    EXPECT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), 5);
    EXPECT_EQ(SendMessageW(tabs, TCM_GETCURSEL, 0, 0), 0);
    HWND page = GetWindow(tabs, GW_CHILD);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(SendMessageW(page, LVM_GETITEMCOUNT, 0, 0), 3);
    // The selection stays where the next report has the tab.
    SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
    view.UpdateException(small.get());
    Pump(5);
    EXPECT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), 2) << "general and call stack";
    EXPECT_EQ(SendMessageW(tabs, TCM_GETCURSEL, 0, 0), 1);
    KeepShot(u"exception-box-details-view");
  }
  // Destroying the view leaves the host window in place.
  EXPECT_TRUE(IsWindow(host)) << "the view leaves its host alone";
  DestroyWindow(host);
}

// The page a web application sends instead of the box: the report's texts
// come from outside (the exception's message and class, the report) and go
// in as text, also where the message's placeholders are filled in.
TEST(ExceptionBox, HtmlPageOfAReportEscapesItsTexts) {
  auto report = NewReport(u"<img src=x onerror=alert(1)>");
  report->SetTitleBar(u"Box <under> test");
  // %LF% turns into "<br>" followed by CR LF in the page, as the expected paragraph below shows.
  report->SetExceptMsg(u"An error occurred.%LF%%exceptClass%: %exceptMsg%");
  auto header = report->GetBugReportHeader();
  if (auto* ex = dynamic_cast<IFaxorFieldsEx*>(header.get())) ex->AcceptData();
  header->Add(u"exception class", u"</p><script>alert(2)</script>");
  header->Add(u"exception message", u"<img src=x onerror=alert(1)>");
  // The second argument is the report's text, which the page puts inside a textarea.
  const std::u16string page = BugReportHtmlPage(*report, u"report </textarea><script>alert(3)</script>");
  // None of the markup from the report's texts appears unescaped anywhere in the page.
  for (const char16_t* live : {u"<img", u"<script", u"</p><script"}) EXPECT_EQ(page.find(live), std::u16string::npos) << TextToUtf8(live);
  EXPECT_NE(page.find(u"<title>Box &lt;under&gt; test</title>"), std::u16string::npos);
  EXPECT_NE(page.find(u"An error occurred.<br>\r\n&lt;/p&gt;&lt;script&gt;alert(2)&lt;/script&gt;: "
                      u"&lt;img src=x onerror=alert(1)&gt;</p>"),
            std::u16string::npos)
      << TextToUtf8(page);
  EXPECT_NE(page.find(u"report &lt;/textarea&gt;&lt;script&gt;alert(3)&lt;/script&gt;</textarea>"), std::u16string::npos);
  // The page's only closing textarea tag is the one it writes itself; the one in the report text
  // is escaped.
  EXPECT_EQ(page.find(u"</textarea>"), page.rfind(u"</textarea>"));
}

// The texts the box put on the clipboard.
struct TClipboardRecorder {
  // copied collects every text the box hands to the hook; saved keeps the pipeline's own hook, a
  // plain function pointer, for the destructor to restore.
  static inline std::vector<std::u16string> copied;
  void (*saved)(const std::u16string&) = nullptr;
  TClipboardRecorder() {
    copied.clear();
    saved = PipelineHooks().copyToClipboard;
    // The lambda captures nothing, so it fits the function pointer and reaches copied through the
    // static.
    PipelineHooks().copyToClipboard = [](const std::u16string& text) { copied.push_back(text); };
  }
  ~TClipboardRecorder() { PipelineHooks().copyToClipboard = saved; }
};

// What the page of a tab control shows: a list view's cells or an edit's text.
std::u16string PageText(HWND tabs) {
  // Empty when the tab control has no page; an Edit page's text is read with WindowText's limit of
  // 1023 characters; a list view gives one line per row, each row joined as RowText does.
  HWND page = GetWindow(tabs, GW_CHILD);
  if (page == nullptr) return u"";
  wchar_t name[64] = {};
  GetClassNameW(page, name, 64);
  if (FromWide(name) != u"SysListView32") return WindowText(page);
  std::u16string text;
  const int rows = static_cast<int>(SendMessageW(page, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < rows; ++row) text += Utf8ToText(RowText(page, row)) + u"\n";
  return text;
}

// A person clicks the second tab, presses the right arrow and Ctrl+C in the tab control.
void ClickKeysAndCopy(HWND tabs) {
  // Clicks the middle of the second tab's rectangle, sending the messages directly so they are
  // handled before the call returns.
  RECT r{};
  SendMessageW(tabs, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
  const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(tabs, WM_LBUTTONUP, 0, at);
  SendMessageW(tabs, WM_KEYDOWN, VK_RIGHT, 0);
  SendMessageW(tabs, WM_KEYUP, VK_RIGHT, 0);
  // Marks Control as pressed (0x80) in this thread's keyboard state so the key handlers see Ctrl
  // held while 'C' arrives, then restores the previous state.
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  const BYTE control = keys[VK_CONTROL];
  keys[VK_CONTROL] = 0x80;
  SetKeyboardState(keys);
  SendMessageW(tabs, WM_KEYDOWN, 'C', 0);
  // The same key goes to the page shown in the tab control, when there is one.
  if (HWND page = GetWindow(tabs, GW_CHILD)) SendMessageW(page, WM_KEYDOWN, 'C', 0);
  keys[VK_CONTROL] = control;
  SetKeyboardState(keys);
  Pump(3);
}

// The bare details view inside another program's window has no report
// until it is given one, and none again after UpdateException(nullptr):
// clicks, keys and Ctrl+C then meet empty pages and copy nothing.
TEST(ExceptionBox, DetailsViewWithoutAReportShowsEmptyPages) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  TClipboardRecorder clipboard;
  HWND host = CreateWindowExW(0, L"Static", L"details host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 500, 400,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(host, nullptr);
  auto full = NewReport(u"Full report.");
  full->SetAutoShowBugReport(true);
  FillReport(*full);
  {
    TExceptionBox view(host, RECT{10, 10, 410, 310});
    HWND tabs = view.TabControl();
    ASSERT_NE(tabs, nullptr);
    // Without a report the clicks, the arrow key and Ctrl+C copy nothing and the tab control
    // survives.
    ClickKeysAndCopy(tabs);  // no report yet
    EXPECT_TRUE(clipboard.copied.empty());
    EXPECT_TRUE(IsWindow(tabs));

    // With a report the view shows its five tabs, the first page lists the exception class, and
    // Ctrl+C copies.
    view.UpdateException(full.get());
    Pump(3);
    EXPECT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), 5);
    EXPECT_NE(PageText(tabs).find(u"EAccessViolation"), std::u16string::npos);
    ClickKeysAndCopy(tabs);
    EXPECT_FALSE(clipboard.copied.empty()) << "Ctrl+C copies the report it has";

    // Without a report again: two empty tabs; the copy log is cleared afterwards, so only later
    // copies count.
    view.UpdateException(nullptr);
    Pump(3);
    clipboard.copied.clear();
    EXPECT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), 2) << "general and call stack, empty";
    for (int tab = 0; tab < 2; ++tab) {
      SCOPED_TRACE(tab);
      SendMessageW(tabs, TCM_SETCURSEL, tab, 0);
      SendMessageW(tabs, WM_LBUTTONUP, 0, 0);  // the view follows the selection
      const std::u16string shown = PageText(tabs);
      EXPECT_EQ(shown.find(u"EAccessViolation"), std::u16string::npos) << TextToUtf8(shown);
      EXPECT_EQ(shown.find(u"Proc1"), std::u16string::npos) << TextToUtf8(shown);
    }
    ClickKeysAndCopy(tabs);
    EXPECT_TRUE(clipboard.copied.empty());
    KeepShot(u"exception-box-details-view-empty");
  }
  DestroyWindow(host);
}

// Failures inside the box's windows (the box, its tab control, its page)
// go to the pipeline as incidents the application can continue from, one
// at a time: a failing message served while one is being reported is not
// reported again. The box stays usable.
struct TWindowFailures {
  // 0 lets FailNow do nothing, 1 makes it throw a runtime_error, 2 makes it write through a null
  // pointer and so raise an access fault.
  static inline std::atomic<int> mode{0};  // 1: throw, 2: fault
  static void FailNow() {
    if (mode == 1) throw std::runtime_error("failed inside the box");
    if (mode == 2) *static_cast<volatile int*>(nullptr) = 1;
  }
  // What the handler saw of each incident: the exception's class, its message and whether it can
  // continue.
  struct TSeen {
    std::u16string exceptClass, message;
    bool canContinue;
  };
  static inline std::mutex lock;
  static inline std::vector<TSeen> seen;
  // Gets another failing Ctrl+C (once) while the incident is handled.
  static inline std::atomic<HWND> failAgain{nullptr};
  // Fills seen under the lock because the test reads it from its own thread, then marks the
  // incident handled.
  static void Handler(IFaxorException* report, bool& handled) {
    {
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back({report->GetExceptClass(), report->GetExceptMessage(), report->GetCanContinue()});
    }
    handled = true;
    // exchange clears failAgain, so only one more Ctrl+C is posted; the 300 ms sleep gives the
    // main thread time to serve it while this incident is still being handled.
    if (HWND again = failAgain.exchange(nullptr)) {
      PostMessageW(again, WM_KEYDOWN, 'C', 0);
      Sleep(300);  // the waiting (main) thread serves it meanwhile
    }
  }
};

TEST(ExceptionBox, FailuresInsideItsWindowsAreContinuableIncidents) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TActionRecorder recorder;
  TClipboardRecorder clipboard;
  // The pipeline hooks are saved here and restored at the end; the report hooks go back with the
  // recorder.
  const TPipelineHooks savedPipeline = PipelineHooks();
  PipelineHooks().exceptionBoxLoop = nullptr;
  PipelineHooks().showAssistant = nullptr;
  PipelineHooks().startCompletion = nullptr;
  // Ctrl+C in the tab control or its page reaches the copy hook, which fails as mode says.
  PipelineHooks().copyToClipboard = [](const std::u16string&) { TWindowFailures::FailNow(); };
  // The send button's action fails the same way through fireAction.
  ExceptionReportHooks().fireAction = [](uintptr_t, TExceptAction, TIFaxorException&) {
    TWindowFailures::FailNow();
    return true;
  };
  ASSERT_TRUE(StartHandlingThread());
  AddExceptionHandler(&TWindowFailures::Handler, stDontSync, epQuickFiltering);
  // The main thread serves its messages while its incident is handled, as a
  // program's bare details view would.
  NoteMainThread();
  // True only when this thread is the one noted as main; only then is a second failure arranged.
  const bool serving = MainThreadId() == GetCurrentThreadId();
  enum TWhere { box, tabControl, page };
  const struct {
    const char* name;
    TWhere where;
    int mode;
  } cases[] = {
      {"a throw in the box", box, 1},          {"a fault in the box", box, 2},
      {"a throw in the tab control", tabControl, 1}, {"a fault in the tab control", tabControl, 2},
      {"a throw in the page", page, 1},        {"a fault in the page", page, 2},
  };
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  const BYTE control = keys[VK_CONTROL];
  keys[VK_CONTROL] = 0x80;  // Ctrl+C in the tab control and the page
  SetKeyboardState(keys);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = NewReport(u"Failure test.");
    report->SetAutoShowBugReport(true);
    FillReport(*report);
    TExceptionBox theBox(report.get(), false, false, false);
    Pump(5);
    HWND tabs = FindChild(theBox.MainWnd(), WC_TABCONTROLW);
    ASSERT_NE(tabs, nullptr);
    // The box itself receives a click on send; the tab control or its page receives Ctrl+C, since
    // Control is held in this thread's keyboard state.
    HWND target = c.where == box ? theBox.MainWnd() : c.where == tabControl ? tabs : GetWindow(tabs, GW_CHILD);
    ASSERT_NE(target, nullptr);
    TWindowFailures::seen.clear();
    // A second failure is arranged only for the tab control and the page, and only while this
    // thread serves messages.
    TWindowFailures::failAgain = c.where != box && serving ? target : nullptr;
    TWindowFailures::mode = c.mode;
    if (c.where == box) {
      PostMessageW(target, WM_COMMAND, MAKEWPARAM(kBoxButtonIdBase + bSendBugReport, BN_CLICKED),
                   reinterpret_cast<LPARAM>(theBox.Button(bSendBugReport)));
    } else {
      PostMessageW(target, WM_KEYDOWN, 'C', 0);
    }
    // About 600 ms for the failure, its incident and any second failure to run their course.
    Pump(60);
    // Failures are switched off before the checks, so later messages to the box do not fail.
    TWindowFailures::mode = 0;
    TWindowFailures::failAgain = nullptr;
    std::vector<TWindowFailures::TSeen> seen;
    {
      std::lock_guard<std::mutex> hold(TWindowFailures::lock);
      seen = TWindowFailures::seen;
    }
    // Exactly one incident per case, even when a second failing message arrived while it was
    // handled.
    ASSERT_EQ(seen.size(), 1u) << "one incident, none for the failure while it was handled";
    EXPECT_TRUE(seen[0].canContinue);
    if (c.mode == 1) {
      EXPECT_NE(seen[0].exceptClass.find(u"runtime_error"), std::u16string::npos) << TextToUtf8(seen[0].exceptClass);
      // The message starts with the thrown text; the class names runtime_error.
      EXPECT_EQ(seen[0].message.rfind(u"failed inside the box", 0), 0u) << TextToUtf8(seen[0].message);
    } else {
      // A fault is reported with a message that starts "Fault at address $".
      EXPECT_EQ(seen[0].message.rfind(u"Fault at address $", 0), 0u) << TextToUtf8(seen[0].message);
    }
    // Still usable: the box answers and its tabs still switch pages.
    EXPECT_TRUE(IsWindow(theBox.MainWnd()));
    // The box still switches pages: tab 2 is selected, 1801 is sent, and a page exists.
    SendMessageW(tabs, TCM_SETCURSEL, 2, 0);
    SendMessageW(theBox.MainWnd(), 1801, 1357, 2468);
    EXPECT_NE(GetWindow(tabs, GW_CHILD), nullptr);
    theBox.CloseMainWnd();
  }
  // Control goes back to its earlier state, then the handler and the handling thread are removed
  // before the pipeline hooks are restored.
  keys[VK_CONTROL] = control;
  SetKeyboardState(keys);
  RemoveExceptionHandler(&TWindowFailures::Handler);
  StopHandlingThread();
  PipelineHooks() = savedPipeline;
}

// ---- The windowed example ------------------------------------------------------------------------
std::u16string Program(const char16_t* name) { return EnvironmentText(u"VONTRELL_BIN") + u"\\" + name; }

// One run of an example program in a fresh temporary folder: its process, the log file it writes
// there, and whether it started.
struct TExample {
  PROCESS_INFORMATION pi{};
  TempFolder folder;
  std::u16string log;
  bool started = false;

  // The log path reaches the child through FAXOR_BOX_EXAMPLE_LOG, set only around CreateProcessW
  // so the child inherits it and this process drops it again. The child runs with the temporary
  // folder as its working folder and `word` as its argument.
  TExample(const char* word, const char16_t* program = u"faxor_box_example.exe") {
    log = folder / u"example.log";
    SetEnvironmentVariableW(L"FAXOR_BOX_EXAMPLE_LOG", WideText(log));
    std::u16string command = u"\"" + Program(program) + u"\" " + Utf8ToText(word);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring line(WideText(command));
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             WideText(folder.path()), &si, &pi) != FALSE;
    SetEnvironmentVariableW(L"FAXOR_BOX_EXAMPLE_LOG", nullptr);
  }
  // A child still running at the end is ended with exit code 99, so a failed case does not leave
  // it behind.
  ~TExample() {
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Waits up to `ms` milliseconds (30 s by default) and returns 0xFFFFFFFF when the process has
  // not ended by then.
  DWORD ExitCode(DWORD ms = 30000) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return 0xFFFFFFFF;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
  std::string Log() { return ReadWholeFile(log); }
};

// Posts the click a real button would send: BN_CLICKED with the id kBoxButtonIdBase plus index,
// and the button's handle in lParam.
void Click(HWND box, int index) {
  HWND button = GetDlgItem(box, kBoxButtonIdBase + index);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(kBoxButtonIdBase + index, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

constexpr wchar_t kExampleTitle[] = L"Faxor box example";

TEST(ExceptionBoxExample, ChoicesEndTheProgramAsTheyShould) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  struct TCase {
    const char* word;
    int button;  // -1: Escape
    DWORD exitCode;
    const char* logHas;
  };
  // Per crash word: the button pressed (-1 for Escape), the expected exit code (0 after continue,
  // 1 after close or Escape, 2 after restart) and a text the log must hold.
  const TCase cases[] = {
      {"av-in-thread", bContinueApplication, 0, "thread exit code: -1"},
      {"throw-in-thread", bCloseApplication, 1, "start throw-in-thread"},
      {"av-read", bCloseApplication, 1, "start av-read"},
      {"div0", bRestartApplication, 2, "restarted"},
      {"throw", -1, 1, "start throw"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.word);
    const DWORD start = GetTickCount();
    TExample example(c.word);
    ASSERT_TRUE(example.started);
    HWND box = WaitForBox(kExampleTitle, nullptr, 30000);
    ASSERT_NE(box, nullptr);
    // The example waits 300 ms with its window up before it fails.
    std::printf("%s: the box is up %lu ms after the start\n", c.word, static_cast<unsigned long>(GetTickCount() - start));
    DWORD pid = 0;
    GetWindowThreadProcessId(box, &pid);
    // The box found must belong to the example's process, not to another program with the same
    // title.
    EXPECT_EQ(pid, example.pi.dwProcessId);
    // A fault of the main thread cannot continue: the continue button is off.
    const bool mainThread = std::string(c.word).find("thread") == std::string::npos;
    HWND cont = GetDlgItem(box, kBoxButtonIdBase + bContinueApplication);
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(IsWindowEnabled(cont) == FALSE, mainThread);
    if (std::string(c.word) == "av-read") {
      Sleep(500);  // painted
      // The box is another process's window, so the whole screen is captured.
      KeepShot(u"exception-box-example-av-read", false);
    }
    if (c.button < 0) {
      PostMessageW(box, WM_KEYDOWN, VK_ESCAPE, 0);
    } else {
      Click(box, c.button);
    }
    EXPECT_EQ(example.ExitCode(), c.exitCode);
    // After a restart the new process needs time to write "restarted" into the same log.
    if (c.exitCode == 2) Sleep(2000);  // the new process writes its line
    EXPECT_NE(example.Log().find(c.logHas), std::string::npos) << example.Log();
  }
}

// The x of the countdown line on the timed button's screen pixels (the
// button face colour on the dark background), -1 when none is seen.
int CountdownLineX(HWND button) {
  // Scans the screen row one pixel below the button's top from left to right and returns the
  // offset of the first pixel in the button face colour, or -1. Example: if the first such pixel
  // is at r.left + 30, it returns 30.
  RECT r;
  GetWindowRect(button, &r);
  HDC screen = GetDC(nullptr);
  int found = -1;
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  for (int x = r.left; x < r.right && found < 0; ++x)
    if (GetPixel(screen, x, r.top + 1) == face) found = x - r.left;
  ReleaseDC(nullptr, screen);
  return found;
}

TEST(ExceptionBoxExample, CountdownRunsOverTheCloseButtonAndCloses) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TExample example("av-in-thread", u"faxor_box_example_timed.exe");
  ASSERT_TRUE(example.started);
  HWND box = WaitForBox(kExampleTitle, nullptr, 30000);
  ASSERT_NE(box, nullptr);
  const DWORD shown = GetTickCount();
  HWND closeButton = GetDlgItem(box, kBoxButtonIdBase + bCloseApplication);
  ASSERT_NE(closeButton, nullptr);
  RECT r;
  GetClientRect(closeButton, &r);
  std::vector<std::pair<DWORD, int>> seen;
  // Four samples, about 500 ms apart, of where the line stands.
  for (int i = 0; i < 4; ++i) {
    Sleep(500);
    const int x = CountdownLineX(closeButton);
    seen.emplace_back(GetTickCount() - shown, x);
  }
  KeepShot(u"exception-box-countdown", false);
  // The line moves right with the time: elapsed * width / 3000 (within the
  // time the test needs to look).
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    // The line is expected at elapsed * width / 3000. Example: 1000 ms on a 90-pixel-wide button
    // gives 30; the tolerance is then 90 / 6 + 4 = 19 pixels.
    const int expected = static_cast<int>(seen[i].first * static_cast<DWORD>(r.right) / 3000);
    EXPECT_GE(seen[i].second, 0);
    EXPECT_NEAR(seen[i].second, expected, r.right / 6 + 4);
    // Each sample must lie strictly right of the one before it.
    if (i > 0) EXPECT_GT(seen[i].second, seen[i - 1].second);
  }
  // At the end the close button fires by itself.
  EXPECT_EQ(example.ExitCode(), 1u);
  const DWORD total = GetTickCount() - shown;
  EXPECT_GE(total, 2500u);
}

TEST(ExceptionBoxExample, PressingAButtonStopsTheCountdown) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TExample example("av-in-thread", u"faxor_box_example_timed.exe");
  ASSERT_TRUE(example.started);
  HWND box = WaitForBox(kExampleTitle, nullptr, 30000);
  ASSERT_NE(box, nullptr);
  // Moving the focus to the send button stops the countdown for good.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(kBoxButtonIdBase + bSendBugReport, BN_SETFOCUS),
               reinterpret_cast<LPARAM>(GetDlgItem(box, kBoxButtonIdBase + bSendBugReport)));
  // 4.5 seconds is past the 3 seconds the countdown takes elsewhere; the box and the process must
  // still be there.
  Sleep(4500);
  EXPECT_TRUE(IsWindow(box));
  EXPECT_EQ(WaitForSingleObject(example.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  Click(box, bContinueApplication);
  // Continue then lets the process end normally with 0.
  EXPECT_EQ(example.ExitCode(), 0u);
}

TEST(ExceptionBoxExample, FrozenMainThreadShowsTheFreezeBox) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TExample example("freeze", u"faxor_box_example_freeze.exe");
  ASSERT_TRUE(example.started);
  HWND box = WaitForBox(kExampleTitle, nullptr, 30000);
  ASSERT_NE(box, nullptr);
  // The box's first Static child holds the message text.
  HWND message = FindWindowExW(box, nullptr, L"Static", nullptr);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(WindowText(message), u"The application seems to be frozen.");
  KeepShot(u"exception-box-freeze", false);
  // Closing from the freeze box ends the program with 1.
  Click(box, bCloseApplication);
  EXPECT_EQ(example.ExitCode(), 1u);
}

// A message of several lines that holds texts like placeholders: the box
// shows it as the program wrote it, nothing in it filled in.
TEST(ExceptionBoxExample, TheMessageIsShownAsWritten) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TExample example("throw-lines");
  ASSERT_TRUE(example.started);
  HWND box = WaitForBox(kExampleTitle, nullptr, 30000);
  ASSERT_NE(box, nullptr);
  HWND message = FindWindowExW(box, nullptr, L"Static", nullptr);
  ASSERT_NE(message, nullptr);
  // The placeholder-like texts and %LF% appear exactly as the program wrote them; only the box's
  // fixed sentence and the class in brackets come before them.
  EXPECT_EQ(TextToUtf8(WindowText(message)),
            "An error occurred in the application. [std::logic_error] Import failed at 50%date% in %userappdata%\r\n"
            ".\r\n.a line\r\n%LF%end.");
  Click(box, bCloseApplication);
  EXPECT_EQ(example.ExitCode(), 1u);
}

// The tick count a log line "<what> at <ticks>" names, 0 when there is none.
DWORD LoggedTick(const std::string& log, const std::string& what) {
  // Finds the first "<what> at " in the log and reads the number after it; stoul stops at the
  // first character that is not a digit. Example: "frozen at 12345" gives 12345.
  const size_t at = log.find(what + " at ");
  return at == std::string::npos ? 0 : DWORD(std::stoul(log.substr(at + what.size() + 4)));
}

// The freeze box comes after the freeze timeout (2 s) and goes by itself
// once the main thread serves its messages again; the program continues.
TEST(ExceptionBoxExample, FreezeBoxGoesWhenTheMainThreadAnswersAgain) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  // The freeze lasts long enough that the box comes up, then the main thread wakes and the program
  // goes on.
  TExample example("freeze 6", u"faxor_box_example_freeze.exe");
  ASSERT_TRUE(example.started);
  HWND box = WaitForBox(kExampleTitle, nullptr, 30000);
  ASSERT_NE(box, nullptr);
  const DWORD shown = GetTickCount();
  while (IsWindow(box) && GetTickCount() - shown < 30000) Sleep(20);
  const DWORD gone = GetTickCount();
  EXPECT_FALSE(IsWindow(box));
  EXPECT_EQ(example.ExitCode(), 0u);
  const std::string log = example.Log();
  // Both tick counts must be in the log.
  const DWORD frozen = LoggedTick(log, "frozen"), awake = LoggedTick(log, "awake");
  ASSERT_NE(frozen, 0u) << log;
  ASSERT_NE(awake, 0u) << log;
  // The watch asks ten times a tenth of the timeout before it reports.
  EXPECT_GE(shown - frozen, 1900u) << log;
  // The box comes at least 1.9 and less than 6 seconds after the freeze began.
  EXPECT_LT(shown - frozen, 6000u) << log;
  // Nobody pressed a button: the box went after the main thread woke up,
  // within the little time it takes to serve the probe.
  EXPECT_GE(gone + 50, awake) << log;
  // The box went within 2 seconds after the main thread woke.
  EXPECT_LT(gone - awake, 2000u) << log;
  // The example's freeze case ran to its end.
  EXPECT_NE(log.find("end of case freeze"), std::string::npos) << log;
}

}  // namespace
