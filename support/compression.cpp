/*
 * Wraps zlib for CRC-32 and raw deflate and inflate, and builds the compressed-text form on them:
 * a 12-byte header holding the length and the CRC, then a raw stream. CompressText deflates first
 * and then writes the header in front. UncompressText checks the stored length against
 * MaxInflatedLength before allocating, inflates into a buffer of exactly that length, and then
 * compares CRCs. Failures show up as empty strings or non-positive counts.
 */
#include "support/compression.h"

#include <zlib.h>

#include <climits>

namespace {

constexpr int kLevel = 2;
// Negative window bits make zlib write and read raw deflate with no header or trailer.
constexpr int kRawWindowBits = -15;
constexpr int kMemoryLevel = 8;
// 8 bytes of length, then 4 bytes of CRC.
constexpr size_t kHeaderSize = 12;

void PutLittleEndian(char* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>(value >> (8 * i));
}

// Reads from the high byte down: bytes 78 56 34 12 give 0x12345678.
uint32_t GetLittleEndian32(const char* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// zlib counts in uInt, and results come back as int, so lengths are capped at INT_MAX.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

uint32_t CrcUpdate(uint32_t crc, const void* bytes, size_t count) {
  // zlib's crc32 inverts the register before and after the update.
  uLong c = ~crc & 0xFFFFFFFFu;
  const auto* p = static_cast<const Bytef*>(bytes);
  while (count > 0) {
    // At most 2^30 bytes per crc32 call, because uInt may be narrower than size_t.
    const uInt chunk = count > 0x40000000u ? 0x40000000u : static_cast<uInt>(count);
    c = crc32(c, p, chunk);
    p += chunk;
    count -= chunk;
  }
  return ~static_cast<uint32_t>(c);
}

// Empty data gives 0: the register stays 0xFFFFFFFF, and CrcUpdate and Crc32 each invert it once.
uint32_t Crc32(std::string_view data) { return ~CrcUpdate(0xFFFFFFFFu, data.data(), data.size()); }

int DeflateBuffer(const void* source, void* destination, size_t sourceLength,
                  size_t destinationCapacity) {
  if (!FitsInt(sourceLength) || (sourceLength != 0 && !source) || !destination) return 0;
  // A larger destination is clipped, since the int result can describe no more than INT_MAX bytes.
  if (!FitsInt(destinationCapacity)) destinationCapacity = INT_MAX;
  z_stream s{};
  if (deflateInit2(&s, kLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return 0;
  }
  s.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(source));
  s.avail_in = static_cast<uInt>(sourceLength);
  s.next_out = static_cast<Bytef*>(destination);
  s.avail_out = static_cast<uInt>(destinationCapacity);
  // One Z_FINISH call: if the destination fills before the stream ends, the status is not
  // Z_STREAM_END and -1 is returned.
  const int status = deflate(&s, Z_FINISH);
  const int length = static_cast<int>(s.total_out);
  deflateEnd(&s);
  return status == Z_STREAM_END ? length : -1;
}

std::string DeflateBest(std::string_view data) {
  if (!FitsInt(data.size())) return {};
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, kRawWindowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives enough room for the whole stream, so a single Z_FINISH call can finish it.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return status == Z_STREAM_END ? out : std::string();
}

int InflateBuffer(const void* source, void* destination, size_t sourceLength,
                  size_t destinationCapacity) {
  if (!FitsInt(sourceLength) || !FitsInt(destinationCapacity) || !source || sourceLength == 0) {
    return 0;
  }
  Bytef spare;  // zlib wants somewhere to point at even for no output
  z_stream s{};
  if (inflateInit2(&s, kRawWindowBits) != Z_OK) return 0;
  s.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(source));
  s.avail_in = static_cast<uInt>(sourceLength);
  // With a null destination there is no output room, so the result is 0 either way.
  s.next_out = destination ? static_cast<Bytef*>(destination) : &spare;
  s.avail_out = destination ? static_cast<uInt>(destinationCapacity) : 0;
  const int status = inflate(&s, Z_FINISH);
  const size_t length = s.total_out;
  inflateEnd(&s);
  // Both the final block and an exact fill are needed: a stream of 100 bytes into room for 120
  // gives 0, and into room for 80 it stops before its end and gives 0 too.
  return status == Z_STREAM_END && length == destinationCapacity ? static_cast<int>(length) : 0;
}

uint64_t MaxInflatedLength(size_t compressedLength) {
  // For example, 10 compressed bytes allow at most 10 × 1032 + 1032 = 11352 bytes.
  return static_cast<uint64_t>(compressedLength) * 1032 + 1032;
}

std::string CompressText(std::string_view data, bool onlyIfSmaller, bool best) {
  if (!FitsInt(data.size())) return {};
  std::string out;
  if (best) {
    const std::string deflated = DeflateBest(data);
    if (deflated.empty()) return {};
    out.assign(kHeaderSize, '\0');
    out += deflated;
  } else {
    // Room for a level-2 stream plus the header: 1000 bytes get 1112 + 12.
    const uint64_t capacity = DeflateRoom(data.size()) + kHeaderSize;
    if (capacity > INT_MAX) return {};
    out.assign(static_cast<size_t>(capacity), '\0');
    const int length = DeflateBuffer(data.data(), out.data() + kHeaderSize, data.size(),
                                     out.size() - kHeaderSize);
    if (length <= 0) return {};
    out.resize(kHeaderSize + static_cast<size_t>(length));
  }
  // The length field is the 32-bit length sign-extended to 64 bits.
  PutLittleEndian(out.data(), static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(data.size()))), 8);
  PutLittleEndian(out.data() + 8, Crc32(data), 4);
  // The header counts toward the size compared.
  if (onlyIfSmaller && out.size() >= data.size()) return {};
  return out;
}

std::string UncompressText(std::string_view data) {
  if (data.size() <= kHeaderSize) return {};
  // Only the low 32 bits of the 64-bit length field are read; for lengths up to INT_MAX the high
  // half written by CompressText is zero.
  const uint32_t length = GetLittleEndian32(data.data());
  const size_t streamLength = data.size() - kHeaderSize;
  // The bound is checked before the next line allocates; a length of 0 is refused, which for an
  // empty original still yields the same empty result.
  if (length == 0 || length > INT_MAX || length > MaxInflatedLength(streamLength)) return {};
  std::string out(length, '\0');
  if (InflateBuffer(data.data() + kHeaderSize, out.data(), streamLength, out.size()) <= 0) return {};
  // Catches streams that inflate to the right length but not to the stored data.
  if (Crc32(out) != GetLittleEndian32(data.data() + 8)) return {};
  return out;
}
