// The screenshot PNG (256 colours, deflate level 2, no filters) of a
// 1920 x 1080 desktop-like picture beside Python PIL's palette PNG of the
// same picture in the same run: PIL runs as a subprocess
// (bench/pil_palette_png.py) on the picture written as a BMP file, timing
// its own quantize and save at levels 2 and 6; its time is reported as the
// iteration's manual time. Counters: png_bytes (the file's size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "faxor/ui/picture.h"

namespace {

// Wallpaper with a soft photo-like gradient and grain, a task bar, icons,
// and three windows with title bars, menus and lines of anti-aliased text.
const TPixelBuffer& Desktop() {
  static const TPixelBuffer picture = [] {
    constexpr int32_t W = 1920, H = 1080;
    TPixelBuffer p(W, H);
    std::mt19937 random(2026);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const double u = x / double(W), v = y / double(H);
        const int grain = static_cast<int>(random() % 3) - 1;
        auto c = [&](double value) { return static_cast<uint8_t>(std::clamp(value + grain, 0.0, 255.0)); };
        p.Set(x, y, c(40 + 90 * u + 40 * std::sin(v * 6)), c(90 + 60 * v + 30 * std::cos(u * 5)),
              c(150 + 80 * (1 - v) * u));
      }
    auto fill = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t r, uint8_t g, uint8_t b) {
      for (int32_t y = std::max(0, y0); y < std::min(H, y1); ++y)
        for (int32_t x = std::max(0, x0); x < std::min(W, x1); ++x) p.Set(x, y, r, g, b);
    };
    // Icons down the left side.
    for (int i = 0; i < 8; ++i)
      for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
          p.Set(20 + x, 20 + i * 80 + y, static_cast<uint8_t>(i * 30 + x * 4), static_cast<uint8_t>(200 - y * 5),
                static_cast<uint8_t>((x * y) % 256));
    struct TWin {
      int32_t x, y, w, h;
    } windows[] = {{200, 120, 900, 640}, {700, 300, 1000, 600}, {1300, 80, 560, 420}};
    for (const TWin& w : windows) {
      fill(w.x - 1, w.y - 1, w.x + w.w + 1, w.y + w.h + 1, 100, 100, 100);
      fill(w.x, w.y, w.x + w.w, w.y + w.h, 240, 240, 240);
      for (int32_t x = 0; x < w.w; ++x)
        fill(w.x + x, w.y, w.x + x + 1, w.y + 24, static_cast<uint8_t>(10 + 160 * x / w.w), 36,
             static_cast<uint8_t>(106 + 120 * x / w.w));
      fill(w.x + 4, w.y + 48, w.x + w.w - 4, w.y + w.h - 4, 255, 255, 255);
      // Text: words of glyph-sized blobs with grey edges.
      for (int32_t line = w.y + 56; line + 12 < w.y + w.h - 8; line += 16) {
        int32_t x = w.x + 10;
        while (x < w.x + w.w - 60) {
          const int32_t word = 3 + static_cast<int32_t>(random() % 8);
          for (int32_t ch = 0; ch < word; ++ch, x += 7)
            for (int32_t gy = 0; gy < 11; ++gy)
              for (int32_t gx = 0; gx < 6; ++gx) {
                const unsigned bits = random() % 7;
                if (bits < 2) p.Set(x + gx, line + gy, 0, 0, 0);
                else if (bits == 2) p.Set(x + gx, line + gy, 128, 128, 136);
              }
          x += 7;
        }
      }
    }
    fill(0, H - 40, W, H, 36, 48, 72);
    fill(4, H - 36, 90, H - 4, 60, 150, 60);
    return p;
  }();
  return picture;
}

void BM_ScreenshotPng(benchmark::State& state) {
  TPixelBuffer picture = Desktop();
  size_t size = 0;
  for (auto _ : state) {
    const std::string png = PngImage(picture.Bits(), pf256Colors);
    size = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ScreenshotPng)->Unit(benchmark::kMillisecond);

void BM_QuantizePalette(benchmark::State& state) {
  TPixelBuffer picture = Desktop();
  for (auto _ : state) benchmark::DoNotOptimize(QuantizePalette(picture.Bits()));
}
BENCHMARK(BM_QuantizePalette)->Unit(benchmark::kMillisecond);

void BM_GreyPng(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TPixelBuffer picture = Desktop();
    state.ResumeTiming();
    size = PngImage(picture.Bits(), pf16Grays).size();
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GreyPng)->Unit(benchmark::kMillisecond);

// PIL's quantize() (median cut, 256 colours) and PNG save at a level.
void BM_PilPalettePng(benchmark::State& state) {
  static const std::string bmpPath = [] {
    TPixelBuffer picture = Desktop();
    const std::string path = (std::filesystem::temp_directory_path() / "png_bench_desktop.bmp").string();
    const std::string bmp = BmpImage(picture.Bits());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(bmp.data(), 1, bmp.size(), f);
      std::fclose(f);
    }
    return path;
  }();
  const std::string command = "/usr/bin/python3 " BENCH_SOURCE_DIR "/pil_palette_png.py " + bmpPath + " " +
                              std::to_string(state.range(0));
  double size = 0, quantize = 0;
  for (auto _ : state) {
    std::FILE* pipe = popen(command.c_str(), "r");
    double bytes = 0, seconds = 0, q = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf %lf %lf", &bytes, &seconds, &q) != 3) {
      if (pipe != nullptr) pclose(pipe);
      state.SkipWithError("PIL did not answer");
      return;
    }
    pclose(pipe);
    state.SetIterationTime(seconds);
    size = bytes;
    quantize = q;
  }
  state.counters["png_bytes"] = size;
  state.counters["quantize_ms"] = quantize * 1000;
}
BENCHMARK(BM_PilPalettePng)->Arg(2)->Arg(6)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
