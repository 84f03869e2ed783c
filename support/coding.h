// Coding routines of the support library: Base64. Byte strings are
// std::string. Nothing here raises.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The Base64 alphabet (RFC 4648) and the value of each byte in it: 0-63 for
// the alphabet, kBase64Pad for "=", kBase64Skip for every other byte.
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr uint8_t kBase64Pad = 64;
inline constexpr uint8_t kBase64Skip = 0xFF;
inline constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kBase64Skip);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  t['='] = kBase64Pad;
  return t;
}();

// Standard Base64 with "=" padding and no line breaks. An empty input gives
// an empty text.
std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Strict decoding: a text whose length is not a multiple of 4 gives an
// empty result; decoding stops at the first character outside the alphabet
// (normally the padding) and drops the bits of an incomplete byte.
std::string Base64Decode(std::string_view text);
