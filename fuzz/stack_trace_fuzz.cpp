// Stack memory is outside data: a thread's stack may hold anything, and the
// code it points into may be anything. The first half of the input is code
// mapped at one address, the second half the stack; the stack is traced with
// and without a frame pointer and through the prepared-stack pass. Nothing
// may crash, read outside the address space or run without end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "faxor/analysis/pe_image_buffer.h"
#include "faxor/analysis/stack_tracer.h"

namespace {

constexpr TAddr kCode = 0x00401000, kStack = 0x00100000;

class TJoined : public IAddressSpace {
 public:
  TJoined(const IAddressSpace& a, const IAddressSpace& b) : A(a), B(b) {}
  bool Read(TAddr addr, void* dest, uint32_t len) const override { return A.Read(addr, dest, len) || B.Read(addr, dest, len); }
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override {
    return A.QueryRegion(addr, info) || B.QueryRegion(addr, info);
  }

 private:
  const IAddressSpace& A;
  const IAddressSpace& B;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const size_t half = size / 2;
  TBufferAddressSpace code(kCode, std::vector<uint8_t>(data, data + half));
  std::vector<uint8_t> stackBytes(data + half, data + size);
  stackBytes.resize(stackBytes.size() & ~size_t(3));
  TBufferAddressSpace stack(kStack, stackBytes);
  TJoined memory(code, stack);
  TStackCaches caches;
  TTraceEnvironment env;
  env.memory = &memory;
  env.caches = &caches;
  TTraceThread t;
  t.stackBottom = kStack;
  t.stackTop = kStack + TAddr(stackBytes.size());
  t.exceptAddr = kCode + (data[0] % half);
  t.exceptThread = true;
  t.extException = data[1] & 1;
  for (TAddr ebp : {TAddr(0), TAddr(kStack + (data[2] % (stackBytes.size() + 1)))}) {
    t.ebp = ebp;
    TTraceResult r;
    TTraceOptions o;
    o.showRelAddrs = data[3] & 1;
    o.showRelLines = data[3] & 2;
    o.hideUglyItems = data[3] & 4;
    TraceStack(env, t, o, r);
    if (r.callstack.size() > stackBytes.size() / 4 + 2) std::abort();
  }
  TTraceThread p = t;
  p.preparedStack = PrepareStack(env, t.ebp, t.stackTop, t.stackBottom);
  TTraceResult r;
  TraceStack(env, p, {}, r);
  FormatStackAddr(env, t.exceptAddr, true, true);
  return 0;
}
