// A whole walk over outside data: a module whose .eh_frame is the input's,
// found through its PE headers as in a process, and a stack made of the
// input's words. The input: 4 bytes of choices (where the walk starts, its
// work limit, which return addresses are taken), 2 bytes giving the
// section's length, the section (placed at the module's RVA $3000, its FDEs
// pc-relative into the code at RVA $1000), then the stack. Nothing may crash,
// read outside its buffers or run without end; the walk stays within its
// work limit and on its stack, a smaller limit gives a prefix of a larger
// one's frames, and every frame is what one step by the rows of its code
// gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "faxor/analysis/call_frames.h"
#include "tests/core/pe_builder.h"

namespace {

constexpr TAddr kStack = 0x00100000;

// One step as the walk takes it, without its row cache: false where a walk
// has to end.
bool Step(const IAddressSpace& memory, TCallFrameTables& tables, bool first, bool afterCall,
          TCallFrameRegisters& regs, TAddr& raSlot) {
  const TAddr eip = regs.Value[crEip];
  const TAddr pc = first && !afterCall ? eip : eip - 1;
  TCfiRow row;
  if (const TEhFrameTable* table = tables.TableFor(memory, pc)) {
    if (!table->RowAt(pc, row)) return false;
  } else {
    uint8_t op = 0;
    if (!first || !ReadByte(memory, eip, op) || (op != 0xC3 && op != 0xC2)) return false;
    row.Cfa.Kind = ckRegOffset;
    row.Cfa.Reg = crEsp;
    row.Cfa.Offset = 4;
    row.Regs[crEip].Kind = ckOffset;
    row.Regs[crEip].Offset = -4;
  }
  return UnwindCallFrame(memory, row, regs, raSlot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t* choice = data;
  size_t sectionSize = size_t(data[4]) | size_t(data[5]) << 8;
  data += 6;
  size -= 6;
  sectionSize = std::min(sectionSize, size);
  if (sectionSize == 0) return 0;

  TTestModule module;
  module.ExtraName = ".eh_fram";
  module.Extra.assign(data, data + sectionSize);
  module.Code.assign(0x100, 0x90);
  module.Code[choice[0]] = (choice[3] & 1) ? 0xC3 : 0x90;  // a ret where a walk may start outside the tables
  TPeImageBuffer image;
  if (!image.LoadImage(module.Build())) std::abort();
  std::vector<uint8_t> stackBytes(data + sectionSize, data + size);
  stackBytes.resize(stackBytes.size() & ~size_t(3));
  if (stackBytes.empty()) return 0;
  TBufferAddressSpace stack(kStack, stackBytes);
  TJointSpace memory;
  memory.Parts = {&image, &stack};
  const TAddr stackTop = kStack + TAddr(stackBytes.size());

  TCallFrameTables tables;
  const TEhFrameTable* table = tables.TableOf(memory, module.Base);
  // the start: an FDE's code (or the byte choice[0] of the code), the stack
  // pointer and frame pointer somewhere on the stack
  TAddr eip = module.CodeAt(choice[0]);
  if (table && !table->Fdes().empty() && (choice[3] & 2)) {
    const TEhFrameTable::TFde& fde = table->Fdes()[choice[0] % table->Fdes().size()];
    eip = fde.Begin + (choice[1] % (fde.End - fde.Begin));
  }
  const TAddr esp = kStack + (choice[1] * 4u) % TAddr(stackBytes.size());
  const TAddr ebp = kStack + (choice[2] * 4u) % TAddr(stackBytes.size());
  const TCallFrameRegisters start = TCallFrameRegisters::Of(eip, esp, ebp, 0x11, 0x22, 0x33);
  const bool afterCall = choice[3] & 4;
  // all return addresses, or those into the module's code
  const bool anyReturn = choice[3] & 8;
  auto judge = [&](TAddr ra) { return anyReturn || (module.CodeAt(0) < ra && ra <= module.CodeAt(0x1000)); };
  const size_t maxFrames = stackBytes.size() / 4 + 1;

  TCallFrameWork full;
  full.Limit = 200000;
  TCallFrameRegisters last;
  const std::vector<TExactFrame> frames =
      WalkCallFrames(memory, tables, start, kStack, stackTop, judge, maxFrames, &last, afterCall, &full);
  if (full.Spent > full.Limit + 1 || frames.size() > maxFrames) std::abort();

  // every frame on the stack, above its callee's, and what one step gives
  TCallFrameRegisters regs = start;
  TCallFrameTables fresh;
  for (size_t i = 0; i < frames.size(); ++i) {
    const TExactFrame& f = frames[i];
    if (f.CalleeEsp != regs.Value[crEsp] || f.CalleeEsp < kStack || f.RaSlot < f.CalleeEsp ||
        uint64_t(f.RaSlot) + 4 > stackTop)
      std::abort();
    if (i > 0 && f.CalleeEsp <= frames[i - 1].RaSlot) std::abort();
    TAddr raSlot = 0;
    if (!Step(memory, fresh, i == 0, afterCall, regs, raSlot) || raSlot != f.RaSlot ||
        regs.Value[crEip] != f.ReturnAddr)
      std::abort();
  }
  // last: the registers of the outermost frame found
  if (regs.Known != last.Known) std::abort();
  for (unsigned r = 0; r < kCfiColumns; ++r)
    if (regs.Has(r) && regs.Value[r] != last.Value[r]) std::abort();

  // a smaller limit ends the same walk earlier
  TCallFrameWork part;
  part.Limit = full.Spent / (2 + choice[2] % 8);
  const std::vector<TExactFrame> prefix =
      WalkCallFrames(memory, tables, start, kStack, stackTop, judge, maxFrames, nullptr, afterCall, &part);
  if (part.Spent > part.Limit + 1 || prefix.size() > frames.size()) std::abort();
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i].RaSlot != frames[i].RaSlot || prefix[i].ReturnAddr != frames[i].ReturnAddr) std::abort();
  return 0;
}
