#include "faxor/handling/exception_texts.h"

#include <cstring>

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

uint32_t ImageFileChecksum(const uint8_t* data, size_t size, size_t checksumOffset) {
  // The one's-complement sum folds the same whether the carries go back
  // after each addition or all at the end: add every word, take the
  // field's words out again, then fold.
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t pair;
    std::memcpy(&pair, data + i, 4);
    sum += (pair & 0xFFFF) + (pair >> 16);
  }
  for (; i + 2 <= size; i += 2) sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8;
  if (i < size) sum += data[i];
  // The (even) word starting at an offset; a trailing odd byte alone.
  auto wordAt = [&](size_t at) -> uint32_t {
    if (at >= size) return 0;
    if (at + 1 == size) return data[at];
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
  };
  // The words that begin inside the field (at an odd offset: the two after
  // its first byte).
  const size_t first = checksumOffset + checksumOffset % 2;
  sum -= wordAt(first) + wordAt(first + 2);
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
