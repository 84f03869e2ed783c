/*
 * Loads a module's debug information into a TMapFile, trying several sources in a fixed order.
 * CreateMapFile either parses a given stream buffer, or sets the table's ranges from the loaded
 * image's PE32 headers and calls ReadDebugInfo. ReadDebugInfo tries a ZEL resource in the image,
 * then new-format TD32 data, then FindDebugFile's files beside the module (.map, .zel, .jdbg,
 * .pdb), then TD32 data of any format. ImageRangesOf supplies the code and data ranges, plus the
 * section count and delta the TD32 reader takes. Failed TD32 and .jdbg attempts clear the table
 * before the next source is tried.
 */
#include "faxor/debuginfo/debug_sources.h"

#include "faxor/debuginfo/packed_table.h"
#include "support/paths.h"
#include "support/text.h"

namespace {

constexpr uint32_t kSectionCode = 0x20;  // IMAGE_SCN_CNT_CODE

struct TSectionFacts {
  uint32_t virtualAddress = 0, virtualSize = 0, characteristics = 0;
};

// Reads one 40-byte section header: VirtualSize at +8, VirtualAddress at +12, Characteristics at
// +36. An index at or past numberOfSections fails before any read.
bool ReadSection(const IImageBytes& image, const TPeHeaders& h, uint32_t index, TSectionFacts& s) {
  const uint32_t at = h.sectionTable() + 40 * index;
  return index < h.numberOfSections && image.ReadU32(at + 8, s.virtualSize) &&
         image.ReadU32(at + 12, s.virtualAddress) && image.ReadU32(at + 36, s.characteristics);
}

}  // namespace

// Accepts only PE32 images (kPe32Magic). When section 0 is code, the code range is that section,
// stretched to the end of section 1 if that is code too; otherwise it comes from BaseOfCode and
// SizeOfCode. Example: base 0x400000, section 0 at 0x1000 with size 0x5000, section 1 (code) at
// 0x7000 with size 0x200. This gives code 0x401000–0x407200, count 3 and delta 0x6000. The data
// range is BaseOfData plus both data sizes. Nothing is written when the header reads fail.
bool ImageRangesOf(const IImageBytes& image, uint32_t base, TImageRanges& ranges,
                   uint32_t* codeSectionCount, uint32_t* secondSectionDelta) {
  TPeHeaders h;
  if (!ReadPeHeaders(image, h) || h.magic != kPe32Magic) return false;
  const uint32_t opt = h.optionalHeader();
  uint32_t sizeOfCode, sizeOfInit, sizeOfUninit, baseOfCode, baseOfData;
  if (!image.ReadU32(opt + 4, sizeOfCode) || !image.ReadU32(opt + 8, sizeOfInit) ||
      !image.ReadU32(opt + 12, sizeOfUninit) || !image.ReadU32(opt + 20, baseOfCode) ||
      !image.ReadU32(opt + 24, baseOfData))
    return false;
  TSectionFacts first, second;
  const bool firstCode = ReadSection(image, h, 0, first) && (first.characteristics & kSectionCode);
  const bool secondCode = firstCode && ReadSection(image, h, 1, second) &&
                          (second.characteristics & kSectionCode);
  if (firstCode) {
    ranges.baseOfCode = base + first.virtualAddress;
    ranges.topOfCode = ranges.baseOfCode + first.virtualSize;
    if (secondCode) ranges.topOfCode = base + second.virtualAddress + second.virtualSize;
  } else {
    ranges.baseOfCode = base + baseOfCode;
    ranges.topOfCode = ranges.baseOfCode + sizeOfCode;
  }
  ranges.baseOfData = base + baseOfData;
  ranges.topOfData = ranges.baseOfData + sizeOfInit + sizeOfUninit;
  if (codeSectionCount) *codeSectionCount = secondCode ? 3 : 2;
  if (secondSectionDelta) *secondSectionDelta = secondCode ? second.virtualAddress - first.virtualAddress : 0;
  return true;
}

// With onlyAcceptZelFile set, only the .zel file is tried. Otherwise a .map wins outright, then
// .zel and .jdbg are tried, and finally .pdb once the code base has been set.
bool FindDebugFile(TMapFile& table, IDebugSources& sources, bool onlyAcceptZelFile) {
  const std::u16string base = WithoutExtension(table.MapFileName());
  std::string bytes;
  if (!onlyAcceptZelFile && sources.LoadFileBytes(base + u".map", bytes)) {
    ParseMapText(table, bytes);
    return true;
  }
  if (sources.LoadFileBytes(base + u".zel", bytes) && LoadPackedTable(table, bytes, &sources))
    return true;
  if (onlyAcceptZelFile) return false;
  if (sources.LoadFileBytes(base + u".jdbg", bytes) && ReadJclDebugData(table, bytes)) return true;
  table.ClearTables();

  table.SetCorrectBase(table.BaseOfCode() - table.HInstance());
  if (table.CorrectBase() == 0) {
    // Not loaded: the code range comes from the module file's headers.
    table.SetCorrectBase(0x1000);
    std::string file;
    if (sources.LoadFileBytes(table.MapFileName(), file)) {
      const TBufferImageBytes image(file.data(), file.size());
      TImageRanges r;
      if (ImageRangesOf(image, 0, r)) {
        // The readers place code at its distance from the start of code
        // (the table's base of code is 0), so the end of code is counted
        // from there too.
        table.SetCorrectBase(r.baseOfCode);
        table.SetTopOfCode(r.topOfCode - r.baseOfCode);
      }
    }
  }
  if (sources.ReadPdbFile(table, base + u".pdb")) return true;
  table.ClearTables();
  return false;
}

namespace {

// TD32 data in the loaded image (debug directory) or in a .tds file.
bool ReadTd32(TMapFile& table, IDebugSources& sources, bool rejectOldFormat,
              uint32_t codeSectionCount, uint32_t secondSectionDelta) {
  // When a loaded image has a debug directory, that image is the only source: any failure there
  // returns false without looking for a .tds file. The size and bounds tests keep the read inside
  // SizeOfImage.
  if (const IImageBytes* image = sources.LoadedImage()) {
    TPeHeaders h;
    TDataDirectory debug;
    if (ReadPeHeaders(*image, h) && ReadDataDirectory(*image, h, 6, debug) &&
        debug.virtualAddress != 0) {
      // The first debug directory entry: AddressOfRawData at +20, SizeOfData at +16.
      uint32_t rva = 0, size = 0;
      if (image->ReadU32(debug.virtualAddress + 20, rva) &&
          image->ReadU32(debug.virtualAddress + 16, size) && rva != 0 && size >= 8 &&
          rva < h.sizeOfImage && size <= h.sizeOfImage - rva) {
        std::string data(size, '\0');
        if (image->Read(rva, data.data(), size))
          return ReadTd32Data(table, data, rejectOldFormat, codeSectionCount, secondSectionDelta);
      }
      return false;
    }
  }
  // A .tds file beside the module (not older by day than the .map there).
  const std::u16string name = table.MapFileName();
  // If no .tds exists, the module file itself is read. A .tds dated an earlier day than its .map
  // is refused.
  std::u16string tds = TextEquals(FileExtOf(name), u".tds") ? name : WithoutExtension(name) + u".tds";
  int64_t day = 0, mapDay = 0;
  if (!sources.FileDay(tds, day)) {
    tds = name;
  } else if (sources.FileDay(WithoutExtension(tds) + u".map", mapDay) && day < mapDay) {
    return false;
  }
  std::string bytes;
  if (!sources.LoadFileBytes(tds, bytes)) return false;
  const TBufferImageBytes file(bytes.data(), bytes.size());
  TPeHeaders h;
  if (!ReadPeHeaders(file, h)) {
    return ReadTd32Data(table, bytes, rejectOldFormat, codeSectionCount, secondSectionDelta);
  }
  // A PE file: the debug data is its last section's, found through the
  // debug directory.
  TDataDirectory debug;
  if (!ReadDataDirectory(file, h, 6, debug) || debug.virtualAddress == 0 || h.numberOfSections == 0)
    return false;
  // The last section's raw data holds a debug directory entry. Its PointerToRawData (+24) gives
  // where the TD32 data starts in the file.
  const uint32_t last = h.sectionTable() + 40 * (h.numberOfSections - 1u);
  uint32_t lastVa = 0, lastRaw = 0;
  if (!file.ReadU32(last + 12, lastVa) || !file.ReadU32(last + 20, lastRaw) ||
      lastVa != debug.virtualAddress || lastRaw == 0)
    return false;
  uint32_t pointer = 0, size = 0;
  if (!file.ReadU32(lastRaw + 24, pointer) || !file.ReadU32(lastRaw + 16, size) ||
      pointer >= bytes.size())
    return false;
  TImageRanges r;
  uint32_t count = 2, delta = 0;
  // On failure, count and delta keep 2 and 0.
  ImageRangesOf(file, 0, r, &count, &delta);
  return ReadTd32Data(table, std::string_view(bytes).substr(pointer), rejectOldFormat, count, delta);
}

}  // namespace

bool ReadDebugInfo(TMapFile& table, IDebugSources& sources, bool onlyAcceptZelFile) {
  uint32_t count = 2, delta = 0;
  const IImageBytes* image = sources.LoadedImage();
  TImageRanges ranges;
  const bool headers = image && ImageRangesOf(*image, table.HInstance(), ranges, &count, &delta);
  if (headers) {
    const std::string resource = sources.ResourceBytes({0, u"ZEL"}, {0, u"FAXOR"});
    if (!resource.empty() && LoadPackedTable(table, resource, &sources)) return true;
  } else {
    count = 2;
    delta = 0;
  }
  // Clears the table after a failed TD32 read so the next source starts empty. Old-format data is
  // accepted only after every other source has failed.
  const auto td32 = [&](bool rejectOld) {
    if (ReadTd32(table, sources, rejectOld, count, delta)) return true;
    table.ClearTables();
    return false;
  };
  if (!onlyAcceptZelFile && td32(true)) return true;
  if (FindDebugFile(table, sources, onlyAcceptZelFile)) return true;
  if (!onlyAcceptZelFile && td32(false)) return true;
  return false;
}

std::shared_ptr<TMapFile> CreateMapFile(bool valid, std::string_view streamBuf,
                                        const std::u16string& moduleFileName, uint32_t hInstance,
                                        bool codeOnly, bool onlyAcceptZelFile,
                                        IDebugSources* sources) {
  auto table = std::make_shared<TMapFile>(moduleFileName, hInstance, codeOnly);
  // A request with valid false gets a fresh empty table, and the one just built is dropped.
  if (!valid) return std::make_shared<TMapFile>();
  if (!streamBuf.empty()) {
    table->SetValid(LoadPackedTable(*table, streamBuf, sources));
    return table;
  }
  if (sources) {
    if (const IImageBytes* image = sources->LoadedImage(); image && hInstance != 0) {
      TImageRanges ranges;
      if (ImageRangesOf(*image, hInstance, ranges)) table->SetRanges(ranges);
    }
    table->SetValid(ReadDebugInfo(*table, *sources, onlyAcceptZelFile));
  }
  // The line table is sorted once, whichever source filled it.
  if (!table->Lines().empty()) table->SortLineTable();
  return table;
}
