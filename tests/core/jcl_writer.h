// Builds JCL debug data for tests and fuzzing seeds: the names area, the
// three lists and the header with an optional checksum.
#pragma once

#include <cstdint>
#include <string>

struct TJclWriter {
  // The names area; a name's offset is its position in it counted from 1
  // (0 means no name).
  std::string words;
  std::string sources, symbols, lines;

  static void Value(std::string& to, uint32_t v) {
    while (v >= 0x80) {
      to.push_back(static_cast<char>(0x80 | (v & 0x7F)));
      v >>= 7;
    }
    to.push_back(static_cast<char>(v));
  }
  // The bytes of a name that cannot be packed: the escape byte 1, the UTF-8
  // bytes with every byte other than 0xAA XORed with 0xAA, a zero byte.
  static std::string PlainBytes(const std::string& text) {
    std::string out(1, '\1');
    for (const char c : text) out.push_back(static_cast<char>(static_cast<uint8_t>(c) == 0xAA ? c : c ^ 0xAA));
    out.push_back('\0');
    return out;
  }
  // The 6-bit code of a character: 1-10 digits, 11-36 capitals, 37-62 small
  // letters, 63 anything else.
  static uint32_t SixBit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 1);
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 11);
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 37);
    return 63;
  }
  // The bytes of a packed name: with atSign the escape byte 2 for the
  // leading at sign; then four codes (the name's and the closing 0) in
  // three bytes, low bits first: byte 0 = A | B << 6, byte 1 = B >> 2 |
  // C << 4, byte 2 = C >> 4 | D << 2.
  static std::string PackedBytes(const std::string& text, bool atSign) {
    std::string out;
    if (atSign) out.push_back('\2');
    std::string codes = text;
    codes.push_back('\0');
    for (size_t i = 0; i < codes.size(); ++i) {
      const uint32_t c = codes[i] ? SixBit(codes[i]) : 0;
      switch (i % 4) {
        case 0: out.push_back(static_cast<char>(c)); break;
        case 1: out.back() = static_cast<char>(out.back() | c << 6); out.push_back(static_cast<char>(c >> 2)); break;
        case 2: out.back() = static_cast<char>(out.back() | c << 4); out.push_back(static_cast<char>(c >> 4)); break;
        case 3: out.back() = static_cast<char>(out.back() | c << 2); break;
      }
    }
    return out;
  }
  uint32_t Add(const std::string& bytes) {
    const uint32_t at = static_cast<uint32_t>(words.size()) + 1;
    words += bytes;
    return at;
  }
  uint32_t Plain(const std::string& text) { return Add(PlainBytes(text)); }
  uint32_t Packed(const std::string& text, bool atSign) { return Add(PackedBytes(text, atSign)); }
  // Entries take absolute values; the lists store their differences.
  uint32_t last[3][3] = {};
  void Source(uint32_t address, uint32_t name) { Add(sources, last[0], {address, name, 0}, 2); }
  void Symbol(uint32_t address, uint32_t first, uint32_t second) {
    Add(symbols, last[1], {address, first, second}, 3);
  }
  void Line(uint32_t address, uint32_t line) { Add(lines, last[2], {address, line, 0}, 2); }
  static void Add(std::string& to, uint32_t* prev, std::initializer_list<uint32_t> v, int n) {
    int i = 0;
    for (const uint32_t x : v) {
      if (i < n) Value(to, x - prev[i]);
      prev[i++] = x;
    }
  }

  static void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  }
  static uint32_t Get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
  }

  // The file; empty lists are left out (offset 0). With checksumValid the
  // flag is set and a last word makes the checksum right (or, without
  // checksumGood, wrong by one).
  std::string Build(bool checksumValid, bool checksumGood, bool endLines = true) const {
    std::string b(34, '\0');
    b.replace(0, 4, "JDBG");
    b[4] = 1;
    Put32(b, 21, static_cast<uint32_t>(b.size()));
    b += words;
    const auto list = [&](size_t field, const std::string& entries, bool end) {
      if (entries.empty()) return;
      Put32(b, field, static_cast<uint32_t>(b.size()));
      b += entries;
      if (end) Value(b, 0x7FFFFFFF);
    };
    list(9, sources, true);
    list(13, symbols, true);
    list(17, lines, endLines);
    while (b.size() % 4) b.push_back('\0');
    if (checksumValid) {
      const uint32_t c = 0x12345678;
      b[33] = 1;
      const size_t slack = b.size();
      b.append(4, '\0');
      uint32_t sum = 0;
      for (size_t at = 0; at < b.size(); at += 4) sum += Get32(b, at);
      Put32(b, slack, c - sum);
      Put32(b, 29, checksumGood ? c : c + 1);
    }
    return b;
  }
};
