// The exception box: the window that tells the user that the application
// failed and offers what can be done (send, save, print, show the bug
// report, continue, restart, close), built from raw Win32 windows. The
// buttons are owner-drawn into one off-screen DIB section; a countdown line
// runs over the timed button; other threads reach the box only through its
// own messages (1801 the report changed, 1802 show the details, 1803 close,
// WM_NULL 777/777 close). The box never acts itself: every button calls one
// of the report's action methods.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "faxor/report/exception_report.h"
#include "faxor/ui/box_text.h"
#include "faxor/ui/report_views.h"

inline constexpr wchar_t kExceptionBoxClass[] = L"FaxorWndClass";
inline constexpr UINT kBoxTimerId = 777;
inline constexpr UINT kBoxReportChangedMsg = WM_USER + 777;  // 1801
inline constexpr UINT kBoxDetailsMsg = WM_USER + 778;        // 1802
inline constexpr UINT kBoxCloseWndMsg = WM_USER + 779;       // 1803
// Control ids of the buttons: kBoxButtonIdBase + TFaxorButton.
inline constexpr int kBoxButtonIdBase = 100;

class TExceptionBox {
 public:
  TExceptionBox(IFaxorException* exc, bool defaultMsgBox, bool detailsBtn, bool makeSound);
  // The bare details view: only the tab control with its pages, inside a
  // window somebody else owns, at rect (2 pixels larger each way); the
  // report comes with UpdateException.
  TExceptionBox(HWND parent, const RECT& rect);
  ~TExceptionBox();
  // Shows another report (none: empty pages), keeping the selected tab
  // where it can.
  void UpdateException(IFaxorException* exc);
  HWND TabControl() const { return FTabs; }
  TExceptionBox(const TExceptionBox&) = delete;
  TExceptionBox& operator=(const TExceptionBox&) = delete;

  HWND MainWnd() const { return FMainWnd; }
  bool Reshow() const { return FReshow; }
  bool DefaultMsgBox() const { return FDefaultMsgBox; }
  // The button window of a TFaxorButton (0 when not shown).
  HWND Button(int index) const;

  int32_t GetTextWidth(int32_t add, const std::u16string& str, bool vis, int32_t* lastW = nullptr);
  void CloseMainWnd();
  void DoDetails();
  static void BugReportChanged(void* object, bool complete, const std::u16string& bugReport,
                               IFaxorException* exceptIntf);

 private:
  static LRESULT CALLBACK StaticWndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT DialogWndMethod(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  void DrawGraphic(HDC dc, int offset, HWND window, COLORREF backColor, int size, bool overBits);
  void DrawButton(COLORREF textColor, COLORREF backColor, COLORREF decColor, HWND window, HDC dc, int newX,
                  const RECT& pr, bool pushed, bool focused);
  void FlashButton(COLORREF f1, COLORREF b1, COLORREF d1, COLORREF f2, COLORREF b2, COLORREF d2, HWND window,
                   HDC dc);
  void PaintButtonState(HWND button, bool focused);
  void StopCountdown();
  void OnTimer();
  void PressButton(HWND button);
  void CloseBySystem();
  void PaintLabel(HDC dc);
  void CheckTabs();
  void CheckCurrentTab();
  // The report's lists, none without a report.
  std::shared_ptr<IFaxorFields> HeaderFields() const;
  std::shared_ptr<IFaxorFields> SectionFields() const;
  void CopyToClipboard();
  void BuildListView(const RECT& rect, const TReportView& view);
  void DrawListItem(const DRAWITEMSTRUCT& item);
  void JumpFromRow(int row);
  static LRESULT CALLBACK ListViewWndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK EditWndMethod(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  bool IsOwnerDrawn() const { return !FDefaultMsgBox && !FUgly; }

  HDC FTmpDC = nullptr;
  HBITMAP FTmpBmp = nullptr;
  HFONT FFont1 = nullptr, FFont2 = nullptr, FFont3 = nullptr;
  int32_t FTmpWidth = 0;
  uint32_t* FTmpBits = nullptr;
  HGDIOBJ FOldBmp = nullptr, FOldFont = nullptr;
  HWND FMainWnd = nullptr;
  HWND FTabs = nullptr;
  HWND FEdit = nullptr;
  WNDPROC FOldListViewWndProc = nullptr;
  WNDPROC FPrevEditWndProc = nullptr;
  HIMAGELIST FImageList = nullptr;
  TColumns FColumns;
  TItems FItems;
  bool FCallStackView = false;
  HWND FButtons[7] = {};
  HWND FTimerBtn = nullptr;
  DWORD FLastFocusTime = 0;
  bool FDefaultMsgBox = false;
  bool FReshow = false;
  bool FUgly = false;
  bool FDetailsOpen = false;
  int32_t FBtnHeight = 22;
  DWORD FTime = 0;
  UINT_PTR FTimer = 0;
  int32_t FOldX = -1;
  HWND FIcoWnd = nullptr;
  HWND FLastFocused = nullptr;
  IFaxorException* FExc = nullptr;
  int32_t FMinWidth = 0, FMinHeight = 0;
  bool FSizingDone = false;
  int32_t FCurrentTab = -1;
  std::u16string FCurrentTabContent;
  bool FShuttingDown = false;
  int32_t FNCLabelX = 0, FNCLabelY = 0, FNCLabelW = 0;
  bool FNCLabelIn = false;
  bool FCallbackRegistered = false;
  bool FDetailsView = false;  // the second constructor: FMainWnd is not ours
  void CreateDrawingObjects();
};

// The modal loop the pipeline runs around the box in the handling thread,
// with the reshow for the details. form: ssFullBox, ssDetailBox or
// ssSimpleBox.
void ExceptionBoxLoop(TIFaxorException& report, TFaxorShowSetting form);

// Registers the common controls the box's views use (once).
void PrepareExceptionBox();

// The HTML error page of a web application for the report.
std::u16string BugReportHtmlPage(TIFaxorException& report, const std::u16string& bugReport);

// Ctrl+C in the box: the whole bug report when the details open at once,
// else the exception message.
std::u16string BoxCopyText(IFaxorException& report);

