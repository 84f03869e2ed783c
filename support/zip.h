// The ZIP archive layout, portable: entries deflated in the order given,
// names in UTF-8 (flag 0x0800), no data descriptors, extra fields or ZIP64.
// The archive goes to a sink, so the same writer serves files (ZipFiles,
// support/zip_win.h) and memory. Nothing here raises.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the archive records of one file besides its contents.
struct TZipEntryInfo {
  std::string name;        // UTF-8
  uint16_t dosTime = 0;    // last change, local time in DOS form
  uint16_t dosDate = 0;
  uint32_t attributes = 0;  // the file's attributes as the system gives them
};

class TZipWriter {
 public:
  // Receives the archive in pieces; false when a write failed or was short.
  using TSink = std::function<bool(const void* data, size_t size)>;

  explicit TZipWriter(TSink sink) : sink_(std::move(sink)) {}

  enum class TAddResult { arStored, arSkipped, arWriteFailed };

  // Deflates the data and writes local header, name and data. A file that
  // cannot be deflated or recorded (too large, too long a name, too many
  // entries, no memory) is skipped; after a failed write the archive is
  // unusable.
  TAddResult AddFile(const TZipEntryInfo& info, std::string_view data);

  // Writes the central directory and the end record.
  bool Finish();

  size_t EntryCount() const { return entries_.size(); }

 private:
  struct TEntry {
    TZipEntryInfo info;
    uint32_t crc, packedSize, fullSize, offset;
  };
  bool Write(const void* data, size_t size);

  TSink sink_;
  std::vector<TEntry> entries_;
  uint64_t offset_ = 0;
  bool failed_ = false;
};
