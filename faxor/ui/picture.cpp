// BMP and palette PNG writing, Wu's colour quantiser and Mitchell scaling.
#include "faxor/ui/picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/compression.h"

namespace {

// Little-endian writers serve the BMP headers; PNG fields use PutBe32.
void PutLe16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

void PutBe32(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// A PNG chunk: length, type, data, CRC-32 of type and data.
void PutChunk(std::string& out, const char (&type)[5], std::string_view data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  const size_t typeAt = out.size();
  out.append(type, 4);
  out.append(data);
  // The CRC covers the type and data but not the length, hence the start at typeAt.
  PutBe32(out, Crc32(std::string_view(out).substr(typeAt)));
}

}  // namespace

// 0 for the other formats means no size limit in PngTooLarge.
uint32_t PngSizeLimit(TPngFormat format) {
  switch (format) {
    case pf50kb: return 51200;
    case pf100kb: return 102400;
    case pf200kb: return 204800;
    case pf300kb: return 307200;
    default: return 0;
  }
}

// 4 selects grey, and the four byte counts select the matching size-limited formats. Any other
// value gives 256 colours.
TPngFormat ScreenShotFormat(int32_t depth) {
  switch (depth) {
    case 4: return pf16Grays;
    case 51200: return pf50kb;
    case 102400: return pf100kb;
    case 204800: return pf200kb;
    case 307200: return pf300kb;
    default: return pf256Colors;
  }
}

// The 40-byte info header: 4+4+4+2+2+4+4+4+4+4+4. A positive height declares bottom-up rows, as
// the DIB stores them. The last four zeros are resolution and colour-count fields.
std::string BitmapInfoHeader(int32_t width, int32_t height) {
  std::string h;
  PutLe32(h, 40);
  PutLe32(h, static_cast<uint32_t>(width));
  PutLe32(h, static_cast<uint32_t>(height));
  PutLe16(h, 1);   // planes
  PutLe16(h, 32);  // bits per pixel
  PutLe32(h, 0);   // BI_RGB
  PutLe32(h, static_cast<uint32_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4));
  PutLe32(h, 0);
  PutLe32(h, 0);
  PutLe32(h, 0);
  PutLe32(h, 0);
  return h;
}

// 54 is the 14-byte file header plus the 40-byte info header; 32-bit pixels need no colour table.
std::string BmpImage(const TBitmapBits& bitmap) {
  if (bitmap.Empty()) return {};
  const size_t imageSize = bitmap.ImageSize();
  // The whole file size must fit the 32-bit size field written below.
  if (imageSize > std::numeric_limits<uint32_t>::max() - 54) return {};
  std::string out;
  out.reserve(imageSize + 54);
  out += "BM";
  PutLe32(out, static_cast<uint32_t>(imageSize + 54));
  PutLe32(out, 0);   // two reserved 16-bit words
  PutLe32(out, 54);  // pixel data offset
  out += BitmapInfoHeader(bitmap.width, bitmap.height);
  // Rows are copied as they are, bottom row first, which is the BMP order for a positive height.
  out.append(reinterpret_cast<const char*>(bitmap.bits), imageSize);
  return out;
}

// ---- Wu's quantiser ----

namespace {

// Each channel keeps its top 5 bits (32 values), shifted up by one. Index 0 of every axis stays
// zero, so prefix-sum lookups at a lower bound of 0 read zero.
constexpr int kSide = 33;
constexpr int kCells = kSide * kSide * kSide;  // 35937
constexpr int kPlane = kSide * kSide;          // 1089

inline int Cell(int r, int g, int b) { return r * kPlane + g * kSide + b; }

// The cumulative moments. Counts and channel sums are 64-bit: a picture of
// more than about eight million bright pixels overflows 32-bit sums.
struct TMoments {
  // wt counts pixels, mr/mg/mb sum channels and m2 sums squared channels. After CumulateMoments
  // each entry holds the total over all cells with no larger r, g and b.
  std::vector<int64_t> wt, mr, mg, mb;
  std::vector<double> m2;
  TMoments() : wt(kCells), mr(kCells), mg(kCells), mb(kCells), m2(kCells) {}
};

struct TBox {
  // A box covers cells (r0,r1] x (g0,g1] x (b0,b1]; vol is its cell count.
  int r0 = 0, r1 = 0, g0 = 0, g1 = 0, b0 = 0, b1 = 0;  // lower bounds exclusive, upper inclusive
  int vol = 0;
};

enum { kRed, kGreen, kBlue };

template <class T>
T Vol(const TBox& c, const std::vector<T>& m) {
  // Inclusion-exclusion over the eight corners gives the sum of the moment over the box's cells.
  return m[Cell(c.r1, c.g1, c.b1)] - m[Cell(c.r1, c.g1, c.b0)] - m[Cell(c.r1, c.g0, c.b1)] +
         m[Cell(c.r1, c.g0, c.b0)] - m[Cell(c.r0, c.g1, c.b1)] + m[Cell(c.r0, c.g1, c.b0)] +
         m[Cell(c.r0, c.g0, c.b1)] - m[Cell(c.r0, c.g0, c.b0)];
}

// The part of Vol that does not depend on the cut position in `dir`.
int64_t Bottom(const TBox& c, int dir, const std::vector<int64_t>& m) {
  switch (dir) {
    case kRed:
      return -m[Cell(c.r0, c.g1, c.b1)] + m[Cell(c.r0, c.g1, c.b0)] + m[Cell(c.r0, c.g0, c.b1)] -
             m[Cell(c.r0, c.g0, c.b0)];
    case kGreen:
      return -m[Cell(c.r1, c.g0, c.b1)] + m[Cell(c.r1, c.g0, c.b0)] + m[Cell(c.r0, c.g0, c.b1)] -
             m[Cell(c.r0, c.g0, c.b0)];
    default:
      return -m[Cell(c.r1, c.g1, c.b0)] + m[Cell(c.r1, c.g0, c.b0)] + m[Cell(c.r0, c.g1, c.b0)] -
             m[Cell(c.r0, c.g0, c.b0)];
  }
}

// The rest of Vol with the box's upper bound in `dir` at `pos`.
int64_t Top(const TBox& c, int dir, int pos, const std::vector<int64_t>& m) {
  switch (dir) {
    case kRed:
      return m[Cell(pos, c.g1, c.b1)] - m[Cell(pos, c.g1, c.b0)] - m[Cell(pos, c.g0, c.b1)] +
             m[Cell(pos, c.g0, c.b0)];
    case kGreen:
      return m[Cell(c.r1, pos, c.b1)] - m[Cell(c.r1, pos, c.b0)] - m[Cell(c.r0, pos, c.b1)] +
             m[Cell(c.r0, pos, c.b0)];
    default:
      return m[Cell(c.r1, c.g1, pos)] - m[Cell(c.r1, c.g0, pos)] - m[Cell(c.r0, c.g1, pos)] +
             m[Cell(c.r0, c.g0, pos)];
  }
}

// The sum of squares minus |sum|²/count equals the pixels' squared distance from their mean. An
// empty box gives 0.
double Variance(const TBox& c, const TMoments& m) {
  const double dr = static_cast<double>(Vol(c, m.mr));
  const double dg = static_cast<double>(Vol(c, m.mg));
  const double db = static_cast<double>(Vol(c, m.mb));
  const double xx = Vol(c, m.m2);
  const double w = static_cast<double>(Vol(c, m.wt));
  if (w == 0) return 0;
  return xx - (dr * dr + dg * dg + db * db) / w;
}

// Tries each upper bound i in [first, last) for the lower half, with the rest forming the upper
// half. It maximises the sum over both halves of |sum|²/count, which is the same as minimising
// their combined squared error. Cuts leaving a half empty are skipped; with no scoring cut, cut
// stays -1 and 0 is returned.
double Maximize(const TBox& c, int dir, int first, int last, int& cut, int64_t wholeR, int64_t wholeG,
                int64_t wholeB, int64_t wholeW, const TMoments& m) {
  const int64_t baseR = Bottom(c, dir, m.mr), baseG = Bottom(c, dir, m.mg);
  const int64_t baseB = Bottom(c, dir, m.mb), baseW = Bottom(c, dir, m.wt);
  double best = 0;
  cut = -1;
  for (int i = first; i < last; ++i) {
    int64_t halfR = baseR + Top(c, dir, i, m.mr), halfG = baseG + Top(c, dir, i, m.mg);
    int64_t halfB = baseB + Top(c, dir, i, m.mb), halfW = baseW + Top(c, dir, i, m.wt);
    if (halfW == 0) continue;
    double r = static_cast<double>(halfR), g = static_cast<double>(halfG), b = static_cast<double>(halfB);
    double value = (r * r + g * g + b * b) / static_cast<double>(halfW);
    halfR = wholeR - halfR;
    halfG = wholeG - halfG;
    halfB = wholeB - halfB;
    halfW = wholeW - halfW;
    if (halfW == 0) continue;
    r = static_cast<double>(halfR), g = static_cast<double>(halfG), b = static_cast<double>(halfB);
    value += (r * r + g * g + b * b) / static_cast<double>(halfW);
    if (value > best) {
      best = value;
      cut = i;
    }
  }
  return best;
}

int BoxVolume(const TBox& c) { return (c.r1 - c.r0) * (c.g1 - c.g0) * (c.b1 - c.b0); }

// set1 keeps the lower part of the split and set2 receives the upper part, along the axis whose
// best cut scores highest.
bool CutBox(TBox& set1, TBox& set2, const TMoments& m) {
  const int64_t wholeR = Vol(set1, m.mr), wholeG = Vol(set1, m.mg);
  const int64_t wholeB = Vol(set1, m.mb), wholeW = Vol(set1, m.wt);
  int cutR, cutG, cutB;
  const double maxR = Maximize(set1, kRed, set1.r0 + 1, set1.r1, cutR, wholeR, wholeG, wholeB, wholeW, m);
  const double maxG = Maximize(set1, kGreen, set1.g0 + 1, set1.g1, cutG, wholeR, wholeG, wholeB, wholeW, m);
  const double maxB = Maximize(set1, kBlue, set1.b0 + 1, set1.b1, cutB, wholeR, wholeG, wholeB, wholeW, m);
  int dir;
  // Ties prefer red, then green. Returns false when red wins but no red cut scored above zero,
  // leaving set1 unchanged.
  if (maxR >= maxG && maxR >= maxB) {
    dir = kRed;
    if (cutR < 0) return false;
  } else if (maxG >= maxR && maxG >= maxB) {
    dir = kGreen;
  } else {
    dir = kBlue;
  }
  set2.r1 = set1.r1;
  set2.g1 = set1.g1;
  set2.b1 = set1.b1;
  switch (dir) {
    case kRed:
      set2.r0 = set1.r1 = cutR;
      set2.g0 = set1.g0;
      set2.b0 = set1.b0;
      break;
    case kGreen:
      set2.g0 = set1.g1 = cutG;
      set2.r0 = set1.r0;
      set2.b0 = set1.b0;
      break;
    default:
      set2.b0 = set1.b1 = cutB;
      set2.r0 = set1.r0;
      set2.g0 = set1.g0;
      break;
  }
  set1.vol = BoxVolume(set1);
  set2.vol = BoxVolume(set2);
  return true;
}

// Builds 3D prefix sums in place. line runs along b, area[b] adds rows along g, and the same cell
// of the previous r plane adds the planes. Plane r = 0 is never written and stays zero.
void CumulateMoments(TMoments& m) {
  int64_t area[kSide], areaR[kSide], areaG[kSide], areaB[kSide];
  double area2[kSide];
  for (int r = 1; r < kSide; ++r) {
    std::fill(std::begin(area), std::end(area), 0);
    std::fill(std::begin(areaR), std::end(areaR), 0);
    std::fill(std::begin(areaG), std::end(areaG), 0);
    std::fill(std::begin(areaB), std::end(areaB), 0);
    std::fill(std::begin(area2), std::end(area2), 0.0);
    for (int g = 1; g < kSide; ++g) {
      int64_t line = 0, lineR = 0, lineG = 0, lineB = 0;
      double line2 = 0;
      for (int b = 1; b < kSide; ++b) {
        const int i = Cell(r, g, b);
        line += m.wt[i];
        lineR += m.mr[i];
        lineG += m.mg[i];
        lineB += m.mb[i];
        line2 += m.m2[i];
        area[b] += line;
        areaR[b] += lineR;
        areaG[b] += lineG;
        areaB[b] += lineB;
        area2[b] += line2;
        const int below = i - kPlane;
        m.wt[i] = m.wt[below] + area[b];
        m.mr[i] = m.mr[below] + areaR[b];
        m.mg[i] = m.mg[below] + areaG[b];
        m.mb[i] = m.mb[below] + areaB[b];
        m.m2[i] = m.m2[below] + area2[b];
      }
    }
  }
}

}  // namespace

TPalette QuantizePalette(const TBitmapBits& bitmap) {
  TPalette palette;
  if (bitmap.Empty()) return palette;
  TMoments m;
  const size_t pixels = static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height);
  const uint8_t* p = bitmap.bits;
  for (size_t n = 0; n < pixels; ++n, p += 4) {
    // Memory order is blue, green, red. For example, red 200 goes to bucket 200/8+1 = 26.
    const int blue = p[0], green = p[1], red = p[2];
    const int i = Cell(red / 8 + 1, green / 8 + 1, blue / 8 + 1);
    m.wt[i] += 1;
    m.mr[i] += red;
    m.mg[i] += green;
    m.mb[i] += blue;
    // At most 3 * 255² = 195075, which fits an int before conversion.
    m.m2[i] += static_cast<double>(red * red + green * green + blue * blue);
  }
  CumulateMoments(m);

  std::array<TBox, 256> boxes{};
  std::array<double, 256> variances{};
  // The first box spans the whole cube, (0,32] on every axis.
  boxes[0].r1 = boxes[0].g1 = boxes[0].b1 = kSide - 1;
  int count = 256;
  int next = 0;
  // Repeatedly splits the box with the largest variance, up to 256 boxes.
  for (int i = 1; i < count; ++i) {
    if (CutBox(boxes[next], boxes[i], m)) {
      // Single-cell boxes get variance 0, so they are never chosen to split again.
      variances[next] = boxes[next].vol > 1 ? Variance(boxes[next], m) : 0;
      variances[i] = boxes[i].vol > 1 ? Variance(boxes[i], m) : 0;
    } else {
      variances[next] = 0;
      // Index i is reused next round. The failed box's variance is now 0, so it is not picked
      // again.
      --i;  // the new box is discarded
    }
    next = 0;
    double largest = variances[0];
    for (int k = 1; k <= i; ++k) {
      if (variances[k] > largest) {
        largest = variances[k];
        next = k;
      }
    }
    // When no box has positive variance, splitting stops and count becomes the number of boxes
    // made so far.
    if (largest <= 0) {
      count = i + 1;
      break;
    }
  }
  palette.count = count;
  // Each colour is the truncated mean of the pixels in its box; boxes without pixels keep their
  // initial colour.
  for (int k = 0; k < count; ++k) {
    const int64_t weight = Vol(boxes[k], m.wt);
    if (weight > 0) {
      palette.colors[k].red = static_cast<uint8_t>(Vol(boxes[k], m.mr) / weight);
      palette.colors[k].green = static_cast<uint8_t>(Vol(boxes[k], m.mg) / weight);
      palette.colors[k].blue = static_cast<uint8_t>(Vol(boxes[k], m.mb) / weight);
    }
  }
  return palette;
}

// 32768 = 32³ slots, one per 5-bit colour cell; -1 marks a cell not yet looked up.
TPaletteIndexCache::TPaletteIndexCache(const TPalette& palette) : palette_(palette), cache_(32768, -1) {}

uint8_t TPaletteIndexCache::NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue) {
  // Keyed by the top 5 bits, so every colour in the same 8x8x8 cell gets the answer computed for
  // the first one seen.
  int16_t& slot = cache_[(blue / 8) * 1024 + (green / 8) * 32 + red / 8];
  if (slot < 0) {
    int best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    // Manhattan distance over all 256 entries; on ties the lowest index is kept.
    for (int k = 0; k < 256; ++k) {
      const TPaletteColor& c = palette_.colors[k];
      const int d = std::abs(c.red - red) + std::abs(c.green - green) + std::abs(c.blue - blue);
      if (d < bestDistance) {
        bestDistance = d;
        best = k;
      }
    }
    slot = static_cast<int16_t>(best);
  }
  return static_cast<uint8_t>(slot);
}

// ---- Grey ----

const std::array<uint8_t, 16>& GrayLevels() {
  // Kept as the first level and the steps between levels.
  static const std::array<uint8_t, 16> levels = [] {
    static constexpr uint8_t steps[15] = {28, 24, 21, 19, 17, 16, 15, 15, 15, 15, 14, 14, 14, 14, 14};
    std::array<uint8_t, 16> l{};
    // Level 0 is 0, and each following level adds the next step.
    for (int i = 0; i < 15; ++i) l[i + 1] = static_cast<uint8_t>(l[i] + steps[i]);
    return l;
  }();
  return levels;
}

uint8_t NearestGrayIndex(uint8_t value) {
  // Built once: the nearest level for every value 0..255, with ties going to the lower index.
  static const std::array<uint8_t, 256> cache = [] {
    std::array<uint8_t, 256> c{};
    const auto& levels = GrayLevels();
    for (int v = 0; v < 256; ++v) {
      int best = 0;
      for (int k = 1; k < 16; ++k) {
        if (std::abs(levels[k] - v) < std::abs(levels[best] - v)) best = k;
      }
      c[v] = static_cast<uint8_t>(best);
    }
    return c;
  }();
  return cache[value];
}

void GrayBitmap(const TBitmapBits& bitmap) {
  if (bitmap.Empty()) return;
  const size_t pixels = static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height);
  uint8_t* p = bitmap.bits;
  for (size_t n = 0; n < pixels; ++n, p += 4) {
    // The weights sum to 256, so the result never exceeds 255; for example, white gives
    // 255*256/256 = 255.
    const uint8_t v = static_cast<uint8_t>((77 * p[2] + 151 * p[1] + 28 * p[0]) / 256);
    p[0] = p[1] = p[2] = v;
  }
}

// ---- PNG ----

uint32_t Adler32(std::string_view data, uint32_t adler) {
  constexpr uint32_t kBase = 65521;
  // The low half of the running value is sum a, the high half is sum b.
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  size_t i = 0;
  while (i < data.size()) {
    // 5552 bytes at most before the sums could overflow 32 bits.
    const size_t end = std::min(data.size(), i + 5552);
    for (; i < end; ++i) {
      a += static_cast<uint8_t>(data[i]);
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

// Builds a zlib stream by hand: the two header bytes, raw deflate output from DeflateBuffer, then
// the big-endian Adler-32 of the uncompressed data.
std::string PalettePng(int32_t width, int32_t height, const std::vector<TPaletteColor>& palette,
                       std::string_view imageData) {
  if (width <= 0 || height <= 0 || palette.empty()) return {};
  const uint64_t room = DeflateRoom(imageData.size());
  // DeflateBuffer takes and returns int sizes, so the bound must fit an int.
  if (room > static_cast<uint64_t>(std::numeric_limits<int>::max())) return {};
  std::string idat;
  idat.resize(2 + room + 4);
  idat[0] = 0x78;
  idat[1] = 0x01;
  const int packed = DeflateBuffer(imageData.data(), idat.data() + 2, imageData.size(), room);
  // A result of zero or less is treated as failure.
  if (packed <= 0) return {};
  idat.resize(2 + static_cast<size_t>(packed));
  PutBe32(idat, Adler32(imageData));

  std::string ihdr;
  PutBe32(ihdr, static_cast<uint32_t>(width));
  PutBe32(ihdr, static_cast<uint32_t>(height));
  // 256 entries use 8-bit indexes; any other count uses 4-bit ones, as the 16-level grey palette
  // does.
  ihdr += static_cast<char>(palette.size() == 256 ? 8 : 4);
  ihdr += static_cast<char>(3);  // palette colour
  ihdr.append(3, '\0');          // deflate, filter method 0, no interlace

  std::string plte;
  for (const TPaletteColor& c : palette) {
    plte += static_cast<char>(c.red);
    plte += static_cast<char>(c.green);
    plte += static_cast<char>(c.blue);
  }

  // The 8-byte PNG signature, followed by the chunks in the required IHDR, PLTE, IDAT, IEND order.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // 25 is the IHDR chunk: 13 data bytes plus 12 bytes of length, type and CRC.
  out.reserve(8 + 25 + 12 + plte.size() + 12 + idat.size() + 12);
  PutChunk(out, "IHDR", ihdr);
  PutChunk(out, "PLTE", plte);
  PutChunk(out, "IDAT", idat);
  PutChunk(out, "IEND", {});
  return out;
}

std::string ColorPng(const TBitmapBits& bitmap) {
  if (bitmap.Empty()) return {};
  const TPalette palette = QuantizePalette(bitmap);
  TPaletteIndexCache nearest(palette);
  const size_t w = static_cast<size_t>(bitmap.width);
  std::string data;
  // Each row is a filter byte of 0 plus one index byte per pixel.
  data.resize((w + 1) * static_cast<size_t>(bitmap.height));
  char* out = data.data();
  for (int32_t y = 0; y < bitmap.height; ++y) {
    // PNG stores the top row first while the bits are bottom-up, so rows are fetched through
    // TopRow.
    const uint8_t* p = bitmap.TopRow(y);
    *out++ = 0;  // no filter
    for (size_t x = 0; x < w; ++x, p += 4) *out++ = static_cast<char>(nearest.NearestPaletteIndex(p[2], p[1], p[0]));
  }
  return PalettePng(bitmap.width, bitmap.height,
                    std::vector<TPaletteColor>(palette.colors.begin(), palette.colors.end()), data);
}

std::string GrayPng(const TBitmapBits& bitmap) {
  if (bitmap.Empty()) return {};
  // Greys the caller's pixels in place.
  GrayBitmap(bitmap);
  const size_t w = static_cast<size_t>(bitmap.width);
  // Two 4-bit indexes share a byte, and odd widths round up. For example, width 5 gives 1 + 3 = 4
  // bytes per row.
  const size_t rowBytes = 1 + (w + 1) / 2;
  std::string data(rowBytes * static_cast<size_t>(bitmap.height), '\0');
  for (int32_t y = 0; y < bitmap.height; ++y) {
    const uint8_t* p = bitmap.TopRow(y);
    char* row = data.data() + static_cast<size_t>(y) * rowBytes + 1;
    for (size_t x = 0; x < w; ++x, p += 4) {
      // After GrayBitmap all three channels are equal, so blue alone is enough.
      const uint8_t index = NearestGrayIndex(p[0]);
      // Even x fills the high nibble. For example, index 9 at x=0 then index 3 at x=1 gives 0x93.
      row[x / 2] = static_cast<char>(row[x / 2] | (x % 2 == 0 ? index << 4 : index));
    }
  }
  std::vector<TPaletteColor> palette;
  for (uint8_t level : GrayLevels()) palette.push_back({level, level, level});
  return PalettePng(bitmap.width, bitmap.height, palette, data);
}

bool PngTooLarge(TPngFormat format, size_t size) {
  const uint32_t limit = PngSizeLimit(format);
  return limit != 0 && size > limit;
}

// Colour comes first unless grey is requested, and it is quantised before GrayPng changes the
// pixels. Grey is tried when requested, when colour failed, or when colour is over the limit; the
// smaller non-empty result wins.
std::string PngImage(const TBitmapBits& bitmap, TPngFormat format) {
  if (bitmap.Empty()) return {};
  std::string png;
  if (format != pf16Grays) png = ColorPng(bitmap);
  if (format == pf16Grays || png.empty() || PngTooLarge(format, png.size())) {
    std::string gray = GrayPng(bitmap);
    if (png.empty() || (!gray.empty() && gray.size() < png.size())) png = std::move(gray);
  }
  return png;
}

// ---- Scaling ----

TPictureSize ZoomSize(int32_t sourceWidth, int32_t sourceHeight, int32_t width, int32_t height) {
  // Any non-positive input gives a default-constructed size.
  if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return {};
  const int64_t sw = sourceWidth, sh = sourceHeight;
  // widthFit is the width matching the requested height at the source's aspect; heightFit is the
  // height matching the requested width.
  const int64_t widthFit = int64_t{height} * sw / sh;   // w'
  const int64_t heightFit = int64_t{width} * sh / sw;   // h'
  TPictureSize size{width, height};
  // Example: source 800x600 into 400x400 gives widthFit 533 and heightFit 300. Width 400 < 533,
  // and 600*65536/400 = 98304 < 131072, so the height becomes 300, giving 400x300.
  if (height < heightFit || width < widthFit) {
    if (sh * 65536 / height < sw * 65536 / width) {
      size.height = static_cast<int32_t>(heightFit);
    } else {
      size.width = static_cast<int32_t>(widthFit);
    }
  }
  if (size.width <= 0) size.width = 1;
  if (size.height <= 0) size.height = 1;
  return size;
}

namespace {

float MitchellKernel(float x) {
  x = std::fabs(x);
  // Mitchell-Netravali cubic with B = C = 1/3, support |x| < 2.
  if (x < 1.0f) return (7.0f / 6.0f) * x * x * x - 2.0f * x * x + 8.0f / 9.0f;
  if (x < 2.0f) return -(7.0f / 18.0f) * x * x * x + 2.0f * x * x - (10.0f / 3.0f) * x + 16.0f / 9.0f;
  return 0.0f;
}

struct TContributor {
  int32_t index;
  // Fixed point in which 65536 means 1.0.
  int32_t weight;  // 16.16
};

// Per destination index the source indexes and weights along one axis.
std::vector<std::vector<TContributor>> Contributors(int32_t source, int32_t destination) {
  std::vector<std::vector<TContributor>> lists(static_cast<size_t>(destination));
  const int64_t src = source, dst = destination;
  auto add = [&](std::vector<TContributor>& list, int64_t j, float weight) {
    // Mirrored at the edges, then clamped: a source of one or two pixels is
    // reached far beyond its mirror images.
    if (j < 0) j = -j;
    // Mirrors across the edge. For example, with src 4, j = 5 becomes 2. With src 1, j = 3 becomes
    // -2, and the clamp turns it into 0.
    if (j >= src) j = 2 * src - 1 - j;
    j = std::clamp<int64_t>(j, 0, src - 1);
    list.push_back({static_cast<int32_t>(j), static_cast<int32_t>(std::lround(weight * 65536.0f))});
  };
  if (dst < src) {
    // When shrinking, x is measured in destination units, so the kernel spans 4/s source pixels.
    // Weights are scaled by s so they sum close to 1.
    const float s = static_cast<float>(dst) / static_cast<float>(src);
    for (int64_t i = 0; i < dst; ++i) {
      const int64_t first = (src * (i - 2) - dst + 1) / dst;
      const int64_t last = (src * (i + 2) + dst - 1) / dst;
      for (int64_t j = first; j <= last; ++j) {
        const float x = std::fabs(static_cast<float>(i) - static_cast<float>(j) * s);
        if (x >= 2.0f) continue;
        add(lists[static_cast<size_t>(i)], j, MitchellKernel(x) * s);
      }
    }
  } else {
    const float f = static_cast<float>(src) / static_cast<float>(dst);
    for (int64_t i = 0; i < dst; ++i) {
      // When enlarging, the window of ±3 source pixels around f*i exceeds the kernel's radius;
      // taps at distance 2 or more are skipped.
      const int64_t first = (src * i - 3 * dst + 1) / dst;
      const int64_t last = (src * i + 3 * dst - 1) / dst;
      const float center = f * static_cast<float>(i);
      for (int64_t j = first; j <= last; ++j) {
        const float x = std::fabs(center - static_cast<float>(j));
        if (x >= 2.0f) continue;
        add(lists[static_cast<size_t>(i)], j, MitchellKernel(x));
      }
    }
  }
  return lists;
}

inline uint8_t ClampChannel(int64_t sum) {
  if (sum < 0) return 0;
  // Caps overshoot from the kernel's negative lobes, which can push a sum below 0 or above 255.
  if (sum > 255 * 65536) return 255;
  return static_cast<uint8_t>(sum / 65536);
}

}  // namespace

// For each destination column, every source row is first filtered horizontally into `column`, then
// that column is filtered vertically. Both pictures are bottom-up, so rows need no flip.
void ResampleMitchell(const TBitmapBits& source, const TBitmapBits& destination) {
  if (source.Empty() || destination.Empty()) return;
  const auto columns = Contributors(source.width, destination.width);
  const auto rows = Contributors(source.height, destination.height);
  const size_t srcStride = static_cast<size_t>(source.width) * 4;
  const size_t dstStride = static_cast<size_t>(destination.width) * 4;
  std::vector<uint8_t> column(static_cast<size_t>(source.height) * 4);
  for (int32_t x = 0; x < destination.width; ++x) {
    const auto& cx = columns[static_cast<size_t>(x)];
    for (int32_t y = 0; y < source.height; ++y) {
      const uint8_t* row = source.bits + static_cast<size_t>(y) * srcStride;
      int64_t b = 0, g = 0, r = 0;
      for (const TContributor& c : cx) {
        const uint8_t* p = row + static_cast<size_t>(c.index) * 4;
        b += int64_t{c.weight} * p[0];
        g += int64_t{c.weight} * p[1];
        r += int64_t{c.weight} * p[2];
      }
      uint8_t* t = column.data() + static_cast<size_t>(y) * 4;
      t[0] = ClampChannel(b);
      t[1] = ClampChannel(g);
      t[2] = ClampChannel(r);
    }
    for (int32_t y = 0; y < destination.height; ++y) {
      int64_t b = 0, g = 0, r = 0;
      for (const TContributor& c : rows[static_cast<size_t>(y)]) {
        const uint8_t* p = column.data() + static_cast<size_t>(c.index) * 4;
        b += int64_t{c.weight} * p[0];
        g += int64_t{c.weight} * p[1];
        r += int64_t{c.weight} * p[2];
      }
      uint8_t* d = destination.bits + static_cast<size_t>(y) * dstStride + static_cast<size_t>(x) * 4;
      d[0] = ClampChannel(b);
      d[1] = ClampChannel(g);
      d[2] = ClampChannel(r);
      // The fourth byte is written as 0.
      d[3] = 0;
    }
  }
}
