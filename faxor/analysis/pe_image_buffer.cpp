/*
 * Maps a 32-bit PE file into a zero-filled buffer the size of its image, placed at the image's
 * preferred base, and serves reads of it as an address space. LoadImage parses the headers, copies
 * the header bytes, then copies each section's raw data to its relative address, clipped to both
 * the file and the image; LoadFile reads a file whole and hands it on. View accepts a range only
 * when all of it lies in the buffer, and QueryRegion reports the whole buffer as one committed
 * region.
 */
#include "faxor/analysis/pe_image_buffer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

bool TBufferAddressSpace::Read(TAddr addr, void* dest, uint32_t len) const {
  const uint8_t* p = View(addr, len);
  if (!p) return false;
  // A zero-length read at a valid address succeeds without touching dest.
  if (len) std::memcpy(dest, p, len);
  return true;
}

const uint8_t* TBufferAddressSpace::View(TAddr addr, uint32_t len) const {
  const uint64_t offset = uint64_t(addr) - Base;
  // The addr < Base test rejects the wrapped subtraction, and 64-bit arithmetic keeps offset + len
  // from overflowing; with Base 0x400000 and 0x1000 bytes, View(0x400FFC, 4) passes but
  // View(0x400FFD, 4) fails since 0x1001 > 0x1000.
  if (addr < Base || offset + len > Data.size()) return nullptr;
  return Data.data() + offset;
}

bool TBufferAddressSpace::QueryRegion(TAddr addr, TRegionInfo& info) const {
  info = TRegionInfo{};
  if (addr < Base || uint64_t(addr) - Base >= Data.size()) return false;
  info.Committed = true;
  info.Base = Base;
  info.Size = uint32_t(Data.size());
  info.AllocationBase = Base;
  return true;
}

bool TPeImageBuffer::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadImage(file);
}

bool TPeImageBuffer::LoadImage(const std::vector<uint8_t>& file) {
  // Cleared first so every failure below leaves an empty buffer at base 0 with no sections.
  Base = 0;
  Data.clear();
  Sections.clear();
  const size_t n = file.size();
  const TBufferImageBytes bytes(file.data(), n);
  TPeHeaders headers;
  uint32_t imageBase = 0, sizeOfHeaders = 0;
  if (!ReadPeHeaders(bytes, headers) || headers.magic != kPe32Magic ||
      !bytes.ReadU32(headers.optionalHeader() + 28, imageBase) ||
      !bytes.ReadU32(headers.optionalHeader() + 60, sizeOfHeaders))
    return false;
  const uint32_t sizeOfImage = headers.sizeOfImage;
  // The image must end by 4 GB, so every base + rva fits 32 bits.
  if (sizeOfImage == 0 || sizeOfImage > 0x10000000 || uint64_t(imageBase) + sizeOfImage > 0x100000000ull)
    return false;
  std::vector<uint8_t> image(sizeOfImage, 0);
  std::memcpy(image.data(), file.data(), std::min<uint64_t>({sizeOfHeaders, n, sizeOfImage}));
  for (uint32_t i = 0; i < headers.numberOfSections; ++i) {
    const uint32_t at = headers.sectionTable() + 40 * i;
    char name[8];
    uint32_t virtualSize = 0, rva = 0, rawSize = 0, rawPointer = 0, characteristics = 0;
    if (!bytes.Read(at, name, 8) || !bytes.ReadU32(at + 8, virtualSize) || !bytes.ReadU32(at + 12, rva) ||
        !bytes.ReadU32(at + 16, rawSize) || !bytes.ReadU32(at + 20, rawPointer) ||
        !bytes.ReadU32(at + 36, characteristics))
      return false;
    TSection section;
    section.Name.assign(name, strnlen(name, 8));
    // A section starting past the image's end is skipped and not listed.
    if (rva >= sizeOfImage) continue;
    // Mapped size is VirtualSize, or the raw size when that is zero, cut at the image's end; only
    // raw bytes within both that size and the file are copied, the rest stays zero, e.g. rva
    // 0x1000, VirtualSize 0x3000, raw 0x1200 at 0x400 in a 0x1500-byte file copies min(0x1200,
    // 0x1100) = 0x1100.
    const uint64_t mapped = std::min<uint64_t>(virtualSize ? virtualSize : rawSize, sizeOfImage - rva);
    uint64_t copy = std::min<uint64_t>(rawSize, mapped);
    if (rawPointer >= n) copy = 0;
    else copy = std::min<uint64_t>(copy, n - rawPointer);
    if (copy) std::memcpy(image.data() + rva, file.data() + rawPointer, copy);
    section.Begin = imageBase + rva;
    section.Size = uint32_t(mapped);
    section.Code = (characteristics & 0x20) || (characteristics & 0x20000000);
    Sections.push_back(section);
  }
  // Set only after every section was read, so a failing section read leaves the buffer empty.
  Base = imageBase;
  Data = std::move(image);
  return true;
}
