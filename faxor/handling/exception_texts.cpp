#include "faxor/handling/exception_texts.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "support/pe_image.h"
#include "support/text.h"

std::u16string SystemExceptionText(uint32_t code, uint32_t address, const std::u16string& moduleName,
                                   bool write, uint32_t accessed) {
  switch (code) {
    case 0xC0000005:
      if (moduleName.empty()) return u"Access Violation";
      return u"Access violation at address " + HexText(address) + u" in module '" + moduleName + u"'. " +
             (write ? u"Write" : u"Read") + u" of address " + HexText(accessed);
    case 0xC000008C: return u"Range check error";
    case 0xC000008D:
    case 0xC0000093: return u"Floating point underflow";
    case 0xC000008E: return u"Floating point division by zero";
    case 0xC000008F:
    case 0xC0000090:
    case 0xC0000092: return u"Invalid floating point operation";
    case 0xC0000091: return u"Floating point overflow";
    case 0xC0000094: return u"Division by zero";
    case 0xC0000095: return u"Integer overflow";
    case 0xC0000096: return u"Privileged instruction";
    case 0xC00000FD: return u"Stack overflow";
    case 0xC000013A: return u"Control-C hit";
    default: {
      std::u16string digits = HexText(code, 8);
      digits.erase(0, 1);  // no "$"
      for (auto& c : digits)
        if (c >= u'a' && c <= u'f') c = char16_t(c - u'a' + u'A');
      return u"External exception " + digits;
    }
  }
}

namespace {

// The one's-complement sum folds the same whether the carries go back after
// each addition or all at the end, and a 32-bit word counts as its two
// halves (2^16 is 1 in that sum): the bulk is added as 32-bit words into
// 64 bits, folded at the end.
uint64_t SumWords32(const uint8_t* data, size_t count) {
  uint64_t a = 0, b = 0;
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    uint32_t w[2];
    std::memcpy(w, data + 4 * i, 8);
    a += w[0];
    b += w[1];
  }
  if (i < count) {
    uint32_t w;
    std::memcpy(&w, data + 4 * i, 4);
    a += w;
  }
  return a + b;
}

#if defined(__i386__) || defined(__x86_64__)
// Sixteen bytes at a time: the four words widened to 64-bit lanes.
__attribute__((target("sse2"))) uint64_t SumWords32Sse2(const uint8_t* data, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, b = zero;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 4 * i));
    a = _mm_add_epi64(a, _mm_unpacklo_epi32(x, zero));
    b = _mm_add_epi64(b, _mm_unpackhi_epi32(x, zero));
  }
  uint64_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), b);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + SumWords32(data + 4 * i, count - i);
}

bool HasSse2() {
#if defined(__x86_64__) || defined(__SSE2__)
  return true;
#else
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
  }();
  return has;
#endif
}
#endif

}  // namespace

uint32_t ImageFileChecksum(const uint8_t* data, size_t size, size_t checksumOffset) {
  const size_t words32 = size / 4;
#if defined(__i386__) || defined(__x86_64__)
  uint64_t sum = HasSse2() ? SumWords32Sse2(data, words32) : SumWords32(data, words32);
#else
  uint64_t sum = SumWords32(data, words32);
#endif
  size_t i = words32 * 4;
  for (; i + 2 <= size; i += 2) sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8;
  if (i < size) sum += data[i];
  // The field's words (those that begin inside it: at an odd offset the two
  // after its first byte) come out again exactly as they went in: the upper
  // half of a 32-bit word counted 2^16 times, a trailing odd byte alone.
  auto contribution = [&](size_t at) -> uint64_t {
    if (at >= size) return 0;
    if (at + 1 == size) return data[at];
    const uint64_t word = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
    return at < words32 * 4 && at % 4 == 2 ? word << 16 : word;
  };
  const size_t first = checksumOffset + checksumOffset % 2;
  sum -= contribution(first) + contribution(first + 2);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum) + uint32_t(size);
}

size_t ImageChecksumOffset(const uint8_t* data, size_t size) {
  TBufferImageBytes bytes(data, size);
  TPeHeaders headers;
  if (!ReadPeHeaders(bytes, headers)) return 0;
  // CheckSum sits 64 bytes into the optional header, for PE32 and PE32+.
  const size_t offset = size_t(headers.optionalHeader()) + 64;
  return offset + 4 <= size ? offset : 0;
}

bool ImageFileChecksumValid(const uint8_t* data, size_t size) {
  const size_t offset = ImageChecksumOffset(data, size);
  if (offset == 0) return false;
  uint32_t stored = 0;
  std::memcpy(&stored, data + offset, 4);
  return stored == 0 || stored == ImageFileChecksum(data, size, offset);
}
