// Trace time of one thread's stack: a chain of frame-pointer frames through
// distinct functions (20 and 50 levels, as a report's threads have them),
// cold (empty caches) and warm (functions analysed already), the same chain
// without frame pointers, and a 2 MB stack full of plausible return
// addresses (the hostile case the work budget bounds).
#include <benchmark/benchmark.h>

#include <cstring>

#include "faxor/analysis/pe_image_buffer.h"
#include "faxor/analysis/stack_tracer.h"
#include "tests/core/pe_builder.h"

namespace {

constexpr TAddr kStackBase = 0x00100000;
constexpr uint32_t kStackSize = 2u << 20;

class TJoined : public IAddressSpace {
 public:
  std::vector<const IAddressSpace*> Parts;
  bool Read(TAddr addr, void* dest, uint32_t len) const override {
    for (auto* p : Parts)
      if (p->Read(addr, dest, len)) return true;
    return false;
  }
  bool QueryRegion(TAddr addr, TRegionInfo& info) const override {
    for (auto* p : Parts)
      if (p->QueryRegion(addr, info)) return true;
    return false;
  }
};

// Function i at $40 * i: push ebp; mov ebp,esp; call function i + 1 (the
// last one faults with mov eax,[0]); pop ebp; ret. Exported as f<i>.
struct TChain {
  TTestModule module;
  TPeImageBuffer image;
  TBufferAddressSpace stack{kStackBase, std::vector<uint8_t>(kStackSize, 0)};
  TJoined memory;
  TTraceThread thread;

  TChain(int depth, bool framePointers) {
    module.Base = 0x10000000;
    module.Code.assign(0x40 * (depth + 1), 0xCC);
    for (int i = 0; i <= depth; ++i) {
      uint8_t* f = module.Code.data() + 0x40 * i;
      f[0] = 0x55, f[1] = 0x89, f[2] = 0xE5;
      if (i < depth) {
        const uint32_t d = 0x40 * (i + 1) - (0x40 * i + 8);
        f[3] = 0xE8;
        std::memcpy(f + 4, &d, 4);
      } else {
        f[3] = 0xA1, f[4] = f[5] = f[6] = f[7] = 0;
      }
      f[8] = 0x5D, f[9] = 0xC3;
      module.Exports.push_back({"f" + std::to_string(i), TTestModule::kCodeRva + 0x40 * i});
    }
    image.LoadImage(module.Build());
    memory.Parts = {&image, &stack};
    // frames from the top down: return address, saved ebp
    TAddr sp = kStackBase + kStackSize - 16, ebp = 0;
    for (int i = 0; i < depth; ++i) {
      put(sp -= 4, module.CodeAt(0x40 * i + 8));
      put(sp -= 4, framePointers ? ebp : 0);
      ebp = sp;
      sp -= 16;  // locals
    }
    thread.stackBottom = sp;
    thread.stackTop = kStackBase + kStackSize;
    thread.ebp = framePointers ? ebp : 0;
    thread.exceptAddr = module.CodeAt(0x40 * depth + 3);
    thread.exceptThread = thread.extException = true;
  }
  void put(TAddr at, uint32_t v) { std::memcpy(stack.Data.data() + (at - kStackBase), &v, 4); }
};

void Trace(benchmark::State& state, TChain& chain, bool warm) {
  TStackCaches caches;
  TTraceEnvironment env;
  env.memory = &chain.memory;
  env.caches = &caches;
  TTraceWork work;
  size_t lines = 0;
  for (auto _ : state) {
    if (!warm) caches.Clear();
    TTraceResult r;
    TraceStack(env, chain.thread, {}, r, nullptr, nullptr, &work);
    lines = r.callstack.size();
    benchmark::DoNotOptimize(r.text.data());
  }
  state.counters["lines"] = double(lines);
  state.counters["items"] = double(work.items);
  state.counters["steps"] = double(work.locates + work.linkScans + work.decodes + work.recursionSteps);
}

void BM_FramePointerChain(benchmark::State& state) {
  TChain chain(int(state.range(0)), true);
  Trace(state, chain, state.range(1) != 0);
}
BENCHMARK(BM_FramePointerChain)->ArgNames({"depth", "warm"})->Args({20, 0})->Args({20, 1})->Args({50, 0})->Args({50, 1});

void BM_FrameLessChain(benchmark::State& state) {
  TChain chain(int(state.range(0)), false);
  Trace(state, chain, state.range(1) != 0);
}
BENCHMARK(BM_FrameLessChain)->ArgNames({"depth", "warm"})->Args({20, 0})->Args({50, 0})->Args({50, 1});

void BM_HostileTwoMegabyteStack(benchmark::State& state) {
  TChain chain(8, false);
  uint32_t seed = 12345;
  for (uint32_t off = 0; off < kStackSize; off += 4) {
    seed = seed * 1103515245u + 12345u;
    chain.put(kStackBase + off, chain.module.CodeAt(0x40 * ((seed >> 16) % 8) + 8));
  }
  chain.thread.stackBottom = kStackBase;
  Trace(state, chain, false);
}
BENCHMARK(BM_HostileTwoMegabyteStack)->Unit(benchmark::kMillisecond);

}  // namespace
