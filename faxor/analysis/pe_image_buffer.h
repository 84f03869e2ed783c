// Address spaces over buffers: a plain byte range placed at an address, and
// a 32-bit PE file whose sections are mapped at their addresses as the
// loader would (no relocation, no imports). Host tests, fuzzers and
// benchmarks run the code analysis on them.
#pragma once

#include <string>
#include <vector>

#include "faxor/analysis/address_space.h"

// The bytes of Data lie at Base .. Base + size - 1; nothing else is readable.
// The whole range is one committed region and its own allocation.
class TBufferAddressSpace : public IAddressSpace {
 public:
  TBufferAddressSpace() = default;
  TBufferAddressSpace(TAddr base, std::vector<uint8_t> data) : Base(base), Data(std::move(data)) {}

  bool Read(TAddr addr, void* dest, uint32_t len) const override;
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override;

  // The bytes at addr when len of them lie in the buffer, else null.
  const uint8_t* View(TAddr addr, uint32_t len) const;

  TAddr Base = 0;
  std::vector<uint8_t> Data;
};

// A PE image mapped at its preferred base.
class TPeImageBuffer : public TBufferAddressSpace {
 public:
  // Maps the image in the file; false (and an empty buffer) when the file
  // cannot be read or is no 32-bit PE image.
  bool LoadFile(const std::string& path);
  // Maps an image held in memory.
  bool LoadImage(const std::vector<uint8_t>& file);

  struct TSection {
    std::string Name;
    TAddr Begin = 0;       // address of the first byte
    uint32_t Size = 0;     // mapped bytes
    bool Code = false;     // IMAGE_SCN_CNT_CODE or executable
  };
  std::vector<TSection> Sections;
};
