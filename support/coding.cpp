/*
 * Converts bytes to standard Base64 text and back, both through the alphabet and the value table
 * declared in the header.
 */
#include "support/coding.h"

std::string Base64Encode(std::span<const uint8_t> bytes) {
  const char* const kAlphabet = kBase64Alphabet;
  std::string out;
  // The size is fixed up front: each group of 3 bytes, and a final 1 or 2, takes 4 characters; 5
  // bytes give (5 + 2) / 3 * 4 = 8.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and "=="; two yield three characters and "=".
  const size_t rest = bytes.size() - i;
  if (rest != 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return {};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const uint8_t v = kBase64Values[static_cast<unsigned char>(c)];
    // The pad value (64) and the skip value (0xFF) both end decoding, so anything after the first
    // "=" or foreign character is ignored.
    if (v >= 64) break;
    bits = (bits << 6) | v;
    count += 6;
    // Bits gather six at a time; whenever eight are held a byte is emitted and its bits are masked
    // off, which keeps fewer than 8 pending.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count);
      bits &= (1u << count) - 1;
    }
  }
  return out;
}
