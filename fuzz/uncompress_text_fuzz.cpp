// Compressed texts come from resources and files: any bytes must give the
// data that was compressed or nothing, and never a forged-length allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = UncompressText(input);
  if (!text.empty()) {
    if (size <= 12 || text.size() > MaxInflatedLength(size - 12)) std::abort();
    if (Crc32(text) != (uint32_t{data[8]} | uint32_t{data[9]} << 8 | uint32_t{data[10]} << 16 |
                        uint32_t{data[11]} << 24)) {
      std::abort();
    }
  }
  // Whatever the bytes, they survive a round trip.
  if (UncompressText(CompressText(input)) != input) std::abort();

  std::string out(4096, '\0');
  const int n = InflateBuffer(data, out.data(), size, out.size());
  if (n != 0 && n != 4096) std::abort();
  return 0;
}
