// The progress window in raw Win32.
#include "faxor/ui/progress_alert_win.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "support/text_win.h"

namespace {

// Wrap width in pixels for measuring each area's text, so a long text wraps onto more lines
// instead of widening the window past 420 pixels.
constexpr int kMeasureWidth = 420;
// Floor for the label and bar width, applied after the picture's 40 pixels are added, so a short
// text such as the default one still gets a 220-pixel bar.
constexpr int kMinWidth = 220;

// The class is registered under the executable's handle by whichever copy
// of the framework (the executable's, a library's) comes first, with the
// system's procedure: a copy's own procedure there would outlive a library
// that unloads. Every window gets its copy's procedure after creation.
// Registration fails harmlessly the second time.
void RegisterProgressClass() {
  WNDCLASSW wc{};
  wc.style = CS_CLASSDC | CS_PARENTDC;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A system colour is given as a brush by its index plus one; the button face here is also the
  // background that DrawPicture blends the picture against.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kProgressAlertClass;
  RegisterClassW(&wc);
}

// The function-local static runs InitCommonControlsEx at most once per process, and C++ makes that
// first run thread-safe; its result is kept but not checked, so Show goes on either way.
void EnsureCommonControls() {
  static const bool done = [] {
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    return InitCommonControlsEx(&icc) != FALSE;
  }();
  (void)done;
}

}  // namespace

// The exact-size check is what lets DrawAlphaPicture read the 40-byte header and 32x32x4 pixel
// bytes without further bounds checks. Resource memory belongs to the module and is never freed
// here.
const uint8_t* FindAlphaPicture(HMODULE module, const std::u16string& name) {
  if (name.empty()) return nullptr;
  HRSRC info = FindResourceW(module, WideText(name), reinterpret_cast<LPCWSTR>(RT_BITMAP));
  if (info == nullptr || SizeofResource(module, info) != kAlphaPictureSize) return nullptr;
  HGLOBAL data = LoadResource(module, info);
  return data != nullptr ? static_cast<const uint8_t*>(LockResource(data)) : nullptr;
}

// Only the sign of the resource header's height is taken; every other field is forced to 32x32, 32
// bits, BI_RGB, so the DIB section's buffer always matches the 4096 bytes written into it.
bool DrawAlphaPicture(HDC dc, int32_t x, int32_t y, const uint8_t* picture, COLORREF background) {
  if (picture == nullptr) return false;
  BITMAPINFO info{};
  std::memcpy(&info.bmiHeader, picture, sizeof(BITMAPINFOHEADER));
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 32;
  // A negative height means top-down rows; keeping the sign keeps the resource's row order, so the
  // rows can be copied straight across.
  info.bmiHeader.biHeight = info.bmiHeader.biHeight < 0 ? -32 : 32;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biSizeImage = 0;
  HDC memory = CreateCompatibleDC(dc);
  if (memory == nullptr) return false;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    DeleteDC(memory);
    return false;
  }
  // GDI batches drawing calls, so it is flushed before the CPU writes the DIB bits and again
  // before GDI uses them.
  GdiFlush();
  // The pixels follow the 40-byte header, four bytes each: blue, green, red, alpha.
  const uint8_t* source = picture + 40;
  uint8_t* target = static_cast<uint8_t*>(bits);
  const int bg[3] = {GetBValue(background), GetGValue(background), GetRValue(background)};
  for (int i = 0; i < 32 * 32; ++i, source += 4, target += 4) {
    // The weight runs from 1 to 256, so alpha 255 gives exactly the source colour. Example:
    // background 240, source 0, alpha 127 gives l = 128 and (240 x 128) / 256 = 120.
    const int l = source[3] + 1;
    for (int c = 0; c < 3; ++c) target[c] = static_cast<uint8_t>((bg[c] * (256 - l) + source[c] * l) / 256);
    target[3] = 0;
  }
  GdiFlush();
  // The previous bitmap is selected back before the bitmap and DC are deleted, so the bitmap is
  // not still selected into the DC when it is deleted.
  HGDIOBJ old = SelectObject(memory, bitmap);
  const bool ok = BitBlt(dc, x, y, 32, 32, memory, 0, 0, SRCCOPY) != FALSE;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  return ok;
}

TIProgressAlert::TIProgressAlert(const std::u16string& title, HMODULE bmpModule, const std::u16string& bmpName)
    : FTitle(title), FBmpModule(bmpModule), FBmpName(bmpName) {}

// Closing the event handle frees the screen slot for windows in any process. The font is selected
// out of the DC before the DC goes, and is deleted last.
TIProgressAlert::~TIProgressAlert() {
  try {
    Close();
  } catch (...) {
  }
  if (FPosEvent != nullptr) CloseHandle(FPosEvent);  // gives the screen slot free
  if (FTmpDC != nullptr) {
    if (FOldFont != nullptr) SelectObject(FTmpDC, FOldFont);
    DeleteDC(FTmpDC);
  }
  if (FFont != nullptr) DeleteObject(FFont);
}

// False whenever no window exists. This chooses between direct calls (SendMessage, DestroyWindow)
// and the cross-thread paths.
bool TIProgressAlert::OwnThread() const {
  return FMainWnd != nullptr && GetWindowThreadProcessId(FMainWnd, nullptr) == GetCurrentThreadId();
}

std::u16string TIProgressAlert::GetTitle() { return FTitle; }

// The title is kept even without a window, so a later Show uses it.
void TIProgressAlert::SetTitle(const std::u16string& title) {
  try {
    if (title == FTitle) return;
    FTitle = title;
    if (FMainWnd != nullptr) SetWindowTextW(FMainWnd, WideText(FTitle));
  } catch (...) {
  }
}

int32_t TIProgressAlert::GetPosition() { return FAreas.Position(); }

// The position is stored even without a window. The bar gets the overall BarPosition, not the raw
// value. On the owning thread the message is sent and pending messages are pumped, so the window
// repaints without a loop of its own; other threads only post, so they never wait on a busy owner.
void TIProgressAlert::SetPosition(int32_t value) {
  FAreas.SetPosition(value);
  if (FBar == nullptr) return;
  const WPARAM bar = static_cast<WPARAM>(FAreas.BarPosition());
  if (OwnThread()) {
    SendMessageA(FBar, PBM_SETPOS, bar, 0);
    ProcessMessages();
  } else {
    PostMessageA(FBar, PBM_SETPOS, bar, 0);
  }
}

void TIProgressAlert::ShowCurrentText() {
  const std::u16string* text = FAreas.CurrentText();
  if (text != nullptr && FLabel != nullptr) SetWindowTextW(FLabel, WideText(*text));
}

// Only the first area updates the label, because the current index stays where it was as later
// areas are appended.
void TIProgressAlert::AddArea(int64_t weight, const std::u16string& text) {
  try {
    const bool first = FAreas.Areas().empty();
    FAreas.Add(weight, text);
    if (first) ShowCurrentText();
  } catch (...) {
  }
}

// Label and bar are left as they are; the next AddArea shows the new first area's text.
void TIProgressAlert::ClearAreas() { FAreas.Clear(); }

// Past the last area, SetCurrent means all done. Example: three areas, current 2: AreaDone asks
// for 3, so the area stays 2 at position 1000 and the bar is full.
void TIProgressAlert::AreaDone() { SetCurrentArea(FAreas.Current() + 1); }

int32_t TIProgressAlert::GetCurrentArea() { return FAreas.Current(); }

// A rejected move changes nothing. An accepted one pushes the new position (0 or 1000) through
// SetPosition, so the bar jumps to the area's start or end.
void TIProgressAlert::SetCurrentArea(int32_t value) {
  if (!FAreas.SetCurrent(value)) return;
  SetPosition(FAreas.Position());
  ShowCurrentText();
}

// Pumps every message of the calling thread, not just this window's, because the window has no
// loop of its own.
void TIProgressAlert::ProcessMessages() {
  if (!OwnThread()) return;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The quit request belongs to the thread's own loop: it is posted
      // again and the rest waits for that loop.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

const uint8_t* TIProgressAlert::Picture() const { return FindAlphaPicture(FBmpModule, FBmpName); }

void TIProgressAlert::DrawPicture(const DRAWITEMSTRUCT& item) {
  DrawAlphaPicture(item.hDC, 0, 0, Picture(), GetSysColor(COLOR_BTNFACE));
}

// One static procedure handles the main window. The owner-draw button's WM_DRAWITEM arrives here,
// and the object is found through the button's user data, which Close clears first. The main
// window's user data stays 0 until Close sets it to 1; until then WM_CLOSE and SC_CLOSE (Alt+F4,
// the system menu) are swallowed.
LRESULT CALLBACK TIProgressAlert::WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  const bool unicode = IsWindowUnicode(window) != FALSE;
  try {
    if (msg == WM_DRAWITEM && lParam != 0) {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      auto* self = reinterpret_cast<TIProgressAlert*>(GetWindowLongPtrW(item->hwndItem, GWLP_USERDATA));
      if (self != nullptr) {
        self->DrawPicture(*item);
        return TRUE;
      }
    } else if (msg == WM_CLOSE || (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE)) {
      // Only Close lets the window go; the user cannot close it.
      if (GetWindowLongPtrW(window, GWLP_USERDATA) == 0) return 0;
    }
  } catch (...) {
  }
  return unicode ? DefWindowProcW(window, msg, wParam, lParam) : DefWindowProcA(window, msg, wParam, lParam);
}

bool TIProgressAlert::Show(HWND parentWindow, bool activate) {
  try {
    return ShowWindowNow(parentWindow, activate);
  } catch (...) {
    return false;
  }
}

// A second Show while shown returns false without touching the parent. The parent is disabled
// before creation and enabled again if creation fails. With no areas, a default area is added so
// the label has a text.
bool TIProgressAlert::ShowWindowNow(HWND parentWindow, bool activate) {
  if (FMainWnd != nullptr) return false;
  FParentWindow = parentWindow;
  if (FParentWindow != nullptr) EnableWindow(FParentWindow, FALSE);
  if (FAreas.Areas().empty()) AddArea(1000, kPleaseWaitText);

  EnsureCommonControls();
  RegisterProgressClass();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // The class procedure is DefWindowProcW, so messages during creation get default handling until
  // the window is subclassed just below.
  FMainWnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kProgressAlertClass,
                             WideText(FTitle), WS_CAPTION, 0, 0, 100, 100, FParentWindow, nullptr, instance, nullptr);
  if (FMainWnd == nullptr) {
    if (FParentWindow != nullptr) EnableWindow(FParentWindow, TRUE);
    return false;
  }
  SetWindowLongPtrW(FMainWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TIProgressAlert::WindowProc));
  // Only move and close stay in the system menu, and WindowProc blocks close.
  if (HMENU menu = GetSystemMenu(FMainWnd, FALSE)) {
    for (UINT command : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE}) RemoveMenu(menu, command, MF_BYCOMMAND);
  }

  // The font and measuring DC are made once per object, kept across Show and Close, and freed in
  // the destructor. A negative height asks for a character height rather than a cell height.
  if (FFont == nullptr) {
    FFont = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                        DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "Tahoma");
    if (FFont == nullptr) {
      FFont = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
    }
  }
  if (FTmpDC == nullptr) {
    FTmpDC = CreateCompatibleDC(nullptr);
    if (FTmpDC != nullptr && FFont != nullptr) FOldFont = SelectObject(FTmpDC, FFont);
  }

  // The label fits the longest text from the current area on, so that the
  // window never changes its size later.
  int width = 0, height = 0;
  const auto& areas = FAreas.Areas();
  for (size_t i = static_cast<size_t>(std::max(FAreas.Current(), 0)); i < areas.size(); ++i) {
    RECT r{0, 0, kMeasureWidth, 0};
    // DT_CALCRECT fills r with the wrapped text's size without drawing; the DC holds the label's
    // font, so the measurement matches what the label shows.
    DrawTextW(FTmpDC, WideText(areas[i].text), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    width = std::max<int>(width, r.right - r.left);
    height = std::max<int>(height, r.bottom - r.top);
  }
  int labelX = 11, labelY = 12, labelHeight = height;
  const bool picture = Picture() != nullptr;
  if (picture) {
    width += 40;
    FBmpWnd = CreateWindowExW(0, L"Button", L"", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW, 9, 9, 32, 32,
                              FMainWnd, nullptr, instance, nullptr);
    // WindowProc's WM_DRAWITEM finds this object through the button's user data.
    if (FBmpWnd != nullptr) SetWindowLongPtrW(FBmpWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  width = std::max(width, kMinWidth);
  int labelWidth = width;
  if (picture) {
    labelX = 51;
    labelWidth = width - 40;  // the label ends where the bar ends
    // With a picture the text area is at least 26 pixels tall, and a shorter text is centred in
    // it. Example: text height 13 gives labelY = 12 + 13 / 2 = 18.
    if (height < 26) {
      labelY = 12 + (26 - height) / 2;
      height = 26;
    }
  }
  const std::u16string* text = FAreas.CurrentText();
  // The texts may carry outside text (a server, an address): an "&" in it
  // is shown, not taken for a mnemonic.
  FLabel = CreateWindowExW(0, L"Static", text ? WideText(*text) : L"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX, labelX, labelY,
                           labelWidth, labelHeight, FMainWnd, nullptr, instance, nullptr);
  if (FLabel != nullptr && FFont != nullptr) SendMessageW(FLabel, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), 0);
  const int barHeight = GetSystemMetrics(SM_CYVSCROLL);
  // The bar sits 12 pixels below the text area, with the measured width. Its 0 to 1000 range
  // matches BarPosition.
  FBar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 11, height + 24, width, barHeight, FMainWnd,
                         nullptr, instance, nullptr);
  if (FBar != nullptr) SendMessageW(FBar, PBM_SETRANGE, 0, MAKELPARAM(0, 1000));

  // 11-pixel margins left and right. Height: 12 above the label, 12 between label and bar, 12
  // below the bar, plus the small caption of a tool window and both dialog frames.
  const int windowWidth = width + 22 + 2 * GetSystemMetrics(SM_CXDLGFRAME);
  const int windowHeight =
      height + 36 + barHeight + GetSystemMetrics(SM_CYSMCAPTION) + 2 * GetSystemMetrics(SM_CYDLGFRAME);
  if (IsIconic(FMainWnd)) ShowWindow(FMainWnd, SW_RESTORE);

  if (activate) {
    const int x = (GetSystemMetrics(SM_CXSCREEN) - windowWidth) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - windowHeight) / 2;
    SetWindowPos(FMainWnd, nullptr, x, y, windowWidth, windowHeight, SWP_NOZORDER);
    ShowWindow(FMainWnd, SW_SHOWNORMAL);
    BringWindowToTop(FMainWnd);
    SetForegroundWindow(FMainWnd);
  } else {
    RECT work{};
    // Fallback when the work area cannot be read: the full-screen client size plus one caption.
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
      work.right = GetSystemMetrics(SM_CXFULLSCREEN);
      work.bottom = GetSystemMetrics(SM_CYFULLSCREEN) + GetSystemMetrics(SM_CYCAPTION);
    }
    int slot = 0;
    // Each slot is a named auto-reset event. The first name this call creates, not one that
    // already exists, is held until the destructor, which marks the slot taken for every process.
    // Close keeps it, so a reshown window returns to the same slot.
    if (FPosEvent == nullptr) {
      for (int n = 0; n < kProgressSlots; ++n) {
        const std::string name = kProgressSlotEvent + std::to_string(n);
        SetLastError(0);
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
        if (event == nullptr) continue;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
          FPosEvent = event;
          FSlot = n;
          break;
        }
        CloseHandle(event);
      }
    }
    // All slots taken: slot 0's place without an event.
    if (FPosEvent != nullptr) slot = FSlot;
    const int x = work.right - windowWidth - 2;
    // Each slot stacks one window height higher. Example: work bottom 1040, window height 100,
    // slot 2: y = 1040 - 100 - 2 - 200 = 738.
    const int y = work.bottom - windowHeight - 2 - slot * windowHeight;
    SetWindowPos(FMainWnd, nullptr, x, y, windowWidth, windowHeight, SWP_NOACTIVATE | SWP_NOZORDER);
    ShowWindow(FMainWnd, SW_SHOWNOACTIVATE);
  }
  // Pushes the stored position to the new bar; on the owning thread this also pumps messages.
  SetPosition(FAreas.Position());
  return true;
}

// The picture's user data is cleared first, so a draw message during teardown cannot reach this
// object. Setting the main window's user data to 1 lets WindowProc pass the close through. All
// handles are dropped whichever path was taken, and the parent is enabled and activated again.
void TIProgressAlert::Close() {
  if (FMainWnd == nullptr) return;
  if (FBmpWnd != nullptr) SetWindowLongPtrW(FBmpWnd, GWLP_USERDATA, 0);
  if (OwnThread()) {
    SetWindowLongPtrW(FMainWnd, GWLP_USERDATA, 1);
    DestroyWindow(FMainWnd);
  } else {
    // The owning thread closes it through the default procedure when it
    // retrieves its messages.
    SetWindowLongPtrW(FMainWnd, GWLP_USERDATA, 1);
    SendMessageW(FMainWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
  FMainWnd = nullptr;
  FBmpWnd = nullptr;
  FLabel = nullptr;
  FBar = nullptr;
  if (FParentWindow != nullptr) {
    EnableWindow(FParentWindow, TRUE);
    SetActiveWindow(FParentWindow);
    FParentWindow = nullptr;
  }
}

// A failed allocation gives an empty pointer instead of an exception.
TProgressAlertPtr NewProgressWindow(const std::u16string& title, HMODULE bmpModule, const std::u16string& bmpName) {
  try {
    return TProgressAlertPtr(new TIProgressAlert(title, bmpModule, bmpName));
  } catch (...) {
    return nullptr;
  }
}
