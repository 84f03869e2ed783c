#include "faxor/analysis/pe_image_buffer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

bool TBufferAddressSpace::Read(TAddr addr, void* dest, uint32_t len) const {
  const uint8_t* p = View(addr, len);
  if (!p) return false;
  if (len) std::memcpy(dest, p, len);
  return true;
}

const uint8_t* TBufferAddressSpace::View(TAddr addr, uint32_t len) const {
  const uint64_t offset = uint64_t(addr) - Base;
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

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

bool TPeImageBuffer::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadImage(file);
}

bool TPeImageBuffer::LoadImage(const std::vector<uint8_t>& file) {
  Base = 0;
  Data.clear();
  Sections.clear();
  const size_t n = file.size();
  if (n < 64 || file[0] != 'M' || file[1] != 'Z') return false;
  const uint64_t nt = Le32(&file[60]);
  if (nt + 24 + 96 > n || Le32(&file[nt]) != 0x00004550) return false;
  const uint8_t* opt = &file[nt + 24];
  if (Le16(opt) != 0x10b) return false;
  const uint32_t sections = Le16(&file[nt + 6]);
  const uint32_t optSize = Le16(&file[nt + 20]);
  const uint32_t imageBase = Le32(opt + 28);
  const uint32_t sizeOfImage = Le32(opt + 56);
  const uint32_t sizeOfHeaders = Le32(opt + 60);
  if (sizeOfImage == 0 || sizeOfImage > 0x10000000 || uint64_t(imageBase) + sizeOfImage > 0x100000000ull)
    return false;
  std::vector<uint8_t> image(sizeOfImage, 0);
  std::memcpy(image.data(), file.data(), std::min<uint64_t>({sizeOfHeaders, n, sizeOfImage}));
  const uint64_t table = nt + 24 + optSize;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint64_t at = table + 40ull * i;
    if (at + 40 > n) return false;
    const uint8_t* s = &file[at];
    TSection section;
    section.Name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
    const uint32_t virtualSize = Le32(s + 8), rva = Le32(s + 12);
    const uint32_t rawSize = Le32(s + 16), rawPointer = Le32(s + 20);
    const uint32_t characteristics = Le32(s + 36);
    if (rva >= sizeOfImage) continue;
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
  Base = imageBase;
  Data = std::move(image);
  return true;
}
