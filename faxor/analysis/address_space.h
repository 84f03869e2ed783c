// The memory that code analysis looks at. The decoder, function analysis and
// the listing never touch memory themselves: they read through an
// IAddressSpace. In the program that is the own process; in host tests,
// fuzzers and benchmarks it is a PE image mapped into a buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/pe_image.h"

// A 32-bit address in the analysed address space; 0 means "none".
using TAddr = uint32_t;

// What a region query answers about the memory at one address.
struct TRegionInfo {
  bool Committed = false;   // the pages are committed (they may still be unreadable)
  TAddr Base = 0;           // start of the region of like pages
  uint32_t Size = 0;        // its size in bytes
  TAddr AllocationBase = 0; // start of the allocation (a module's image base)
};

// The small interface behind which the analysis sees memory. Implementations
// must never fault: an unreadable range simply answers false.
class IAddressSpace {
 public:
  virtual ~IAddressSpace() = default;
  // Copies len bytes at addr into dest. All or nothing: false (and dest
  // undefined) when any byte of the range cannot be read.
  virtual bool Read(TAddr addr, void* dest, uint32_t len) const = 0;
  // Describes the memory at addr; false when nothing is known about it.
  virtual bool QueryRegion(TAddr addr, TRegionInfo& info) const = 0;
  // The system's text of an error met in this memory (8-bit); empty when
  // the space has no system to ask.
  virtual std::string ErrorText(uint32_t code) const {
    (void)code;
    return {};
  }
};

// Little helpers on top of Read.
bool ReadDword(const IAddressSpace& memory, TAddr addr, uint32_t& value);
bool ReadWord(const IAddressSpace& memory, TAddr addr, uint16_t& value);
bool ReadByte(const IAddressSpace& memory, TAddr addr, uint8_t& value);

// The image of the module at base as image bytes (offsets are RVAs), for
// the PE readers. Once the image size is known (SetLimit) no read reaches
// beyond the image.
class TModuleImageBytes : public IImageBytes {
 public:
  TModuleImageBytes(const IAddressSpace& memory, TAddr base) : Memory(memory), Base(base) {}
  bool Read(uint32_t offset, void* destination, uint32_t count) const override;
  void SetLimit(uint32_t sizeOfImage) { Limit = sizeOfImage; }

 private:
  const IAddressSpace& Memory;
  TAddr Base;
  uint32_t Limit = 0xFFFFFFFFu;
};

// The facts of a module's PE headers that the analysis uses besides the
// headers themselves (image size, section count: Pe).
struct TModuleHeaders {
  TPeHeaders Pe;
  uint32_t BaseOfCode = 0, SizeOfCode = 0;
  uint32_t BaseOfData = 0, SizeOfInitializedData = 0, SizeOfUninitializedData = 0;
  struct TSection {
    uint32_t VirtualAddress = 0, VirtualSize = 0, Characteristics = 0;
  } Sections[2];             // the first two sections (enough for the code range)
  uint32_t SizeOfImage() const { return Pe.sizeOfImage; }
  uint32_t NumberOfSections() const { return Pe.numberOfSections; }
};

// Reads the headers of the 32-bit PE image at base; false when base holds
// no readable 32-bit PE image.
bool ReadModuleHeaders(const IAddressSpace& memory, TAddr base, TModuleHeaders& headers);

// The base of the module whose image holds addr (allocation base with PE
// headers covering addr), or 0.
TAddr ModuleOfAddress(const IAddressSpace& memory, TAddr addr, TModuleHeaders* headers = nullptr);

// The file name a module's export directory gives for itself, or "".
std::string ExportedModuleName(const IAddressSpace& memory, TAddr base);

// Every named export of the module at base that points into the image
// (forwarders excluded), in the order of the name table.
struct TExport {
  std::string Name;
  TAddr Address = 0;
};
std::vector<TExport> ExportList(const IAddressSpace& memory, TAddr base);

// The named exports of every module asked about, each module's export table
// read once (for analyses that look up many addresses, such as every call
// of a function). Not thread-safe; meant to live for one analysis.
class TModuleExports {
 public:
  struct TModule {
    TAddr Base = 0;
    TModuleHeaders Headers;
    std::unordered_map<TAddr, std::string> Exports;  // address -> name (first in the name table)
  };

  explicit TModuleExports(const IAddressSpace& memory) : Memory(memory) {}

  // The module whose image holds addr (allocation base with PE headers
  // covering addr), or null.
  const TModule* ModuleOf(TAddr addr) const;
  // Whether the module holding addr exports exactly addr under a name.
  bool HasExportName(TAddr addr) const;

 private:
  const IAddressSpace& Memory;
  mutable std::map<TAddr, std::unique_ptr<TModule>> Modules;  // by allocation base; null: no module
};
