// The framework's pictures on Windows: a 32-bit DIB section behind the
// interface INVBitmap (the screenshot of a report, pictures of assistant
// forms and their scaled copies), screenshots of the screen or of the
// application's own windows with the mouse cursor drawn in, and .bmp files
// loaded as such pictures. Nothing here raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "faxor/settings/faxor_interface.h"
#include "faxor/ui/picture.h"

class TIFaxorException;

class INVBitmap : public virtual IFaxorInterface {
 public:
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  // BitBlt of the whole picture to dc at (x, y).
  virtual bool Draw(HDC dc, int32_t x, int32_t y) = 0;
  // The BMP file's bytes.
  virtual std::string AsBmpStr() = 0;
  // The PNG file's bytes (empty when nothing could be made). A grey image
  // turns the picture itself grey.
  virtual std::string AsPngStr(TPngFormat format) = 0;
  // Write the file anew; false (and no file left) when that fails.
  virtual bool SaveBmp(const std::u16string& bmpFile) = 0;
  virtual bool SavePng(const std::u16string& pngFile, TPngFormat format) = 0;
  // A copy scaled to fit into width x height with the aspect ratio kept
  // (Mitchell filter); none when it cannot be made.
  virtual TFaxorPtr<INVBitmap> Zoom(int32_t width, int32_t height) = 0;
};

using TNVBitmapPtr = TFaxorPtr<INVBitmap>;

class TINVBitmap : public TFaxorRefCounted, public INVBitmap {
 public:
  // Wraps a DIB section selected into a memory DC (takes ownership of both;
  // oldBmpH is selected back before they are deleted).
  TINVBitmap(const BITMAPINFOHEADER& bih, HBITMAP bmpH, HBITMAP oldBmpH, HDC dc, void* bits);
  ~TINVBitmap() override;

  int32_t GetWidth() override;
  int32_t GetHeight() override;
  bool Draw(HDC dc, int32_t x, int32_t y) override;
  std::string AsBmpStr() override;
  std::string AsPngStr(TPngFormat format) override;
  bool SaveBmp(const std::u16string& bmpFile) override;
  bool SavePng(const std::u16string& pngFile, TPngFormat format) override;
  TNVBitmapPtr Zoom(int32_t width, int32_t height) override;

  // The pixels (bottom row first) and the memory DC holding them.
  TBitmapBits Bits() const;
  HDC DC() const { return FDC; }

 private:
  BITMAPINFOHEADER FBIH;
  HBITMAP FBmpH;
  HBITMAP FOldBmpH;
  HDC FDC;
  void* FBits;
};

// A new 32-bit picture of the size (pixels zero) with its memory DC; none
// when the sizes are not positive or the system refuses.
TFaxorPtr<TINVBitmap> NewNVBitmap(int32_t width, int32_t height);

// The virtual screen (all monitors) or, with appOnly, the visible parts of
// this process's top-level windows, with the cursor drawn in. None when the
// application has no visible window or the copy fails.
TNVBitmapPtr TakeScreenShot(bool appOnly);

// The report's takeScreenShot: the whole screen, or with the report's
// ScrShotAppOnly the application's own windows (none when there is none).
std::shared_ptr<INVBitmap> ReportScreenShot(TIFaxorException& report);

// A .bmp file as a 32-bit picture of its size; none when it cannot be read.
TNVBitmapPtr LoadBitmapFile(const std::u16string& fileName);

// Copies height x width pixels of a DC from (x, y): the whole area, or with
// appOnly the bounding box of this process's visible top-level windows with
// everything outside their visible parts white; drawCursor draws the mouse
// cursor in. None when nothing can be copied.
TNVBitmapPtr CopyDcToBitmap(HDC sourceDC, int32_t x, int32_t y, bool appOnly, bool drawCursor,
                            int32_t height, int32_t width);
