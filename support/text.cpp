#include "support/text.h"

std::string TextToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

namespace {

bool IsContinuation(std::string_view s, size_t k) {
  return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
}

}  // namespace

std::u16string Utf8ToText(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t k = 0;
  while (k < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[k]);
    char32_t u = b;
    size_t used = 1;
    if (b >= 0xC2 && b <= 0xDF && IsContinuation(bytes, k + 1)) {
      u = ((b & 0x1Fu) << 6) | (bytes[k + 1] & 0x3F);
      used = 2;
    } else if (b >= 0xE0 && b <= 0xEF && IsContinuation(bytes, k + 1) &&
               IsContinuation(bytes, k + 2)) {
      const char32_t v = ((b & 0x0Fu) << 12) | ((bytes[k + 1] & 0x3Fu) << 6) |
                         (bytes[k + 2] & 0x3F);
      if (v >= 0x800) {  // no overlong forms
        u = v;
        used = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && IsContinuation(bytes, k + 1) &&
               IsContinuation(bytes, k + 2) && IsContinuation(bytes, k + 3)) {
      const char32_t v = ((b & 0x07u) << 18) | ((bytes[k + 1] & 0x3Fu) << 12) |
                         ((bytes[k + 2] & 0x3Fu) << 6) | (bytes[k + 3] & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        u = v;
        used = 4;
      }
    }
    if (u >= 0x10000) {
      u -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (u >> 10));
      out += static_cast<char16_t>(0xDC00 + (u & 0x3FF));
    } else {
      out += static_cast<char16_t>(u);
    }
    k += used;
  }
  return out;
}

std::u16string WidenLatin1(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

std::u16string DecimalText(unsigned long long value) {
  char16_t digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::u16string out;
  while (n > 0) out += digits[--n];
  return out;
}
