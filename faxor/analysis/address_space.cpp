#include "faxor/analysis/address_space.h"

#include <cstring>

bool ReadDword(const IAddressSpace& memory, TAddr addr, uint32_t& value) {
  uint8_t b[4];
  if (!memory.Read(addr, b, 4)) return false;
  value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool ReadWord(const IAddressSpace& memory, TAddr addr, uint16_t& value) {
  uint8_t b[2];
  if (!memory.Read(addr, b, 2)) return false;
  value = uint16_t(b[0] | b[1] << 8);
  return true;
}

bool ReadByte(const IAddressSpace& memory, TAddr addr, uint8_t& value) {
  return memory.Read(addr, &value, 1);
}

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads a zero-terminated 8-bit name of at most 255 characters.
std::string ReadName(const IAddressSpace& memory, TAddr addr) {
  std::string name;
  char chunk[16];
  while (name.size() < 256) {
    uint32_t n = 16;
    // Near the end of readable memory fall back to single bytes.
    if (!memory.Read(addr, chunk, n)) {
      n = 1;
      if (!memory.Read(addr, chunk, 1)) return {};
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (chunk[i] == 0) return name;
      name.push_back(chunk[i]);
    }
    addr += n;
  }
  return {};
}

struct TExportDir {
  uint32_t NumberOfFunctions, NumberOfNames, AddressOfFunctions, AddressOfNames,
      AddressOfNameOrdinals;
};

bool ReadExportDir(const IAddressSpace& memory, const TPeHeaders& h, TExportDir& dir) {
  if (h.ExportDirRva == 0 || h.ExportDirSize < 40) return false;
  uint8_t raw[40];
  if (!memory.Read(h.ImageBase + h.ExportDirRva, raw, 40)) return false;
  dir.NumberOfFunctions = Le32(raw + 20);
  dir.NumberOfNames = Le32(raw + 24);
  dir.AddressOfFunctions = Le32(raw + 28);
  dir.AddressOfNames = Le32(raw + 32);
  dir.AddressOfNameOrdinals = Le32(raw + 36);
  // Damaged tables: keep the work bounded by the image size.
  return dir.NumberOfFunctions <= h.SizeOfImage / 4 && dir.NumberOfNames <= h.SizeOfImage / 4;
}

bool IsForwarder(const TPeHeaders& h, uint32_t rva) {
  return rva >= h.ExportDirRva && rva - h.ExportDirRva < h.ExportDirSize;
}

}  // namespace

bool ReadPeHeaders(const IAddressSpace& memory, TAddr base, TPeHeaders& headers) {
  headers = TPeHeaders{};
  uint8_t dos[64];
  if (!memory.Read(base, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  uint32_t ntOffset = Le32(dos + 60);
  if (ntOffset > 0x10000000) return false;
  // Signature, file header (20 bytes) and the 32-bit optional header up to
  // the data directories' export entry.
  uint8_t nt[24 + 104];
  if (!memory.Read(base + ntOffset, nt, sizeof nt) || Le32(nt) != 0x00004550) return false;
  const uint8_t* opt = nt + 24;
  if (Le16(opt) != 0x10b) return false;  // only 32-bit images
  headers.ImageBase = base;
  headers.NumberOfSections = Le16(nt + 6);
  uint32_t sizeOfOptional = Le16(nt + 20);
  headers.SizeOfCode = Le32(opt + 4);
  headers.SizeOfInitializedData = Le32(opt + 8);
  headers.SizeOfUninitializedData = Le32(opt + 12);
  headers.BaseOfCode = Le32(opt + 20);
  headers.BaseOfData = Le32(opt + 24);
  headers.SizeOfImage = Le32(opt + 56);
  uint32_t directories = Le32(opt + 92);
  if (directories >= 1 && sizeOfOptional >= 104) {
    headers.ExportDirRva = Le32(opt + 96);
    headers.ExportDirSize = Le32(opt + 100);
  }
  TAddr sections = base + ntOffset + 24 + sizeOfOptional;
  for (uint32_t i = 0; i < 2 && i < headers.NumberOfSections; ++i) {
    uint8_t s[40];
    if (!memory.Read(sections + i * 40, s, sizeof s)) return false;
    headers.Sections[i].VirtualSize = Le32(s + 8);
    headers.Sections[i].VirtualAddress = Le32(s + 12);
    headers.Sections[i].Characteristics = Le32(s + 36);
  }
  return true;
}

TAddr ModuleOfAddress(const IAddressSpace& memory, TAddr addr, TPeHeaders* headers) {
  TRegionInfo region;
  TPeHeaders h;
  if (!memory.QueryRegion(addr, region) || !region.Committed ||
      !ReadPeHeaders(memory, region.AllocationBase, h) ||
      addr - region.AllocationBase >= h.SizeOfImage)
    return 0;
  if (headers) *headers = h;
  return region.AllocationBase;
}

std::string ExportNameOfAddress(const IAddressSpace& memory, TAddr addr) {
  TPeHeaders h;
  TExportDir dir;
  TAddr base = ModuleOfAddress(memory, addr, &h);
  if (base == 0 || !ReadExportDir(memory, h, dir)) return {};
  uint32_t rva = addr - base;
  for (uint32_t i = 0; i < dir.NumberOfNames; ++i) {
    uint16_t ordinal;
    uint32_t functionRva, nameRva;
    if (!ReadWord(memory, base + dir.AddressOfNameOrdinals + 2 * i, ordinal)) return {};
    if (ordinal >= dir.NumberOfFunctions ||
        !ReadDword(memory, base + dir.AddressOfFunctions + 4 * ordinal, functionRva))
      continue;
    if (functionRva != rva || IsForwarder(h, functionRva)) continue;
    if (!ReadDword(memory, base + dir.AddressOfNames + 4 * i, nameRva)) return {};
    return ReadName(memory, base + nameRva);
  }
  return {};
}

std::vector<TExport> ExportList(const IAddressSpace& memory, TAddr base) {
  std::vector<TExport> result;
  TPeHeaders h;
  TExportDir dir;
  if (!ReadPeHeaders(memory, base, h) || !ReadExportDir(memory, h, dir)) return result;
  for (uint32_t i = 0; i < dir.NumberOfNames; ++i) {
    uint16_t ordinal;
    uint32_t functionRva, nameRva;
    if (!ReadWord(memory, base + dir.AddressOfNameOrdinals + 2 * i, ordinal) ||
        ordinal >= dir.NumberOfFunctions ||
        !ReadDword(memory, base + dir.AddressOfFunctions + 4 * ordinal, functionRva) ||
        !ReadDword(memory, base + dir.AddressOfNames + 4 * i, nameRva))
      continue;
    if (functionRva == 0 || functionRva >= h.SizeOfImage || IsForwarder(h, functionRva)) continue;
    result.push_back({ReadName(memory, base + nameRva), base + functionRva});
  }
  return result;
}

std::string ExportedModuleName(const IAddressSpace& memory, TAddr base) {
  TPeHeaders h;
  uint32_t nameRva;
  if (!ReadPeHeaders(memory, base, h) || h.ExportDirRva == 0 ||
      !ReadDword(memory, base + h.ExportDirRva + 12, nameRva) || nameRva == 0)
    return {};
  return ReadName(memory, base + nameRva);
}

TAddr ExportAddress(const IAddressSpace& memory, TAddr base, const std::string& name) {
  for (const TExport& e : ExportList(memory, base))
    if (e.Name == name) return e.Address;
  return 0;
}
