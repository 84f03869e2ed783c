// Writes pictures for outside checkers (tests/pictures/picture_check.py):
// for each case NAME the source as NAME.bmp and its PNG as NAME.png, the
// format named in the file name (colour, grey, 50kb).
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "faxor/ui/picture.h"

namespace {

// Returns true only if every byte was written and the file then closed without error; a failed
// open returns false before anything is written.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Draws the same desktop on every run because the generator's seed is fixed: an 18-row graded bar
// at the top, a block of wrapping colours near a third of the width, black dots scattered on
// diagonal bands, and a light grey background.
TPixelBuffer Desktop(int32_t width, int32_t height) {
  TPixelBuffer p(width, height);
  std::mt19937 random(11);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      if (y < 18) {
        p.Set(x, y, static_cast<uint8_t>(10 + x * 200 / width), 36, static_cast<uint8_t>(106 + x * 100 / width));
      } else if (x > width / 3 && x < width / 3 + 60 && y > 40 && y < 100) {
        p.Set(x, y, static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), static_cast<uint8_t>((x + y) * 3));
      } else if ((x / 6 + y / 9) % 4 == 0 && random() % 3 == 0) {
        p.Set(x, y, 0, 0, 0);
      } else {
        p.Set(x, y, 212, 208, 200);
      }
    }
  return p;
}

// Both images are made before anything is written, so an empty encoding from either one leaves
// neither file on disk.
bool Case(const std::string& dir, const std::string& name, TPixelBuffer picture, TPngFormat format) {
  const std::string bmp = BmpImage(picture.Bits());
  const std::string png = PngImage(picture.Bits(), format);
  if (bmp.empty() || png.empty()) return false;
  return WriteFile(dir + "/" + name + ".bmp", bmp) && WriteFile(dir + "/" + name + ".png", png);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: picture_writer OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::error_code error;
  // A failure here is not reported on its own; it shows up as a failed write below.
  std::filesystem::create_directories(dir, error);
  TPixelBuffer noise(230, 230);
  std::mt19937 random(5);
  // Every byte of the buffer gets a seeded random value, so the noise is the same on each run.
  for (uint8_t& b : noise.pixels) b = static_cast<uint8_t>(random());
  TPixelBuffer tiny(1, 1);
  tiny.Set(0, 0, 10, 200, 30);
  // The && chain stops at the first failing case, so no later files are written. The second
  // desktop uses odd dimensions, 321x201.
  const bool ok = Case(dir, "desktop_colour", Desktop(320, 200), pf256Colors) &&
                  Case(dir, "desktop_grey", Desktop(321, 201), pf16Grays) &&
                  Case(dir, "noise_50kb", noise, pf50kb) && Case(dir, "tiny_colour", tiny, pf256Colors) &&
                  Case(dir, "tiny_grey", tiny, pf16Grays);
  if (!ok) std::fprintf(stderr, "picture_writer: could not write the pictures\n");
  return ok ? 0 : 1;
}
