// Where a module's debug information comes from, and the order in which the
// sources are tried. The portable core sees the module only through
// IDebugSources (its resources, files beside it, its loaded image, the
// debug-help library), so the same order runs on a host with stand-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "faxor/debuginfo/map_file.h"
#include "support/pe_image.h"

class IDebugSources {
 public:
  virtual ~IDebugSources() = default;
  // A copy of one of the module's resources; empty when there is none.
  virtual std::string ResourceBytes(const TResourceKey& type, const TResourceKey& name) = 0;
  // True only when the file exists and was read completely; a zero-length
  // file counts as failure.
  virtual bool LoadFileBytes(const std::u16string& path, std::string& bytes) = 0;
  // The file's last-write time in whole days; false when it does not exist.
  virtual bool FileDay(const std::u16string& path, int64_t& day) = 0;
  // The module's loaded image (offsets are RVAs); null when not loaded.
  virtual const IImageBytes* LoadedImage() = 0;
  // A PDB through the debug-help library; false when that cannot be used.
  virtual bool ReadPdbFile(TMapFile& table, const std::u16string& path) { return false; }
};

// The code and data ranges of an image from its headers: code is the first
// section, extended to the second when that is code too, else BaseOfCode +
// SizeOfCode; data is BaseOfData + initialised + uninitialised sizes. With
// secondSectionDelta the second code section's distance to the first (0
// when the second section is not code).
bool ImageRangesOf(const IImageBytes& image, uint32_t base, TImageRanges& ranges,
                   uint32_t* codeSectionCount = nullptr, uint32_t* secondSectionDelta = nullptr);

// The sources in their order (resource, embedded TD32 data, the files
// beside the module, TD32 data of older form); true when one was read.
bool ReadDebugInfo(TMapFile& table, IDebugSources& sources, bool onlyAcceptZelFile);

// The file sources beside the module: .map, .zel, .jdbg, .pdb.
bool FindDebugFile(TMapFile& table, IDebugSources& sources, bool onlyAcceptZelFile);

// A table of a module: with streamBuf non-empty loaded from that container
// alone; otherwise from the sources (sources may be null: then nothing is
// found). valid false gives the empty "nothing found" table.
std::shared_ptr<TMapFile> CreateMapFile(bool valid, std::string_view streamBuf,
                                        const std::u16string& moduleFileName, uint32_t hInstance,
                                        bool codeOnly, bool onlyAcceptZelFile,
                                        IDebugSources* sources);

// The readers of the text and binary forms (each answers false on a source
// it cannot read, leaving the table as far as it got).
bool ParseMapText(TMapFile& table, std::string_view text);
bool ReadJclDebugData(TMapFile& table, std::string_view bytes);
// TD32 data from its first byte.
bool ReadTd32Data(TMapFile& table, std::string_view data, bool rejectOldFormat,
                  uint32_t codeSectionCount, uint32_t secondSectionDelta);
