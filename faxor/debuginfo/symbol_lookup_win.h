// Naming addresses of any module loaded in the own process through the
// process-wide table cache: the table of the module that holds an address,
// and the three descriptions that reports, stack traces and listings use.
// Safe from any thread; nothing raises.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "faxor/debuginfo/debug_sources.h"
#include "faxor/debuginfo/map_file.h"

// The debug-information sources of a module loaded in the own process.
class TLoadedModuleSources : public IDebugSources {
 public:
  explicit TLoadedModuleSources(HMODULE module);
  ~TLoadedModuleSources() override;
  std::string ResourceBytes(const TResourceKey& type, const TResourceKey& name) override;
  bool LoadFileBytes(const std::u16string& path, std::string& bytes) override;
  bool FileDay(const std::u16string& path, int64_t& day) override;
  const IImageBytes* LoadedImage() override;
  bool ReadPdbFile(TMapFile& table, const std::u16string& path) override;

 private:
  HMODULE module_;
  std::unique_ptr<IImageBytes> image_;
};

// A PDB through the debug-help library beside the framework's module (false
// when the library, the mutex or the file cannot be used). The module file
// named by the table's MapFileName is the way in when the PDB path alone
// is not accepted.
bool ReadPdbThroughDbgHelp(TMapFile& table, const std::u16string& pdbPath);

// The table of the module holding address (nullptr: this code). A cached
// table, or an invalid one when the module has no debug information or the
// address lies in no module. Never null.
std::shared_ptr<const TMapFile> MapFileOfAddress(const void* address);

// Module, unit, procedure and line of an address; address 0 describes
// nothing. False when the module has no usable table.
bool DescribeAddress(const void* address, TAddressInfo& info);
// "Unit.Procedure" when a procedure starts exactly at address; empty otherwise.
std::u16string ProcNameOfAddress(const void* address);
// Keeps the caller's line when address lies in [rangeStart, rangeEnd);
// otherwise looks it up and sets the range to the line's code.
void LineOfAddress(const void* address, int32_t& line, uint32_t& rangeStart, uint32_t& rangeEnd);
