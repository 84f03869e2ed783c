// Pictures as bytes: BMP layout, the palette PNG taken apart chunk by chunk
// and inflated, the quantiser, grey levels, the size-limited formats and
// Mitchell scaling (small sources run under the sanitizers on the host).
#include "faxor/ui/picture.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "support/compression.h"

namespace {

// Reads four bytes as a big-endian number, the byte order of PNG lengths and checksums. Each char
// is cast to uint8_t first, so a byte above 0x7F is not sign-extended. Le32 does the same for the
// little-endian BMP fields.
uint32_t Be32(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} << 24 | uint32_t{static_cast<uint8_t>(b[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 8 | static_cast<uint8_t>(b[at + 3]);
}
uint32_t Le32(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at + 3])} << 24 | uint32_t{static_cast<uint8_t>(b[at + 2])} << 16 |
         uint32_t{static_cast<uint8_t>(b[at + 1])} << 8 | static_cast<uint8_t>(b[at]);
}

// A PNG taken apart: header fields, palette and the inflated image data.
struct TDecodedPng {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  std::vector<TPaletteColor> palette;
  std::string data;
  std::vector<std::string> chunkTypes;

  // Palette index of pixel (x, y), top row first.
  int Index(uint32_t x, uint32_t y) const {
    // Each row is one filter byte plus the pixels. At depth 8 a pixel takes one byte; at depth 4
    // two pixels share a byte, the left one in the high four bits. Width 5 at depth 4 gives 1 + 3
    // = 4 bytes, and x = 4 is the high half of the third.
    const size_t rowBytes = 1 + (bitDepth == 8 ? width : (width + 1) / 2);
    const uint8_t* row = reinterpret_cast<const uint8_t*>(data.data()) + y * rowBytes + 1;
    if (bitDepth == 8) return row[x];
    return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15;
  }
};

// Walks the chunks, each a 4-byte big-endian length, a 4-byte type, the body, and a CRC-32 over
// type and body. It checks every CRC, collects the header and palette, joins the IDAT bodies and
// inflates them into data.
TDecodedPng DecodePng(std::string_view png) {
  TDecodedPng d;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = Be32(png, at);
    const std::string type(png.substr(at + 4, 4));
    const std::string_view body = png.substr(at + 8, length);
    EXPECT_EQ(Be32(png, at + 8 + length), Crc32(png.substr(at + 4, 4 + length))) << type;
    d.chunkTypes.push_back(type);
    if (type == "IHDR") {
      EXPECT_EQ(length, 13u);
      d.width = Be32(body, 0);
      d.height = Be32(body, 4);
      d.bitDepth = static_cast<uint8_t>(body[8]);
      d.colorType = static_cast<uint8_t>(body[9]);
      EXPECT_EQ(body.substr(10), std::string_view("\0\0\0", 3));
    } else if (type == "PLTE") {
      for (size_t i = 0; i + 2 < body.size(); i += 3) {
        d.palette.push_back({static_cast<uint8_t>(body[i]), static_cast<uint8_t>(body[i + 1]),
                             static_cast<uint8_t>(body[i + 2])});
      }
    } else if (type == "IDAT") {
      idat += body;
    }
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  // Under six bytes there is no room for the two header bytes and the four-byte trailer, so data
  // stays empty.
  if (idat.size() < 6) return d;
  EXPECT_EQ(idat.substr(0, 2), std::string("\x78\x01", 2));
  const size_t rowBytes = 1 + (d.bitDepth == 8 ? d.width : (d.width + 1) / 2);
  d.data.resize(rowBytes * d.height);
  // The compressed stream lies between the two header bytes and the trailer, and it must inflate
  // to exactly one row size times the height.
  EXPECT_EQ(InflateBuffer(idat.data() + 2, d.data.data(), idat.size() - 6, d.data.size()),
            static_cast<int>(d.data.size()));
  EXPECT_EQ(Be32(idat, idat.size() - 4), Adler32(d.data));
  for (uint32_t y = 0; y < d.height; ++y) EXPECT_EQ(d.data[y * rowBytes], 0) << "filter byte of row " << y;
  return d;
}

// A screen-like picture: flat areas, a gradient title bar and noisy text.
TPixelBuffer DesktopLike(int32_t width, int32_t height, unsigned seed) {
  // The top eighth is a red gradient over fixed green and blue. About a third of the pixels in
  // diagonal bands turn black, and the rest is one light colour. The seed makes the noise
  // repeatable.
  TPixelBuffer p(width, height);
  std::mt19937 random(seed);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      if (y < height / 8) {
        p.Set(x, y, static_cast<uint8_t>(x * 255 / width), 40, 160);
      } else if ((x / 7 + y / 11) % 5 == 0 && random() % 3 == 0) {
        p.Set(x, y, 0, 0, 0);
      } else {
        p.Set(x, y, 236, 233, 216);
      }
    }
  }
  return p;
}

TEST(Bmp, HeaderInfoHeaderAndBottomUpRows) {
  // Set takes red, green, blue; the stored bytes below come out as blue, green, red and a zero
  // fourth byte.
  TPixelBuffer p(3, 2);
  p.Set(0, 0, 1, 2, 3);  // top left
  p.Set(2, 1, 9, 8, 7);  // bottom right
  const std::string bmp = BmpImage(p.Bits());
  // 54 bytes of file and info headers plus 3 × 2 pixels of 4 bytes make 78, the size field. The
  // positive height 2 means the rows run bottom-up.
  ASSERT_EQ(bmp.size(), 54u + 24u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(Le32(bmp, 2), 78u);
  EXPECT_EQ(Le32(bmp, 6), 0u);
  EXPECT_EQ(Le32(bmp, 10), 54u);
  EXPECT_EQ(Le32(bmp, 14), 40u);
  EXPECT_EQ(Le32(bmp, 18), 3u);
  EXPECT_EQ(Le32(bmp, 22), 2u);
  EXPECT_EQ(Le32(bmp, 26), 1u | 32u << 16);  // planes, bits per pixel
  EXPECT_EQ(Le32(bmp, 30), 0u);
  EXPECT_EQ(Le32(bmp, 34), 24u);
  // First stored row is the bottom one: its last pixel is (2, 1).
  EXPECT_EQ(bmp.substr(54 + 8, 4), std::string("\x07\x08\x09\x00", 4));
  // The second stored row is the top one: it starts at 54 + 3 × 4 with (0, 0).
  EXPECT_EQ(bmp.substr(54 + 12, 4), std::string("\x03\x02\x01\x00", 4));
  EXPECT_EQ(BmpImage(TBitmapBits{}), "");
}

TEST(Quantizer, FewColoursGiveExactEntriesAndBlackRest) {
  TPixelBuffer p(40, 30);
  const TPaletteColor colours[] = {{255, 0, 0}, {0, 128, 255}, {236, 233, 216}, {10, 10, 10}};
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      // Blocks of 10 × 15 pixels cycle through the four colours, so each appears, exactly four
      // entries are needed, and the entries past the count must stay zeroed.
      const TPaletteColor& c = colours[(x / 10 + y / 15) % 4];
      p.Set(x, y, c.red, c.green, c.blue);
    }
  const TPalette palette = QuantizePalette(p.Bits());
  EXPECT_EQ(palette.count, 4);
  std::set<std::tuple<int, int, int>> got;
  for (int k = 0; k < palette.count; ++k)
    got.insert({palette.colors[k].red, palette.colors[k].green, palette.colors[k].blue});
  for (const TPaletteColor& c : colours) EXPECT_TRUE(got.count({c.red, c.green, c.blue})) << int(c.red);
  for (int k = palette.count; k < 256; ++k) EXPECT_EQ(palette.colors[k], TPaletteColor{}) << k;
}

// 8,800,000 pixels of 255 sum to 2,244,000,000 per channel, past the 2,147,483,647 a signed 32-bit
// total holds, yet the mean must still be exactly 255.
TEST(Quantizer, EightMillionWhitePixelsStayWhite) {
  // 4000 x 2200 x 255 overflows 32-bit channel sums.
  TPixelBuffer p(4000, 2200);
  std::fill(p.pixels.begin(), p.pixels.end(), uint8_t{255});
  const TPalette palette = QuantizePalette(p.Bits());
  EXPECT_EQ(palette.count, 1);
  EXPECT_EQ(palette.colors[0], (TPaletteColor{255, 255, 255}));
  // Two colours over as many pixels: both means exact.
  for (int32_t y = 0; y < 1100; ++y)
    for (int32_t x = 0; x < 4000; ++x) p.Set(x, y, 200, 201, 202);
  const TPalette two = QuantizePalette(p.Bits());
  ASSERT_EQ(two.count, 2);
  std::set<std::tuple<int, int, int>> got{{two.colors[0].red, two.colors[0].green, two.colors[0].blue},
                                          {two.colors[1].red, two.colors[1].green, two.colors[1].blue}};
  EXPECT_EQ(got, (std::set<std::tuple<int, int, int>>{{255, 255, 255}, {200, 201, 202}}));
}

TEST(Quantizer, ManyColoursFillAllEntries) {
  TPixelBuffer p(256, 256);
  for (int32_t y = 0; y < 256; ++y)
    for (int32_t x = 0; x < 256; ++x) p.Set(x, y, static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y));
  const TPalette palette = QuantizePalette(p.Bits());
  EXPECT_EQ(palette.count, 256);
  std::set<std::tuple<int, int, int>> distinct;
  for (const TPaletteColor& c : palette.colors) distinct.insert({c.red, c.green, c.blue});
  EXPECT_GT(distinct.size(), 250u);
}

TEST(PaletteIndex, NearestBySumOfDifferencesCachedPerCell) {
  TPalette palette;
  palette.colors[0] = {0, 0, 0};
  palette.colors[1] = {100, 100, 100};
  palette.colors[2] = {100, 100, 100};  // equal: the lower index wins
  palette.colors[3] = {255, 0, 0};
  palette.count = 4;
  TPaletteIndexCache cache(palette);
  // Distance is the sum of the channel differences: (90, 95, 120) is 35 from entry 1 and 305 from
  // entry 0, and (240, 10, 0) is 25 from entry 3.
  EXPECT_EQ(cache.NearestPaletteIndex(90, 95, 120), 1);
  EXPECT_EQ(cache.NearestPaletteIndex(240, 10, 0), 3);
  EXPECT_EQ(cache.NearestPaletteIndex(20, 20, 20), 0);
  // Same 5-bit cell as (20, 20, 20): the first answer stays.
  EXPECT_EQ(cache.NearestPaletteIndex(23, 23, 23), 0);
  EXPECT_EQ(cache.NearestPaletteIndex(49, 49, 49), 0);  // nearest is 0 (147 vs 153)
  // On its own, (55, 55, 55) would be nearer entry 1 (135 against 165). But 55 and 49 share their
  // top five bits, so the cached 0 is returned.
  EXPECT_EQ(cache.NearestPaletteIndex(55, 55, 55), 0);  // the cell of (49, 49, 49) decided
}

TEST(Gray, LevelsConversionAndNearestLevel) {
  const std::array<uint8_t, 16> levels{0, 28, 52, 73, 92, 109, 125, 140, 155, 170, 185, 199, 213, 227, 241, 255};
  EXPECT_EQ(GrayLevels(), levels);
  const struct {
    uint8_t value, index;
  } cases[] = {{0, 0}, {14, 0}, {15, 1}, {40, 1}, {41, 2}, {255, 15}, {248, 14}, {249, 15}, {132, 6}, {133, 7}};
  for (const auto& c : cases) EXPECT_EQ(NearestGrayIndex(c.value), c.index) << int(c.value);
  TPixelBuffer p(2, 1);
  p.Set(0, 0, 255, 0, 0);
  p.Set(1, 0, 10, 200, 30);
  GrayBitmap(p.Bits());
  EXPECT_EQ(p.At(0, 0)[0], 76);  // 77 * 255 / 256
  EXPECT_EQ(p.At(0, 0)[2], 76);
  // Grey is (77 × red + 151 × green + 28 × blue) / 256, truncated, with weights summing to 256.
  // Here 31,810 / 256 gives 124. The same grey is written into the pixel's channels in place.
  EXPECT_EQ(p.At(1, 0)[1], (77 * 10 + 151 * 200 + 28 * 30) / 256);
}

TEST(Png, ColourImageDecodesToThePaletteMapping) {
  TPixelBuffer p = DesktopLike(123, 77, 3);
  const TPixelBuffer original = p;
  const std::string png = PngImage(p.Bits(), pf256Colors);
  const TDecodedPng d = DecodePng(png);
  EXPECT_EQ(d.chunkTypes, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
  EXPECT_EQ(d.width, 123u);
  EXPECT_EQ(d.height, 77u);
  EXPECT_EQ(d.bitDepth, 8);
  EXPECT_EQ(d.colorType, 3);
  ASSERT_EQ(d.palette.size(), 256u);
  // The palette is the quantiser's; every pixel maps as the cache says.
  TPixelBuffer copy = original;
  // The expected palette is the quantiser's, run on a copy. Each pixel is looked up as red, green,
  // blue, taken from its stored blue, green, red bytes.
  const TPalette palette = QuantizePalette(copy.Bits());
  EXPECT_TRUE(std::equal(d.palette.begin(), d.palette.end(), palette.colors.begin()));
  TPaletteIndexCache cache(palette);
  int mismatches = 0;
  for (int32_t y = 0; y < 77; ++y)
    for (int32_t x = 0; x < 123; ++x) {
      const uint8_t* px = copy.At(x, y);
      mismatches += d.Index(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) !=
                    cache.NearestPaletteIndex(px[2], px[1], px[0]);
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(p.pixels, original.pixels);  // the colour image leaves the picture alone
}

TEST(Png, GrayImagesPackTwoPixelsPerByte) {
  // Widths 1, 2 and 5 cover a lone pixel, a full byte, and an odd width whose last byte is half
  // used. Each row takes 1 + (width + 1) / 2 bytes, 4 for width 5.
  for (int32_t width : {1, 2, 5}) {
    TPixelBuffer p(width, 3);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < width; ++x) p.Set(x, y, static_cast<uint8_t>(x * 60 + y * 20), 255, 0);
    TPixelBuffer grey = p;
    GrayBitmap(grey.Bits());
    // The grey PNG turns the picture itself grey, so the expected indices come from a copy greyed
    // by GrayBitmap. Palette entry 7 is grey level 140.
    const TDecodedPng d = DecodePng(PngImage(p.Bits(), pf16Grays));
    EXPECT_EQ(d.bitDepth, 4);
    ASSERT_EQ(d.palette.size(), 16u);
    EXPECT_EQ(d.palette[7], (TPaletteColor{140, 140, 140}));
    EXPECT_EQ(d.data.size(), 3u * (1 + (width + 1) / 2)) << width;
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < width; ++x)
        EXPECT_EQ(d.Index(x, y), NearestGrayIndex(grey.At(x, y)[0])) << x << "," << y;
    if (width % 2 == 1) {
      const size_t rowBytes = 1 + (width + 1) / 2;
      EXPECT_EQ(d.data[rowBytes - 1] & 15, 0) << "odd width leaves the low bits 0";
    }
    EXPECT_EQ(p.pixels, grey.pixels) << "the picture itself turns grey";
  }
}

TEST(Png, SizeLimitedFormatsTakeTheSmallerImage) {
  // A limit counts 1024 bytes per KB and is inclusive: 50 × 1024 = 51,200 bytes passes, and one
  // byte more is too large. pf256Colors has no limit.
  EXPECT_FALSE(PngTooLarge(pf50kb, 51200));
  EXPECT_TRUE(PngTooLarge(pf50kb, 51201));
  EXPECT_FALSE(PngTooLarge(pf300kb, 307200));
  EXPECT_TRUE(PngTooLarge(pf100kb, 102401));
  EXPECT_FALSE(PngTooLarge(pf256Colors, 100000000));

  // Noise of many colours: the colour PNG is far beyond 50 KB, the grey one
  // smaller, so pf50kb gives the grey one (and a grey picture).
  TPixelBuffer noise(300, 300);
  // Random bytes barely compress, so the colour PNG passes 51,200 bytes and pf50kb falls back to
  // the four-bit grey image.
  std::mt19937 random(5);
  for (uint8_t& b : noise.pixels) b = static_cast<uint8_t>(random());
  TPixelBuffer copy = noise;
  const size_t colourSize = PngImage(copy.Bits(), pf256Colors).size();
  ASSERT_GT(colourSize, 51200u);
  const TDecodedPng limited = DecodePng(PngImage(noise.Bits(), pf50kb));
  EXPECT_EQ(limited.bitDepth, 4);
  // A small picture stays in colour under every limit.
  TPixelBuffer small = DesktopLike(100, 60, 1);
  for (TPngFormat f : {pf50kb, pf100kb, pf200kb, pf300kb}) {
    TPixelBuffer s = small;
    EXPECT_EQ(DecodePng(PngImage(s.Bits(), f)).bitDepth, 8) << f;
    EXPECT_EQ(s.pixels, small.pixels);
  }
  EXPECT_EQ(PngImage(TBitmapBits{}, pf256Colors), "");
}

TEST(Png, ScreenShotDepthSelectsTheFormat) {
  // Depth 4 means sixteen greys, and each of the four byte limits picks its size format. 8, 24 and
  // other values such as 51,201 give 256 colours.
  const std::pair<int32_t, TPngFormat> cases[] = {{4, pf16Grays},       {51200, pf50kb},  {102400, pf100kb},
                                                  {204800, pf200kb},    {307200, pf300kb}, {8, pf256Colors},
                                                  {24, pf256Colors},    {51201, pf256Colors}};
  for (const auto& [depth, format] : cases) EXPECT_EQ(ScreenShotFormat(depth), format) << depth;
}

TEST(Png, Adler32KnownValues) {
  EXPECT_EQ(Adler32(""), 1u);
  EXPECT_EQ(Adler32("Wikipedia"), 0x11E60398u);
  // The reference below takes the modulo 65,521 after every byte, so its sums never overflow;
  // Adler32 must agree past its 5552-byte blocks. An empty input leaves a = 1 and b = 0, hence 1.
  const std::string big(100000, '\xff');  // past the 5552-byte blocks
  uint32_t a = 1, b = 0;
  for (unsigned char c : big) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(Adler32(big), b << 16 | a);
}

TEST(Zoom, SizeKeepsTheAspectRatio) {
  const struct {
    int32_t sw, sh, w, h;
    TPictureSize want;
  } cases[] = {{200, 100, 100, 100, {100, 50}}, {200, 100, 300, 300, {300, 150}},
               {100, 200, 100, 100, {50, 100}}, {100, 100, 40, 80, {40, 40}},
               {100, 100, 200, 200, {200, 200}}, {1, 1, 32, 32, {32, 32}},
               {3000, 1, 32, 32, {32, 1}},       {0, 10, 32, 32, {0, 0}}};
  // The result fits the box and keeps the source's ratio, growing as well as shrinking: 200 × 100
  // gives 100 × 50 in a 100 × 100 box and 300 × 150 in a 300 × 300 box. 3000 × 1 keeps height 1,
  // and a zero-sized source gives 0 × 0.
  for (const auto& c : cases) EXPECT_EQ(ZoomSize(c.sw, c.sh, c.w, c.h), c.want) << c.sw << "x" << c.sh;
}

TEST(Mitchell, TinySourcesStayInRangeAndFlatStaysFlat) {
  // One- and two-pixel sources reach far beyond their mirror images; under
  // the sanitizers any index outside the picture is a failure.
  const struct {
    int32_t sw, sh, dw, dh;
  } cases[] = {{1, 1, 7, 5}, {2, 1, 9, 3}, {1, 2, 4, 11}, {2, 2, 1, 1}, {2, 2, 33, 33}, {40, 30, 1, 2}, {5, 5, 5, 5}};
  for (const auto& c : cases) {
    // Every source pixel has one colour. The destination starts as 0xEE in every byte, so any
    // pixel left unwritten fails the range checks, and each fourth byte must come out 0.
    TPixelBuffer source(c.sw, c.sh), destination(c.dw, c.dh);
    for (int32_t y = 0; y < c.sh; ++y)
      for (int32_t x = 0; x < c.sw; ++x) source.Set(x, y, 200, 100, 50);
    std::fill(destination.pixels.begin(), destination.pixels.end(), uint8_t{0xEE});
    ResampleMitchell(source.Bits(), destination.Bits());
    for (int32_t y = 0; y < c.dh; ++y)
      for (int32_t x = 0; x < c.dw; ++x) {
        const uint8_t* p = destination.At(x, y);
        // The 16.16 weights are rounded one by one and each pass truncates.
        EXPECT_NEAR(p[2], 200, 3) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
        EXPECT_NEAR(p[1], 100, 3);
        EXPECT_NEAR(p[0], 50, 3);
        EXPECT_EQ(p[3], 0);
      }
  }
}

TEST(Mitchell, HalvingAverages) {
  // Black and white columns halve to grey; a left-white, right-black picture
  // keeps its sides.
  TPixelBuffer stripes(64, 8), half(32, 4);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      const uint8_t v = x % 2 ? 255 : 0;
      stripes.Set(x, y, v, v, v);
    }
  ResampleMitchell(stripes.Bits(), half.Bits());
  for (int32_t x = 4; x < 28; ++x) EXPECT_NEAR(half.At(x, 2)[1], 127, 12) << x;

  TPixelBuffer sides(64, 8), small(16, 2);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 64; ++x) sides.Set(x, y, x < 32 ? 255 : 0, 0, 0);
  ResampleMitchell(sides.Bits(), small.Bits());
  // Column 2 of 16 lies deep in the red left half and column 13 deep in the black right half, so
  // both keep nearly their full values.
  EXPECT_GE(small.At(2, 0)[2], 250);
  EXPECT_LE(small.At(13, 1)[2], 5);
}

}  // namespace
