/*
 * Builds a ZIP archive in one pass. Each AddFile deflates a file, writes its local header and data
 * at once, and keeps what the central directory needs; Finish then writes that directory and the
 * end record. Every write goes through Write, which advances offset_ and makes the first failure
 * sticky, so later calls fail without touching the sink.
 */
#include "support/zip.h"

#include <new>

#include "support/compression.h"

namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kDirectorySignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kUtf8Names = 0x0800;
constexpr uint16_t kDeflated = 8;
// Offsets are stored in 32 bits, so once the archive passes this offset it takes no more entries
// and cannot be finished.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;

class TRecord {
 public:
  // Fields are little-endian: U16(0x1234) appends 0x34 then 0x12, and U32 writes its low half
  // first.
  TRecord& U16(uint16_t v) {
    bytes_ += static_cast<char>(v);
    bytes_ += static_cast<char>(v >> 8);
    return *this;
  }
  TRecord& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
  TRecord& Text(std::string_view text) {
    bytes_ += text;
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The fields from neededVersion to extraLen, the same in both headers.
void FileInfo(TRecord& r, const TZipEntryInfo& info, uint32_t crc, uint32_t packedSize,
              uint32_t fullSize) {
  r.U16(kVersion).U16(kUtf8Names).U16(kDeflated).U16(info.dosTime).U16(info.dosDate);
  r.U32(crc).U32(packedSize).U32(fullSize).U16(static_cast<uint16_t>(info.name.size())).U16(0);
}

}  // namespace

bool TZipWriter::Write(const void* data, size_t size) {
  if (failed_ || !sink_(data, size)) {
    failed_ = true;
    return false;
  }
  offset_ += size;
  return true;
}

TZipWriter::TAddResult TZipWriter::AddFile(const TZipEntryInfo& info, std::string_view data) {
  if (failed_) return TAddResult::arWriteFailed;
  if (info.name.size() > 0xFFFF || data.size() > 0x7FFFFFFF || entries_.size() >= 0xFFFF ||
      offset_ > kMaxOffset) {
    return TAddResult::arSkipped;
  }
  std::string packed;
  try {
    // DeflateRoom answers the buffer size the packed data may need. A failed allocation skips only
    // this file instead of ending the archive.
    packed.resize(static_cast<size_t>(DeflateRoom(data.size())));
  } catch (const std::bad_alloc&) {
    return TAddResult::arSkipped;
  }
  const int n = DeflateBuffer(data.data(), packed.data(), data.size(), packed.size());
  if (n <= 0) return TAddResult::arSkipped;
  packed.resize(static_cast<size_t>(n));

  // The entry's offset is where its local header starts, taken before the header is written.
  TEntry entry{info, Crc32(data), static_cast<uint32_t>(n), static_cast<uint32_t>(data.size()),
               static_cast<uint32_t>(offset_)};
  TRecord header;
  header.U32(kLocalSignature);
  FileInfo(header, info, entry.crc, entry.packedSize, entry.fullSize);
  header.Text(info.name);
  if (!Write(header.Bytes().data(), header.Bytes().size()) || !Write(packed.data(), packed.size())) {
    return TAddResult::arWriteFailed;
  }
  // Recorded only after both writes succeed, so the directory never lists a partly written file.
  entries_.push_back(std::move(entry));
  return TAddResult::arStored;
}

bool TZipWriter::Finish() {
  if (failed_ || offset_ > kMaxOffset) return false;
  const uint64_t directoryOffset = offset_;
  TRecord directory;
  for (const TEntry& e : entries_) {
    directory.U32(kDirectorySignature).U16(kVersion);
    FileInfo(directory, e.info, e.crc, e.packedSize, e.fullSize);
    // After the shared fields come the comment length, starting disk and internal attributes (all
    // zero), then the external attributes, the local header offset and the name.
    directory.U16(0).U16(0).U16(0).U32(e.info.attributes).U32(e.offset).Text(e.info.name);
  }
  const auto count = static_cast<uint16_t>(entries_.size());
  TRecord end;
  // Both disk numbers are zero, and the entry count appears twice, once for this disk and once in
  // total. AddFile keeps the count at most 0xFFFF, so the cast loses nothing.
  end.U32(kEndSignature).U16(0).U16(0).U16(count).U16(count);
  end.U32(static_cast<uint32_t>(directory.Bytes().size())).U32(static_cast<uint32_t>(directoryOffset)).U16(0);
  return Write(directory.Bytes().data(), directory.Bytes().size()) && Write(end.Bytes().data(), end.Bytes().size());
}
