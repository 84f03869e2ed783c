// A growable byte buffer with a read/write position, and the compact codecs
// of the symbol-table stream: small integers in one byte, texts as UTF-8
// behind one length byte. Nothing here raises.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class TMiniStream {
 public:
  TMiniStream() = default;
  // A copy of bytes.
  explicit TMiniStream(std::string_view bytes);
  // Reads bytes in place, without a copy (they must outlive the stream);
  // the first write or change of size takes a copy.
  struct TBorrow {};
  TMiniStream(std::string_view bytes, TBorrow);
  ~TMiniStream();
  TMiniStream(const TMiniStream&) = delete;
  TMiniStream& operator=(const TMiniStream&) = delete;

  const uint8_t* Memory() const { return FMemory; }
  int32_t Size() const { return FSize; }
  // The capacity follows the size in steps of 8192 bytes; size 0 frees the
  // buffer. The position is kept within the size. False when the memory
  // cannot be had (the stream is then unchanged).
  bool SetSize(int32_t size);
  int32_t Position() const { return FPosition; }
  void SetPosition(int32_t position);
  int32_t Remaining() const { return FSize - FPosition; }
  std::string Bytes() const;

  // Bytes moved (Read stops at the end; Write grows the stream).
  int32_t Read(void* buf, int32_t count);
  int32_t Write(const void* buf, int32_t count);

  // -127..127 in one byte, anything else as 0x80 and 4 little-endian bytes.
  void WriteCompactInt(int32_t value);
  bool ReadCompactInt(int32_t& value);
  // UTF-8 behind one length byte. Texts of more than 255 bytes are cut at
  // the last UTF-8 character boundary within 255 bytes.
  void WriteCompactText(std::u16string_view text);
  // An empty text, consuming only the length byte, when fewer bytes remain
  // than the length byte says; false only when the length byte is missing.
  bool ReadCompactText(std::u16string& text);

  bool WriteU32(uint32_t value);
  bool ReadU32(uint32_t& value);

 private:
  uint8_t* FMemory = nullptr;
  int32_t FSize = 0;
  int32_t FPosition = 0;
  int32_t FCapacity = 0;
  bool FBorrowed = false;

  bool Own();
};

// The readers of the table stream's loading loop, inline.

inline int32_t TMiniStream::Read(void* buf, int32_t count) {
  if (count <= 0) return 0;
  if (count > Remaining()) count = Remaining();
  if (count > 0) std::memcpy(buf, FMemory + FPosition, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

inline bool TMiniStream::ReadU32(uint32_t& value) {
  if (Remaining() < 4) {
    FPosition = FSize;
    return false;
  }
  const uint8_t* b = FMemory + FPosition;
  value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  FPosition += 4;
  return true;
}

inline bool TMiniStream::ReadCompactInt(int32_t& value) {
  if (Remaining() < 1) return false;
  const uint8_t b = FMemory[FPosition++];
  if (b != 0x80) {
    value = static_cast<int8_t>(b);
    return true;
  }
  uint32_t v;
  if (!ReadU32(v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// The UTF-8 bytes of a text cut at a character boundary to at most maxBytes.
std::string Utf8Cut(std::u16string_view text, size_t maxBytes);
