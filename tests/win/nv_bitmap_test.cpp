// INVBitmap on DIB sections: files written and read back, scaling, and the
// application-only screenshot of this process's windows (none while the
// only window is minimised).
#include "faxor/ui/nv_bitmap_win.h"

#include <gtest/gtest.h>

#include "process_runner.h"
#include "support/text_win.h"

namespace {

// GdiFlush makes the brush fill reach the DIB bits before AsBmpStr reads them.
void Paint(TINVBitmap& bitmap, const RECT& r, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  FillRect(bitmap.DC(), &r, brush);
  DeleteObject(brush);
  GdiFlush();
}

TEST(NVBitmap, BmpFilesRoundTripAndFailuresLeaveNoFile) {
  TFaxorPtr<TINVBitmap> bitmap = NewNVBitmap(3, 2);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->GetWidth(), 3);
  EXPECT_EQ(bitmap->GetHeight(), 2);
  Paint(*bitmap, {0, 0, 1, 1}, RGB(10, 20, 30));  // the top left pixel
  const std::string bmp = bitmap->AsBmpStr();
  // 54-byte header plus two rows of 12 bytes: three 3-byte pixels are 9 bytes, padded to a
  // multiple of 4.
  ASSERT_EQ(bmp.size(), 54u + 24u);
  // The top row is the last one in memory.
  EXPECT_EQ(bmp.substr(54 + 12, 3), "\x1e\x14\x0a");

  TempFolder folder;
  const std::u16string file = folder / u"screenShot.bmp";
  ASSERT_TRUE(bitmap->SaveBmp(file));
  EXPECT_EQ(ReadWholeFile(file), bmp);
  TNVBitmapPtr loaded = LoadBitmapFile(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GetWidth(), 3);
  EXPECT_EQ(loaded->GetHeight(), 2);
  EXPECT_EQ(loaded->AsBmpStr(), bmp);
  // A missing file yields an empty pointer.
  EXPECT_FALSE(LoadBitmapFile(folder / u"missing.bmp"));

  const std::u16string png = folder / u"screenShot.png";
  ASSERT_TRUE(bitmap->SavePng(png, pf256Colors));
  EXPECT_EQ(ReadWholeFile(png), bitmap->AsPngStr(pf256Colors));
  const std::u16string nowhere = folder / u"no\\such\\folder\\x.png";
  // Both formats fail when the folder is missing, and neither leaves a file behind.
  EXPECT_FALSE(bitmap->SavePng(nowhere, pf256Colors));
  EXPECT_FALSE(bitmap->SaveBmp(nowhere));
  EXPECT_EQ(GetFileAttributesW(WideText(nowhere)), INVALID_FILE_ATTRIBUTES);
}

TEST(NVBitmap, ZoomKeepsAspectAndColour) {
  TFaxorPtr<TINVBitmap> bitmap = NewNVBitmap(200, 100);
  ASSERT_TRUE(bitmap);
  Paint(*bitmap, {0, 0, 200, 100}, RGB(0, 0, 255));
  // The 200x100 bitmap is fitted into a 100x100 box at half scale, giving 100x50.
  TNVBitmapPtr small = bitmap->Zoom(100, 100);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->GetWidth(), 100);
  EXPECT_EQ(small->GetHeight(), 50);
  const std::string bmp = small->AsBmpStr();
  // Pixel 1000 at four bytes per pixel is row 10, column 0; byte 0 is blue and byte 2 is red.
  EXPECT_NEAR(static_cast<uint8_t>(bmp[54 + 4 * 1000]), 255, 3);  // blue
  EXPECT_EQ(bmp[54 + 4 * 1000 + 2], 0);
  // Scaling up fits the 300x300 box at 1.5, giving 300x150.
  TNVBitmapPtr large = bitmap->Zoom(300, 300);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->GetWidth(), 300);
  EXPECT_EQ(large->GetHeight(), 150);
  EXPECT_FALSE(bitmap->Zoom(0, 10));
  EXPECT_FALSE(NewNVBitmap(0, 5));
}

// Fills the client area green, RGB(0, 200, 0), and returns 1 to report the background as erased.
LRESULT CALLBACK GreenProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(window, &r);
    HBRUSH brush = CreateSolidBrush(RGB(0, 200, 0));
    FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
    DeleteObject(brush);
    return 1;
  }
  return DefWindowProcW(window, msg, wParam, lParam);
}

void Pump() {
  // About 300 ms of draining the queue, so painting and the show or minimise take effect before a
  // shot.
  for (int i = 0; i < 30; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    Sleep(10);
  }
}

TEST(ScreenShot, ApplicationOnlyTakesTheOwnWindowsAndNoneWhenMinimised) {
  if (GetSystemMetrics(SM_CXSCREEN) <= 0) GTEST_SKIP() << "no screen";
  // Nothing of this process is shown yet.
  EXPECT_FALSE(TakeScreenShot(true));

  WNDCLASSW wc{};
  wc.lpfnWndProc = GreenProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"nvBitmapTestWnd";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 40, 30, 120, 80, nullptr, nullptr,
                                wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  SetCursorPos(700, 600);  // away from the window
  Pump();
  TNVBitmapPtr shot = TakeScreenShot(true);
  ASSERT_TRUE(shot);
  // The application-only shot is exactly the window's 120x80 client.
  EXPECT_EQ(shot->GetWidth(), 120);
  EXPECT_EQ(shot->GetHeight(), 80);
  const std::string bmp = shot->AsBmpStr();
  // Offset of row 40, column 60 at four bytes per pixel; B, G, R of 0, 200, 0 is the painted
  // green.
  EXPECT_EQ(bmp.substr(54 + 4 * (40 * 120 + 60), 3), std::string("\0\xc8\0", 3));

  TNVBitmapPtr screen = TakeScreenShot(false);
  ASSERT_TRUE(screen);
  // The full shot spans the virtual screen, all monitors together.
  EXPECT_EQ(screen->GetWidth(), GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(screen->GetHeight(), GetSystemMetrics(SM_CYVIRTUALSCREEN));

  ShowWindow(window, SW_MINIMIZE);
  Pump();
  EXPECT_FALSE(TakeScreenShot(true));
  DestroyWindow(window);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace
