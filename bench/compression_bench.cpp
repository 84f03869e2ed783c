// CRC-32 and compressed-text speed beside plain zlib calls in the same run:
// CrcUpdate against crc32 on 1 MB, CompressText and UncompressText against
// compress2 (level 2) and uncompress on a 1 MB bug-report-like text.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "support/compression.h"

namespace {

// 1 << 20 is 1,048,576 bytes; the text grows past this and is then cut back to it, so every
// benchmark here works on exactly this many bytes.
constexpr size_t kSize = 1 << 20;

// Lines as a bug report holds them: call stack lines, module lists and
// header fields, with the usual repetition and varying numbers.
const std::string& ReportText() {
  // A function-local static built by a lambda runs once, on the first call, so the text is
  // generated before any timed loop starts and every benchmark reads the same string.
  static const std::string text = [] {
    // The fixed seed makes the text, and so the ratios, the same on every run.
    std::mt19937 random(42);
    const char* units[] = {"Unit1", "Forms", "Controls", "System", "SysUtils", "Classes"};
    const char* procs[] = {"TForm1.Button1Click", "TControl.Click", "TWinControl.WndProc",
                           "TApplication.Run", "StdWndProc", "TCustomForm.ShowModal"};
    std::string s;
    // snprintf cuts a line longer than 199 characters to fit, so s grows by at most that much per
    // pass.
    char line[200];
    while (s.size() < kSize) {
      // Picks one of the four line kinds per pass; the kernel32 line keeps most of its fields
      // constant, which gives the compressor long repeats.
      switch (random() % 4) {
        case 0:
          std::snprintf(line, sizeof line, "%08x +%03x vontrell.exe %-9s %5u +%u %s\r\n",
                        0x400000u + random() % 0x100000u, unsigned(random() % 0x200), units[random() % 6],
                        unsigned(random() % 3000), unsigned(random() % 20), procs[random() % 6]);
          break;
        case 1:
          std::snprintf(line, sizeof line, "%08x kernel32.dll %u.%u.%u.%u  C:\\Windows\\System32\\kernel32.dll\r\n",
                        0x76000000u + (random() % 0x1000u) * 0x10000u, 6u, 1u, 7601u, unsigned(random() % 30000));
          break;
        case 2:
          std::snprintf(line, sizeof line, "  %-20s: %u\r\n", "allocated memory", unsigned(random()));
          break;
        default:
          std::snprintf(line, sizeof line, "%08x: %08x %08x %08x %08x\r\n", unsigned(random()),
                        unsigned(random()), unsigned(random() % 0x1000), 0u, unsigned(random()));
      }
      s += line;
    }
    // The cut can fall in the middle of a line, leaving a partial last line.
    s.resize(kSize);
    return s;
  }();
  return text;
}

// Bytes per iteration times iterations, as 64-bit; for example 1,000 iterations of 1,048,576 bytes
// report 1,048,576,000 bytes, which the library turns into bytes per second.
void SetBytes(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_CrcUpdate(benchmark::State& state) {
  const std::string& text = ReportText();
  // The result is kept alive only so the call is not optimised away; it is never compared with
  // zlib's crc32, whose starting value differs.
  for (auto _ : state) benchmark::DoNotOptimize(CrcUpdate(0xFFFFFFFF, text.data(), text.size()));
  SetBytes(state, text.size());
}
BENCHMARK(BM_CrcUpdate);

void BM_ZlibCrc32(benchmark::State& state) {
  const std::string& text = ReportText();
  for (auto _ : state) {
    // zlib takes the length as uInt; 1 MB fits.
    benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_ZlibCrc32);

void BM_CompressText(benchmark::State& state) {
  const std::string& text = ReportText();
  size_t packed = 0;
  // Only the size of the last result is kept, and the ratio below uses it.
  for (auto _ : state) packed = CompressText(text).size();
  SetBytes(state, text.size());
  // Input size over packed size: 1,048,576 bytes packed to 262,144 would show 4.0.
  state.counters["ratio"] = double(text.size()) / double(packed);
}
BENCHMARK(BM_CompressText);

void BM_ZlibCompress2(benchmark::State& state) {
  const std::string& text = ReportText();
  // The buffer is allocated once, outside the timed loop, at compressBound's size, so compress2
  // always has room for its worst case.
  std::string out(compressBound(text.size()), '\0');
  uLongf packed = 0;
  for (auto _ : state) {
    // compress2 takes the buffer's capacity in packed and overwrites it with the compressed
    // length, so it has to be reset before each call, or the next call would get the last length
    // as its capacity.
    packed = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &packed, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), 2);
  }
  SetBytes(state, text.size());
  state.counters["ratio"] = double(text.size()) / double(packed);
}
BENCHMARK(BM_ZlibCompress2);

void BM_UncompressText(benchmark::State& state) {
  const std::string& text = ReportText();
  // Packed once before the loop, so only the decompression is timed.
  const std::string packed = CompressText(text);
  for (auto _ : state) benchmark::DoNotOptimize(UncompressText(packed));
  SetBytes(state, text.size());
}
BENCHMARK(BM_UncompressText);

void BM_ZlibUncompress(benchmark::State& state) {
  const std::string& text = ReportText();
  std::string packed(compressBound(text.size()), '\0');
  // Goes in as the capacity and comes back as the compressed length, which uncompress below needs
  // as the input size.
  uLongf packedSize = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(text.data()),
            text.size(), 2);
  for (auto _ : state) {
    // A fresh output buffer each time, as UncompressText allocates one.
    std::string out(text.size(), '\0');
    // In: room for the whole text; out: the bytes uncompress wrote.
    uLongf size = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
               packedSize);
    // Keeps the buffer, and so the call that filled it, from being optimised away.
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_ZlibUncompress);

}  // namespace
