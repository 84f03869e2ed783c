/*
 * Reads PE structures through IImageBytes, where every access is a bounded Read that can fail.
 * ReadPeHeaders locates the headers, and ReadDataDirectory reads directory entries from them.
 * ReadExportTables checks the three export tables against sizeOfImage once; the lookups then walk
 * those tables entry by entry. The file-side functions map RVAs to file offsets through the
 * section table, compute and store the checksum, and compare two files' sections. ReadPeHeaders
 * and then ReadExportTables must succeed before the export lookups are used.
 */
#include "support/pe_image.h"

#include <cstring>

#include "support/text.h"

bool IImageBytes::ReadText(uint32_t offset, std::string& text, uint32_t maxLength) const {
  text.clear();
  // Read in small pieces so that a name near the end of readable memory is
  // still found.
  char piece[64];
  // Each round tries a 64-byte piece and halves it until Read succeeds. With 10 readable bytes
  // left, 64, 32 and 16 fail and 8 succeeds, then a 2-byte piece follows.
  while (text.size() < maxLength) {
    uint32_t want = sizeof(piece);
    // When offset + 64 wraps around, the read fails at once, even if a shorter piece would fit.
    if (offset + want < offset) return false;
    while (want > 0 && !Read(offset, piece, want)) want /= 2;
    if (want == 0) return false;
    for (uint32_t i = 0; i < want; ++i) {
      if (piece[i] == 0) return true;
      text += piece[i];
      // Reaching maxLength before a zero leaves the loop and returns false. FindExportByName
      // passes name.size() + 1, so a candidate longer than name fails and is skipped.
      if (text.size() >= maxLength) break;
    }
    offset += want;
  }
  return false;
}

bool TBufferImageBytes::Read(uint32_t offset, void* destination, uint32_t count) const {
  // offset is checked first, so count is compared with the remainder and offset + count is never
  // formed.
  if (offset > size_ || count > size_ - offset) return false;
  std::memcpy(destination, data_ + offset, count);
  return true;
}

bool ReadPeHeaders(const IImageBytes& image, TPeHeaders& headers) {
  uint16_t mz = 0;
  uint32_t ntOffset = 0, signature = 0;
  if (!image.ReadU16(0, mz) || mz != 0x5A4D) return false;
  // The header offset is capped at 0x10000000 before it is used as a read position.
  if (!image.ReadU32(0x3C, ntOffset) || ntOffset > 0x10000000) return false;
  if (!image.ReadU32(ntOffset, signature) || signature != 0x00004550) return false;
  TPeHeaders h;
  h.ntOffset = ntOffset;
  // optionalHeader() and dataDirectories() depend on magic, so magic is read and checked before
  // sizeOfImage and numberOfRvaAndSizes. The count lies in the four bytes just before the
  // directories.
  if (!image.ReadU16(ntOffset + 6, h.numberOfSections) ||
      !image.ReadU16(ntOffset + 20, h.sizeOfOptionalHeader) ||
      !image.ReadU16(h.optionalHeader(), h.magic) ||
      (h.magic != kPe32Magic && h.magic != kPe32PlusMagic) ||
      !image.ReadU32(h.optionalHeader() + 56, h.sizeOfImage) ||
      !image.ReadU32(h.dataDirectories() - 4, h.numberOfRvaAndSizes))
    return false;
  // headers is written only on success; a failure leaves the caller's struct as it was.
  headers = h;
  return true;
}

bool ReadDataDirectory(const IImageBytes& image, const TPeHeaders& headers, unsigned index,
                       TDataDirectory& directory) {
  // Both the image's own directory count and the fixed 16 bound the index; each entry is 8 bytes,
  // address then size.
  if (index >= headers.numberOfRvaAndSizes || index >= 16) return false;
  const uint32_t at = headers.dataDirectories() + 8 * index;
  return image.ReadU32(at, directory.virtualAddress) && image.ReadU32(at + 4, directory.size);
}

namespace {

// A table of count entries of width bytes at rva lies inside the image.
bool TableFits(const TPeHeaders& headers, uint32_t rva, uint32_t count, uint32_t width) {
  // The 64-bit sum cannot wrap: count 0x40000000 with width 4 gives 2^32, which exceeds any 32-bit
  // sizeOfImage.
  const uint64_t end = uint64_t{rva} + uint64_t{count} * width;
  return end <= headers.sizeOfImage;
}

bool FunctionRva(const IImageBytes& image, const TExportTables& exports, uint32_t index,
                 uint32_t& rva) {
  // Only indices below numberOfFunctions are read, which keeps reads inside the table
  // ReadExportTables checked.
  return index < exports.numberOfFunctions &&
         image.ReadU32(exports.addressOfFunctions + 4 * index, rva);
}

}  // namespace

bool ReadExportTables(const IImageBytes& image, const TPeHeaders& headers, TExportTables& exports) {
  TExportTables e;
  if (!ReadDataDirectory(image, headers, kExportDirectory, e.directory)) return false;
  const uint32_t at = e.directory.virtualAddress;
  // A zero RVA means no export directory. The 40 bytes checked are the directory itself, whose
  // fields are read at offsets 12 to 36.
  if (at == 0 || !TableFits(headers, at, 40, 1)) return false;
  if (!image.ReadU32(at + 12, e.name) || !image.ReadU32(at + 16, e.ordinalBase) || !image.ReadU32(at + 20, e.numberOfFunctions) ||
      !image.ReadU32(at + 24, e.numberOfNames) || !image.ReadU32(at + 28, e.addressOfFunctions) ||
      !image.ReadU32(at + 32, e.addressOfNames) || !image.ReadU32(at + 36, e.addressOfNameOrdinals))
    return false;
  // These range checks let the lookups below index the three tables without testing each position
  // against the image again.
  if (!TableFits(headers, e.addressOfFunctions, e.numberOfFunctions, 4) ||
      !TableFits(headers, e.addressOfNames, e.numberOfNames, 4) ||
      !TableFits(headers, e.addressOfNameOrdinals, e.numberOfNames, 2))
    return false;
  exports = e;
  return true;
}

bool FindExportByName(const IImageBytes& image, const TExportTables& exports,
                      const std::string& name, uint32_t& index, uint32_t& rva) {
  std::string candidate;
  for (uint32_t i = 0; i < exports.numberOfNames; ++i) {
    uint32_t nameRva = 0;
    // Names are tried in table order and the first equal one wins. An unreadable name pointer ends
    // the search with false; an unreadable or longer name text only skips that entry.
    if (!image.ReadU32(exports.addressOfNames + 4 * i, nameRva)) return false;
    if (!image.ReadText(nameRva, candidate, static_cast<uint32_t>(name.size()) + 1) ||
        candidate != name)
      continue;
    uint16_t ordinalIndex = 0;
    if (!image.ReadU16(exports.addressOfNameOrdinals + 2 * i, ordinalIndex)) return false;
    // An ordinal-table value past numberOfFunctions fails the whole lookup rather than moving on
    // to later names.
    if (!FunctionRva(image, exports, ordinalIndex, rva)) return false;
    index = ordinalIndex;
    return true;
  }
  return false;
}

bool FindExportByOrdinal(const IImageBytes& image, const TExportTables& exports, uint32_t ordinal,
                         uint32_t& rva) {
  // The subtraction may wrap for an ordinal below ordinalBase, but the first test rejects it
  // before index is used; base 1 and ordinal 5 give index 4.
  const uint32_t index = ordinal - exports.ordinalBase;
  return ordinal >= exports.ordinalBase && FunctionRva(image, exports, index, rva) && rva != 0;
}

bool FindExportIndexOfRva(const IImageBytes& image, const TExportTables& exports, uint32_t rva,
                          uint32_t& index) {
  // The scan runs in table order, so the lowest index holding rva is returned.
  for (uint32_t i = 0; i < exports.numberOfFunctions; ++i) {
    uint32_t entry = 0;
    if (!image.ReadU32(exports.addressOfFunctions + 4 * i, entry)) return false;
    if (entry == rva) {
      index = i;
      return true;
    }
  }
  return false;
}

std::string ExportNameOfIndex(const IImageBytes& image, const TExportTables& exports,
                              uint32_t index) {
  if (index >= exports.numberOfFunctions) return {};
  for (uint32_t i = 0; i < exports.numberOfNames; ++i) {
    uint16_t ordinalIndex = 0;
    if (!image.ReadU16(exports.addressOfNameOrdinals + 2 * i, ordinalIndex)) break;
    // Several names may point at one index; the first such name-table entry is used. An unreadable
    // name ends the search and falls back to the ordinal.
    if (ordinalIndex != index) continue;
    uint32_t nameRva = 0;
    std::string name;
    if (image.ReadU32(exports.addressOfNames + 4 * i, nameRva) && image.ReadText(nameRva, name))
      return name;
    break;
  }
  std::string ordinal = "#";
  // The ordinal is summed in 64 bits: base 1 and index 4 give "#5".
  ordinal += DecTextA(uint64_t{exports.ordinalBase} + index);
  return ordinal;
}

std::string ExportNameOfRva(const IImageBytes& image, const TExportTables& exports, uint32_t rva) {
  uint32_t index = 0;
  if (!FindExportIndexOfRva(image, exports, rva, index)) return {};
  std::string name = ExportNameOfIndex(image, exports, index);
  // Empty means no index holds rva; a real name is returned at once.
  if (name.empty() || name[0] != '#') return name;
  // The first index of the code has no name; a later one may have (code
  // exported both by ordinal alone and by name).
  std::string other;
  VisitNamedExports(image, exports, [&](const TNamedExport& e) {
    // Skips the index already tried and entries of other code. The first other named entry at the
    // same rva stops the walk; an unreadable name leaves other empty, so the "#" form is kept.
    if (e.index == index || e.rva != rva) return true;
    if (!image.ReadText(e.nameRva, other)) other.clear();
    return false;
  });
  return other.empty() ? name : other;
}

void VisitNamedExports(const IImageBytes& image, const TExportTables& exports,
                       const std::function<bool(const TNamedExport&)>& visit) {
  for (uint32_t i = 0; i < exports.numberOfNames; ++i) {
    uint16_t ordinalIndex = 0;
    TNamedExport entry;
    // An unreadable table entry ends the walk (the rest cannot be read either).
    if (!image.ReadU16(exports.addressOfNameOrdinals + 2 * i, ordinalIndex) ||
        !image.ReadU32(exports.addressOfNames + 4 * i, entry.nameRva))
      break;
    // Out-of-table indices are skipped rather than ending the walk.
    if (ordinalIndex >= exports.numberOfFunctions) continue;
    if (!FunctionRva(image, exports, ordinalIndex, entry.rva)) break;
    entry.index = ordinalIndex;
    // A false answer from visit ends the walk early.
    if (!visit(entry)) break;
  }
}

bool ReadForwarder(const IImageBytes& image, const TExportTables& exports, uint32_t rva,
                   std::string& module, std::string& name) {
  // An RVA inside the export directory itself counts as a forwarder text. "LIB.Func" splits into
  // "LIB" and "Func"; "a.b.c" splits into "a" and "b.c", at the first dot.
  if (!exports.directory.holds(rva)) return false;
  std::string text;
  // The text must end within 1024 characters, or there is no forwarder.
  if (!image.ReadText(rva, text, 1024)) return false;
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  module = text.substr(0, dot);
  name = text.substr(dot + 1);
  return true;
}

namespace {

// The subdirectory or data entry (offset into the resource directory) that
// matches key in the directory at offset; key nullptr takes the first entry.
bool FindResourceEntry(const IImageBytes& image, const TDataDirectory& resources, uint32_t offset,
                       const TResourceKey* key, uint32_t& target) {
  uint16_t named = 0, ids = 0;
  // Offsets are relative to the resource directory and checked against its size before any read.
  // The 16-byte header holds the named and id entry counts at 12 and 14.
  if (offset > resources.size || resources.size - offset < 16 ||
      !image.ReadU16(resources.virtualAddress + offset + 12, named) ||
      !image.ReadU16(resources.virtualAddress + offset + 14, ids))
    return false;
  const uint32_t count = uint32_t{named} + ids;
  // Entries are 8 bytes each after the header; together they must fit in what remains of the
  // directory.
  if (count > (resources.size - offset - 16) / 8) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = resources.virtualAddress + offset + 16 + 8 * i;
    uint32_t nameField = 0, dataField = 0;
    if (!image.ReadU32(at, nameField) || !image.ReadU32(at + 4, dataField)) return false;
    bool match = key == nullptr;
    // A set high bit marks a name string at the low 31 bits. Named keys compare only with named
    // entries, and id keys only with id entries.
    if (!match && (nameField & 0x80000000u) && !key->name.empty()) {
      const uint32_t nameAt = nameField & 0x7FFFFFFFu;
      uint16_t length = 0;
      // A name string is a 16-bit length followed by that many 16-bit units. An entry whose string
      // would leave the directory is skipped, not fatal.
      if (nameAt > resources.size || resources.size - nameAt < 2u ||
          !image.ReadU16(resources.virtualAddress + nameAt, length) ||
          resources.size - nameAt - 2 < 2u * length)
        continue;
      if (length == key->name.size()) {
        std::u16string text(length, u'\0');
        // Lengths are compared first, so the text is read only when they are equal.
        match = image.Read(resources.virtualAddress + nameAt + 2, text.data(), 2u * length) &&
                TextEquals(text, key->name);
      }
    } else if (!match && !(nameField & 0x80000000u) && key->name.empty()) {
      // The whole 32-bit field is compared with the 16-bit id.
      match = nameField == key->id;
    }
    if (match) {
      target = dataField;
      return true;
    }
  }
  return false;
}

}  // namespace

bool FindImageResource(const IImageBytes& image, const TPeHeaders& headers,
                       const TResourceKey& type, const TResourceKey& name, uint32_t& dataRva,
                       uint32_t& size) {
  TDataDirectory resources;
  if (!ReadDataDirectory(image, headers, kResourceDirectory, resources) ||
      resources.virtualAddress == 0 || !TableFits(headers, resources.virtualAddress, resources.size, 1))
    return false;
  // Type and name lead to subdirectories, the language to a data entry.
  uint32_t entry = 0;
  // The type and name levels must answer subdirectories (high bit set). The language level takes
  // its first entry, which must be a data entry (high bit clear) whose 16 bytes lie inside the
  // directory.
  if (!FindResourceEntry(image, resources, 0, &type, entry) || !(entry & 0x80000000u) ||
      !FindResourceEntry(image, resources, entry & 0x7FFFFFFFu, &name, entry) ||
      !(entry & 0x80000000u) ||
      !FindResourceEntry(image, resources, entry & 0x7FFFFFFFu, nullptr, entry) ||
      (entry & 0x80000000u) || entry > resources.size || resources.size - entry < 16)
    return false;
  uint32_t rva = 0, length = 0;
  // The data entry gives RVA and size; that range is checked against the image, not against the
  // directory.
  if (!image.ReadU32(resources.virtualAddress + entry, rva) ||
      !image.ReadU32(resources.virtualAddress + entry + 4, length) ||
      !TableFits(headers, rva, length, 1))
    return false;
  dataRva = rva;
  size = length;
  return true;
}

uint32_t RvaToFileOffset(const IImageBytes& file, const TPeHeaders& headers, uint32_t rva) {
  const uint32_t table = headers.sectionTable();
  // Section headers are 40 bytes each, with the virtual address at 12 and the raw-data pointer at
  // 20.
  for (uint32_t i = 0; i < headers.numberOfSections; ++i) {
    uint32_t virtualAddress = 0, rawData = 0;
    if (!file.ReadU32(table + 40 * i + 12, virtualAddress) ||
        !file.ReadU32(table + 40 * i + 20, rawData))
      break;
    if (virtualAddress > rva) continue;
    // A section whose successor starts at or before rva is passed over, and the last section takes
    // any rva at or past its start. Sections at 0x1000 (raw 0x400) and 0x3000 map rva 0x1234 to
    // 0x634.
    if (i + 1 < headers.numberOfSections) {
      uint32_t next = 0;
      if (!file.ReadU32(table + 40 * (i + 1) + 12, next)) break;
      if (next <= rva) continue;
    }
    return rva - virtualAddress + rawData;
  }
  return rva;
}

bool FileExportRva(const IImageBytes& file, const TExportTables& loaded, uint32_t index,
                   uint32_t& rva) {
  TPeHeaders headers;
  if (!ReadPeHeaders(file, headers) || index >= loaded.numberOfFunctions) return false;
  // Both RVAs are mapped with the file's own section table. The file's function and name table
  // RVAs, at 28 and 32, must equal the loaded ones before the slot at index is read from the file.
  const uint32_t at = RvaToFileOffset(file, headers, loaded.directory.virtualAddress);
  uint32_t functions = 0, names = 0;
  if (!file.ReadU32(at + 28, functions) || !file.ReadU32(at + 32, names)) return false;
  if (functions != loaded.addressOfFunctions || names != loaded.addressOfNames) return false;
  return file.ReadU32(RvaToFileOffset(file, headers, functions) + 4 * index, rva);
}

uint32_t CheckSumFieldOffset(std::string_view file) {
  const TBufferImageBytes image(file.data(), file.size());
  TPeHeaders h;
  if (!ReadPeHeaders(image, h)) return 0;
  // The checksum field lies 64 bytes into the optional header; the offset is the same for both
  // magics.
  const uint32_t at = h.optionalHeader() + 64;
  // 0 doubles as "no field", so the field must fit wholly inside the file.
  return at + 4 <= file.size() ? at : 0;
}

uint32_t ImageFileCheckSum(std::string_view file) {
  const uint32_t skip = CheckSumFieldOffset(file);
  uint64_t sum = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  for (size_t i = 0; i < file.size(); i += 2) {
    // The four checksum bytes are skipped as two 16-bit words, which counts them as zero.
    if (skip != 0 && (i == skip || i == skip + 2)) continue;
    // Words are little-endian; an odd last byte becomes the low byte with a zero high byte.
    const uint32_t word = p[i] | (i + 1 < file.size() ? uint32_t{p[i + 1]} << 8 : 0u);
    sum += word;
    // The carry is folded back after each word: 0xFFFF + 0x0002 = 0x10001 folds to 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  // After a last fold the length is added: a sum of 0x1234 for a 0x200-byte file gives 0x1434.
  return static_cast<uint32_t>(sum + file.size());
}

bool SetImageFileCheckSum(std::string& file) {
  const uint32_t at = CheckSumFieldOffset(file);
  if (at == 0) return false;
  const uint32_t sum = ImageFileCheckSum(file);
  // The sum skips the field, so the old checksum bytes do not change the value written, low byte
  // first.
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(sum >> (8 * i));
  return true;
}

bool SameSectionsBeforeResources(std::string_view a, std::string_view b, std::string& difference) {
  const TBufferImageBytes ia(a.data(), a.size()), ib(b.data(), b.size());
  TPeHeaders ha, hb;
  if (!ReadPeHeaders(ia, ha) || !ReadPeHeaders(ib, hb)) {
    difference = "no PE headers";
    return false;
  }
  // Sections are compared by index, in the order of a's table; b must hold a matching section at
  // each index.
  for (uint32_t i = 0; i < ha.numberOfSections; ++i) {
    char name[9] = {};
    uint32_t fa[4], fb[4];  // virtual size, virtual address, raw size, raw pointer
    uint32_t flagsA = 0, flagsB = 0;
    const uint32_t at = ha.sectionTable() + 40 * i, bt = hb.sectionTable() + 40 * i;
    if (!ia.Read(at, name, 8) || !ia.Read(at + 8, fa, 16) || !ia.ReadU32(at + 36, flagsA)) {
      difference = "unreadable section table";
      return false;
    }
    // The resources and what follows them (the relocations) may move.
    if (std::string_view(name) == ".rsrc" || std::string_view(name) == ".reloc") return true;
    char nameB[9] = {};
    if (i >= hb.numberOfSections || !ib.Read(bt, nameB, 8) || !ib.Read(bt + 8, fb, 16) ||
        !ib.ReadU32(bt + 36, flagsB)) {
      difference = std::string("section ") + name + " is missing";
      return false;
    }
    // The raw pointers (fa[3], fb[3]) are not compared; only the raw bytes they lead to are.
    if (std::string_view(name) != std::string_view(nameB) || fa[0] != fb[0] || fa[1] != fb[1] ||
        fa[2] != fb[2] || flagsA != flagsB) {
      difference = std::string("section ") + name + " moved or changed size";
      return false;
    }
    // Raw data as far as the files hold it.
    std::string rawA(fa[3] < a.size() ? a.substr(fa[3], fa[2]) : std::string_view());
    std::string rawB(fb[3] < b.size() ? b.substr(fb[3], fb[2]) : std::string_view());
    // The export directory's time stamp is the time of each link.
    TDataDirectory exports;
    // Bytes 4 to 7 of the export directory are zeroed in both copies when, measured from a's
    // section address, they fit in both. The directory address is taken from a's headers for both
    // files.
    if (ReadDataDirectory(ia, ha, kExportDirectory, exports) && exports.size >= 8 &&
        exports.virtualAddress >= fa[1] && exports.virtualAddress - fa[1] + 8 <= rawA.size() &&
        exports.virtualAddress - fa[1] + 8 <= rawB.size()) {
      const size_t stamp = exports.virtualAddress - fa[1] + 4;
      rawA.replace(stamp, 4, 4, '\0');
      rawB.replace(stamp, 4, 4, '\0');
    }
    if (rawA != rawB) {
      difference = std::string("section ") + name + " has other bytes";
      return false;
    }
  }
  return true;
}
