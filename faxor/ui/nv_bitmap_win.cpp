// DIB-section pictures, screenshots and .bmp files.
#include "faxor/ui/nv_bitmap_win.h"

#include <span>
#include <vector>

#include "faxor/report/exception_report.h"
#include "support/files_win.h"
#include "support/text_win.h"

// Keeps a copy of the header so width and height stay readable. From here on the DC, the DIB
// section and the previously selected bitmap belong to this object, and only the destructor frees
// them.
TINVBitmap::TINVBitmap(const BITMAPINFOHEADER& bih, HBITMAP bmpH, HBITMAP oldBmpH, HDC dc, void* bits)
    : FBIH(bih), FBmpH(bmpH), FOldBmpH(oldBmpH), FDC(dc), FBits(bits) {}

// Puts the original bitmap back into the DC before deleting the DC. Without this the DIB section
// would still be selected into a DC, and GDI does not delete a bitmap while it is selected.
TINVBitmap::~TINVBitmap() {
  if (FDC != nullptr) {
    if (FOldBmpH != nullptr) SelectObject(FDC, FOldBmpH);
    DeleteDC(FDC);
  }
  if (FBmpH != nullptr) DeleteObject(FBmpH);
}

int32_t TINVBitmap::GetWidth() { return FBIH.biWidth; }
// Height is the header's biHeight, which NewNVBitmap always sets positive (bottom-up rows).
int32_t TINVBitmap::GetHeight() { return FBIH.biHeight; }

// Wraps the raw DIB memory without copying, so the view is only usable while this picture lives.
// Each pixel is four bytes in blue, green, red, unused order.
TBitmapBits TINVBitmap::Bits() const {
  return {FBIH.biWidth, FBIH.biHeight, static_cast<uint8_t*>(FBits)};
}

bool TINVBitmap::Draw(HDC dc, int32_t x, int32_t y) {
  // GDI may batch drawing into the DIB section. Flushing first makes earlier drawing, and any
  // direct writes to the memory, complete before the copy.
  GdiFlush();
  return BitBlt(dc, x, y, FBIH.biWidth, FBIH.biHeight, FDC, 0, 0, SRCCOPY) != FALSE;
}

std::string TINVBitmap::AsBmpStr() {
  // Any exception while encoding becomes an empty string, which SaveBytes treats as failure.
  try {
    GdiFlush();
    return BmpImage(Bits());
  } catch (...) {
    return {};
  }
}

// For pf16Grays, or when the colour PNG fails or is over its size limit, PngImage greys these very
// pixels.
std::string TINVBitmap::AsPngStr(TPngFormat format) {
  try {
    GdiFlush();
    return PngImage(Bits(), format);
  } catch (...) {
    return {};
  }
}

namespace {

bool SaveBytes(const std::u16string& file, const std::string& bytes) {
  // Empty bytes mean the encoder failed, so no file is created at all.
  if (bytes.empty()) return false;
  try {
    WriteNewFile(file, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return true;
  } catch (...) {
    return false;  // the writer leaves no partial file behind
  }
}

}  // namespace

bool TINVBitmap::SaveBmp(const std::u16string& bmpFile) { return SaveBytes(bmpFile, AsBmpStr()); }

bool TINVBitmap::SavePng(const std::u16string& pngFile, TPngFormat format) {
  return SaveBytes(pngFile, AsPngStr(format));
}

TNVBitmapPtr TINVBitmap::Zoom(int32_t width, int32_t height) {
  try {
    // ZoomSize shrinks one side to keep the aspect ratio and returns at least 1x1.
    const TPictureSize size = ZoomSize(FBIH.biWidth, FBIH.biHeight, width, height);
    // The new picture is created zeroed; ResampleMitchell then writes every one of its pixels.
    TFaxorPtr<TINVBitmap> result = NewNVBitmap(size.width, size.height);
    if (!result) return nullptr;
    // The source pixels are read straight from memory below, so pending GDI drawing must be
    // finished first.
    GdiFlush();
    ResampleMitchell(Bits(), result->Bits());
    return result;
  } catch (...) {
    return nullptr;
  }
}

TFaxorPtr<TINVBitmap> NewNVBitmap(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Rejects pictures whose 32-bit pixel data would exceed 2^31-1 bytes. For example, 30000 x 20000
  // x 4 = 2.4e9 gives none. This also keeps the DWORD product for biSizeImage from overflowing.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > 0x7FFFFFFF) return nullptr;
  BITMAPINFO info{};
  BITMAPINFOHEADER& bih = info.bmiHeader;
  bih.biSize = sizeof(BITMAPINFOHEADER);
  bih.biWidth = width;
  // A positive height makes a bottom-up DIB, so the first row in memory is the picture's bottom
  // row.
  bih.biHeight = height;
  bih.biPlanes = 1;
  bih.biBitCount = 32;
  bih.biCompression = BI_RGB;
  bih.biSizeImage = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 4;
  // A memory DC compatible with the screen. Selecting the DIB section into it lets BitBlt and
  // other GDI calls draw into the same memory that Bits exposes.
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return nullptr;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Either failure frees whatever was already created, so no handle outlives a none result.
  if (bmp == nullptr || bits == nullptr) {
    if (bmp != nullptr) DeleteObject(bmp);
    DeleteDC(dc);
    return nullptr;
  }
  // The bitmap that was selected before is kept so the destructor can select it back.
  HBITMAP old = static_cast<HBITMAP>(SelectObject(dc, bmp));
  // No object owns the handles yet. If allocation throws, the selection is undone and both handles
  // are freed here.
  try {
    return TFaxorPtr<TINVBitmap>(new TINVBitmap(bih, bmp, old, dc, bits));
  } catch (...) {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bmp);
    return nullptr;
  }
}

namespace {

// A window counts when it is visible, not minimised, and its rectangle is not empty in both
// directions. A zero-width rectangle with some height still counts.
bool CountsAsShown(HWND window, RECT& rect) {
  if (!IsWindowVisible(window) || IsIconic(window)) return false;
  if (!GetWindowRect(window, &rect)) return false;
  return !(rect.left >= rect.right && rect.top >= rect.bottom);
}

bool OwnWindow(HWND window) {
  DWORD process = 0;
  // Only the process id is used; the thread id that GetWindowThreadProcessId returns is ignored.
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId();
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
  // LPARAM carries the vector. Returning TRUE keeps EnumWindows going, so every top-level window
  // is collected.
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

// Moves screen coordinates into picture coordinates whose origin is (dx, dy). For example, a
// window at (100, 50) with origin (-1920, 0) lands at (2020, 50).
void OffsetBy(RECT& r, int32_t dx, int32_t dy) {
  r.left -= dx;
  r.right -= dx;
  r.top -= dy;
  r.bottom -= dy;
}

// The visible parts of the process's windows relative to (x, y), or none
// when nothing of them shows.
HRGN OwnVisibleRegion(const std::vector<HWND>& own, int32_t x, int32_t y) {
  // Starts empty and ORs in each shown own window minus the rectangles of the windows covering it.
  HRGN all = CreateRectRgn(0, 0, 0, 0);
  for (HWND window : own) {
    RECT rect;
    if (!CountsAsShown(window, rect)) continue;
    OffsetBy(rect, x, y);
    HRGN part = CreateRectRgnIndirect(&rect);
    // GW_HWNDPREV walks up the z-order, so every shown window above this one cuts a hole,
    // whichever process owns it.
    for (HWND above = GetWindow(window, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV)) {
      RECT cover;
      if (!CountsAsShown(above, cover)) continue;
      OffsetBy(cover, x, y);
      HRGN hole = CreateRectRgnIndirect(&cover);
      CombineRgn(part, part, hole, RGN_DIFF);
      DeleteObject(hole);
    }
    CombineRgn(all, all, part, RGN_OR);
    DeleteObject(part);
  }
  RECT box;
  // NULLREGION means no part of any own window shows, for instance when all are fully covered. The
  // caller then gets none and owns no region.
  if (GetRgnBox(all, &box) == NULLREGION) {
    DeleteObject(all);
    return nullptr;
  }
  return all;
}

void DrawCursor(HDC dc, int32_t originX, int32_t originY) {
  using TGetCursorInfo = BOOL(WINAPI*)(PCURSORINFO);
  // GetCursorInfo is looked up at run time. When user32 is not loaded or lacks the function, no
  // cursor is drawn.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto getCursorInfo =
      user32 ? reinterpret_cast<TGetCursorInfo>(reinterpret_cast<void*>(GetProcAddress(user32, "GetCursorInfo")))
             : nullptr;
  if (getCursorInfo == nullptr) return;
  CURSORINFO info{};
  info.cbSize = sizeof info;
  // Also returns when the cursor is hidden or has no handle.
  if (!getCursorInfo(&info) || (info.flags & CURSOR_SHOWING) == 0 || info.hCursor == nullptr) return;
  ICONINFO icon{};
  int32_t hotX = 0, hotY = 0;
  // GetIconInfo hands back mask and colour bitmaps that the caller must delete. If it fails, the
  // hotspot stays at 0,0.
  if (GetIconInfo(info.hCursor, &icon)) {
    hotX = static_cast<int32_t>(icon.xHotspot);
    hotY = static_cast<int32_t>(icon.yHotspot);
    if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
    if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  }
  // Places the cursor image so its hotspot lands on the cursor position. For example, cursor (500,
  // 300), hotspot (1, 1) and origin (100, 0) draw at (399, 299).
  DrawIconEx(dc, info.ptScreenPos.x - hotX - originX, info.ptScreenPos.y - hotY - originY, info.hCursor, 0, 0, 0,
             nullptr, DI_NORMAL);
}

}  // namespace

TNVBitmapPtr CopyDcToBitmap(HDC sourceDC, int32_t x, int32_t y, bool appOnly, bool drawCursor, int32_t height,
                            int32_t width) {
  try {
    HRGN region = nullptr;
    // With appOnly the copied area shrinks to the bounding box of the shown own windows, clipped
    // to the requested area.
    if (appOnly) {
      std::vector<HWND> windows;
      EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
      std::vector<HWND> own;
      bool any = false;
      RECT box{};
      for (HWND window : windows) {
        if (!OwnWindow(window)) continue;
        // Own windows are kept even when not shown; OwnVisibleRegion filters them again.
        own.push_back(window);
        RECT rect;
        if (!CountsAsShown(window, rect)) continue;
        OffsetBy(rect, x, y);
        if (!any) {
          box = rect;
          any = true;
        } else {
          UnionRect(&box, &box, &rect);
        }
      }
      if (!any) return nullptr;
      // Clips the box to the requested area. For example, a window reaching left of the area gives
      // box.left = 0.
      if (box.left < 0) box.left = 0;
      if (box.top < 0) box.top = 0;
      if (box.right > width) box.right = width;
      if (box.bottom > height) box.bottom = height;
      if (box.left >= box.right || box.top >= box.bottom) return nullptr;
      // The origin moves to the box corner, so OwnVisibleRegion builds its region in the new
      // picture's coordinates.
      x += box.left;
      y += box.top;
      width = box.right - box.left;
      height = box.bottom - box.top;
      region = OwnVisibleRegion(own, x, y);
      if (region == nullptr) return nullptr;
    }
    TFaxorPtr<TINVBitmap> bitmap = NewNVBitmap(width, height);
    if (!bitmap) {
      if (region != nullptr) DeleteObject(region);
      return nullptr;
    }
    HDC dc = bitmap->DC();
    // The picture is painted white first and then clipped, so BitBlt only writes the visible own
    // parts. The DC keeps its own copy of the clip region, so the handle can be deleted at once.
    if (region != nullptr) {
      RECT all{0, 0, width, height};
      FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      SelectClipRgn(dc, region);
      DeleteObject(region);
    }
    const bool copied = BitBlt(dc, 0, 0, width, height, sourceDC, x, y, SRCCOPY) != FALSE;
    // The clip is removed before the cursor is drawn, so the cursor shows even outside the own
    // windows.
    if (region != nullptr) SelectClipRgn(dc, nullptr);
    if (!copied) return nullptr;
    if (drawCursor) DrawCursor(dc, x, y);
    GdiFlush();
    return bitmap;
  } catch (...) {
    return nullptr;
  }
}

TNVBitmapPtr TakeScreenShot(bool appOnly) {
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  if (screen == nullptr) return nullptr;
  int32_t x = 0, y = 0, width, height;
  // When no monitor count is reported, the primary screen size at (0, 0) is used. Otherwise the
  // virtual screen is used; its origin is negative when a monitor lies left of or above the
  // primary one.
  if (GetSystemMetrics(SM_CMONITORS) <= 0) {
    width = GetDeviceCaps(screen, HORZRES);
    height = GetDeviceCaps(screen, VERTRES);
  } else {
    x = GetSystemMetrics(SM_XVIRTUALSCREEN);
    y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  }
  // Height comes before width, matching CopyDcToBitmap's parameter order.
  TNVBitmapPtr result = CopyDcToBitmap(screen, x, y, appOnly, true, height, width);
  DeleteDC(screen);
  return result;
}

// The report keeps its screenshot as a shared pointer; the picture itself
// is reference counted: the shared pointer holds one reference.
std::shared_ptr<INVBitmap> ReportScreenShot(TIFaxorException& report) {
  TNVBitmapPtr shot = TakeScreenShot(report.GetScreenShotAppOnly());
  INVBitmap* raw = shot.get();
  if (raw == nullptr) return nullptr;
  // AddRef before wrapping, balanced by Release in the deleter. The picture therefore outlives
  // `shot` for as long as the shared pointer lives.
  raw->AddRef();
  return std::shared_ptr<INVBitmap>(raw, [](INVBitmap* picture) { picture->Release(); });
}

TNVBitmapPtr LoadBitmapFile(const std::u16string& fileName) {
  HBITMAP loaded = static_cast<HBITMAP>(
      LoadImageW(nullptr, WideText(fileName), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  if (loaded == nullptr) return nullptr;
  TNVBitmapPtr result;
  BITMAP info{};
  if (GetObjectW(loaded, sizeof info, &info) != 0) {
    // A negative bmHeight marks a top-down file, so its absolute value gives the row count. BitBlt
    // then converts the rows into the picture's 32-bit bottom-up format.
    TFaxorPtr<TINVBitmap> bitmap = NewNVBitmap(info.bmWidth, info.bmHeight < 0 ? -info.bmHeight : info.bmHeight);
    if (bitmap) {
      HDC source = CreateCompatibleDC(nullptr);
      if (source != nullptr) {
        HGDIOBJ old = SelectObject(source, loaded);
        if (BitBlt(bitmap->DC(), 0, 0, bitmap->GetWidth(), bitmap->GetHeight(), source, 0, 0, SRCCOPY)) {
          GdiFlush();
          // The result is set only after a successful copy. Otherwise the new bitmap is released
          // when it leaves scope.
          result = bitmap;
        }
        SelectObject(source, old);
        DeleteDC(source);
      }
    }
  }
  // The loaded section is freed on every path; the result holds its own copy of the pixels.
  DeleteObject(loaded);
  return result;
}
