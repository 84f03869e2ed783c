// Readers of PE images (the headers, the export directory, forwarders) over
// any source of bytes: a loaded module, a mapped file, a buffer. Every walk
// is bounded by the image size and by what the source can read, so a
// damaged or hostile image answers "not found" rather than faulting or
// looping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Bytes of an image by offset (an RVA for a loaded image, a file offset for
// a file); Read answers false when any byte cannot be read.
class IImageBytes {
 public:
  virtual ~IImageBytes() = default;
  virtual bool Read(uint32_t offset, void* destination, uint32_t count) const = 0;

  bool ReadU16(uint32_t offset, uint16_t& value) const { return Read(offset, &value, 2); }
  bool ReadU32(uint32_t offset, uint32_t& value) const { return Read(offset, &value, 4); }
  // A zero-terminated 8-bit text of at most maxLength characters.
  bool ReadText(uint32_t offset, std::string& text, uint32_t maxLength = 4096) const;
};

// Bytes of a buffer (little-endian host assumed, as every PE reader).
class TBufferImageBytes : public IImageBytes {
 public:
  TBufferImageBytes(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  bool Read(uint32_t offset, void* destination, uint32_t count) const override;

 protected:
  const uint8_t* data_;
  size_t size_;
};

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;

struct TPeHeaders {
  uint32_t ntOffset = 0;        // of the "PE\0\0" signature
  uint16_t magic = 0;           // of the optional header
  uint16_t numberOfSections = 0;
  uint16_t sizeOfOptionalHeader = 0;  // the section table follows the optional header
  uint32_t sizeOfImage = 0;
  uint32_t numberOfRvaAndSizes = 0;
  uint32_t optionalHeader() const { return ntOffset + 24; }
  uint32_t dataDirectories() const { return optionalHeader() + (magic == kPe32PlusMagic ? 112 : 96); }
  uint32_t sectionTable() const { return optionalHeader() + sizeOfOptionalHeader; }
};

struct TDataDirectory {
  uint32_t virtualAddress = 0;
  uint32_t size = 0;
  bool holds(uint32_t rva) const { return rva >= virtualAddress && rva - virtualAddress < size; }
};

enum : unsigned { kExportDirectory = 0, kResourceDirectory = 2 };

// "MZ", the header offset at 0x3C, "PE\0\0" and a known optional-header magic.
bool ReadPeHeaders(const IImageBytes& image, TPeHeaders& headers);
// Data directory entry index (false beyond the directory count).
bool ReadDataDirectory(const IImageBytes& image, const TPeHeaders& headers, unsigned index,
                       TDataDirectory& directory);

// The export directory of a loaded image, its tables checked to lie inside
// the image.
struct TExportTables {
  TDataDirectory directory;
  uint32_t ordinalBase = 0;
  uint32_t numberOfFunctions = 0;
  uint32_t numberOfNames = 0;
  uint32_t addressOfFunctions = 0;
  uint32_t addressOfNames = 0;
  uint32_t addressOfNameOrdinals = 0;
  uint32_t name = 0;  // RVA of the file name the image gives itself
};
bool ReadExportTables(const IImageBytes& image, const TPeHeaders& headers, TExportTables& exports);

// The first name-table entry equal (case-sensitive) to name: its function
// table index and the function's RVA (0 for an empty slot).
bool FindExportByName(const IImageBytes& image, const TExportTables& exports,
                      const std::string& name, uint32_t& index, uint32_t& rva);
// The function RVA of an ordinal; false outside the table or for an empty slot.
bool FindExportByOrdinal(const IImageBytes& image, const TExportTables& exports, uint32_t ordinal,
                         uint32_t& rva);
// The first function-table index whose RVA is rva.
bool FindExportIndexOfRva(const IImageBytes& image, const TExportTables& exports, uint32_t rva,
                          uint32_t& index);
// The name of a function-table index, "#" + the decimal ordinal when it has
// none; empty when the index is outside the table.
std::string ExportNameOfIndex(const IImageBytes& image, const TExportTables& exports,
                              uint32_t index);
// The export name of a function RVA: the name of the first function-table
// index holding rva, else the first name of another index holding it, else
// "#" + the first index's ordinal; empty for no export.
std::string ExportNameOfRva(const IImageBytes& image, const TExportTables& exports, uint32_t rva);

// Visits the name-table entries in table order: each name's RVA with its
// function-table index and the function's RVA (0 for an empty slot), until
// visit answers false. Entries whose index lies outside the function table
// are passed over; an unreadable table entry ends the walk.
struct TNamedExport {
  uint32_t nameRva = 0;
  uint32_t index = 0;
  uint32_t rva = 0;
};
void VisitNamedExports(const IImageBytes& image, const TExportTables& exports,
                       const std::function<bool(const TNamedExport&)>& visit);

// A forwarder RVA (inside the export directory) taken apart at its first
// '.' into module and export name; false for no forwarder.
bool ReadForwarder(const IImageBytes& image, const TExportTables& exports, uint32_t rva,
                   std::string& module, std::string& name);

// A resource type or name: an integer id, or a text compared without regard
// to case (as the system's resource lookup does).
struct TResourceKey {
  uint16_t id = 0;        // used when name is empty
  std::u16string name;
};
// The data (RVA and size) of the first language of a resource. The walk
// goes exactly three directory levels deep; every offset is checked against
// the resource directory and the data against the image.
bool FindImageResource(const IImageBytes& image, const TPeHeaders& headers,
                       const TResourceKey& type, const TResourceKey& name, uint32_t& dataRva,
                       uint32_t& size);

// The file offset of an RVA through the section table of a file's headers:
// the first section that starts at or before it and (unless it is the last)
// whose successor starts after it; rva unchanged when there is none.
uint32_t RvaToFileOffset(const IImageBytes& file, const TPeHeaders& headers, uint32_t rva);

// The function RVA of index read from an image's file, provided the file's
// export directory has the same name-table and function-table RVAs as the
// loaded image's.
bool FileExportRva(const IImageBytes& file, const TExportTables& loaded, uint32_t index,
                   uint32_t& rva);

// The PE checksum of an image file: the 16-bit one's-complement-style sum
// of the file's words (the checksum field counted as 0, an odd last byte
// as a word) folded to 16 bits, plus the file length. The offset of the
// checksum field in the file, or 0 when the file has no PE headers.
uint32_t ImageFileCheckSum(std::string_view file);
uint32_t CheckSumFieldOffset(std::string_view file);
// Writes the checksum into the file's headers; false without PE headers.
bool SetImageFileCheckSum(std::string& file);

// Whether two image files have the same sections, with the same addresses,
// sizes, flags and raw bytes, up to (not including) the first section of
// the first file named ".rsrc" or ".reloc" (the relocations follow the
// resources); what differs first is named in `difference`.
bool SameSectionsBeforeResources(std::string_view a, std::string_view b, std::string& difference);
