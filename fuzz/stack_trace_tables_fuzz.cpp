// A whole trace over outside data the way a crash gives it: a module whose
// code and .eh_frame are the input's (the table found through its PE
// headers), a few exports, one of them taken for the system's exception
// dispatcher, a stack of the input's words and the thread's registers.
// The tables walk from the registers, through the dispatcher's frame to the
// context it carries, and on above frames they do not cover; the candidates
// decide the rest. The input:
//   0-1   where eip lies (an offset into the code, or into an FDE's range)
//   2, 3  the slots of esp and ebp
//   4, 5  flags (see below)
//   6-7   the code's length (at most a page), 8-9 the .eh_frame's length
//   10-17 the offsets of the exports: the dispatcher, then three others
//         (the third also a framework frame, the fourth the creator)
//   then the code (at RVA $1000), the .eh_frame (at RVA $3000) and the stack.
// Nothing may crash, read outside its buffers or run without end; no phase
// fails, the call stack stays within what the stack can hold, the work
// within the trace's budget and the progress within 0..1000, rising; a trace
// made again on caches of its own gives the same stack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faxor/analysis/stack_tracer.h"
#include "tests/core/fake_symbols.h"
#include "tests/core/pe_builder.h"

namespace {

constexpr TAddr kStack = 0x00100000;
constexpr size_t kHeader = 18;

// flags byte 4
constexpr uint8_t kSymbols = 1, kAfterCall = 2, kExtException = 4, kEipInFde = 8, kNoFramePointer = 16,
                  kThrowAfterCall = 32, kNoRegisters = 64, kNoDispatcher = 128;
// flags byte 5
constexpr uint8_t kCreator = 1, kNoTopItem = 2, kNotExceptThread = 4, kInlined = 8, kTablesOffLast = 16;

std::shared_ptr<const IModuleSymbols> gSymbols;
std::shared_ptr<const IModuleSymbols> SymbolsOf(TAddr) { return gSymbols; }

uint32_t U16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const uint8_t* h = data;
  const uint8_t flags = h[4], more = h[5];
  data += kHeader;
  size -= kHeader;
  const size_t codeSize = std::min<size_t>({U16(h + 6), 0x1000, size});
  const size_t tableSize = std::min<size_t>(U16(h + 8), size - codeSize);

  TTestModule module;
  module.Code.assign(data, data + codeSize);
  if (tableSize) {
    module.ExtraName = ".eh_fram";
    module.Extra.assign(data + codeSize, data + codeSize + tableSize);
  }
  const char* names[] = {"KiUserExceptionDispatcher", "Alpha", "Beta", "Gamma"};
  for (int i = 0; i < 4; ++i)
    module.Exports.emplace_back(names[i], TTestModule::kCodeRva + U16(h + 10 + 2 * i) % 0x1000);
  TPeImageBuffer image;
  if (!image.LoadImage(module.Build())) std::abort();
  std::vector<uint8_t> stackBytes(data + codeSize + tableSize, data + size);
  stackBytes.resize(stackBytes.size() & ~size_t(3));
  if (stackBytes.empty()) return 0;
  const size_t slots = stackBytes.size() / 4;
  TBufferAddressSpace stack(kStack, stackBytes);
  TJointSpace memory;
  memory.Parts = {&image, &stack};

  const TAddr dispatcher = module.CodeAt(U16(h + 10) % 0x1000);
  std::shared_ptr<TFakeSymbols> symbols;
  if (flags & kSymbols) {
    // Publics at the exports' addresses, two lines each, and (when asked)
    // one procedure inlined at the fourth byte of the second export.
    symbols = std::make_shared<TFakeSymbols>();
    for (int i = 0; i < 4; ++i) {
      const TAddr at = module.CodeAt(U16(h + 10 + 2 * i) % 0x1000);
      symbols->Publics[at] = std::u16string(u"Unit1.") + char16_t(u'A' + i);
      symbols->Lines[at] = 10 * (i + 1);
      symbols->Lines[at + 3] = 10 * (i + 1) + 2;
    }
    if (more & kInlined)
      symbols->Inlined[module.CodeAt(U16(h + 12) % 0x1000) + 3] = {{u"Inner", u"Unit2", 40, 38}};
  }
  gSymbols = symbols;

  // The registers: eip in the code (or in an FDE's range), esp and ebp on
  // the stack.
  TAddr eip = module.CodeAt(U16(h) % 0x1000);
  if (flags & kEipInFde) {
    TCallFrameTables tables;
    const TEhFrameTable* table = tables.TableOf(memory, module.Base);
    if (table && !table->Fdes().empty()) {
      const TEhFrameTable::TFde& fde = table->Fdes()[h[0] % table->Fdes().size()];
      eip = fde.Begin + (fde.End > fde.Begin ? h[1] % (fde.End - fde.Begin) : 0);
    }
  }
  const TAddr esp = kStack + TAddr((h[2] * 4u) % stackBytes.size());
  const TAddr ebp = (flags & kNoFramePointer) ? 0 : kStack + TAddr((h[3] * 4u) % stackBytes.size());

  TStackCaches caches;
  const std::vector<TAddr> frameworkFrames{module.CodeAt(U16(h + 14) % 0x1000)};
  TTraceEnvironment env;
  env.memory = &memory;
  env.caches = &caches;
  env.exceptionDispatcher = (flags & kNoDispatcher) ? 0 : dispatcher;
  if (symbols) env.naming.symbols = SymbolsOf;

  TTraceThread t;
  t.stackBottom = kStack;
  t.stackTop = kStack + TAddr(stackBytes.size());
  t.ebp = ebp;
  t.exceptAddr = eip;
  t.exceptThread = !(more & kNotExceptThread);
  t.extException = flags & kExtException;
  t.exceptAddrAfterCall = flags & kThrowAfterCall;
  t.noTopItem = more & kNoTopItem;
  if (more & kCreator) t.creatorAddr = module.CodeAt(U16(h + 16) % 0x1000);
  if (!(flags & kNoRegisters)) t.registers = TCallFrameRegisters::Of(eip, esp, ebp, 0x11, 0x22, 0x33);
  t.registersAfterCall = flags & kAfterCall;

  TTraceOptions plain, terse, framed;
  terse.hideUglyItems = terse.showRelAddrs = terse.showRelLines = true;
  terse.wantCrcs = false;
  framed.showRelLines = true;
  const TTraceOptions* runs[] = {&plain, &terse, &framed};
  for (const TTraceOptions* o : runs) {
    if (o == &framed) {
      env.frameworkFrames = &frameworkFrames;
      env.callFrameTables = !(more & kTablesOffLast);
    }
    TTraceResult r;
    TTraceWork work;
    // progress rises within 0..1000, over every pass of the trace
    int lastProgress = 0;
    const TTraceProgress progress = [&](int v) {
      if (v < lastProgress || v > 1000) std::abort();
      lastProgress = v;
    };
    TraceStack(env, t, *o, r, nullptr, progress, &work);
    // no phase failed
    if (r.text.rfind(u">> internal error", 0) == 0) std::abort();
    // every line an item (a slot, an interrupted instruction, the creator,
    // the top item), each with at most one procedure inlined at it
    const size_t items = slots + 8 + 2;
    if (r.callstack.size() > 2 * items) std::abort();
    // the tables' frames lie in distinct slots
    if (work.exactFrames > slots) std::abort();
    // the deep phases stop at the budget; the candidate scan costs a few
    // steps a slot
    const uint64_t steps = work.locates + work.linkScans + work.decodes + work.recursionSteps;
    if (steps > kTraceWorkBudget + 4 * work.candidates + 64 * work.analyses + kMaxLinkScan) std::abort();
    if (work.items > kMaxStackItems + 8 + 2) std::abort();
  }
  // the same trace on caches of its own gives the same stack
  {
    TStackCaches fresh[2];
    TTraceResult r[2];
    for (int i = 0; i < 2; ++i) {
      env.caches = &fresh[i];
      TraceStack(env, t, plain, r[i]);
    }
    if (r[0].text != r[1].text || r[0].crc1 != r[1].crc1 || r[0].crc2 != r[1].crc2) std::abort();
    env.caches = &caches;
  }
  for (TAddr a : {eip, dispatcher, dispatcher + 0x10, frameworkFrames[0], TAddr(module.Base), kStack})
    FormatStackAddr(env, a, flags & 1, flags & 2);
  gSymbols.reset();
  return 0;
}
