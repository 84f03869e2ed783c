// JCL debug data (.jdbg): a header with the offsets of three lists (source
// names, symbols, line numbers) and of the names area, an optional checksum,
// the lists as runs of variable-length integers and the names as plain
// (XOR 0xAA) or 6-bit packed texts. Every read is bounded by the bytes
// given; damaged data ends the reader with false instead of reading beyond.
//
// Header (little-endian, packed, 34 bytes):
//   0  "JDBG"            signature
//   4  version           byte, 1
//   5  units             32-bit offset (not read here)
//   9  source names      32-bit offset of the list (0: no list)
//  13  symbols           32-bit offset of the list
//  17  line numbers      32-bit offset of the list
//  21  words             32-bit offset of the names area
//  25  module name       32-bit name offset (not read here)
//  29  checksum          32-bit
//  33  checksum valid    byte, non-zero = the checksum is to be checked
#include <optional>

#include "faxor/debuginfo/debug_sources.h"
#include "support/text.h"

namespace {

constexpr size_t kHeaderSize = 34;
constexpr uint32_t kEndOfList = 0x7FFFFFFF;

uint32_t U32At(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return v;
}

// One list of variable-length integers: 7 bits per byte, the low group
// first, the high bit set when another byte follows; at most 5 bytes.
class TValueReader {
 public:
  TValueReader(std::string_view data, size_t at) : data_(data), at_(at) {}
  // The next value; nothing when the data ends or a value is malformed.
  std::optional<uint32_t> Next() {
    uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (at_ >= data_.size()) return std::nullopt;
      const uint8_t b = static_cast<uint8_t>(data_[at_++]);
      value |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return value;
    }
    return std::nullopt;
  }

 private:
  std::string_view data_;
  size_t at_;
};

char SixBitChar(uint32_t c) {
  if (c >= 1 && c <= 26) return static_cast<char>('a' + c - 1);
  if (c >= 27 && c <= 52) return static_cast<char>('A' + c - 27);
  if (c >= 53 && c <= 62) return static_cast<char>('0' + c - 53);
  return '_';  // 63
}

// The name at offset in the names area (offset 0: no name).
std::u16string NameAt(std::string_view words, uint32_t offset) {
  if (offset == 0 || offset >= words.size()) return {};
  std::string_view d = words.substr(offset);
  std::string name;
  const uint8_t kind = static_cast<uint8_t>(d[0]);
  if (kind == 1) {
    // Plain: every byte other than 0xAA XORed with 0xAA, up to a zero byte.
    for (size_t i = 1; i < d.size() && d[i] != '\0'; ++i) {
      const uint8_t b = static_cast<uint8_t>(d[i]);
      name.push_back(static_cast<char>(b == 0xAA ? b : b ^ 0xAA));
    }
    return Utf8ToText(name);
  }
  if (kind == 2) {
    name.push_back('@');
    d.remove_prefix(1);
  }
  // Packed: 6-bit characters as a bit stream, high bits first (so the
  // first byte of a non-empty name is never 1 or 2); 0 ends it.
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0;;) {
    if (count < 6) {
      if (i >= d.size()) break;
      bits = bits << 8 | static_cast<uint8_t>(d[i++]);
      count += 8;
    }
    count -= 6;
    const uint32_t c = bits >> count & 0x3F;
    bits &= (1u << count) - 1;
    if (c == 0) break;
    name.push_back(SixBitChar(c));
  }
  return Utf8ToText(name);
}

std::u16string WithoutFolder(std::u16string name) {
  const size_t slash = name.find_last_of(u"\\/");
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

// Reads a list of records of n values each, summing every column; visit
// gets the running sums. False when the list ends without its end marker.
template <size_t N, typename Visit>
bool ReadList(std::string_view data, uint32_t at, Visit&& visit) {
  if (at == 0) return true;  // no such list
  if (at < kHeaderSize || at >= data.size()) return false;
  TValueReader reader(data, at);
  uint32_t sums[N] = {};
  for (;;) {
    const auto first = reader.Next();
    if (!first) return false;
    if (*first == kEndOfList) return true;
    sums[0] += *first;
    for (size_t i = 1; i < N; ++i) {
      const auto v = reader.Next();
      if (!v || *v == kEndOfList) return false;
      sums[i] += *v;
    }
    visit(sums);
  }
}

}  // namespace

bool ReadJclDebugData(TMapFile& table, std::string_view bytes) {
  if (bytes.size() < 35 || bytes.size() % 4 != 0) return false;
  if (bytes.substr(0, 4) != "JDBG" || static_cast<uint8_t>(bytes[4]) != 1) return false;
  const uint32_t sourceNames = U32At(bytes, 9), symbols = U32At(bytes, 13),
                 lineNumbers = U32At(bytes, 17), wordsAt = U32At(bytes, 21),
                 checkSum = U32At(bytes, 29);
  if (bytes[33] != 0) {
    uint32_t sum = 0;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) sum += U32At(bytes, at);
    sum -= checkSum;
    sum = sum >> 8 | sum << 24;
    if (sum != checkSum) return false;
  }
  if (wordsAt < kHeaderSize || wordsAt >= bytes.size()) return false;
  const std::string_view words = bytes.substr(wordsAt);

  // 1. Source names: the units' code ranges, one byte each until merged.
  if (!ReadList<2>(bytes, sourceNames, [&](const uint32_t* v) {
        table.AppendSegment(true, true, false, false, WithoutFolder(NameAt(words, v[1])), 1, v[0]);
      }))
    return false;
  table.SortSegmentTable();
  table.MergeSegments(false);
  table.StretchLastCodeSegment();

  // 2. Symbols: first name, ".second name" when there is one; the unit
  // holding the code is cut from the front.
  if (!ReadList<3>(bytes, symbols, [&](const uint32_t* v) {
        std::u16string name = NameAt(words, v[1]);
        if (static_cast<int32_t>(v[2]) > 0) name += u"." + NameAt(words, v[2]);
        const TMfSegment g = table.FindSegment(true, table.BaseOfCode() + v[0]);
        if (g.IsValid && !g.Unit_.empty() && g.Unit_.size() < name.size() &&
            TextStartsWithIgnoreCase(std::u16string_view(g.Unit_), std::u16string_view(name)))
          name.erase(0, g.Unit_.size() + 1);
        table.AppendPublic(true, std::move(name), false, v[0]);
      }))
    return false;

  // 3. Line numbers.
  return ReadList<2>(bytes, lineNumbers, [&](const uint32_t* v) {
    table.AppendLine(static_cast<int32_t>(v[1]), table.BaseOfCode() + v[0], false);
  });
}
