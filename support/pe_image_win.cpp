/*
 * Reads the PE structures of modules loaded in this process through TLoadedImageBytes, which
 * bounds each read by the image size from the headers and copies under a fault guard. Export
 * lookups by name and by ordinal read the export tables from that image, may take a function's RVA
 * from the module's file mapped by TMappedModuleFile instead, and follow forwarders into already
 * loaded modules. They do so through ProcByName, ProcByOrdinal and ResolveExport, which call one
 * another, with the depth capped by kForwarderDepth. A failed lookup falls back to GetProcAddress
 * when the headers carry kPe32Magic. Address-to-name and resource lookups use the same bounded
 * reader, while LoadResourceBytes uses the system resource functions and copies under the guard.
 */
#include "support/pe_image_win.h"

#include <cstdlib>

#include "support/files_win.h"
#include "support/memory_win.h"
#include "support/symbol_names.h"
#include "support/text.h"
#include "support/text_win.h"

// The object stays invalid when the module is null, its headers cannot be read or the image size
// is zero. ReadPeHeaders runs while limit_ still holds its default, so the headers are read before
// the bound is set. One access check of the whole image lets Read skip a check per read.
TLoadedImageBytes::TLoadedImageBytes(const void* module) : base_(static_cast<const uint8_t*>(module)) {
  if (!module || !ReadPeHeaders(*this, headers_) || headers_.sizeOfImage == 0) return;
  limit_ = headers_.sizeOfImage;
  wholeReadable_ = RangeAccessClass(base_, limit_) == maReadable;
  valid_ = true;
}

bool TLoadedImageBytes::Read(uint32_t offset, void* destination, uint32_t count) const {
  // The split test avoids overflow in offset + count: with limit_ 0x1000, offset 0xFF0 and count
  // 0x20 fail because 0x20 > 0x1000 - 0xFF0 = 0x10.
  if (offset > limit_ || count > limit_ - offset) return false;
  const uint8_t* at = base_ + offset;
  // This rejects a pointer whose addition wrapped past the end of the address space.
  if (reinterpret_cast<uintptr_t>(at) < reinterpret_cast<uintptr_t>(base_)) return false;
  if (!wholeReadable_ && RangeAccessClass(at, count) != maReadable) return false;
  return GuardedCopy(destination, at, count);
}

namespace {

// A module's file mapped read-only for the moment of one check.
class TMappedModuleFile : public IImageBytes {
 public:
  // Each failed step returns with view_ null, so Read answers false, and the destructor closes
  // whatever was opened. Files above 0x7FFFFFFF bytes are refused, so the size fits the uint32_t
  // offsets.
  explicit TMappedModuleFile(HMODULE module) {
    const std::u16string path = ModulePath(module);
    if (path.empty()) return;
    file_ = CreateFileW(WideText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_, &size) || size.QuadPart == 0 || size.QuadPart > 0x7FFFFFFF) return;
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping_) return;
    view_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (view_) size_ = static_cast<uint32_t>(size.QuadPart);
  }
  ~TMappedModuleFile() override {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  TMappedModuleFile(const TMappedModuleFile&) = delete;
  TMappedModuleFile& operator=(const TMappedModuleFile&) = delete;

  // Reads under the guard: a file that shrank or a failing disk faults.
  bool Read(uint32_t offset, void* destination, uint32_t count) const override {
    if (!view_ || offset > size_ || count > size_ - offset) return false;
    return GuardedCopy(destination, view_ + offset, count);
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  const uint8_t* view_ = nullptr;
  uint32_t size_ = 0;
};

// Forwarders are followed this deep at most (chains may loop).
constexpr int kForwarderDepth = 8;

// These are declared ahead because ResolveExport and the two lookups call one another for
// forwarders.
FARPROC ProcByName(HMODULE module, const std::string& name, bool doubleCheck, int depth);
FARPROC ProcByOrdinal(HMODULE module, unsigned ordinal, int depth);

FARPROC ResolveExport(HMODULE module, const TLoadedImageBytes& image, const TExportTables& exports,
                      uint32_t rva, int depth) {
  // An RVA outside the export directory is added to the module base. An RVA inside it names a
  // forwarder string, which is split into a module name and either "#ordinal" or a name.
  if (rva == 0) return nullptr;
  if (!exports.directory.holds(rva))
    return reinterpret_cast<FARPROC>(reinterpret_cast<uintptr_t>(module) + rva);
  std::string target, name;
  if (depth >= kForwarderDepth || !ReadForwarder(image, exports, rva, target, name)) return nullptr;
  // The forwarder's module must be loaded already; it is never loaded here.
  HMODULE next = GetModuleHandleA(target.c_str());
  if (!next) return nullptr;
  // "#12" becomes ordinal 12 through strtoul. A lone "#" is looked up as a name.
  if (name.size() > 1 && name[0] == '#') {
    const unsigned ordinal = static_cast<unsigned>(std::strtoul(name.c_str() + 1, nullptr, 10));
    return ProcByOrdinal(next, ordinal, depth + 1);
  }
  return ProcByName(next, name, false, depth + 1);
}

FARPROC ProcByName(HMODULE module, const std::string& name, bool doubleCheck, int depth) {
  const TLoadedImageBytes image(module);
  if (!image.valid()) return nullptr;
  FARPROC result = nullptr;
  TExportTables exports;
  uint32_t index = 0, rva = 0;
  if (ReadExportTables(image, image.headers(), exports) &&
      FindExportByName(image, exports, name, index, rva)) {
    // The mapped file's RVA at the same index replaces the loaded one only when FileExportRva
    // succeeds; otherwise the loaded RVA is kept. The file stays mapped only within this block.
    if (doubleCheck || rva >= image.headers().sizeOfImage) {
      const TMappedModuleFile file(module);
      uint32_t fileRva = 0;
      if (FileExportRva(file, exports, index, fileRva)) rva = fileRva;
    }
    result = ResolveExport(module, image, exports, rva, depth);
  }
  if (!result && image.headers().magic == kPe32Magic) result = GetProcAddress(module, name.c_str());
  return result;
}

FARPROC ProcByOrdinal(HMODULE module, unsigned ordinal, int depth) {
  const TLoadedImageBytes image(module);
  if (!image.valid()) return nullptr;
  FARPROC result = nullptr;
  TExportTables exports;
  uint32_t rva = 0;
  if (ReadExportTables(image, image.headers(), exports) &&
      FindExportByOrdinal(image, exports, ordinal, rva))
    result = ResolveExport(module, image, exports, rva, depth);
  // GetProcAddress takes an ordinal in the low word of the name pointer, so only ordinals below
  // 0x10000 can be passed.
  if (!result && image.headers().magic == kPe32Magic && ordinal < 0x10000)
    result = GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)));
  return result;
}

}  // namespace

const IMAGE_NT_HEADERS* ImageNtHeaders(HMODULE module) {
  const TLoadedImageBytes image(module);
  if (!image.valid()) return nullptr;
  // This points into the live image rather than at a copy, at the offset the header read found.
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const uint8_t*>(module) +
                                                   image.headers().ntOffset);
}

const IMAGE_DATA_DIRECTORY* ImageDataDirectory(HMODULE module, unsigned index) {
  const TLoadedImageBytes image(module);
  // There are 16 data directory entries, each an 8-byte pair of RVA and size.
  if (!image.valid() || index >= 16) return nullptr;
  return reinterpret_cast<const IMAGE_DATA_DIRECTORY*>(reinterpret_cast<const uint8_t*>(module) +
                                                       image.headers().dataDirectories() + 8 * index);
}

FARPROC ImageProcAddress(HMODULE module, const std::string& name, bool doubleCheck) {
  return ProcByName(module, name, doubleCheck, 0);
}

FARPROC ImageProcByOrdinal(HMODULE module, unsigned ordinal) {
  return ProcByOrdinal(module, ordinal, 0);
}

std::u16string ExportNameOfAddress(HMODULE module, const void* address, bool unmangle) {
  const TLoadedImageBytes image(module);
  TExportTables exports;
  if (!image.valid() || !ReadExportTables(image, image.headers(), exports)) return {};
  // The RVA is the distance from the module base, truncated to 32 bits. The ASCII export name is
  // widened as Latin-1.
  const uint32_t rva = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) -
                                             reinterpret_cast<uintptr_t>(module));
  const std::u16string name = WidenLatin1(ExportNameOfRva(image, exports, rva));
  if (name.empty()) return {};
  return unmangle ? UnmangledName(name) : name;
}

std::string ImageResourceBytes(HMODULE module, const TResourceKey& type, const TResourceKey& name) {
  const TLoadedImageBytes image(module);
  uint32_t rva = 0, size = 0;
  if (!image.valid() || !FindImageResource(image, image.headers(), type, name, rva, size)) return {};
  std::string bytes(size, '\0');
  // A resource of size 0 gives an empty string without a read.
  if (size && !image.Read(rva, bytes.data(), size)) return {};
  return bytes;
}

std::string LoadResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name) {
  // FindResourceW takes the name before the type. The locked bytes are copied under the guard, so
  // a fault gives an empty result, and the resource is freed on every path after loading.
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const DWORD size = SizeofResource(module, found);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  std::string result;
  if (bytes && size) {
    result.resize(size);
    if (!GuardedCopy(result.data(), bytes, size)) result.clear();
  }
  if (loaded) FreeResource(loaded);
  return result;
}
