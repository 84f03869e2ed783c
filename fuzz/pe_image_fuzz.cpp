// PE image readers over arbitrary bytes, read both as a loaded image and as
// a file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "faxor/handling/exception_texts.h"
#include "support/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The checksum runs over the raw bytes before any header is parsed, so it also sees input that
  // is no PE image.
  ImageFileChecksumValid(data, size);
  const TBufferImageBytes image(data, size);
  TPeHeaders headers;
  // The later readers all take these headers, so nothing past this point runs when they fail to
  // parse.
  if (!ReadPeHeaders(image, headers)) return 0;
  TDataDirectory directory;
  ReadDataDirectory(image, headers, kResourceDirectory, directory);
  RvaToFileOffset(image, headers, 0x2000);
  uint32_t dataRva = 0, dataSize = 0;
  // The three resource lookups share dataRva and dataSize, each overwriting them, and their
  // results are not checked.
  FindImageResource(image, headers, {0, u"PICS"}, {1, u""}, dataRva, dataSize);
  FindImageResource(image, headers, {10, u""}, {0, u"FAXOR"}, dataRva, dataSize);
  FindImageResource(image, headers, {16, u""}, {1, u""}, dataRva, dataSize);
  TExportTables exports;
  if (!ReadExportTables(image, headers, exports)) return 0;
  uint32_t index = 0, rva = 0;
  FindExportByName(image, exports, "Alpha", index, rva);
  std::string own;
  image.ReadText(exports.name, own);
  size_t listed = 0;
  // Returning false after the eighth named export ends the visit, which bounds the work on a large
  // export table.
  VisitNamedExports(image, exports, [&](const TNamedExport& e) {
    std::string name;
    image.ReadText(e.nameRva, name);
    ExportNameOfRva(image, exports, e.rva);
    return ++listed < 8;
  });
  // Eight ordinals from the table's base are tried, and an ordinal with no export is skipped.
  for (uint32_t ordinal = exports.ordinalBase; ordinal < exports.ordinalBase + 8; ++ordinal) {
    if (!FindExportByOrdinal(image, exports, ordinal, rva)) continue;
    std::string module, name;
    ReadForwarder(image, exports, rva, module, name);
    if (FindExportIndexOfRva(image, exports, rva, index)) ExportNameOfIndex(image, exports, index);
    FileExportRva(image, exports, index, rva);
  }
  return 0;
}
