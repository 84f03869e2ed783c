// The PE image of a module loaded in the own process: headers, exports and
// forwarders, resources. Every read of the image is fault-free and bounded
// by the image size.
#pragma once

#include <windows.h>

#include <string>

#include "support/pe_image.h"

// The loaded image of a module as image bytes (offsets are RVAs).
class TLoadedImageBytes : public IImageBytes {
 public:
  explicit TLoadedImageBytes(const void* module);
  bool Read(uint32_t offset, void* destination, uint32_t count) const override;
  bool valid() const { return valid_; }
  const TPeHeaders& headers() const { return headers_; }

 private:
  const uint8_t* base_;
  uint32_t limit_ = 0xFFFFFFFFu;
  bool wholeReadable_ = false;
  bool valid_ = false;
  TPeHeaders headers_;
};

// The PE headers ("PE\0\0" and what follows) of a module, or nullptr.
const IMAGE_NT_HEADERS* ImageNtHeaders(HMODULE module);
// Entry index of the module's data directory, or nullptr.
const IMAGE_DATA_DIRECTORY* ImageDataDirectory(HMODULE module, unsigned index);

// The code address of a named export, following forwarders into modules
// that are already loaded (never loading one). With doubleCheck, or when the
// loaded export table points outside the image, the function's RVA is taken
// from the module's file when its export tables agree. Falls back to
// GetProcAddress for 32-bit images.
FARPROC ImageProcAddress(HMODULE module, const std::string& name, bool doubleCheck = false);
FARPROC ImageProcByOrdinal(HMODULE module, unsigned ordinal);

// The export name of a code address of the module ("#" + ordinal for an
// export without name; empty for no export). With unmangle, C++ names are
// demangled and linker-mangled names become Unit.Class.Method.
std::u16string ExportNameOfAddress(HMODULE module, const void* address, bool unmangle);

// A copy of a resource's bytes (type and name as for FindResourceW); empty
// when not found.
std::string LoadResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name);

// The same from the module's image by the framework's own bounded walk of
// its resource directory (first language), without the system's resource
// functions; for modules whose image may be damaged.
std::string ImageResourceBytes(HMODULE module, const TResourceKey& type, const TResourceKey& name);
