/*
 * Reads little-endian values and 32-bit PE images through an IAddressSpace. TModuleImageBytes
 * turns RVAs into addresses from a base and, once SetLimit has the image size, refuses reads
 * beyond the image; the header and export readers go through it. A module is found by the
 * allocation base of the region holding an address. TModuleExports caches one parsed module per
 * base, with a null entry for a base that holds no image.
 */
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

bool TModuleImageBytes::Read(uint32_t offset, void* destination, uint32_t count) const {
  // Each check is written so it cannot wrap: the offset must lie within Limit, the count must fit
  // in what remains below Limit, and Base + offset must stay below 4 GiB. With Limit 0x1000,
  // offset 0xFF0 and count 0x20 the read fails, because only 0x10 bytes remain.
  if (offset > Limit || count > Limit - offset || offset > 0xFFFFFFFFu - Base) return false;
  return Memory.Read(Base + offset, destination, count);
}

bool ReadModuleHeaders(const IAddressSpace& memory, TAddr base, TModuleHeaders& headers) {
  // The out parameter is cleared at once and receives the filled copy only on success, so a
  // failure never leaves half-read headers behind.
  headers = TModuleHeaders{};
  const TModuleImageBytes image(memory, base);
  TModuleHeaders h;
  if (!ReadPeHeaders(image, h.Pe) || h.Pe.magic != kPe32Magic) return false;  // only 32-bit images
  const uint32_t opt = h.Pe.optionalHeader();
  if (!image.ReadU32(opt + 4, h.SizeOfCode) || !image.ReadU32(opt + 8, h.SizeOfInitializedData) ||
      !image.ReadU32(opt + 12, h.SizeOfUninitializedData) || !image.ReadU32(opt + 20, h.BaseOfCode) ||
      !image.ReadU32(opt + 24, h.BaseOfData))
    return false;
  const uint32_t table = h.Pe.sectionTable();
  for (uint32_t i = 0; i < 2 && i < h.Pe.numberOfSections; ++i) {
    TModuleHeaders::TSection& s = h.Sections[i];
    // Section headers are 40 bytes each, with VirtualSize at +8, VirtualAddress at +12 and
    // Characteristics at +36. With fewer than two sections, the entry not read stays zero.
    const uint32_t at = table + 40 * i;
    if (!image.ReadU32(at + 8, s.VirtualSize) || !image.ReadU32(at + 12, s.VirtualAddress) ||
        !image.ReadU32(at + 36, s.Characteristics))
      return false;
  }
  headers = h;
  return true;
}

namespace {

// The export tables of the 32-bit image at base; image is then limited to
// the image size.
bool ReadModuleExports(TModuleImageBytes& image, TPeHeaders& headers,
                       TExportTables& exports) {
  if (!ReadPeHeaders(image, headers) || headers.magic != kPe32Magic) return false;
  // The limit can only be set after the headers are read, since they hold sizeOfImage; every
  // export read that follows stays inside the image.
  image.SetLimit(headers.sizeOfImage);
  return ReadExportTables(image, headers, exports);
}

}  // namespace

// The unsigned difference addr - AllocationBase also rejects an addr below the base, because it
// wraps to a value that is never below sizeOfImage.
TAddr ModuleOfAddress(const IAddressSpace& memory, TAddr addr, TModuleHeaders* headers) {
  TRegionInfo region;
  TModuleHeaders h;
  if (!memory.QueryRegion(addr, region) || !region.Committed ||
      !ReadModuleHeaders(memory, region.AllocationBase, h) ||
      addr - region.AllocationBase >= h.Pe.sizeOfImage)
    return 0;
  if (headers) *headers = h;
  return region.AllocationBase;
}

std::vector<TExport> ExportList(const IAddressSpace& memory, TAddr base) {
  std::vector<TExport> result;
  TModuleImageBytes image(memory, base);
  TPeHeaders h;
  TExportTables exports;
  if (!ReadModuleExports(image, h, exports)) return result;
  VisitNamedExports(image, exports, [&](const TNamedExport& e) {
    // An RVA inside the export directory is a forwarder string, not code or data of this image.
    if (e.rva == 0 || e.rva >= h.sizeOfImage || exports.directory.holds(e.rva)) return true;
    TExport entry;
    if (!image.ReadText(e.nameRva, entry.Name)) entry.Name.clear();
    entry.Address = base + e.rva;
    result.push_back(std::move(entry));
    return true;
  });
  return result;
}

std::string ExportedModuleName(const IAddressSpace& memory, TAddr base) {
  TModuleImageBytes image(memory, base);
  TPeHeaders h;
  TExportTables exports;
  std::string name;
  if (!ReadModuleExports(image, h, exports) || exports.name == 0 ||
      !image.ReadText(exports.name, name))
    return {};
  return name;
}

const TModuleExports::TModule* TModuleExports::ModuleOf(TAddr addr) const {
  TRegionInfo region;
  if (!Memory.QueryRegion(addr, region) || !region.Committed) return nullptr;
  auto found = Modules.find(region.AllocationBase);
  if (found == Modules.end()) {
    std::unique_ptr<TModule> module;
    TModuleHeaders h;
    if (ReadModuleHeaders(Memory, region.AllocationBase, h)) {
      module = std::make_unique<TModule>();
      module->Base = region.AllocationBase;
      module->Headers = h;
      // emplace keeps the first name stored for an address, so when one address has several names,
      // the first in the name table wins.
      for (TExport& e : ExportList(Memory, module->Base)) module->Exports.emplace(e.Address, std::move(e.Name));
    }
    // A base without a readable 32-bit image is stored as null, so later queries about that base
    // skip the header read.
    found = Modules.emplace(region.AllocationBase, std::move(module)).first;
  }
  const TModule* module = found->second.get();
  return module && addr - module->Base < module->Headers.SizeOfImage() ? module : nullptr;
}

bool TModuleExports::HasExportName(TAddr addr) const {
  const TModule* module = ModuleOf(addr);
  if (!module) return false;
  const auto e = module->Exports.find(addr);
  return e != module->Exports.end() && !e->second.empty();
}
