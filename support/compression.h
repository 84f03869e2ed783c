// Checksums and compression on zlib: the CRC-32 register, raw deflate and
// inflate from memory to memory, and the framework's compressed-text form.
// Byte strings are std::string. Nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The CRC-32 register update (reflected polynomial 0xEDB88320) without
// initial or final inversion. The standard CRC-32 of data is
// ~CrcUpdate(0xFFFFFFFF, data), which Crc32 gives.
uint32_t CrcUpdate(uint32_t crc, const void* bytes, size_t count);
uint32_t Crc32(std::string_view data);

// Raw deflate (no header, window bits 15, memory level 8, default
// strategy) at level 2. The output length, or 0 or less on failure (also
// when the destination is too small).
int DeflateBuffer(const void* source, void* destination, size_t sourceLength,
                  size_t destinationCapacity);

// Room that DeflateBuffer needs for any input of n bytes at level 2.
constexpr uint64_t DeflateRoom(uint64_t n) { return n * 11 / 10 + 12; }

// Raw deflate at the highest level (level 9, memory level 9, window bits
// 15): for data written once and read often. Empty when deflate fails.
std::string DeflateBest(std::string_view data);

// Raw inflate. The output length, or 0 on any failure: the stream must
// reach its final block and fill the destination exactly.
int InflateBuffer(const void* source, void* destination, size_t sourceLength,
                  size_t destinationCapacity);

// The compressed-text form: the length as signed 64-bit little-endian, the
// standard CRC-32 of the data (little-endian), then the raw deflate stream.
// Empty when compression fails and, with onlyIfSmaller, when the result
// would not be smaller than the data. best deflates with DeflateBest
// instead of at level 2.
std::string CompressText(std::string_view data, bool onlyIfSmaller = false, bool best = false);

// The data of a compressed text; empty unless the stream inflates to
// exactly the length in the header with the CRC-32 in the header. A length
// that no deflate stream of the given size can produce is refused without
// allocating it.
std::string UncompressText(std::string_view data);

// Upper bound of what a raw deflate stream of `compressedLength` bytes can
// inflate to (deflate packs at most 1032 output bytes into one input byte).
uint64_t MaxInflatedLength(size_t compressedLength);
