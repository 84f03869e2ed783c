// The call-frame tables of a module are outside data: a damaged or hostile
// image may hold anything in its .eh_frame. The input is the section itself
// (placed at a fixed address; a 4-byte prefix chooses the registers and the
// stack of a walk): it is indexed, every FDE's rows are computed, rows are
// looked up at addresses around each FDE, and a walk over a stack made of
// the input's own words follows the rules. Nothing may crash, read outside
// its buffers or run without end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "faxor/analysis/call_frames.h"
#include "faxor/analysis/pe_image_buffer.h"

namespace {

constexpr TAddr kSection = 0x00402000, kStack = 0x00100000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t choice[4] = {data[0], data[1], data[2], data[3]};
  std::vector<uint8_t> section(data + 4, data + size);
  TBufferAddressSpace memory(kSection, section);
  TEhFrameTable table;
  if (!table.Load(memory, kSection, uint32_t(section.size()))) return 0;
  size_t rows = 0;
  for (const TEhFrameTable::TFde& fde : table.Fdes()) {
    if (fde.Begin >= fde.End) std::abort();
    std::vector<TCfiRow> all;
    if (table.Rows(fde, all)) {
      rows += all.size();
      for (const TCfiRow& r : all)
        if (r.Begin < fde.Begin || r.End > fde.End || r.Begin >= r.End) std::abort();
    }
    TCfiRow row;
    for (TAddr pc : {fde.Begin, TAddr(fde.Begin + (fde.End - fde.Begin) / 2), TAddr(fde.End - 1)})
      if (table.RowAt(pc, row) && !(row.Begin <= pc && pc < row.End)) std::abort();
    if (rows > 100000) break;
  }
  // A walk: the stack is the section's bytes again, the first FDE's code
  // the place to start.
  if (!table.Fdes().empty()) {
    std::vector<uint8_t> stackBytes(section.begin(), section.end());
    stackBytes.resize(stackBytes.size() & ~size_t(3));
    if (stackBytes.empty()) return 0;
    TBufferAddressSpace stack(kStack, stackBytes);
    const TEhFrameTable::TFde& first = table.Fdes()[choice[0] % table.Fdes().size()];
    const TAddr esp = kStack + (choice[1] * 4u) % TAddr(stackBytes.size());
    TCallFrameRegisters regs = TCallFrameRegisters::Of(first.Begin, esp, kStack + choice[2] * 4u, choice[3], 0, 0);
    TCfiRow row;
    if (table.RowAt(first.Begin, row)) {
      TAddr slot = 0;
      TCallFrameRegisters copy = regs;
      UnwindCallFrame(stack, row, copy, slot);
    }
  }
  return 0;
}
