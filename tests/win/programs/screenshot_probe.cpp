// Shows a known arrangement of windows and takes the framework's
// screenshots of it, for tests/pictures/screenshot_check.py, which compares
// them with the X server's own picture:
//   screenshot_probe OUTDIR
// Three overlapping windows of solid colours (one of another thread's class
// is not needed: the screen shows whatever is there) with the cursor placed
// over the first. Writes OUTDIR\screen.bmp/.png (the whole screen with the
// cursor), OUTDIR\app.bmp (the application's windows only), OUTDIR\info.txt
// (the cursor's position and size, the windows' rectangles) and then
// OUTDIR\ready, and waits for OUTDIR\done (at most 60 s) before it ends.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "faxor/ui/nv_bitmap_win.h"
#include "support/text_win.h"

namespace {

const COLORREF kColours[] = {RGB(200, 40, 40), RGB(40, 160, 60), RGB(30, 60, 200)};

LRESULT CALLBACK Proc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(window, &r);
    HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrW(window, GWLP_USERDATA)));
    FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
    DeleteObject(brush);
    SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
    TextOutW(reinterpret_cast<HDC>(wParam), 10, 10, L"Screenshot 123", 14);
    return 1;
  }
  return DefWindowProcW(window, msg, wParam, lParam);
}

void Pump(DWORD ms) {
  const DWORD end = GetTickCount() + ms;
  while (static_cast<int32_t>(end - GetTickCount()) > 0) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
}

void WriteText(const std::u16string& path, const std::string& text) {
  HANDLE file = CreateFileW(WideText(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count < 2) return 3;
  const std::u16string out = FromWide(args[1]);

  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"screenshotProbeWnd";
  RegisterClassW(&wc);
  const RECT places[] = {{60, 50, 360, 250}, {250, 150, 550, 400}, {480, 80, 700, 300}};
  std::string info;
  HWND windows[3];
  for (int i = 0; i < 3; ++i) {
    const RECT& r = places[i];
    windows[i] = CreateWindowExW(0, wc.lpszClassName, L"Probe", WS_POPUP | WS_BORDER, r.left, r.top,
                                 r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(windows[i], GWLP_USERDATA, static_cast<LONG_PTR>(kColours[i]));
    ShowWindow(windows[i], SW_SHOWNORMAL);
    UpdateWindow(windows[i]);
  }
  SetCursorPos(120, 120);
  Pump(1500);
  for (HWND w : windows) {
    RECT r;
    GetWindowRect(w, &r);
    info += "window " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
            " " + std::to_string(r.bottom) + "\n";
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  info += "cursor " + std::to_string(cursor.x) + " " + std::to_string(cursor.y) + " " +
          std::to_string(GetSystemMetrics(SM_CXCURSOR)) + " " + std::to_string(GetSystemMetrics(SM_CYCURSOR)) +
          "\n";
  info += "origin " + std::to_string(GetSystemMetrics(SM_XVIRTUALSCREEN)) + " " +
          std::to_string(GetSystemMetrics(SM_YVIRTUALSCREEN)) + "\n";

  int failures = 0;
  TNVBitmapPtr screen = TakeScreenShot(false);
  if (!screen || !screen->SaveBmp(out + u"\\screen.bmp") || !screen->SavePng(out + u"\\screen.png", pf256Colors))
    ++failures;
  TNVBitmapPtr app = TakeScreenShot(true);
  if (!app || !app->SaveBmp(out + u"\\app.bmp")) ++failures;
  WriteText(out + u"\\info.txt", info);
  WriteText(out + u"\\ready", "ready\n");
  for (int i = 0; i < 600 && GetFileAttributesW(WideText(out + u"\\done")) == INVALID_FILE_ATTRIBUTES; ++i) Pump(100);
  return failures;
}
