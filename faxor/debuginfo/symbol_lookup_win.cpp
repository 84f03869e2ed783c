/*
 * Finds and names the code of any module loaded in this process. TLoadedModuleSources gives the
 * debug readers a module's resources, file bytes, file days, loaded image and PDB.
 * MapFileOfAddress maps an address to its module through the memory region's allocation base. It
 * keys the module by handle, image size and header time stamp, and takes its table from the
 * process cache. On a miss it builds the table through those sources. DescribeAddress,
 * ProcNameOfAddress and LineOfAddress all read that table. Any exception gives an empty answer.
 */
#include "faxor/debuginfo/symbol_lookup_win.h"

#include "faxor/debuginfo/table_cache.h"
#include "support/files_win.h"
#include "support/pe_image_win.h"
#include "support/text_win.h"

TLoadedModuleSources::TLoadedModuleSources(HMODULE module) : module_(module) {
  // The image is kept only when its headers read as valid; otherwise ResourceBytes answers empty
  // and LoadedImage null.
  auto image = std::make_unique<TLoadedImageBytes>(module);
  if (image->valid()) image_ = std::move(image);
}

TLoadedModuleSources::~TLoadedModuleSources() = default;

std::string TLoadedModuleSources::ResourceBytes(const TResourceKey& type, const TResourceKey& name) {
  // The framework's own bounded walk: the image may be damaged.
  return image_ ? ImageResourceBytes(module_, type, name) : std::string();
}

bool TLoadedModuleSources::LoadFileBytes(const std::u16string& path, std::string& bytes) {
  bytes.clear();
  HANDLE file = CreateFileW(WideText(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // Empty files fail, and sizes of 1 GiB or more fail, which also keeps the DWORD length given to
  // ReadFile exact.
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0x40000000;
  if (ok) {
    try {
      bytes.resize(static_cast<size_t>(size.QuadPart));
    } catch (...) {
      ok = false;
    }
  }
  DWORD done = 0;
  // A short read counts as failure, and the buffer is cleared so no partial bytes are returned.
  ok = ok && ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
       done == bytes.size();
  CloseHandle(file);
  if (!ok) bytes.clear();
  return ok;
}

bool TLoadedModuleSources::FileDay(const std::u16string& path, int64_t& day) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WideText(path), GetFileExInfoStandard, &data)) return false;
  const uint64_t t = uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns units; 864000000000 is one day of them (86400 s × 10^7), so this is a
  // whole-day number.
  day = static_cast<int64_t>(t / 864000000000ull);
  return true;
}

const IImageBytes* TLoadedModuleSources::LoadedImage() { return image_.get(); }

bool TLoadedModuleSources::ReadPdbFile(TMapFile& table, const std::u16string& path) {
  return ReadPdbThroughDbgHelp(table, path);
}

namespace {

// The module holding address, with its cache key; false outside modules.
bool ModuleKeyOf(const void* address, HMODULE& module, TModuleKey& key) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return false;
  // Reserved or free memory, or a region with no allocation base, lies in no module.
  if (info.State != MEM_COMMIT || !info.AllocationBase) return false;
  module = static_cast<HMODULE>(info.AllocationBase);
  const TLoadedImageBytes image(module);
  uint32_t stamp = 0;
  // The PE signature (4 bytes) plus Machine and NumberOfSections (2 each) put TimeDateStamp at
  // ntOffset + 8.
  if (!image.valid() || !image.ReadU32(image.headers().ntOffset + 8, stamp)) return false;
  // The handle is cut to 32 bits; size and stamp still tell a reloaded module apart.
  key.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
  key.imageSize = image.headers().sizeOfImage;
  key.timeStamp = stamp;
  return true;
}

uint32_t AddressValue(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

std::shared_ptr<const TMapFile> MapFileOfAddress(const void* address) {
  try {
    if (!address) address = reinterpret_cast<const void*>(&MapFileOfAddress);
    HMODULE module;
    TModuleKey key;
    // This invalid table bypasses the cache, so a later call retries.
    if (!ModuleKeyOf(address, module, key)) return std::make_shared<const TMapFile>();
    // The builder runs outside the cache lock; an empty path yields nullptr, which FindOrBuild
    // turns into an uncached invalid table.
    return ProcessTableCache().FindOrBuild(key, [&]() -> std::shared_ptr<const TMapFile> {
      const std::u16string path = ModulePath(module);
      if (path.empty()) return nullptr;
      TLoadedModuleSources sources(module);
      return CreateMapFile(true, {}, path, key.handle, true, false, &sources);
    });
  } catch (...) {
    return std::make_shared<const TMapFile>();
  }
}

bool DescribeAddress(const void* address, TAddressInfo& info) {
  // Reset first, so every false return leaves a default description.
  info = TAddressInfo{};
  if (!address) return false;
  try {
    const auto table = MapFileOfAddress(address);
    return DescribeAddressIn(*table, AddressValue(address), info);
  } catch (...) {
    info = TAddressInfo{};
    return false;
  }
}

std::u16string ProcNameOfAddress(const void* address) {
  if (!address) return {};
  try {
    return ProcNameIn(*MapFileOfAddress(address), AddressValue(address));
  } catch (...) {
    return {};
  }
}

void LineOfAddress(const void* address, int32_t& line, uint32_t& rangeStart, uint32_t& rangeEnd) {
  if (!address) return;
  const uint32_t a = AddressValue(address);
  if (line != 0 && a >= rangeStart && a < rangeEnd) return;
  try {
    LineOfAddressIn(*MapFileOfAddress(address), a, line, rangeStart, rangeEnd);
  } catch (...) {
  }
}
