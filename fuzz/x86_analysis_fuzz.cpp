// Code bytes are outside data: random bytes mapped at an address (or, when
// they start with "MZ", loaded as a PE image) are decoded, analysed and
// listed. Nothing may read outside the mapped bytes except through the
// address space (which answers "unreadable"), crash or run without end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "faxor/analysis/disassembly.h"
#include "faxor/analysis/pe_image_buffer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Analyse(const IAddressSpace& memory, TAddr entry) {
  TFunctionInfo info;
  TRuntimeRoutines routines;
  routines.Halt[0] = entry + 0x40;
  routines.AnyExceptionHandler = entry + 0x80;
  routines.FinallyHandler = entry + 0x90;
  routines.OnExceptionHandler = entry + 0xA0;
  routines.ForeignExceptionHelper = entry + 0xB0;
  std::string text;
  if (ListFunction(memory, entry, text, entry + 3, info, true, 20, nullptr, &routines)) {
    Check(info.IsValid && info.CodeLen > 0 && !text.empty());
    for (const TCodeArea& a : info.CodeAreas) Check(a.AreaEnd >= a.AreaBegin);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z') {
    TPeImageBuffer image;
    if (image.LoadImage(std::vector<uint8_t>(data, data + size))) {
      size_t n = 0;
      for (const TExport& e : ExportList(image, image.Base)) {
        if (++n > 16) break;
        Analyse(image, e.Address);
      }
    }
    return 0;
  }
  if (size < 2) return 0;
  const TAddr base = 0x401000;
  const TAddr entry = base + data[0] % (size - 1);
  TBufferAddressSpace memory(base, std::vector<uint8_t>(data + 1, data + size));

  // Linear sweep with and without register state.
  TRegisterState regs{};
  for (TAddr at = base; at < base + size - 1;) {
    TInstrInfo plain, tracked;
    DecodeInstr(data + 1 + (at - base), size - 1 - (at - base), at, plain);
    DecodeInstr(memory, at, &regs, true, tracked);
    Check(plain.NextInstr > at && plain.NextInstr - at <= kMaxInstrLen);
    Check(tracked.NextInstr == plain.NextInstr);
    std::string line;
    TInstrInfo listed;
    DisassembleInstr(memory, at, line, nullptr, true, listed);
    Check(!line.empty());
    at = plain.NextInstr;
  }
  Analyse(memory, entry);
  return 0;
}
