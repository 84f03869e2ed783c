// The framework's pictures as bytes: 32-bit bottom-up pixel rows (blue,
// green, red and a byte without meaning, the first row in memory being the
// bottom row of the picture, as a 32-bit DIB section holds them), written as
// BMP files or as small palette PNG files (Wu's colour quantiser to 256
// colours, or 16 grey levels), and scaled with a Mitchell filter.
// Nothing here raises; a result that cannot be made is empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum TPngFormat : int32_t {
  pf256Colors = 0,  // 8-bit palette image, 256 quantised colours
  pf16Grays = 1,    // 4-bit palette image, 16 grey levels
  pf50kb = 2,       // the colour image; beyond the size also the grey one, the smaller wins
  pf100kb = 3,
  pf200kb = 4,
  pf300kb = 5,
};

// The size above which a size-limited format tries the grey image (0 for
// the two plain formats).
uint32_t PngSizeLimit(TPngFormat format);

// The format of a screenshot attached to a report, from the report's
// screenshot depth: 4 grey, 51200/102400/204800/307200 the size limits,
// anything else 256 colours.
TPngFormat ScreenShotFormat(int32_t depth);

// Pixels of a 32-bit picture held elsewhere (a DIB section or a buffer).
struct TBitmapBits {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* bits = nullptr;  // height rows of width * 4 bytes, bottom row first

  size_t ImageSize() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }
  bool Empty() const { return width <= 0 || height <= 0 || bits == nullptr; }
  // Row y counted from the top of the picture.
  uint8_t* TopRow(int32_t y) const {
    return bits + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) * 4;
  }
};

// A picture that owns its pixels (the host's and the tests' bitmap).
struct TPixelBuffer {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;

  TPixelBuffer() = default;
  TPixelBuffer(int32_t w, int32_t h)
      : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {}
  TBitmapBits Bits() { return {width, height, pixels.data()}; }
  // Pixel at (x, y) counted from the top left: blue, green, red, unused.
  uint8_t* At(int32_t x, int32_t y) {
    return pixels.data() + (static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) +
                            static_cast<size_t>(x)) * 4;
  }
  void Set(int32_t x, int32_t y, uint8_t red, uint8_t green, uint8_t blue) {
    uint8_t* p = At(x, y);
    p[0] = blue;
    p[1] = green;
    p[2] = red;
    p[3] = 0;
  }
};

// The 40-byte BITMAPINFOHEADER of a 32-bit bottom-up picture.
std::string BitmapInfoHeader(int32_t width, int32_t height);

// The BMP file: file header, info header, the rows as stored.
std::string BmpImage(const TBitmapBits& bitmap);

// ---- PNG ----

struct TPaletteColor {
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const TPaletteColor&) const = default;
};

// The 256-colour palette of Wu's quantiser; `count` entries are boxes, the
// rest black.
struct TPalette {
  std::array<TPaletteColor, 256> colors{};
  int count = 0;
};

// Wu's quantiser over all pixels (5 bits per channel histogram, 64-bit
// moment sums, at most 256 boxes).
TPalette QuantizePalette(const TBitmapBits& bitmap);

// The nearest palette entry of a colour, by the sum of the channels'
// absolute differences, cached per 5-bit cell: the first colour seen in a
// cell decides for the whole cell.
class TPaletteIndexCache {
 public:
  explicit TPaletteIndexCache(const TPalette& palette);
  uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue);

 private:
  const TPalette& palette_;
  std::vector<int16_t> cache_;  // 32768 cells, -1 empty
};

// The 16 grey levels and the index of the level nearest to a value (the
// lower index on a tie).
const std::array<uint8_t, 16>& GrayLevels();
uint8_t NearestGrayIndex(uint8_t value);

// Turns every pixel grey: (77 red + 151 green + 28 blue) / 256.
void GrayBitmap(const TBitmapBits& bitmap);

// Adler-32 of data (the zlib stream's checksum), starting value 1.
uint32_t Adler32(std::string_view data, uint32_t adler = 1);

// A PNG file of a palette image: IHDR (colour type 3, bit depth 8 for 256
// palette entries, else 4), PLTE, one IDAT holding the zlib stream of the
// image data (filter bytes included), IEND. Empty when deflate fails.
std::string PalettePng(int32_t width, int32_t height, const std::vector<TPaletteColor>& palette,
                       std::string_view imageData);

// The 8-bit colour PNG and the 4-bit grey PNG of a picture (the grey one
// turns the picture itself grey).
std::string ColorPng(const TBitmapBits& bitmap);
std::string GrayPng(const TBitmapBits& bitmap);

// True when a size-limited format wants the grey image tried beside a colour
// PNG of `size` bytes (a size equal to the limit is not too large).
bool PngTooLarge(TPngFormat format, size_t size);

// The PNG of a picture in a format (see TPngFormat). The grey image turns
// the picture grey; the picture stays grey afterwards.
std::string PngImage(const TBitmapBits& bitmap, TPngFormat format);

// ---- Scaling ----

struct TPictureSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const TPictureSize&) const = default;
};

// The size that keeps the source's aspect ratio inside width x height
// (zero when any size is zero or less).
TPictureSize ZoomSize(int32_t sourceWidth, int32_t sourceHeight, int32_t width, int32_t height);

// Fills `destination` with `source` scaled by the Mitchell-Netravali filter
// (B = C = 1/3) in 16.16 fixed point. Source indexes that the kernel reaches
// beyond the picture are mirrored and then clamped into it.
void ResampleMitchell(const TBitmapBits& source, const TBitmapBits& destination);
