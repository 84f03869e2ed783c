// JCL debug data (.jdbg): a header with the offsets of three lists (source
// names, symbols, line numbers) and of the names area, an optional checksum,
// the lists as runs of variable-length integers and the names as plain
// (XOR 0xAA) or 6-bit packed texts. Every read is bounded by the bytes
// given; damaged data ends the reader with false instead of reading beyond.
// So is the work: many entries may name one long name, and the characters
// of the names put into the table are charged to a budget proportional to
// the data's size; data that uses it up is refused.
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
#include <algorithm>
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

// The 6-bit character codes of packed names: 0 ends the name, 1-10 are the
// digits, 11-36 the capitals, 37-62 the small letters and 63 is '_' (also
// the code of any other character when the name was written).
char SixBitChar(uint32_t c) {
  if (c >= 1 && c <= 10) return static_cast<char>('0' + c - 1);
  if (c >= 11 && c <= 36) return static_cast<char>('A' + c - 11);
  if (c >= 37 && c <= 62) return static_cast<char>('a' + c - 37);
  return '_';  // 63
}

// A packed name is at most this long (with its at sign), as its writers
// and readers keep it.
constexpr size_t kMaxPackedName = 255;

// The names of the names area (offset 0: no name; offset n is the n-th
// byte of the area, counting from 1), each charged to the budget with the
// bytes it is made of; nothing once the budget is used up.
class TNames {
 public:
  TNames(std::string_view words, uint64_t budget) : words_(words), budget_(budget) {}
  std::optional<std::u16string> At(uint32_t offset) {
    if (offset == 0 || offset > words_.size()) return std::u16string();
    std::string_view d = words_.substr(offset - 1);
    std::string name;
    const uint8_t kind = static_cast<uint8_t>(d[0]);
    if (kind == 1) {
      // Not packable: the UTF-8 bytes, every one other than 0xAA XORed with
      // 0xAA, up to a zero byte.
      d.remove_prefix(1);
      const size_t length = std::min(d.find('\0'), d.size());
      if (!Charge(length)) return std::nullopt;
      for (const char c : d.substr(0, length)) {
        const uint8_t b = static_cast<uint8_t>(c);
        name.push_back(static_cast<char>(b == 0xAA ? b : b ^ 0xAA));
      }
      return Utf8ToText(name);
    }
    if (kind == 2) {
      name.push_back('@');
      d.remove_prefix(1);
    }
    // Packed: four 6-bit characters in three bytes, each character starting
    // in the low bits (byte 0 holds A and the low 2 bits of B, byte 1 the
    // rest of B and the low 4 bits of C, byte 2 the rest of C and D); code 0
    // ends it.
    const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(d[at])); };
    size_t at = 0;
    for (unsigned i = 0; name.size() < kMaxPackedName; ++i) {
      uint32_t c = 0;
      switch (i & 3) {
        case 0:
          if (at >= d.size()) c = 0;
          else c = byte(at) & 0x3F;
          break;
        case 1:
        case 2: {
          const unsigned used = (i & 3) == 1 ? 6 : 4;  // bits of this byte taken already
          if (at + 1 >= d.size()) {
            c = 0;
            break;
          }
          c = (byte(at) >> used | byte(at + 1) << (8 - used)) & 0x3F;
          ++at;
          break;
        }
        case 3:
          if (at >= d.size()) c = 0;
          else c = byte(at) >> 2;
          ++at;
          break;
      }
      if (c == 0) break;
      name.push_back(SixBitChar(c));
    }
    if (!Charge(name.size())) return std::nullopt;
    return Utf8ToText(name);
  }

 private:
  bool Charge(uint64_t units) {
    if (units > budget_) return false;
    budget_ -= units;
    return true;
  }
  std::string_view words_;
  uint64_t budget_;
};

std::u16string WithoutFolder(std::u16string name) {
  const size_t slash = name.find_last_of(u"\\/");
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

// Reads a list of records of n values each, summing every column; visit
// gets the running sums and answers whether to go on. False when the list
// ends without its end marker or a visit says stop.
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
    if (!visit(sums)) return false;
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
  // The names' budget: a generous multiple of what real data of this size
  // yields (a symbol of a few bytes names a class and a method).
  TNames names(bytes.substr(wordsAt), uint64_t{bytes.size()} * 64 + (1u << 20));

  // 1. Source names: the units' code ranges, one byte each until merged.
  if (!ReadList<2>(bytes, sourceNames, [&](const uint32_t* v) {
        auto name = names.At(v[1]);
        if (!name) return false;
        table.AppendSegment(true, true, false, false, WithoutFolder(std::move(*name)), 1, v[0]);
        return true;
      }))
    return false;
  table.SortSegmentTable();
  table.MergeSegments(false);
  table.StretchLastCodeSegment();

  // 2. Symbols: first name, ".second name" when there is one; the unit
  // holding the code is cut from the front.
  if (!ReadList<3>(bytes, symbols, [&](const uint32_t* v) {
        auto first = names.At(v[1]);
        if (!first) return false;
        std::u16string name = std::move(*first);
        if (static_cast<int32_t>(v[2]) > 0) {
          const auto second = names.At(v[2]);
          if (!second) return false;
          name += u"." + *second;
        }
        // The unit and the one character after it (whatever it is) are
        // cut when the unit holding the code begins the name.
        const TMfSegment* g = table.BuildingSegmentAt(true, table.BaseOfCode() + v[0]);
        if (g && !g->Unit_.empty() && g->Unit_.size() < name.size() &&
            TextStartsWithIgnoreCase(std::u16string_view(g->Unit_), std::u16string_view(name)))
          name.erase(0, g->Unit_.size() + 1);
        table.AppendPublic(true, std::move(name), false, v[0]);
        return true;
      }))
    return false;

  // 3. Line numbers.
  return ReadList<2>(bytes, lineNumbers, [&](const uint32_t* v) {
    table.AppendLine(static_cast<int32_t>(v[1]), table.BaseOfCode() + v[0], false);
    return true;
  });
}
