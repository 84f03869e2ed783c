// The linker's detailed map text: the reader fills a symbol table from it
// (one of the debug-information sources) and the writer makes one from a
// table (the build tool writes it on request; tests use it as a fixture).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "faxor/debuginfo/map_file.h"

// What the writer needs to know of the image besides the table.
struct TMapTextModule {
  uint32_t codeStart = 0x1000;  // RVA of the code section (segment 1)
  uint32_t codeLength = 0;
  uint32_t entryPoint = 0;      // code-relative
};

// Map text (CR LF line ends) of a code-relative table: the segment list,
// the detailed map of its units, publics by value, the line numbers of each
// unit and the entry point.
std::string MapTextOf(const TMapFile& table, const TMapTextModule& module);
