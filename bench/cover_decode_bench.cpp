// Cover-text decoding speed on a 5 MB cover text, with and without line
// breaks, beside a plain table-driven decoder that follows the same rules.
#include <benchmark/benchmark.h>

#include <array>
#include <random>

#include "support/coding.h"
#include "tool/artwork.h"

namespace {

// The textbook decoder: one table look-up per byte, bits gathered in an
// accumulator, padding ends a group.
std::vector<uint8_t> ReferenceDecode(std::string_view text) {
  // Built once: -1 for every byte outside the alphabet (skipped, so CR and LF vanish), 0 to 63 for
  // the digits, 64 for '='.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    t['='] = 64;
    return t;
  }();
  std::vector<uint8_t> out;
  // Four characters give three bytes: 100 characters reserve 100 / 4 * 3 + 3 = 78; line breaks
  // only make this too large.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int v = table[c];
    if (v < 0) continue;
    if (v == 64) {
      // Flush what the group holds and start a new one.
      if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
      if (count == 3) {
        // Three digits hold 18 bits; the two bytes are bits 17 to 10 and 9 to 2, and the casts
        // keep the low 8 of each shift.
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
      }
      count = (count + 1) % 4;
      if (count == 0) bits = 0;
      continue;
    }
    // bits never holds more than 24 bits, because it is reset each time four digits are gathered.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  return out;
}

const std::string& CoverText(bool lineBreaks) {
  static const std::string plain = [] {
    // 5,242,880 / 4 * 3 = 3,932,160 bytes, a multiple of 3, so the encoding is exactly 5,242,880
    // characters with no padding.
    std::vector<uint8_t> picture(5 * 1024 * 1024 / 4 * 3);
    std::mt19937 random(1);
    for (auto& b : picture) b = static_cast<uint8_t>(random());
    return Base64Encode(picture);
  }();
  static const std::string wrapped = [] {
    std::string out;
    // 5,242,880 / 76 gives 68,986 lines, the last one shorter, each ending in CR LF: 137,972 extra
    // bytes.
    for (size_t i = 0; i < plain.size(); i += 76) out += plain.substr(i, 76) + "\r\n";
    return out;
  }();
  return lineBreaks ? wrapped : plain;
}

template <typename Decode>
void Run(benchmark::State& state, Decode decode) {
  const std::string& text = CoverText(state.range(0) != 0);
  // Checked once, outside the timed loop, so the comparison is not part of the measured time.
  if (decode(text) != ReferenceDecode(text)) state.SkipWithError("decoders disagree");
  for (auto _ : state) benchmark::DoNotOptimize(decode(text));
  // Counts the input text, line breaks included for the wrapped case.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) ? "CR LF every 76" : "one line");
}

void BM_DecodeArtworkText(benchmark::State& state) { Run(state, DecodeArtworkText); }
void BM_ReferenceDecode(benchmark::State& state) { Run(state, ReferenceDecode); }

// Arg 0 decodes the single line, Arg 1 the text with line breaks.
BENCHMARK(BM_DecodeArtworkText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
