// Disassembly listing: decoded instructions as assembler text, and a whole
// analysed function laid out area by area with labels, jump tables,
// exception-handler tables, separators, source line numbers, a marker on
// the crash instruction, comments naming called procedures or quoting
// string data, and a cut to a limited number of lines around the crash.
#pragma once

#include <string>

#include "faxor/analysis/function_analysis.h"

// What the listing asks about names and lines. Every answer may be empty
// (0): the listing then goes without. The symbol tables of the debug
// information implement it in the program.
class ISymbolLookup {
 public:
  virtual ~ISymbolLookup() = default;
  // Name of the procedure that begins at addr, "" when unknown.
  virtual std::string ProcNameOfAddress(TAddr addr) const { return {}; }
  // Source line of addr, 0 when unknown.
  virtual uint32_t LineOfAddress(TAddr addr) const { return 0; }
  // File name of the module whose image begins at base (a directory part
  // is dropped), "" when unknown.
  virtual std::string ModuleFileName(TAddr base) const { return {}; }
  // Image base of the program's own executable (its names get no module
  // suffix), 0 when none.
  virtual TAddr MainModule() const { return 0; }
  // Name of the exception class at addr (typed handler tables), "" when
  // it cannot be read.
  virtual std::string ClassNameOfAddress(TAddr addr) const { return {}; }
};

// One instruction as one or more lines (no final line break); "" when
// nothing could be decoded. The register state (may be null) is updated;
// with useRegisters, register-indirect branches are resolved through it.
void DisassembleInstr(const IAddressSpace& memory, TAddr code, std::string& text,
                      TRegisterState* registers, bool useRegisters, TInstrInfo& info,
                      const ISymbolLookup* symbols = nullptr);

// The whole function at function, analysed by ParseFunction (its result is
// left in info). crashAddr marks the failing instruction (0: none);
// autoDelimiters adds labels and separators; maxLines > 0 cuts the listing
// to that many lines around the crash instruction. False (and "") when the
// function cannot be analysed.
bool ListFunction(const IAddressSpace& memory, TAddr function, std::string& text, TAddr crashAddr,
                  TFunctionInfo& info, bool autoDelimiters, int maxLines,
                  const ISymbolLookup* symbols = nullptr, const TRuntimeRoutines* routines = nullptr);

// The text when the areas of an analysis overlap and cannot be listed.
extern const char* const kListingInternalError;
