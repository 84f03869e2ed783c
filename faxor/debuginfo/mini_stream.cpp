/*
 * Keeps a byte buffer that may begin by borrowing caller bytes; Own copies them to the heap before
 * any write or resize. Size and position stay within 0..0x7FFF0000, the capacity is the size
 * rounded up to 8192, and the compact codecs are built on Write.
 */
#include "faxor/debuginfo/mini_stream.h"

#include <cstdlib>
#include <cstring>

#include "support/text.h"

namespace {
constexpr int32_t kGrowStep = 8192;
}

TMiniStream::TMiniStream(std::string_view bytes) {
  // Oversized input or a failed allocation leaves the stream empty.
  if (bytes.size() < 0x7FFF0000u && SetSize(static_cast<int32_t>(bytes.size())) && !bytes.empty())
    std::memcpy(FMemory, bytes.data(), bytes.size());
}

TMiniStream::TMiniStream(std::string_view bytes, TBorrow) {
  if (bytes.size() >= 0x7FFF0000u || bytes.empty()) return;
  // Never written through while borrowed: Own() copies first.
  FMemory = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(bytes.data()));
  FSize = static_cast<int32_t>(bytes.size());
  FBorrowed = true;
}

TMiniStream::~TMiniStream() {
  if (!FBorrowed) std::free(FMemory);
}

// 10000 borrowed bytes get a 16384-byte copy. On failure the stream keeps borrowing and the caller
// gives up.
bool TMiniStream::Own() {
  if (!FBorrowed) return true;
  const int32_t capacity = (FSize + kGrowStep - 1) / kGrowStep * kGrowStep;
  void* memory = std::malloc(static_cast<size_t>(capacity));
  if (!memory) return false;
  std::memcpy(memory, FMemory, static_cast<size_t>(FSize));
  FMemory = static_cast<uint8_t*>(memory);
  FCapacity = capacity;
  FBorrowed = false;
  return true;
}

bool TMiniStream::SetSize(int32_t size) {
  if (size < 0 || size > 0x7FFF0000) return false;
  if (!Own()) return false;
  if (size == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = 0;
  } else {
    const int32_t capacity = (size + kGrowStep - 1) / kGrowStep * kGrowStep;
    // Sizes 100 and 8000 share 8192, so no realloc happens between them; 8193 needs 16384. A
    // failed realloc leaves everything as it was.
    if (capacity != FCapacity) {
      void* memory = std::realloc(FMemory, static_cast<size_t>(capacity));
      if (!memory) return false;
      FMemory = static_cast<uint8_t*>(memory);
      FCapacity = capacity;
    }
  }
  FSize = size;
  if (FPosition > FSize) FPosition = FSize;
  return true;
}

void TMiniStream::SetPosition(int32_t position) {
  FPosition = position < 0 ? 0 : position > FSize ? FSize : position;
}

std::string TMiniStream::Bytes() const {
  return FSize > 0 ? std::string(reinterpret_cast<const char*>(FMemory), static_cast<size_t>(FSize))
                   : std::string();
}

int32_t TMiniStream::Write(const void* buf, int32_t count) {
  // The test is written as count > limit - position so it cannot overflow.
  if (count <= 0 || count > 0x7FFF0000 - FPosition) return 0;
  if (!Own()) return 0;
  const int32_t end = FPosition + count;
  // A write past the end grows the size to the write's end; a write inside the size overwrites in
  // place.
  if (end > FSize) {
    const int32_t keep = FPosition;
    if (!SetSize(end)) return 0;
    FPosition = keep;
  }
  std::memcpy(FMemory + FPosition, buf, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

bool TMiniStream::WriteU32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Write(b, 4) == 4;
}


void TMiniStream::WriteCompactInt(int32_t value) {
  // 0x80, that is -128, marks the long form, so the short range ends at -127. For example, 5 is
  // 05, -1 is FF, and 200 is 80 C8 00 00 00.
  if (value >= -127 && value <= 127) {
    const uint8_t b = static_cast<uint8_t>(value);
    Write(&b, 1);
  } else {
    const uint8_t marker = 0x80;
    Write(&marker, 1);
    WriteU32(static_cast<uint32_t>(value));
  }
}


std::string Utf8Cut(std::u16string_view text, size_t maxBytes) {
  std::string bytes = TextToUtf8(text);
  if (bytes.size() <= maxBytes) return bytes;
  size_t n = maxBytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (n > 0 && (static_cast<uint8_t>(bytes[n]) & 0xC0) == 0x80) --n;
  bytes.resize(n);
  return bytes;
}

void TMiniStream::WriteCompactText(std::u16string_view text) {
  // The limit is 255 so the length fits its one byte.
  const std::string bytes = Utf8Cut(text, 255);
  const uint8_t length = static_cast<uint8_t>(bytes.size());
  Write(&length, 1);
  Write(bytes.data(), length);
}

bool TMiniStream::ReadCompactText(std::u16string& text) {
  text.clear();
  uint8_t length;
  if (Read(&length, 1) != 1) return false;
  if (length > Remaining()) return true;
  text = Utf8ToText(std::string_view(reinterpret_cast<const char*>(FMemory + FPosition), length));
  FPosition += length;
  return true;
}
