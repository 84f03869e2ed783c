/*
 * Builds and runs the exception box. The constructor reads the report's options and measures
 * captions and the message in a memory DC. It then lays out the buttons (one row, or a stacked
 * column at the right), a static or scrolling message, a separator strip with a link label and,
 * with open details, a tab control whose page shows the report as an edit or an owner-drawn list
 * view. StaticWndProc, and the subclass procedures of the tab control and its page, run each
 * message through GuardedMessage, so a failure becomes a reported incident and the box stays
 * usable. Owner-drawn buttons are painted off screen into a DIB section and then copied, and a
 * timer draws a countdown line over the timed button and clicks it when the line runs out.
 * ExceptionBoxLoop runs a modal loop per box and builds the box again with details open when a box
 * asks to be shown again.
 */
#include "faxor/ui/exception_box_win.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "faxor/handling/folders_win.h"
#include "faxor/handling/freeze_watch_win.h"
#include "faxor/handling/ide_jump_win.h"
#include "faxor/handling/interception_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/ui/builtin_forms_win.h"
#include "support/memory_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// The box's message: the option as written, its placeholders filled in
// once (the message itself is never searched for more).
std::u16string BoxMessage(IFaxorException* exc, const std::u16string& message) {
  // Without the settings interface the report's already formatted message is used. Otherwise the
  // raw option text is expanded here, with the split message as the message placeholder's value.
  auto* ex = dynamic_cast<IFaxorSettingsEx*>(exc);
  if (ex == nullptr) return exc->GetExceptMsg();
  std::u16string text = ex->GetSelf()->GetPropRawStr("ExceptMsg");
  std::u16string errorDetails;
  if (std::shared_ptr<IFaxorFields> sections = exc->GetBugReportSections())
    if (sections->GetItemCount() > 0) errorDetails = sections->GetContent(u"Error Details");
  ExpandPlaceholders(reinterpret_cast<HMODULE>(exc->Module()), text, exc->GetExceptClass(), errorDetails, u"",
                     &message);
  return text;
}

// The per-channel shift, 16 in each channel, that ShiftColor applies to the face of a normal
// button.
constexpr COLORREF kShift = 0x101010;
constexpr int kImageCount = 9;
// Indexed by the button index kept in each button's user data, which makes each picture follow its
// button. The last two entries are the can't-continue picture and the large icon.
const char* const kImageNames[kImageCount] = {"FAXORISEND",  "FAXORISAVE",    "FAXORIPRINT",
                                              "FAXORISHOW",  "FAXORICONTINUE", "FAXORIRESTART",
                                              "FAXORICLOSE", "FAXORICANTCONTINUE", "FAXORIBIG"};
constexpr int kCantContinueImage = 7, kBigImage = 8;
// The least height the open details keep below a message that scrolls.
constexpr int32_t kMinDetailsHeight = 200;
// The link label beside the separator line and the page it opens.
constexpr char16_t kLabelText[] = u"crash reports by Faxor";
constexpr wchar_t kLabelPage[] = L"https://faxor.invalid/";

// The module searched for picture resources. Each box constructor sets it from its report's
// module, falling back to the executable, and a later box overwrites it.
HMODULE gPictureModule = nullptr;

std::u16string TabCaption(HWND tabs, int index);

// The pixels of a picture resource (40-byte header first), none when the
// resource is missing or has another size.
const uint8_t* FindPicture(int index, int size) {
  // An index outside the table finds no picture.
  if (index < 0 || index >= kImageCount) return nullptr;
  HMODULE module = gPictureModule != nullptr ? gPictureModule : GetModuleHandleW(nullptr);
  HRSRC info = FindResourceA(module, kImageNames[index], reinterpret_cast<LPCSTR>(RT_BITMAP));
  if (info == nullptr) return nullptr;
  // The resource must be exactly a 40-byte header plus 4 bytes per pixel, e.g. 40 + 4 × 256 = 1064
  // bytes for size 16. Any other size yields null and nothing is drawn.
  if (SizeofResource(module, info) != 40u + 4u * static_cast<unsigned>(size * size)) return nullptr;
  HGLOBAL data = LoadResource(module, info);
  return data != nullptr ? static_cast<const uint8_t*>(LockResource(data)) : nullptr;
}

// Queried on every call. Callers treat more than 14 bits as deep enough for shaded colours and
// fades.
int ScreenBits() {
  HDC screen = GetDC(nullptr);
  const int bits = GetDeviceCaps(screen, BITSPIXEL);
  ReleaseDC(nullptr, screen);
  return bits;
}

// Shifts a colour by dec per channel: up (saturating) unless two or more
// channels would overflow, then down (floor 0).
COLORREF ShiftColor(COLORREF color, COLORREF dec) {
  // Example: RGB(250,250,10) shifted by 16 has two overflowing channels, so all three go down, to
  // (234,234,0). RGB(250,10,10) has one overflowing channel, so all go up and it saturates, to
  // (255,26,26).
  int c[3] = {GetRValue(color), GetGValue(color), GetBValue(color)};
  const int d[3] = {GetRValue(dec), GetGValue(dec), GetBValue(dec)};
  int overflow = 0;
  for (int i = 0; i < 3; ++i)
    if (c[i] + d[i] > 255) ++overflow;
  for (int i = 0; i < 3; ++i) c[i] = overflow < 2 ? std::min(255, c[i] + d[i]) : std::max(0, c[i] - d[i]);
  return RGB(c[0], c[1], c[2]);
}

// Halves the shift for disabled buttons, giving them a weaker tint.
COLORREF HalfColor(COLORREF c) { return RGB(GetRValue(c) / 2, GetGValue(c) / 2, GetBValue(c) / 2); }

// Weighted average per channel; e.g. wa 3, wb 1 and total 4 give three quarters of a and one
// quarter of b.
COLORREF Mix(COLORREF a, COLORREF b, int wa, int wb, int total) {
  return RGB((GetRValue(a) * wa + GetRValue(b) * wb) / total, (GetGValue(a) * wa + GetGValue(b) * wb) / total,
             (GetBValue(a) * wa + GetBValue(b) * wb) / total);
}

// The index stored in the window's user data by place, or set for the icon and the disabled
// Continue button. It selects the window's picture.
int ButtonIndex(HWND window) { return static_cast<int>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

std::u16string WindowText(HWND window, int limit) {
  std::wstring buffer(static_cast<size_t>(limit) + 1, L'\0');
  const int n = GetWindowTextW(window, buffer.data(), limit + 1);
  // At most limit characters are read; a failed call (0) or a negative count gives an empty
  // string.
  return FromWide(buffer.data(), static_cast<size_t>(std::max(0, n)));
}

// The simple box's title: the executable's file name without folder and extension, e.g.
// "C:\dir\app.exe" gives "app".
std::u16string ExecutableTitle() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string name = FromWide(path);
  const size_t slash = name.find_last_of(u"\\/:");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos) name.erase(dot);
  return name;
}

// Set while this thread reports a failure of the box's windows: a failure
// of a message handled meanwhile (the waiting thread serves its messages)
// is not reported again.
thread_local bool tReportingWindowFailure = false;

// A C++ exception or a fault inside a message of the box, its tab control or
// its page goes to the pipeline as an incident the application can continue
// from; the box stays usable.
void ReportWindowFailure(const std::exception_ptr& caught, uintptr_t faultAddress) {
  // Failures that come while this thread is already reporting one, or while the process is inside
  // exception handling, are dropped. TReset clears the flag on every way out, including through
  // the catch.
  if (tReportingWindowFailure || InsideProcessException()) return;
  tReportingWindowFailure = true;
  struct TReset {
    ~TReset() { tReportingWindowFailure = false; }
  } reset;
  try {
    TExceptObject object;
    // A C++ exception is described from its own object. A fault gets a fixed class and a message
    // with its address in hex.
    if (caught) {
      object = CppExceptionObject(caught);
    } else {
      object.ExceptClass = u"ZelException";
      object.ExceptMessage = u"Fault at address $" + HexText(faultAddress) + u" in a window of the exception box.";
      object.ExtException = true;
    }
    // The fault address is passed as the exception address only for a fault. Anything
    // ProcessException throws is swallowed so it cannot leave the window procedure.
    ProcessException(etNormal, &object, caught ? nullptr : reinterpret_cast<const void*>(faultAddress), nullptr,
                     nullptr, nullptr, esManual, nullptr, 0, 0, true);
  } catch (...) {
  }
}

// Handles one message under a guard against C++ exceptions and faults; a
// failure is reported and the message answers 0.
template <typename F>
LRESULT GuardedMessage(F&& handle) {
  // Exceptions are caught inside the lambda, so GuardedRun only has to deal with faults. If it
  // does not report a normal return, or an exception was caught, the failure goes to
  // ReportWindowFailure and the message answers 0 instead of result.
  LRESULT result = 0;
  std::exception_ptr caught;
  uintptr_t faultAddress = 0;
  const bool returned = GuardedRun(
      [&] {
        try {
          result = handle();
        } catch (...) {
          caught = std::current_exception();
        }
      },
      &faultAddress);
  if (returned && !caught) return result;
  ReportWindowFailure(caught, faultAddress);
  return 0;
}

}  // namespace

// ---- Creating -----------------------------------------------------------------------------
TExceptionBox::TExceptionBox(IFaxorException* exc, bool defaultMsgBox, bool detailsBtn, bool makeSound)
    : FDefaultMsgBox(defaultMsgBox), FExc(exc) {
  // The box holds its own reference for its lifetime; the destructor releases it.
  if (FExc != nullptr) FExc->AddRef();
  // With FUgly the full box draws its buttons with system frames instead of flat faces. The simple
  // box is never FUgly.
  FUgly = !FDefaultMsgBox && exc->GetNoOwnerDrawButtons();
  FImageList = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1);
  gPictureModule = reinterpret_cast<HMODULE>(exc->Module());
  if (gPictureModule == nullptr) gPictureModule = GetModuleHandleW(nullptr);

  const bool full = !FDefaultMsgBox;
  // When the details open by themselves, the Show button is hidden because the details are already
  // on screen.
  if (full && exc->GetAutoShowBugReport()) exc->SetShowBtnVisible(false);
  FDetailsOpen = full && exc->GetAutoShowBugReport();

  // The focused button.
  if (AutoActionDue(exc->GetAutoClose()) && exc->GetCloseBtnVisible()) {
    // Priority: a due automatic close, then a due restart, then an allowed automatic continue,
    // each only when its button is visible. The same order picks the timed button further down.
    exc->SetFocusedButton(bCloseApplication);
  } else if (AutoActionDue(exc->GetAutoRestart()) && exc->GetRestartBtnVisible()) {
    exc->SetFocusedButton(bRestartApplication);
  } else if (exc->GetAutoContinue() && exc->GetContinueBtnVisible() && exc->GetCanContinue()) {
    exc->SetFocusedButton(bContinueApplication);
  }

  // The message.
  const std::u16string split = SplitBoxMessage(exc->GetExceptMessage());
  std::u16string text, title;
  HMODULE module = reinterpret_cast<HMODULE>(exc->Module());
  // A freeze shows the frozen message in both boxes, with the split message as placeholder value.
  // Otherwise the full box expands its option text and the simple box shows the split message
  // unchanged.
  const bool frozen = exc->GetExceptType() == etFrozen;
  if (full) {
    if (frozen) {
      text = exc->GetFrozenMsg();
      ExpandPlaceholders(module, text, exc->GetExceptClass(), u"", u"", &split);
    } else {
      text = BoxMessage(exc, split);
    }
    // The full box takes its title from the report; the simple box uses the executable's name.
    title = exc->GetTitleBar();
  } else {
    if (frozen) {
      text = exc->GetFrozenMsg();
      ExpandPlaceholders(module, text, exc->GetExceptClass(), u"", u"", &split);
    } else {
      text = split;
    }
    title = ExecutableTitle();
  }

  // The window.
  WNDCLASSW wc{};
  wc.style = CS_CLASSDC | CS_PARENTDC;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kExceptionBoxClass;
  RegisterClassW(&wc);  // a second registration fails harmlessly
  DWORD style = WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  // Only a box with open details can be resized, minimised or maximised. Otherwise those entries
  // are removed from the system menu below.
  if (FDetailsOpen) style |= WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  FMainWnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, kExceptionBoxClass, WideText(title), style, 0, 0,
                             100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // Without a window the box has no main window, so ExceptionBoxLoop's inner loop ends at once.
  if (FMainWnd == nullptr) return;
  // Messages during CreateWindowExW went to DefWindowProcW. The box's procedure is installed only
  // after the this pointer is stored, so StaticWndProc always finds its box.
  SetWindowLongPtrW(FMainWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(FMainWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(StaticWndProc));
  if (!FDetailsOpen) {
    HMENU menu = GetSystemMenu(FMainWnd, FALSE);
    for (UINT command : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE}) RemoveMenu(menu, command, MF_BYCOMMAND);
  }

  // Fonts and the drawing DC.
  CreateDrawingObjects();

  // Measuring the buttons.
  int32_t w[7] = {};
  // The widest of the three application buttons; in the stacked layout they all get this width.
  int32_t lastW = 0;
  if (full) {
    // Each width is the caption's width plus 39. A hidden button measures 0, which later means it
    // is not created at all.
    w[bSendBugReport] = GetTextWidth(39, exc->GetSendBtnCaption(), exc->GetSendBtnVisible());
    w[bSaveBugReport] = GetTextWidth(39, exc->GetSaveBtnCaption(), exc->GetSaveBtnVisible());
    w[bPrintBugReport] = GetTextWidth(39, exc->GetPrintBtnCaption(), exc->GetPrintBtnVisible());
    w[bShowBugReport] = GetTextWidth(39, exc->GetShowBtnCaption(), exc->GetShowBtnVisible());
    w[bContinueApplication] = GetTextWidth(39, exc->GetContinueBtnCaption(), exc->GetContinueBtnVisible(), &lastW);
    w[bRestartApplication] = GetTextWidth(39, exc->GetRestartBtnCaption(), exc->GetRestartBtnVisible(), &lastW);
    w[bCloseApplication] = GetTextWidth(39, exc->GetCloseBtnCaption(), exc->GetCloseBtnVisible(), &lastW);
    // 26 pixels high with system frames, 22 with flat faces.
    FBtnHeight = FUgly ? 26 : 22;
  } else {
    w[bContinueApplication] = GetTextWidth(39, exc->GetOkBtnCaption(), true);
    w[bShowBugReport] = GetTextWidth(39, exc->GetDetailsBtnCaption(), detailsBtn);
    for (int i : {int(bContinueApplication), int(bShowBugReport)})
      if (w[i] > 0 && w[i] < 75) w[i] = 79;
    lastW = w[bContinueApplication];
    FBtnHeight = 23;
  }
  // Indexed like w. Buttons that the kind of box does not show get empty captions.
  const std::u16string captions[7] = {
      full ? exc->GetSendBtnCaption() : u"",     full ? exc->GetSaveBtnCaption() : u"",
      full ? exc->GetPrintBtnCaption() : u"",    full ? exc->GetShowBtnCaption() : exc->GetDetailsBtnCaption(),
      full ? exc->GetContinueBtnCaption() : exc->GetOkBtnCaption(),
      full ? exc->GetRestartBtnCaption() : u"",  full ? exc->GetCloseBtnCaption() : u""};

  // The drawing surface.
  FTmpWidth = std::max({lastW, w[0], w[1], w[2], w[3], 8}) - 4;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // The off-screen surface is as wide as the widest button (every button is placed 4 narrower than
  // its measured width) and one button high. DrawButton paints each button here before copying it,
  // and DrawGraphic blends pictures over these pixels.
  bi.bmiHeader.biWidth = FTmpWidth;
  bi.bmiHeader.biHeight = FBtnHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // A positive height makes the rows bottom-up, which DrawGraphic's row arithmetic depends on.
  FTmpBmp = CreateDIBSection(FTmpDC, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  FTmpBits = static_cast<uint32_t*>(bits);
  // If the section fails, FTmpBits stays null and DrawGraphic blends over the plain background
  // colour instead.
  if (FTmpBmp != nullptr) FOldBmp = SelectObject(FTmpDC, FTmpBmp);

  // Arranging.
  int R = 0;
  // R counts the visible application buttons: continue, restart and close.
  for (int i = bContinueApplication; i <= bCloseApplication; ++i)
    if (w[i] > 0) ++R;
  // L: at least one of the four report buttons is visible.
  const bool L = w[0] > 0 || w[1] > 0 || w[2] > 0 || w[3] > 0;
  // Stacked means the application buttons go one per row in a right-hand column, and the report
  // buttons go on the last row at the left.
  const bool stacked = full && R > 1 && L;
  if (R < 2 && !stacked) R = 2;  // one (or none) counts as two: everything in row 1
  int32_t W, M;
  // W is the width the buttons need; M is the horizontal room the message must leave free.
  if (!full) {
    // Simple box: OK and Details side by side plus 28, or OK alone plus 26.
    W = w[bShowBugReport] > 0 ? w[bContinueApplication] + w[bShowBugReport] + 28 : w[bContinueApplication] + 26;
    M = 26;
  } else if (stacked) {
    // Stacked: the report buttons plus the column's width. The message keeps clear of the column
    // (lastW + 40).
    W = w[0] + w[1] + w[2] + w[3] + lastW + 14;
    M = lastW + 40;
  } else {
    // One row: 14 plus the widths of all visible buttons.
    W = 14;
    for (int32_t x : w) W += x;
    M = 26;
  }
  // The large picture appears only when the resource exists at 32 × 32. It sits at (9,10) as a
  // disabled owner-drawn button and moves the message 40 pixels to the right.
  const bool picture = FindPicture(kBigImage, 32) != nullptr;
  if (picture) {
    M += 40;
    FIcoWnd = CreateWindowExW(0, L"Button", L"", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW, 9, 10, 32, 32,
                              FMainWnd, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(FIcoWnd, GWLP_USERDATA, kBigImage);
  }
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  const int captionH = GetSystemMetrics(SM_CYCAPTION);
  RECT work{0, 0, screenW, screenH};
  // If the query fails, the rectangle keeps the whole screen.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int32_t workW = work.right - work.left, workH = work.bottom - work.top;
  // The message's size at a width. A long message is measured by growing
  // prefixes until one is taller than the work area (it scrolls then): the
  // work stays linear and the heights far from the 16-bit coordinates.
  auto measure = [&](int32_t width, UINT flags, int32_t& outW, int32_t& outH) {
    // Starts with at most 4096 characters and doubles; e.g. 10000 characters are measured as 4096,
    // then 8192, then all 10000, unless a prefix is already taller than the work area.
    size_t n = std::min<size_t>(text.size(), 4096);
    for (;;) {
      RECT r{0, 0, width, 0};
      DrawTextW(FTmpDC, WideText(text), static_cast<int>(n), &r, flags | DT_CALCRECT | DT_NOPREFIX);
      outW = r.right - r.left;
      outH = r.bottom - r.top;
      // An early return gives the prefix's size, which is already enough to decide that the
      // message scrolls.
      if (n == text.size() || outH > workH) return;
      n = std::min(text.size(), 2 * n);
    }
  };
  int32_t textW = 0, textH = 0;
  // The wrap width is at least 664 minus the margin; e.g. W 300 and M 26 give 638.
  measure(std::max<int32_t>(W, 664) - M, DT_WORDBREAK, textW, textH);
  // The extra width of a resizable frame over a dialog frame, counted on both sides; 0 when the
  // box is not resizable.
  const int grow = FDetailsOpen ? 2 * (GetSystemMetrics(SM_CXFRAME) - GetSystemMetrics(SM_CXDLGFRAME)) : 0;
  // A message wider than the work area (a word without breaks) gets the
  // work area's width and scrolls.
  bool scrolls = false;
  const int32_t scrollW = GetSystemMetrics(SM_CXVSCROLL);
  // The message takes the work area's width less the margins (at least three scroll-bar widths)
  // and less a scroll bar. It is measured again with DT_EDITCONTROL, and the scroll bar's width is
  // then added back.
  if (textW + M + grow > workW) {
    textW = std::max<int32_t>(workW - M - grow, 3 * scrollW) - scrollW;
    int32_t wrappedW = 0;
    measure(textW, DT_WORDBREAK | DT_EDITCONTROL, wrappedW, textH);
    textW += scrollW;
    scrolls = true;
  }
  // Y is the top of the button rows. With the picture and a message under 26 pixels high, the rows
  // start at 31 so the picture fits; otherwise they start 5 below the text.
  int32_t Y = picture && textH < 26 ? 31 : textH + 5;
  // With three stacked application buttons, the rows move up one row (not above 7), so the first
  // one sits beside the message.
  if (R == 3 && stacked) Y = std::max(7, Y - (FBtnHeight + 4));
  // A layout that is not stacked always ends with R equal to 2.
  if (R == 3 && !stacked) R = 2;
  // A message taller than the work area leaves room for the buttons, the
  // label strip, the caption (and some of the details): it scrolls.
  {
    // The height of the label strip added below the buttons, when the box has one.
    const int32_t label = full || detailsBtn ? (FDetailsOpen ? 9 : 11) : 0;
    // Everything except the message that must fit in the work area: button rows, strip, caption,
    // frame growth and, with open details, kMinDetailsHeight.
    const int32_t rest = (full ? R * (FBtnHeight + 4) + 8 : 2 * FBtnHeight + 21) + label + captionH + grow +
                         (FDetailsOpen ? kMinDetailsHeight : 0);
    // The limit never falls below three caption heights; Y − textH is the gap above the rows,
    // which stays fixed.
    const int32_t maxTextH = std::max<int32_t>(workH - rest - (Y - textH), 3 * captionH);
    if (textH > maxTextH) {
      // Shrinking the message moves the button rows up by the same amount.
      Y -= textH - maxTextH;
      textH = maxTextH;
      // A message that did not scroll yet gains a scroll bar's width, but never beyond the work
      // area's width less the margins.
      if (!scrolls) textW = std::min<int32_t>(textW + scrollW, std::max<int32_t>(workW - M - grow, textW));
      scrolls = true;
    }
  }
  int32_t clientW = std::max(textW + M, W);
  // With open details the client area is at least 664 wide, unless the screen is narrower than 664
  // plus five caption heights.
  if (FDetailsOpen) clientW = std::max(clientW, std::min(664, screenW - 5 * captionH));

  // The buttons.
  auto place = [&](int index, int32_t x, int row, int32_t width) {
    // The full box owner-draws every button; the simple box uses standard push buttons. BS_NOTIFY
    // makes focus changes arrive as WM_COMMAND.
    DWORD bs = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_NOTIFY | (full ? BS_OWNERDRAW : BS_PUSHBUTTON);
    const bool focus = full ? index == static_cast<int>(exc->GetFocusedButton()) : index == bContinueApplication;
    bool takesFocus = false;
    // Only the first focused button that is created takes the focus. In the simple box it also
    // becomes the default push button for Enter.
    if (focus && FLastFocused == nullptr) {
      takesFocus = true;
      if (!full) bs |= BS_DEFPUSHBUTTON;
    }
    // The id kBoxButtonIdBase + index lets WM_COMMAND find the button. The width less 4 leaves a
    // gap to the next button, and row r lies at Y + r × (height + 4).
    HWND button = CreateWindowExW(0, L"Button", WideText(captions[index]), bs, x,
                                  Y + row * (FBtnHeight + 4), width - 4, FBtnHeight, FMainWnd,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(kBoxButtonIdBase + index)),
                                  GetModuleHandleW(nullptr), nullptr);
    SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1), 0);
    SetWindowLongPtrW(button, GWLP_USERDATA, index);
    FButtons[index] = button;
    if (takesFocus) FLastFocused = button;
  };
  if (full) {
    int32_t x = 6;
    // The report buttons run left to right from x = 6 on the last row.
    for (int i = bSendBugReport; i <= bShowBugReport; ++i)
      if (w[i] > 0) {
        place(i, x, R - 1, w[i]);
        x += w[i];
      }
    if (stacked) {
      // In the stacked column, continue takes row 0 and restart the next row (row 0 without
      // continue). Close takes the last row.
      const int32_t rx = clientW - lastW - 8;
      if (w[bContinueApplication] > 0) place(bContinueApplication, rx, 0, lastW);
      if (w[bRestartApplication] > 0) place(bRestartApplication, rx, w[bContinueApplication] > 0 ? 1 : 0, lastW);
      if (w[bCloseApplication] > 0) place(bCloseApplication, rx, R - 1, lastW);
    } else {
      // One row, aligned right; e.g. client width 500 and widths 80, 0 and 90 give rx = 322, so
      // continue sits at 322 and close at 402.
      int32_t rx = clientW - (w[4] + w[5] + w[6]) - 8;
      for (int i = bContinueApplication; i <= bCloseApplication; ++i)
        if (w[i] > 0) {
          place(i, rx, 1, w[i]);
          rx += w[i];
        }
    }
  } else {
    const int32_t ok = w[bContinueApplication], det = w[bShowBugReport];
    const int32_t x = det > 0 ? (clientW + 2 - ok - det) / 2 - 3 : (clientW + 4 - ok) / 2 - 3;
    place(bContinueApplication, x, 1, ok);
    if (det > 0) place(bShowBugReport, x + ok - 4 + 2, 1, det);
  }
  // A Continue that cannot continue is disabled and shows the can't-continue picture only when
  // Restart or Close exists. Otherwise it stays enabled, and PressButton closes the application
  // through it.
  if (HWND cont = FButtons[bContinueApplication];
      full && cont != nullptr && !exc->GetCanContinue() && (w[bRestartApplication] > 0 || w[bCloseApplication] > 0)) {
    EnableWindow(cont, FALSE);
    SetWindowLongPtrW(cont, GWLP_USERDATA, kCantContinueImage);
  }
  // The full box adds R rows below Y plus 8. The simple box has its one button row at row 1, so it
  // adds two button heights plus 21.
  int32_t H = full ? R * (FBtnHeight + 4) + Y + 8 : Y + 2 * FBtnHeight + 21;

  // The message and the label strip.
  const int32_t textX = picture ? 51 : 11;
  // A short message beside the picture is centred on it; e.g. textH 14 gives textY 18.
  const int32_t textY = picture && textH < 26 ? 12 + (26 - textH) / 2 : 12;
  HWND message;
  if (scrolls) {
    // A read-only edit scrolls; it breaks lines at CR LF only.
    std::u16string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
      // A lone LF gets a CR in front of it, e.g. "a\nb" becomes "a\r\nb"; existing CR LF pairs
      // stay as they are.
      if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) lines += u'\r';
      lines += text[i];
    }
    message = CreateWindowExW(0, L"Edit", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY,
                              textX, textY, textW, textH, FMainWnd, nullptr, GetModuleHandleW(nullptr), nullptr);
    // A limit of 0 lifts the edit's default text limit before the text is set.
    SendMessageW(message, EM_SETLIMITTEXT, 0, 0);
    SendMessageW(message, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1), 0);
    SetWindowTextW(message, WideText(lines));
  } else {
    message = CreateWindowExW(0, L"Static", WideText(text), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, textX, textY,
                              textW, textH, FMainWnd, nullptr, GetModuleHandleW(nullptr), nullptr);
    SendMessageW(message, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1), 0);
  }
  if (full || detailsBtn) {
    // The strip begins 8 above the current bottom. A nonzero FNCLabelY marks the strip as present
    // for painting and hit tests.
    FNCLabelY = H - 8;
    H += FDetailsOpen ? 9 : 11;
  }
  const int32_t detailsTop = H;
  if (FDetailsOpen) {
    // The details take up to 491 more pixels, at least kMinDetailsHeight, capped at the screen
    // height less five captions; e.g. H 150, screen 768 and caption 22 give min(641, max(658,
    // 350)) = 641.
    H = std::min(H + 491, std::max<int32_t>(screenH - 5 * captionH, H + kMinDetailsHeight));
    FTabs = CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 5,
                            detailsTop - 4, clientW - 15, H - detailsTop - 6, FMainWnd, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    SendMessageW(FTabs, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1), 0);
    // The property lets ListViewWndProc find the box; the tab control is subclassed so it can draw
    // and handle its page.
    SetPropW(FTabs, L"FaxorExceptionBox", this);
    FOldListViewWndProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(FTabs, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TExceptionBox::ListViewWndProc)));
    // Tabs first, so the page has a selection to build from.
    CheckTabs();
    CheckCurrentTab();
  }

  // Size and place.
  int32_t winW = clientW, winH = H + captionH;
  // The frame growth is counted once on each axis.
  winW += grow;
  winH += grow;
  // Centred on the screen, kept inside the work area.
  const int32_t left = std::clamp<int32_t>((screenW - winW) / 2, work.left, std::max<int32_t>(work.left, work.right - winW));
  const int32_t top = std::clamp<int32_t>((screenH - winH) / 2, work.top, std::max<int32_t>(work.top, work.bottom - winH));
  SetWindowPos(FMainWnd, nullptr, left, top, winW, winH, SWP_NOZORDER | SWP_NOACTIVATE);
  // The initial size is also the smallest size the user can drag to.
  FMinWidth = winW;
  FMinHeight = winH;
  // Set only now, so the sizing hooks in DialogWndMethod ignore the moves made during
  // construction.
  FSizingDone = true;

  // The label's position (right edge 15 pixels from the client edge).
  {
    HGDIOBJ old = SelectObject(FTmpDC, FFont3);
    SIZE size{};
    GetTextExtentPoint32W(FTmpDC, WideText(kLabelText), static_cast<int>(std::char_traits<char16_t>::length(kLabelText)),
                          &size);
    SelectObject(FTmpDC, old);
    RECT client;
    GetClientRect(FMainWnd, &client);
    FNCLabelW = size.cx;
    // PaintLabel recomputes FNCLabelX from the current width, so the label stays right-aligned
    // after resizing.
    FNCLabelX = client.right - 15 - size.cx;
  }

  // The timed button.
  if (full) {
    // Same order as the focus choice, but only for buttons that were actually created.
    if (AutoActionDue(exc->GetAutoClose()) && FButtons[bCloseApplication] != nullptr) {
      FTimerBtn = FButtons[bCloseApplication];
    } else if (AutoActionDue(exc->GetAutoRestart()) && FButtons[bRestartApplication] != nullptr) {
      FTimerBtn = FButtons[bRestartApplication];
    } else if (exc->GetAutoContinue() && FButtons[bContinueApplication] != nullptr && exc->GetCanContinue()) {
      FTimerBtn = FButtons[bContinueApplication];
    }
  }
  if (FLastFocused != nullptr) SetFocus(FLastFocused);

  if (makeSound) MessageBeep(MB_ICONHAND);
  ShowWindow(FMainWnd, SW_SHOWNORMAL);
  if (IsIconic(FMainWnd)) ShowWindow(FMainWnd, SW_RESTORE);
  BringWindowToTop(FMainWnd);
  SetForegroundWindow(FMainWnd);
  // The focus is set again once the window is shown and brought to the foreground.
  if (FLastFocused != nullptr) SetFocus(FLastFocused);
  // The countdown starts once the box has its focus: from now on any button
  // that gains or loses the focus stops it.
  if (FTimerBtn != nullptr) {
    FTime = GetTickCount();
    // An FTime of 0 means there is no countdown, so a tick count of 0 is moved to 1.
    if (FTime == 0) FTime = 1;
    // A 10 ms timer. OnTimer redraws only when the line's pixel position changes.
    FTimer = SetTimer(FMainWnd, kBoxTimerId, 10, nullptr);
    InvalidateRect(FTimerBtn, nullptr, FALSE);
  }

  // A freeze's box goes by itself once the main thread serves its messages
  // again: the probe waits in its queue and its answer (WM_NULL 777/777)
  // comes to this window.
  if (exc->GetExceptType() == etFrozen) AskFrozenThreadToAnswer(FMainWnd);

  // Report changes come back as a posted kBoxReportChangedMsg. The destructor unregisters with the
  // same method and object pair.
  FExc->RegisterBugReportCallback(TBugReportCallbackOO{&TExceptionBox::BugReportChanged, this}, false);
  FCallbackRegistered = true;
}

TExceptionBox::~TExceptionBox() {
  if (FImageList != nullptr) ImageList_Destroy(FImageList);
  if (FCallbackRegistered && FExc != nullptr)
    FExc->UnregisterBugReportCallback(TBugReportCallbackOO{&TExceptionBox::BugReportChanged, this});
  if (FTimer != 0 && FMainWnd != nullptr) KillTimer(FMainWnd, kBoxTimerId);
  // A details view owns only its tab control, since the parent window belongs to someone else. A
  // box clears its user data before destroying its main window, so StaticWndProc no longer reaches
  // this half-destroyed object.
  if (FDetailsView) {
    FShuttingDown = true;
    if (FTabs != nullptr && IsWindow(FTabs)) DestroyWindow(FTabs);
  } else if (FMainWnd != nullptr && IsWindow(FMainWnd)) {
    FShuttingDown = true;
    SetWindowLongPtrW(FMainWnd, GWLP_USERDATA, 0);
    DestroyWindow(FMainWnd);
  }
  if (FTmpDC != nullptr) {
    // The original bitmap and font are selected back before the DC goes, so the section and the
    // fonts are no longer selected when they are deleted.
    if (FOldBmp != nullptr) SelectObject(FTmpDC, FOldBmp);
    if (FOldFont != nullptr) SelectObject(FTmpDC, FOldFont);
    DeleteDC(FTmpDC);
  }
  if (FTmpBmp != nullptr) DeleteObject(FTmpBmp);
  for (HFONT font : {FFont1, FFont2, FFont3})
    if (font != nullptr) DeleteObject(font);
  // Released last, after everything that might still use the report.
  if (FExc != nullptr) FExc->Release();
}

void TExceptionBox::CreateDrawingObjects() {
  // Negative heights ask for character heights in pixels. Tahoma (or MS Sans Serif) is used for
  // the message, buttons and pages, Courier New for fixed-width lists, and Small Fonts for the
  // label.
  FFont1 = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
  if (FFont1 == nullptr)
    FFont1 = CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"MS Sans Serif");
  FFont2 = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Courier New");
  FFont3 = CreateFontW(-8, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Small Fonts");
  FTmpDC = CreateCompatibleDC(nullptr);
  // FTmpDC keeps FFont1 selected, so GetTextWidth and the message measurement use the message
  // font.
  FOldFont = SelectObject(FTmpDC, FFont1);
  SetBkMode(FTmpDC, TRANSPARENT);
}

// The bare details view has no report and no window of its own: only a tab control on the given
// parent, 2 pixels larger than rect each way. FExc stays null until UpdateException.
TExceptionBox::TExceptionBox(HWND parent, const RECT& rect) : FDetailsView(true) {
  FImageList = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1);
  CreateDrawingObjects();
  FMainWnd = parent;
  FTabs = CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                          rect.left, rect.top, rect.right - rect.left + 2, rect.bottom - rect.top + 2, parent, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  if (FTabs == nullptr) return;
  SendMessageW(FTabs, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1), 0);
  SetPropW(FTabs, L"FaxorExceptionBox", this);
  FOldListViewWndProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(FTabs, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TExceptionBox::ListViewWndProc)));
}

void TExceptionBox::UpdateException(IFaxorException* exc) {
  // The new report is referenced before the old one is released, so passing the current report
  // again never frees it.
  if (exc != nullptr) exc->AddRef();
  if (FExc != nullptr) FExc->Release();
  FExc = exc;
  if (FTabs == nullptr) return;
  const int previous = static_cast<int>(SendMessageW(FTabs, TCM_GETCURSEL, 0, 0));
  // The selection is remembered by caption, because CheckTabs may insert or delete tabs before it.
  const std::u16string previousCaption = previous >= 0 ? TabCaption(FTabs, previous) : u"";
  CheckTabs();
  // The selected tab went away (the control may have moved the selection
  // elsewhere by itself): take the previous index, stepping back.
  const int now = static_cast<int>(SendMessageW(FTabs, TCM_GETCURSEL, 0, 0));
  if (now < 0 || TabCaption(FTabs, now) != previousCaption) {
    const TNamedTexts header = [&] {
      TNamedTexts texts;
      if (auto fields = FExc != nullptr ? FExc->GetBugReportHeader() : nullptr)
        for (int32_t i = 0; i < fields->GetItemCount(); ++i) texts.emplace_back(fields->GetItem(i), u"");
      return texts;
    }();
    int select = previous < 0 ? 0 : previous;
    // A report whose first header field is named "allocation number" always opens on the first
    // tab.
    if (!header.empty() && TextEquals(header[0].first, u"allocation number")) select = 0;
    // TCM_SETCURSEL answers the previous selection; success shows in TCM_GETCURSEL.
    for (;;) {
      // Steps back until a selection holds; e.g. a previous index of 5 with four tabs tries 5,
      // then 4, then 3.
      SendMessageW(FTabs, TCM_SETCURSEL, static_cast<WPARAM>(select), 0);
      if (SendMessageW(FTabs, TCM_GETCURSEL, 0, 0) == select || select <= 0) break;
      --select;
    }
  }
  // -2 matches no tab, so CheckCurrentTab always rebuilds the page.
  FCurrentTab = -2;  // rebuild the page for the new report
  CheckCurrentTab();
}

// Out-of-range indexes give null, the same as a button that was not created.
HWND TExceptionBox::Button(int index) const { return index >= 0 && index < 7 ? FButtons[index] : nullptr; }

// Measured in FTmpDC with FFont1. A hidden caption measures 0 and leaves lastW unchanged;
// otherwise lastW rises to the largest width seen.
int32_t TExceptionBox::GetTextWidth(int32_t add, const std::u16string& str, bool vis, int32_t* lastW) {
  if (!vis) return 0;
  SIZE size{};
  GetTextExtentPoint32W(FTmpDC, WideText(str), static_cast<int>(str.size()), &size);
  const int32_t result = size.cx + add;
  if (lastW != nullptr && *lastW < result) *lastW = result;
  return result;
}

// ---- Drawing ------------------------------------------------------------------------------------
void TExceptionBox::DrawGraphic(HDC dc, int offset, HWND window, COLORREF backColor, int size, bool overBits) {
  // The picture follows the window's user-data index; buttons use size 16 and the icon window 32.
  const uint8_t* picture = FindPicture(ButtonIndex(window), size);
  if (picture == nullptr) return;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = size;
  bi.bmiHeader.biHeight = size;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return;
  }
  // Flushes pending GDI drawing into FTmpDC, so FTmpBits holds the painted face before it is read.
  GdiFlush();
  const uint8_t* source = picture + 40;
  uint8_t* target = static_cast<uint8_t*>(bits);
  // BGR order, matching the byte order of DIB pixels.
  const int bg[3] = {GetBValue(backColor), GetGValue(backColor), GetRValue(backColor)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x, source += 4, target += 4) {
      // l runs from 1 to 256. Full alpha shows only the picture; e.g. back 200, picture 0 and
      // alpha 127 give l 128 and (200 × 128) / 256 = 100.
      const int l = source[3] + 1;
      const uint8_t* under = nullptr;
      if (overBits && FTmpBits != nullptr) {
        // The DIB section is bottom-up: picture row y (from the bottom) at
        // the section's row offset + y counted from the top.
        const int row = FBtnHeight - 1 - (offset + (size - 1 - y));
        // Example: height 22, offset 3, size 16, y 0 gives row 21 − (3 + 15) = 3; pixels outside
        // the surface fall back to the plain colour.
        const int col = offset + x;
        if (row >= 0 && row < FBtnHeight && col >= 0 && col < FTmpWidth)
          under = reinterpret_cast<const uint8_t*>(FTmpBits + static_cast<size_t>(row) * FTmpWidth + col);
      }
      for (int c = 0; c < 3; ++c) {
        const int back = under != nullptr ? under[c] : bg[c];
        target[c] = static_cast<uint8_t>((back * (256 - l) + source[c] * l) / 256);
      }
      target[3] = 0;
    }
  }
  GdiFlush();
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // Copied at (offset, offset), the same place whose pixels were blended under it.
  BitBlt(dc, offset, offset, size, size, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(bitmap);
}

void TExceptionBox::DrawButton(COLORREF textColor, COLORREF backColor, COLORREF decColor, HWND window, HDC dc,
                               int newX, const RECT& pr, bool pushed, bool focused) {
  const bool enabled = IsWindowEnabled(window) != FALSE;
  const bool deep = ScreenBits() > 14;
  // On deep screens the back colour is shifted by decColor, or by half of it on a disabled button.
  if (decColor != 0 && deep) backColor = ShiftColor(backColor, enabled ? decColor : HalfColor(decColor));
  RECT r{0, 0, pr.right - pr.left, pr.bottom - pr.top};
  COLORREF lineColor;
  int offset;
  // FUgly draws a system push frame with the line in dark shadow and the content offset by 2.
  // Otherwise the face is filled flat and the line uses the face colour.
  if (FUgly) {
    DrawFrameControl(FTmpDC, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
    lineColor = GetSysColor(COLOR_3DDKSHADOW);
    offset = 2;
  } else {
    HBRUSH brush = CreateSolidBrush(backColor);
    FillRect(FTmpDC, &r, brush);
    DeleteObject(brush);
    lineColor = GetSysColor(COLOR_BTNFACE);
    offset = 0;
  }
  // The line appears only on the timed button while the countdown runs. newX −1 keeps FOldX, so
  // ordinary repaints draw the line where it last was.
  if (window == FTimerBtn && FTime != 0) {
    if (newX != -1) FOldX = newX;
    auto line = [&](int x, COLORREF color) {
      // Positions outside the button are skipped, so x −1 (no line) draws nothing.
      if (x < 0 || x >= r.right) return;
      HPEN pen = CreatePen(PS_SOLID, 1, color);
      HGDIOBJ old = SelectObject(FTmpDC, pen);
      MoveToEx(FTmpDC, x, 2 * offset, nullptr);
      LineTo(FTmpDC, x, r.bottom - 2 * offset);
      SelectObject(FTmpDC, old);
      DeleteObject(pen);
    };
    if (deep) {
      // On deep screens three pixels on each side fade toward the back colour: i = 1 mixes 3:1, i
      // = 3 mixes 1:3.
      for (int i = 3; i >= 1; --i) {
        const COLORREF c = Mix(lineColor, backColor, 4 - i, i, 4);
        line(FOldX - i, c);
        line(FOldX + i, c);
      }
    }
    line(FOldX, lineColor);
  }
  if (FUgly && focused) {
    RECT f{3, 3, r.right - 3, r.bottom - 3};
    DrawFocusRect(FTmpDC, &f);
  }
  DrawGraphic(FTmpDC, offset + 3, window, backColor, 16, true);
  const std::u16string caption = WindowText(window, 100);
  SIZE size{};
  GetTextExtentPoint32W(FTmpDC, WideText(caption), static_cast<int>(caption.size()), &size);
  // The caption is centred in the width left after 35 and shifted right by 27; e.g. button 120 and
  // caption 50 give (120 − 50 − 35)/2 + 27 = 44.
  const int tx = (r.right - size.cx - 35) / 2 + 27, ty = offset + 4;
  // A disabled caption is drawn white one pixel down and right, with the dark-shadow caption over
  // it.
  if (!enabled) {
    SetTextColor(FTmpDC, RGB(255, 255, 255));
    TextOutW(FTmpDC, tx + 1, ty + 1, WideText(caption), static_cast<int>(caption.size()));
    textColor = GetSysColor(COLOR_3DDKSHADOW);
  }
  SetTextColor(FTmpDC, textColor);
  TextOutW(FTmpDC, tx, ty, WideText(caption), static_cast<int>(caption.size()));
  GdiFlush();
  // Only the button's own rectangle is copied from the shared surface.
  BitBlt(dc, pr.left, pr.top, r.right, r.bottom, FTmpDC, 0, 0, SRCCOPY);
}

void TExceptionBox::FlashButton(COLORREF f1, COLORREF b1, COLORREF d1, COLORREF f2, COLORREF b2, COLORREF d2,
                                HWND window, HDC dc) {
  // On deep screens the shift goes to the first back colour when d1 is set, otherwise to the
  // second one with d2.
  if (ScreenBits() > 14) {
    if (d1 != 0) b1 = ShiftColor(b1, d1);
    else b2 = ShiftColor(b2, d2);
  }
  RECT r;
  GetClientRect(window, &r);
  for (int n = 7; n >= 0; --n) {
    if (n != 7) Sleep(10);
    // Eight frames, 10 ms apart: n = 7 shows 7/8 of the first colours, and n = 0 shows only the
    // second.
    DrawButton(Mix(f1, f2, n, 8 - n, 8), Mix(b1, b2, n, 8 - n, 8), 0, window, dc, -1, r, false, false);
  }
  // PressButton skips its own flash within 200 ms of this time.
  FLastFocusTime = GetTickCount();
}

// Repaints a button outside WM_DRAWITEM with the same colour choice as the owner-draw case, never
// pushed.
void TExceptionBox::PaintButtonState(HWND button, bool focused) {
  HDC dc = GetDC(button);
  RECT r;
  GetClientRect(button, &r);
  if (FUgly) {
    DrawButton(RGB(0, 0, 0), GetSysColor(COLOR_BTNFACE), kShift, button, dc, -1, r, false, focused);
  } else if (focused || (button == FTimerBtn && FTime != 0)) {
    DrawButton(RGB(255, 255, 255), GetSysColor(COLOR_3DDKSHADOW), 0, button, dc, -1, r, false, true);
  } else {
    DrawButton(RGB(0, 0, 0), GetSysColor(COLOR_BTNFACE), kShift, button, dc, -1, r, false, false);
  }
  ReleaseDC(button, dc);
}

void TExceptionBox::PaintLabel(HDC dc) {
  // Without a strip (FNCLabelY 0) nothing is drawn.
  if (FNCLabelY == 0) return;
  RECT client;
  GetClientRect(FMainWnd, &client);
  const COLORREF from = GetSysColor(COLOR_BTNFACE), to = GetSysColor(COLOR_3DDKSHADOW);
  const int width = std::max<int>(1, client.right - 6);
  for (int x = 0; x < width; ++x) SetPixel(dc, x, FNCLabelY + 5, Mix(from, to, width - x, x, width));
  // Recomputed from the current width, so the label stays right-aligned after resizing.
  FNCLabelX = client.right - 15 - FNCLabelW;
  RECT label{FNCLabelX - 3, FNCLabelY, FNCLabelX + FNCLabelW + 3, FNCLabelY + 11};
  HBRUSH brush = CreateSolidBrush(from);
  FillRect(dc, &label, brush);
  DeleteObject(brush);
  HGDIOBJ old = SelectObject(dc, FFont3);
  SetBkMode(dc, TRANSPARENT);
  // The hover colour is shown while the mouse is over the label.
  SetTextColor(dc, FNCLabelIn ? RGB(0x80, 0x00, 0x90) : to);
  TextOutW(dc, FNCLabelX, FNCLabelY, WideText(kLabelText),
           static_cast<int>(std::char_traits<char16_t>::length(kLabelText)));
  SelectObject(dc, old);
}

// ---- Behaviour -----------------------------------------------------------------------------------
void TExceptionBox::StopCountdown() {
  // Safe to call again. An FTime of 0 is the no-countdown state that OnTimer, DrawButton and the
  // focus handling check.
  if (FTime == 0) return;
  FTime = 0;
  KillTimer(FMainWnd, kBoxTimerId);
  FTimer = 0;
  // Repainted so the line disappears.
  if (FTimerBtn != nullptr) InvalidateRect(FTimerBtn, nullptr, FALSE);
}

void TExceptionBox::OnTimer() {
  if (FTime == 0 || FTimerBtn == nullptr) return;
  const uint32_t delay = FExc->GetAutoDelay();
  // An automatic delay of 0 never moves the line.
  if (delay == 0) return;
  RECT r;
  GetClientRect(FTimerBtn, &r);
  const TBoxCountdown line = BoxCountdownX(GetTickCount() - FTime, static_cast<uint32_t>(r.right), delay, FUgly);
  // Nothing is redrawn while the line stays on the same pixel.
  if (line.x == FOldX) return;
  // The click is posted rather than performed, so it arrives through WM_COMMAND and PressButton
  // stops the countdown.
  if (line.passed) PostMessageW(FMainWnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(FTimerBtn), BN_CLICKED),
                                reinterpret_cast<LPARAM>(FTimerBtn));
  HDC dc = GetDC(FTimerBtn);
  if (FUgly) {
    // The timed button is drawn with its focused colours at the new line position.
    DrawButton(RGB(0, 0, 0), GetSysColor(COLOR_BTNFACE), kShift, FTimerBtn, dc, line.x, r, false, true);
  } else {
    DrawButton(RGB(255, 255, 255), GetSysColor(COLOR_3DDKSHADOW), 0, FTimerBtn, dc, line.x, r, false, true);
  }
  ReleaseDC(FTimerBtn, dc);
}

void TExceptionBox::PressButton(HWND button) {
  int index = -1;
  for (int i = 0; i < 7; ++i)
    if (FButtons[i] == button && button != nullptr) index = i;
  // Only the box's own buttons are pressed; null and other windows are ignored.
  if (index < 0) return;
  // Any press ends the countdown before the action runs.
  StopCountdown();
  if (IsOwnerDrawn()) {
    HDC dc = GetDC(button);
    const COLORREF face = GetSysColor(COLOR_BTNFACE), dark = GetSysColor(COLOR_3DDKSHADOW);
    const COLORREF white = RGB(255, 255, 255), black = RGB(0, 0, 0);
    // Show flashes once back to the face colour. Other buttons flash there and back, unless a
    // focus flash ran within the last 200 ms.
    if (index == bShowBugReport) {
      FlashButton(white, dark, 0, face, face, 0, button, dc);
    } else if (GetTickCount() - FLastFocusTime > 200) {
      FlashButton(white, dark, 0, black, face, kShift, button, dc);
      Sleep(10);
      FlashButton(black, face, kShift, white, dark, 0, button, dc);
    }
    ReleaseDC(button, dc);
  }
  const uintptr_t owner = reinterpret_cast<uintptr_t>(FMainWnd);
  IFaxorException* exc = FExc;
  // A local reference keeps the report alive through the action, even if the box's own reference
  // is replaced meanwhile.
  exc->AddRef();
  switch (index) {
    case bShowBugReport: DoDetails(); break;
    case bCloseApplication: exc->CloseApplication(owner); break;
    case bRestartApplication: exc->RestartApplication(owner); break;
    case bContinueApplication:
      // Continue on a report that cannot continue closes the application instead.
      if (!exc->GetCanContinue()) exc->CloseApplication(owner);
      else exc->ContinueApplication(owner);
      break;
    case bSendBugReport: exc->SendBugReport(owner); break;
    case bSaveBugReport: exc->SaveBugReport(owner); break;
    case bPrintBugReport: exc->PrintBugReport(owner); break;
    default: break;
  }
  exc->Release();
}

// Used for WM_CLOSE and the system close command; ExceptionBoxLoop turns Escape into WM_CLOSE too.
void TExceptionBox::CloseBySystem() {
  const uintptr_t owner = reinterpret_cast<uintptr_t>(FMainWnd);
  // Both boxes: an automatic close or restart that is due made its button
  // the focused one (the simple box too, though it shows only OK).
  switch (static_cast<int>(FExc->GetFocusedButton())) {
    case bContinueApplication: FExc->ContinueApplication(owner); return;
    case bRestartApplication: FExc->RestartApplication(owner); return;
    case bCloseApplication: FExc->CloseApplication(owner); return;
    default: break;
  }
  // Without a focused application button: continue when allowed and present, else close, else
  // restart. A simple box with none of these closes.
  if (FButtons[bContinueApplication] != nullptr && FExc->GetCanContinue()) FExc->ContinueApplication(owner);
  else if (FButtons[bCloseApplication] != nullptr) FExc->CloseApplication(owner);
  else if (FButtons[bRestartApplication] != nullptr) FExc->RestartApplication(owner);
  else if (FDefaultMsgBox) FExc->CloseApplication(owner);
}

void TExceptionBox::CloseMainWnd() {
  // FShuttingDown makes CheckCurrentTab treat the selection as -1 from now on.
  FShuttingDown = true;
  FCurrentTab = -1;
  if (FEdit != nullptr) {
    DestroyWindow(FEdit);
    FEdit = nullptr;
  }
  StopCountdown();
  // A details view destroys only its tab control. A box destroys its main window, which ends
  // ExceptionBoxLoop's inner loop.
  if (FDetailsView) {
    if (FTabs != nullptr && IsWindow(FTabs)) DestroyWindow(FTabs);
    FTabs = nullptr;
  } else if (FMainWnd != nullptr && IsWindow(FMainWnd)) {
    DestroyWindow(FMainWnd);
  }
}

void TExceptionBox::DoDetails() {
  bool handled = false;
  if (auto* report = dynamic_cast<TIFaxorException*>(FExc))
    DispatchHandlers(FMainWnd, kActionHandlers, eaShowBugReport, handled, *report);
  // FReshow tells ExceptionBoxLoop to build the box again with details open once this one is gone.
  FReshow = true;
  CloseMainWnd();
}

void TExceptionBox::BugReportChanged(void* object, bool, const std::u16string&, IFaxorException*) {
  auto* self = static_cast<TExceptionBox*>(object);
  // The change is posted instead of being handled here, so tabs are rebuilt inside the box's own
  // message loop. DialogWndMethod reacts to the message id alone.
  if (self->FMainWnd != nullptr) PostMessageW(self->FMainWnd, kBoxReportChangedMsg, 1357, 2468);
}

// ---- The details: the report views in tabs ---------------------------------------------------------
namespace {

constexpr wchar_t kBoxProp[] = L"FaxorExceptionBox";

TNamedTexts ReadFields(const std::shared_ptr<IFaxorFields>& fields) {
  TNamedTexts result;
  if (!fields) return result;
  // The lock is held while reading, so names and contents come from one state. A null fields
  // object gives an empty list.
  fields->Lock();
  for (int32_t i = 0; i < fields->GetItemCount(); ++i) {
    const std::u16string name = fields->GetItem(i);
    result.emplace_back(name, fields->GetContent(name));
  }
  fields->Unlock();
  return result;
}

std::vector<std::u16string> Names(const TNamedTexts& texts) {
  std::vector<std::u16string> names;
  for (const auto& entry : texts) names.push_back(entry.first);
  return names;
}

std::u16string TabCaption(HWND tabs, int index) {
  wchar_t buffer[256] = {};
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = buffer;
  // Captions longer than 255 characters are cut.
  item.cchTextMax = 255;
  SendMessageW(tabs, TCM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
  return FromWide(buffer);
}

// The colours of the drawing table on screens of 14 bits or less.
COLORREF LowColor(COLORREF color, bool selected) {
  // Maps the table's four background colours to a selected and an unselected colour; other colours
  // pass unchanged.
  switch (color) {
    case 0xD0D0FF: return selected ? 0x000080 : 0x0000FF;
    case 0xF4F4FF: return selected ? 0x808000 : 0xFFFF80;
    case 0xFFF8F0: return selected ? 0x008080 : 0xC0FFFF;
    case 0xFFFFFF: return selected ? 0xC0C0C0 : 0xFFFFFF;
    default: return color;
  }
}

COLORREF Darken(COLORREF c) {
  // Selection on deep screens: 16 less per channel, but not below 0.
  return RGB(std::max(0, GetRValue(c) - 16), std::max(0, GetGValue(c) - 16), std::max(0, GetBValue(c) - 16));
}

}  // namespace

void TExceptionBox::CheckTabs() {
  if (FTabs == nullptr) return;
  // Without a report (the bare details view before its first report, or
  // after UpdateException(nullptr)) the pages are those of an empty report.
  const std::vector<std::u16string> wanted =
      ReportTabCaptions(Names(ReadFields(HeaderFields())), Names(ReadFields(SectionFields())));
  bool changed = false;
  // Deleting from the back keeps the indexes of the tabs not yet checked valid.
  for (int i = static_cast<int>(SendMessageW(FTabs, TCM_GETITEMCOUNT, 0, 0)) - 1; i >= 0; --i) {
    if (std::find(wanted.begin(), wanted.end(), TabCaption(FTabs, i)) == wanted.end()) {
      SendMessageW(FTabs, TCM_DELETEITEM, static_cast<WPARAM>(i), 0);
      changed = true;
    }
  }
  // Missing captions are inserted at their position; e.g. tabs [A, C] with wanted [A, B, C] keep
  // A, insert B at 1, and then find C at 2.
  for (size_t i = 0; i < wanted.size(); ++i) {
    const int count = static_cast<int>(SendMessageW(FTabs, TCM_GETITEMCOUNT, 0, 0));
    if (static_cast<int>(i) < count && TabCaption(FTabs, static_cast<int>(i)) == wanted[i]) continue;
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    std::u16string caption = wanted[i];
    item.pszText = const_cast<wchar_t*>(WideText(caption));
    SendMessageW(FTabs, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
    changed = true;
  }
  // (The bare details view chooses its selection in UpdateException.)
  if (!FDetailsView && SendMessageW(FTabs, TCM_GETCURSEL, 0, 0) < 0 && SendMessageW(FTabs, TCM_GETITEMCOUNT, 0, 0) > 0) {
    // A box with no selection tries the last page index, stepping back to the first tab.
    int select = FCurrentTab > 0 ? FCurrentTab : 0;
    for (;;) {
      SendMessageW(FTabs, TCM_SETCURSEL, static_cast<WPARAM>(select), 0);
      if (SendMessageW(FTabs, TCM_GETCURSEL, 0, 0) == select || select <= 0) break;
      --select;
    }
  }
  // The control is repainted only after a change.
  if (changed) InvalidateRect(FTabs, nullptr, TRUE);
}

void TExceptionBox::CheckCurrentTab() {
  if (FTabs == nullptr) return;
  const int tab = FShuttingDown ? -1 : static_cast<int>(SendMessageW(FTabs, TCM_GETCURSEL, 0, 0));
  const TNamedTexts header = ReadFields(HeaderFields());
  const TNamedTexts sections = ReadFields(SectionFields());
  const TReportPage page = ReportPageText(tab, header, sections);
  // Same tab, same text and an existing page (or no tab at all) keep the current window and its
  // scroll position.
  if (tab == FCurrentTab && page.text == FCurrentTabContent && (FEdit != nullptr || tab < 0)) return;
  if (FEdit != nullptr) DestroyWindow(FEdit);
  FEdit = nullptr;
  FColumns.clear();
  FItems.clear();
  FCurrentTab = tab;
  FCurrentTabContent = page.text;
  FCallStackView = false;
  if (tab < 0) return;
  RECT r;
  GetClientRect(FTabs, &r);
  // TCM_ADJUSTRECT with FALSE turns the client rectangle into the display area below the tabs,
  // which is then nudged and inset by 3.
  SendMessageW(FTabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
  r.left -= 1;
  r.top += 2;
  InflateRect(&r, -3, -3);
  const TReportView view = PrepareReportView(page);
  // A list only for a view with both columns and items; otherwise a read-only edit shows the page
  // text.
  if (!view.columns.empty() && !view.items.empty()) {
    BuildListView(r, view);
  } else {
    FEdit = CreateWindowExW(0, L"Edit", L"",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_BORDER | ES_MULTILINE | ES_READONLY |
                                ES_WANTRETURN | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                            r.left, r.top, r.right - r.left, r.bottom - r.top, FTabs, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    SendMessageW(FEdit, WM_SETFONT, reinterpret_cast<WPARAM>(FFont1), 0);
    SetWindowTextW(FEdit, WideText(page.text));
  }
  // Both kinds of page are subclassed, so Ctrl+C copies from either.
  if (FEdit != nullptr) {
    SetPropW(FEdit, kBoxProp, this);
    FPrevEditWndProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(FEdit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TExceptionBox::EditWndMethod)));
  }
}

// The list is owner-drawn with fixed rows, so DrawListItem draws it through the tab control's
// WM_DRAWITEM. It is shown only after it is filled and sized.
void TExceptionBox::BuildListView(const RECT& r, const TReportView& view) {
  FColumns = view.columns;
  FItems = view.items;
  FCallStackView = view.callStack;
  DWORD style = WS_CHILD | WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | LVS_REPORT |
                LVS_SINGLESEL | LVS_OWNERDRAWFIXED | LVS_NOSORTHEADER;
  if (!view.columnHeaders) style |= LVS_NOCOLUMNHEADER;
  FEdit = CreateWindowExW(0, WC_LISTVIEWW, L"", style, r.left, r.top, r.right - r.left, r.bottom - r.top, FTabs,
                          nullptr, GetModuleHandleW(nullptr), nullptr);
  if (FEdit == nullptr) return;
  SendMessageW(FEdit, WM_SETFONT, reinterpret_cast<WPARAM>(view.fixedFont ? FFont2 : FFont1), 0);
  if (FImageList != nullptr) SendMessageW(FEdit, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(FImageList));
  SendMessageW(FEdit, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_DOUBLEBUFFER, LVS_EX_DOUBLEBUFFER);
  for (size_t c = 0; c < FColumns.size(); ++c) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_FMT | LVCF_WIDTH;
    // Format 1 aligns a column right, both in the header and in DrawListItem.
    column.fmt = FColumns[c].format == 1 ? LVCFMT_RIGHT : LVCFMT_LEFT;
    column.cx = 80;
    std::u16string caption = FColumns[c].caption;
    column.pszText = const_cast<wchar_t*>(WideText(caption));
    SendMessageW(FEdit, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
  }
  const size_t columns = FColumns.size();
  for (size_t row = 0; row < FItems.size(); ++row) {
    std::vector<std::u16string> cells;
    const std::u16string& captions = FItems[row].captions;
    // A row beginning ">>" becomes a one-cell title row; DrawListItem takes its text from the
    // row's captions.
    if (captions.compare(0, 2, u">>") == 0) {
      cells.push_back(u">>");
    } else {
      size_t start = 0;
      // Splits at tabs into at most one cell per column, and the last cell keeps the rest; e.g.
      // two columns and "a\tb\tc" give "a" and "b\tc".
      while (cells.size() + 1 < columns) {
        const size_t tab = captions.find(u'\t', start);
        if (tab == std::u16string::npos) break;
        cells.push_back(captions.substr(start, tab - start));
        start = tab + 1;
      }
      cells.push_back(start <= captions.size() ? captions.substr(start) : u"");
    }
    // Short rows are padded with empty cells.
    cells.resize(columns);
    for (size_t c = 0; c < columns; ++c) {
      std::u16string text = ListCellText(cells[c], FColumns[c].upperCase);
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = static_cast<int>(row);
      item.iSubItem = static_cast<int>(c);
      item.pszText = const_cast<wchar_t*>(WideText(text));
      // The first column inserts the row, and later columns set its subitems.
      SendMessageW(FEdit, c == 0 ? LVM_INSERTITEMW : LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
  }
  for (size_t c = 0; c < columns; ++c) {
    // As wide as the widest cell (and the caption); the last column with a
    // header fills the rest of the list, but never cuts a long procedure
    // name: the list scrolls instead.
    SendMessageW(FEdit, LVM_SETCOLUMNWIDTH, c, LVSCW_AUTOSIZE);
    int width = static_cast<int>(SendMessageW(FEdit, LVM_GETCOLUMNWIDTH, c, 0));
    if (view.columnHeaders) {
      SendMessageW(FEdit, LVM_SETCOLUMNWIDTH, c, LVSCW_AUTOSIZE_USEHEADER);
      width = std::max(width, static_cast<int>(SendMessageW(FEdit, LVM_GETCOLUMNWIDTH, c, 0)));
    }
    // Room for the margins the owner drawing keeps on both sides of a cell.
    SendMessageW(FEdit, LVM_SETCOLUMNWIDTH, c, width + 10);
  }
  ShowWindow(FEdit, SW_SHOW);
}

void TExceptionBox::DrawListItem(const DRAWITEMSTRUCT& di) {
  const int row = static_cast<int>(di.itemID);
  if (row < 0 || row >= static_cast<int>(FItems.size())) return;
  const TItem& item = FItems[static_cast<size_t>(row)];
  const bool deep = ScreenBits() > 14;
  // Rows forced to white never show as selected.
  const bool selected = (di.itemState & ODS_SELECTED) != 0 && item.forceColor != 0xFFFFFF;
  HDC dc = di.hDC;
  const int columns = static_cast<int>(FColumns.size());
  std::vector<std::u16string> cells(static_cast<size_t>(columns));
  // Cell texts are read back from the list (at most 1023 characters), as ListCellText stored them.
  for (int c = 0; c < columns; ++c) {
    wchar_t buffer[1024] = {};
    LVITEMW get{};
    get.iSubItem = c;
    get.pszText = buffer;
    get.cchTextMax = 1023;
    SendMessageW(di.hwndItem, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&get));
    cells[static_cast<size_t>(c)] = FromWide(buffer);
  }
  const bool titleRow = !cells.empty() && cells[0] == u">>";
  int x = di.rcItem.left;
  for (int c = 0; c < columns; ++c) {
    const int width = static_cast<int>(SendMessageW(di.hwndItem, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(c), 0));
    COLORREF back;
    // The forced colour if any. Otherwise odd columns and single-column lists are white, and even
    // columns alternate two tints: column 0 one, column 2 the other.
    if (item.forceColor != 0) back = item.forceColor;
    else if (c % 2 == 1 || columns == 1) back = 0xFFFFFF;
    else back = c % 4 == 2 ? 0xF4F4FF : 0xFFF8F0;
    COLORREF shown = deep ? (selected ? Darken(back) : back) : LowColor(back, selected);
    // A title row fills one cell across the whole row.
    RECT cell{x, di.rcItem.top, titleRow ? di.rcItem.right : x + width, di.rcItem.bottom};
    HBRUSH brush = CreateSolidBrush(shown);
    FillRect(dc, &cell, brush);
    DeleteObject(brush);
    x += width;
    if (titleRow) break;
  }
  if (selected) {
    HBRUSH frame = CreateSolidBrush(deep ? 0xB0B0B0 : 0x808080);
    FrameRect(dc, &di.rcItem, frame);
    DeleteObject(frame);
  } else if (row + 1 >= static_cast<int>(FItems.size()) || !FItems[static_cast<size_t>(row + 1)].title) {
    RECT line{di.rcItem.left, di.rcItem.bottom - 1, di.rcItem.right, di.rcItem.bottom};
    HBRUSH brush = CreateSolidBrush(deep ? 0xE0E0E0 : 0xFFFFFF);
    FillRect(dc, &line, brush);
    DeleteObject(brush);
  }
  SetBkMode(dc, TRANSPARENT);
  if (titleRow) {
    // The title's text starts at the fourth character of the row's captions.
    std::u16string text = item.captions.size() > 3 ? item.captions.substr(3) : u"";
    RECT r{di.rcItem.left + 6, di.rcItem.top, di.rcItem.right, di.rcItem.bottom};
    HFONT bold = nullptr;
    HGDIOBJ old = nullptr;
    // Titles get a bold copy of the list's font, black text and a 2-pixel bar at the bottom; other
    // ">>" rows are drawn grey.
    if (item.title) {
      LOGFONTW lf{};
      GetObjectW(reinterpret_cast<HFONT>(SendMessageW(di.hwndItem, WM_GETFONT, 0, 0)), sizeof lf, &lf);
      lf.lfWeight = FW_BOLD;
      bold = CreateFontIndirectW(&lf);
      old = SelectObject(dc, bold);
      SetTextColor(dc, 0x000000);
      RECT bottom{di.rcItem.left, di.rcItem.bottom - 2, di.rcItem.right, di.rcItem.bottom};
      HBRUSH brush = CreateSolidBrush(selected ? 0xA0A0A0 : 0xC0C0C0);
      FillRect(dc, &bottom, brush);
      DeleteObject(brush);
    } else {
      SetTextColor(dc, 0x606060);
    }
    DrawTextW(dc, WideText(text), static_cast<int>(text.size()), &r,
              DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    if (bold != nullptr) {
      SelectObject(dc, old);
      DeleteObject(bold);
    }
    return;
  }
  SetTextColor(dc, 0x000000);
  x = di.rcItem.left;
  for (int c = 0; c < columns; ++c) {
    const int width = static_cast<int>(SendMessageW(di.hwndItem, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(c), 0));
    // 4-pixel margins on both sides, 2 more in the first column; BuildListView's extra 10 of width
    // makes room for them.
    RECT r{x + 4 + (c == 0 ? 2 : 0), di.rcItem.top + 2, x + width - 4, di.rcItem.bottom};
    const std::u16string& text = cells[static_cast<size_t>(c)];
    // Drive paths such as "C:\…" get a path ellipsis that keeps the file name; | 0x20 folds ASCII
    // letters to lower case.
    const bool path = text.size() > 2 && ((text[0] | 0x20) >= u'a' && (text[0] | 0x20) <= u'z') && text[1] == u':' &&
                      text[2] == u'\\';
    UINT format = DT_SINGLELINE | (path ? DT_PATH_ELLIPSIS : DT_END_ELLIPSIS);
    if (FColumns[static_cast<size_t>(c)].format == 1) format |= DT_RIGHT;
    // Cells hold "&" doubled for the list view; drawn here without the prefix rule.
    std::u16string shown = text;
    ReplaceText(shown, u"&&", u"&");
    DrawTextW(dc, WideText(shown), static_cast<int>(shown.size()), &r, format | DT_NOPREFIX);
    x += width;
  }
}

void TExceptionBox::JumpFromRow(int row) {
  // Only in the call-stack view, never for row 0 or a row outside the list.
  if (!FCallStackView || row <= 0 || row >= static_cast<int>(FItems.size())) return;
  std::u16string line = FItems[static_cast<size_t>(row)].captions;
  if (line == u">") return;
  for (char16_t& c : line)
    if (c == u'\t') c = u' ';
  // The box stops being topmost, so the window that JumpToIde brings up can come in front.
  SetWindowPos(FMainWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  JumpToIde(line);
}

// Subclass procedure of the tab control. Its page is its child, so the page's WM_DRAWITEM and
// WM_NOTIFY arrive here.
LRESULT CALLBACK TExceptionBox::ListViewWndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<TExceptionBox*>(GetPropW(window, kBoxProp));
  if (self == nullptr) return DefWindowProcW(window, msg, wParam, lParam);
  return GuardedMessage([&]() -> LRESULT {
    switch (msg) {
      case WM_DRAWITEM: {
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        if (item->hwndItem == self->FEdit) {
          self->DrawListItem(*item);
          return TRUE;
        }
        break;
      }
      case WM_NOTIFY: {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header->hwndFrom == self->FEdit && header->code == NM_DBLCLK) {
          self->JumpFromRow(reinterpret_cast<NMITEMACTIVATE*>(lParam)->iItem);
          return 0;
        }
        break;
      }
      case WM_KEYDOWN:
        // Ctrl+C copies the box's text.
        if (wParam == 'C' && (GetKeyState(VK_CONTROL) & 0x8000) != 0) {
          self->CopyToClipboard();
          return 0;
        }
        break;
      case WM_LBUTTONUP:
      case WM_KEYUP:
        // In a details view the selection is followed here after the control has handled the click
        // or key.
        if (self->FDetailsView) {
          // The view's owner hears the tab changes; the view follows the selection itself.
          const LRESULT result = CallWindowProcW(self->FOldListViewWndProc, window, msg, wParam, lParam);
          self->CheckCurrentTab();
          return result;
        }
        break;
      case WM_NCDESTROY: {
        // The old procedure is read before the property goes; self is not used after that.
        WNDPROC old = self->FOldListViewWndProc;
        RemovePropW(window, kBoxProp);
        return CallWindowProcW(old, window, msg, wParam, lParam);
      }
      default:
        break;
    }
    return CallWindowProcW(self->FOldListViewWndProc, window, msg, wParam, lParam);
  });
}

LRESULT CALLBACK TExceptionBox::EditWndMethod(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<TExceptionBox*>(GetPropW(window, kBoxProp));
  if (self == nullptr) return DefWindowProcW(window, msg, wParam, lParam);
  return GuardedMessage([&]() -> LRESULT {
    // Read before the message is handled, since WM_NCDESTROY removes the property that leads to
    // self.
    WNDPROC old = self->FPrevEditWndProc;
    if (msg == WM_KEYDOWN && wParam == 'C' && (GetKeyState(VK_CONTROL) & 0x8000) != 0) {
      self->CopyToClipboard();
      return 0;
    }
    // Removed on the last message, so later lookups fall through to DefWindowProcW.
    if (msg == WM_NCDESTROY) RemovePropW(window, kBoxProp);
    return CallWindowProcW(old, window, msg, wParam, lParam);
  });
}

std::shared_ptr<IFaxorFields> TExceptionBox::HeaderFields() const {
  return FExc != nullptr ? FExc->GetBugReportHeader() : nullptr;
}

std::shared_ptr<IFaxorFields> TExceptionBox::SectionFields() const {
  return FExc != nullptr ? FExc->GetBugReportSections() : nullptr;
}

void TExceptionBox::CopyToClipboard() {
  // The bare details view may have no report: nothing to copy.
  if (FExc == nullptr) return;
  // Nothing happens while the pipeline has no clipboard hook.
  if (auto copy = PipelineHooks().copyToClipboard) copy(BoxCopyText(*FExc));
}

std::u16string BoxCopyText(IFaxorException& report) {
  // The full report when the details open by themselves, otherwise only the message.
  return report.GetAutoShowBugReport() ? report.GetBugReport(false) : report.GetExceptMessage();
}

std::u16string BugReportHtmlPage(TIFaxorException& report, const std::u16string& bugReport) {
  const TNamedTexts header = ReadFields(report.GetBugReportHeader());
  const TNamedTexts sections = ReadFields(report.GetBugReportSections());
  auto find = [](const TNamedTexts& texts, std::u16string_view name) {
    for (const auto& entry : texts)
      if (TextEquals(entry.first, name)) return entry.second;
    return std::u16string();
  };
  // The message's own text (placeholders not yet filled in): escaped, its
  // line breaks made, then the placeholders' values go in escaped.
  const std::u16string exceptMessage = find(header, u"exception message");
  // Placeholder values are expanded through HtmlEscape, so they enter the page escaped like the
  // rest of the message.
  const std::u16string message = HtmlMessage(report.GetPropRawStr("ExceptMsg"), [&](std::u16string& text) {
    ExpandPlaceholders(reinterpret_cast<HMODULE>(report.Module()), text, find(header, u"exception class"),
                       find(sections, u"error details"), bugReport, &exceptMessage, HtmlEscape);
  });
  const bool detailsOpen = report.GetAutoShowBugReport();
  // The continue caption falls back to fixed text when the button is hidden. The show caption is
  // empty when the details are already open or the button is hidden.
  return BuildBugReportHtmlPage(report.GetTitleBar(), message,
                                report.GetContinueBtnVisible() ? report.GetContinueBtnCaption() : u"continue application",
                                detailsOpen || !report.GetShowBtnVisible() ? u"" : report.GetShowBtnCaption(),
                                detailsOpen, bugReport);
}

// ---- The window procedure --------------------------------------------------------------------------
LRESULT CALLBACK TExceptionBox::StaticWndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TExceptionBox*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // User data of 0 (before it is set, or cleared by the destructor) leaves the window to
  // DefWindowProcW.
  if (self == nullptr) return DefWindowProcW(window, msg, wParam, lParam);
  // A failure inside the box must not reach the application; the box stays usable.
  return GuardedMessage([&] { return self->DialogWndMethod(window, msg, wParam, lParam); });
}

LRESULT TExceptionBox::DialogWndMethod(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NULL:
      // The frozen thread's answer closes the box.
      if (wParam == 777 && lParam == 777) {
        CloseMainWnd();
        return 0;
      }
      break;
    case kBoxReportChangedMsg:
      // Report changes matter only while the details are shown.
      if (FTabs != nullptr) {
        CheckTabs();
        CheckCurrentTab();
      }
      return 0;
    case kBoxDetailsMsg:
      DoDetails();
      return 0;
    case kBoxCloseWndMsg:
      CloseMainWnd();
      return 0;
    case WM_TIMER:
      if (wParam == kBoxTimerId) {
        OnTimer();
        return 0;
      }
      break;
    case WM_COMMAND: {
      HWND control = reinterpret_cast<HWND>(lParam);
      // A command without a control is mapped to a window: IDOK (Enter from IsDialogMessageW)
      // takes the focused control, and a button id takes its button.
      if (control == nullptr && LOWORD(wParam) == IDOK) control = GetFocus();
      if (control == nullptr && LOWORD(wParam) >= kBoxButtonIdBase && LOWORD(wParam) < kBoxButtonIdBase + 7)
        control = FButtons[LOWORD(wParam) - kBoxButtonIdBase];
      const WORD code = HIWORD(wParam);
      if (control != nullptr && (code == BN_SETFOCUS || code == BN_KILLFOCUS)) {
        const bool gain = code == BN_SETFOCUS;
        // Any button that gains or loses the focus (another button, a click
        // into the tabs, another application) stops the countdown for good.
        if (control != FIcoWnd) StopCountdown();
        if (gain) FLastFocused = control;
        if (IsOwnerDrawn() && control != FIcoWnd) {
          HDC dc = GetDC(control);
          const COLORREF face = GetSysColor(COLOR_BTNFACE), dark = GetSysColor(COLOR_3DDKSHADOW);
          // Gaining focus flashes to the dark face. Losing it flashes back, except on the timed
          // button while the countdown keeps it dark.
          if (gain) FlashButton(RGB(0, 0, 0), face, kShift, RGB(255, 255, 255), dark, 0, control, dc);
          else if (!(control == FTimerBtn && FTime != 0))
            FlashButton(RGB(255, 255, 255), dark, 0, RGB(0, 0, 0), face, kShift, control, dc);
          ReleaseDC(control, dc);
        }
        return 0;
      }
      // Clicks press the button, and so do commands whose control was mapped above; PressButton
      // ignores any window that is not one of the box's buttons.
      if (code == BN_CLICKED || control != reinterpret_cast<HWND>(lParam)) PressButton(control);
      return 0;
    }
    case WM_DRAWITEM: {
      auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
      // The icon is the face colour with the 32-pixel picture on top.
      if (item->hwndItem == FIcoWnd) {
        HBRUSH brush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
        FillRect(item->hDC, &item->rcItem, brush);
        DeleteObject(brush);
        DrawGraphic(item->hDC, 0, FIcoWnd, GetSysColor(COLOR_BTNFACE), 32, false);
        return TRUE;
      }
      const bool focused = (item->itemState & ODS_FOCUS) != 0;
      const bool pushed = (item->itemState & ODS_SELECTED) != 0;
      // The same colour choice as PaintButtonState, plus the pushed state.
      if (FUgly) {
        DrawButton(RGB(0, 0, 0), GetSysColor(COLOR_BTNFACE), kShift, item->hwndItem, item->hDC, -1, item->rcItem,
                   pushed, focused);
      } else if (focused || (item->hwndItem == FTimerBtn && FTime != 0)) {
        DrawButton(RGB(255, 255, 255), GetSysColor(COLOR_3DDKSHADOW), 0, item->hwndItem, item->hDC, -1,
                   item->rcItem, pushed, true);
      } else {
        DrawButton(RGB(0, 0, 0), GetSysColor(COLOR_BTNFACE), kShift, item->hwndItem, item->hDC, -1, item->rcItem,
                   pushed, false);
      }
      return TRUE;
    }
    case WM_CLOSE:
      CloseBySystem();
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        CloseBySystem();
        return 0;
      }
      break;
    case WM_GETMINMAXINFO:
      // Limits apply only once construction has set them.
      if (FSizingDone) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize.x = FMinWidth;
        info->ptMinTrackSize.y = FMinHeight;
        return 0;
      }
      break;
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      // Only real size changes after construction are handled; showing and hiding are skipped.
      if (FSizingDone && !(pos->flags & (SWP_NOSIZE | SWP_SHOWWINDOW | SWP_HIDEWINDOW))) {
        RECT current;
        GetWindowRect(window, &current);
        const int cw = current.right - current.left, ch = current.bottom - current.top;
        // Applies only when both sizes are at least the minimum height. The application buttons
        // move by the width change, the tab control and its page grow by both changes, and the
        // strip is repainted; e.g. 40 wider moves those buttons 40 to the right.
        if (pos->cy >= FMinHeight && ch >= FMinHeight) {
          const int dx = pos->cx - cw, dy = pos->cy - ch;
          if (dx != 0 || dy != 0) {
            for (int i = bContinueApplication; i <= bCloseApplication; ++i) {
              if (FButtons[i] == nullptr) continue;
              RECT r;
              GetWindowRect(FButtons[i], &r);
              MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
              SetWindowPos(FButtons[i], nullptr, r.left + dx, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
            }
            if (FTabs != nullptr) {
              RECT r;
              GetWindowRect(FTabs, &r);
              SetWindowPos(FTabs, nullptr, 0, 0, r.right - r.left + dx, r.bottom - r.top + dy, SWP_NOMOVE | SWP_NOZORDER);
              if (FEdit != nullptr) {
                GetWindowRect(FEdit, &r);
                SetWindowPos(FEdit, nullptr, 0, 0, r.right - r.left + dx, r.bottom - r.top + dy,
                             SWP_NOMOVE | SWP_NOZORDER);
              }
            }
            RECT strip{0, FNCLabelY, 10000, FNCLabelY + 10};
            InvalidateRect(window, &strip, TRUE);
          }
        }
      }
      break;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      PaintLabel(dc);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_SETCURSOR: {
      POINT p;
      if (msg == WM_SETCURSOR) {
        GetCursorPos(&p);
        ScreenToClient(window, &p);
      } else {
        // Cast to short, so positions left of or above the client area come out negative.
        p = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      }
      // Strictly inside the label's measured width and 10 pixels of the strip.
      const bool in = FNCLabelY != 0 && p.x > FNCLabelX && p.x < FNCLabelX + FNCLabelW && p.y > FNCLabelY &&
                      p.y < FNCLabelY + 10;
      if (msg == WM_SETCURSOR) {
        // Only while the cursor is over the box's own client area, not over a child.
        if (in && reinterpret_cast<HWND>(wParam) == window) {
          SetCursor(LoadCursorW(nullptr, IDC_HAND));
          return TRUE;
        }
        break;
      }
      // The label is repainted only when the hover state changes.
      if (in != FNCLabelIn) {
        FNCLabelIn = in;
        RECT label{FNCLabelX - 3, FNCLabelY, FNCLabelX + FNCLabelW + 3, FNCLabelY + 11};
        InvalidateRect(window, &label, FALSE);
      }
      // A click on the label opens its page with the shell.
      if (msg == WM_LBUTTONDOWN && in) ShellExecuteW(window, L"open", kLabelPage, nullptr, nullptr, SW_SHOWNORMAL);
      return 0;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      // A new tab rebuilds the page.
      if (header->hwndFrom == FTabs && header->code == TCN_SELCHANGE) CheckCurrentTab();
      break;
    }
    case WM_DESTROY:
      // The timer ends with the window, and FTime 0 stops any further countdown drawing.
      if (FTimer != 0) KillTimer(window, kBoxTimerId);
      FTimer = 0;
      FTime = 0;
      break;
    default:
      break;
  }
  return DefWindowProcW(window, msg, wParam, lParam);
}

// ---- The modal loop ---------------------------------------------------------------------------------
void ExceptionBoxLoop(TIFaxorException& report, TFaxorShowSetting form) {
  // The first box is the simple one for ssDetailBox and ssSimpleBox, and only ssDetailBox has a
  // Details button.
  bool defaultMsgBox = form == ssDetailBox || form == ssSimpleBox;
  bool detailsBtn = form == ssDetailBox;
  bool makeSound = true;
  bool quit = false;
  WPARAM quitCode = 0;
  for (;;) {
    std::unique_ptr<TExceptionBox> box;
    try {
      box = std::make_unique<TExceptionBox>(&report, defaultMsgBox, detailsBtn, makeSound);
    } catch (...) {
      // A box that cannot be constructed ends the loop without showing anything.
      return;
    }
    HWND wnd = box->MainWnd();
    // The stall watch hears the box's beat while the user decides.
    THandlingBeat beat;
    MSG m;
    // Serves all of the thread's messages until the box's window is gone.
    while (wnd != nullptr && IsWindow(wnd)) {
      const BOOL got = GetMessageW(&m, nullptr, 0, 0);
      // Every message counts as progress for the stall watch, even one that ends the loop.
      NoteHandlingProgress();
      // WM_QUIT ends the loop; its code is posted again after the box is gone.
      if (got == 0) {
        quit = true;
        quitCode = m.wParam;
        break;
      }
      if (got == -1) break;
      // Escape becomes a WM_CLOSE to the box, which ends in CloseBySystem.
      if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
        m.hwnd = wnd;
        m.message = WM_CLOSE;
        m.wParam = 0;
        m.lParam = 0;
      } else if (m.message == WM_KEYDOWN && m.wParam == VK_F1) {
        bool handled = false;
        DispatchHandlers(wnd, kActionHandlers, eaHelp, handled, report);
      } else if (m.message == WM_KEYDOWN && m.wParam == 'C' && (GetKeyState(VK_CONTROL) & 0x8000) != 0) {
        if (auto copy = PipelineHooks().copyToClipboard) copy(BoxCopyText(report));
        // A wParam of 0 keeps the key from being processed as a C after the copy.
        m.wParam = 0;
      }
      if (m.message == WM_CLOSE && m.hwnd == wnd) {
        // Sent straight to the box's procedure instead of dispatched, whichever window had the
        // focus.
        SendMessageW(wnd, WM_CLOSE, 0, 0);
        continue;
      }
      // IsDialogMessageW gives Tab navigation and turns Enter into IDOK.
      if (IsDialogMessageW(wnd, &m)) continue;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    // The box is shown again only when it asked, and only if it was the full box or had a Details
    // button.
    const bool reshow = box->Reshow() && (!box->DefaultMsgBox() || detailsBtn);
    box.reset();
    if (quit || !reshow) break;
    // The next box is the full one with details open and no automatic action, so nothing fires by
    // itself.
    report.SetAutoShowBugReport(true);
    report.SetAutoContinue(false);
    report.SetAutoRestart(0);
    report.SetAutoClose(0);
    defaultMsgBox = false;
    detailsBtn = false;
    makeSound = false;
  }
  // A quit request that arrived while the box was up belongs to the thread's own loop.
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
}

void PrepareExceptionBox() {
  // A function-local static runs its initializer once, and C++ makes that initialization
  // thread-safe.
  static const bool once = [] {
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);
    return true;
  }();
  (void)once;
}
