// The x86 decoder against its peers on the same bytes in one run: linear
// sweeps over the code sections of wine's DLLs and over the synthetic corpus
// of the rarer opcode rows, with DecodeInstr (no register state), Capstone
// (detail off), Zydis (minimal mode, no operands) and a plain loop that only
// touches every byte. Then function analysis and listings per function.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "faxor/analysis/disassembly.h"
#include "faxor/analysis/pe_image_buffer.h"

namespace {

// One stretch of bytes to sweep. Bytes points at Size bytes, and Addr is the virtual address of
// the first of them. Wine ranges take the section's begin, and the synthetic range takes the fixed
// base 0x10000000.
struct TCodeRange {
  const uint8_t* Bytes;
  size_t Size;
  TAddr Addr;
};

// Images and SyntheticBytes hold the loaded data for the whole run; the single Synthetic range
// points into SyntheticBytes. WineBytes is the sum of the sizes of all wine code ranges.
struct TCorpus {
  std::vector<TPeImageBuffer> Images;
  std::vector<TCodeRange> Wine, Synthetic;
  std::vector<uint8_t> SyntheticBytes;
  size_t WineBytes = 0;
};

const TCorpus& Corpus() {
  // A function-local static is built once, on the first call, so loading happens outside any timed
  // loop; every later call returns the same corpus.
  static const TCorpus corpus = [] {
    TCorpus c;
    const char* names[] = {"msvcrt", "kernelbase", "ntdll", "gdi32", "user32", "ole32"};
    c.Images.reserve(std::size(names));
    for (const char* name : names) {
      TPeImageBuffer image;
      // A DLL that fails to load is skipped, so Images can hold fewer than six images; msvcrt is
      // then not necessarily at index 0.
      if (!image.LoadFile(std::string("/usr/lib/i386-linux-gnu/wine/i386-windows/") + name + ".dll")) continue;
      c.Images.push_back(std::move(image));
    }
    // Only sections flagged Code become ranges, one range per section.
    for (const TPeImageBuffer& image : c.Images)
      for (const auto& s : image.Sections)
        if (s.Code) {
          c.Wine.push_back({image.View(s.Begin, s.Size), s.Size, s.Begin});
          c.WineBytes += s.Size;
        }
    // If the file is missing or unreadable, SyntheticBytes stays empty and the one synthetic range
    // has size 0, so its sweeps do no work.
    std::ifstream in(X86_SYNTHETIC_CORPUS, std::ios::binary);
    c.SyntheticBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    c.Synthetic.push_back({c.SyntheticBytes.data(), c.SyntheticBytes.size(), 0x10000000});
    return c;
  }();
  return corpus;
}

// 0 selects the wine ranges; any other argument selects the synthetic one.
const std::vector<TCodeRange>& Ranges(int which) { return which == 0 ? Corpus().Wine : Corpus().Synthetic; }

template <class TStep>
void Sweep(benchmark::State& state, TStep step) {
  const auto& ranges = Ranges(int(state.range(0)));
  size_t bytes = 0, instructions = 0;
  for (auto _ : state) {
    for (const TCodeRange& r : ranges) {
      for (size_t at = 0; at < r.Size;) {
        // Every step counts as an instruction, including a one-byte skip over bytes a decoder
        // rejected.
        at += step(r.Bytes + at, r.Size - at, TAddr(r.Addr + at));
        ++instructions;
      }
      bytes += r.Size;
    }
  }
  // bytes grows on every iteration, so the total covers all iterations and the framework reports
  // throughput from it.
  state.SetBytesProcessed(int64_t(bytes));
  // kIsRate divides the count by elapsed time, giving instructions per second.
  state.counters["instr/s"] = benchmark::Counter(double(instructions), benchmark::Counter::kIsRate);
}

void BM_DecodeInstr(benchmark::State& state) {
  Sweep(state, [](const uint8_t* p, size_t n, TAddr addr) -> size_t {
    TInstrInfo info;
    DecodeInstr(p, n, addr, info);
    // Keeps the decode from being optimised away.
    benchmark::DoNotOptimize(info.Target);
    return info.NextInstr - addr;
  });
}

void BM_Capstone(benchmark::State& state) {
  csh handle;
  // Opening and setup happen before Sweep, outside the timed loop.
  cs_open(CS_ARCH_X86, CS_MODE_32, &handle);
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_OFF);
  cs_insn* insn = cs_malloc(handle);
  Sweep(state, [&](const uint8_t* p, size_t n, TAddr addr) -> size_t {
    uint64_t address = addr;
    size_t left = n;
    // cs_disasm_iter advances only these local copies; Sweep's own offset moves the position. A
    // failed decode skips one byte, like Zydis does.
    return cs_disasm_iter(handle, &p, &left, &address, insn) ? insn->size : 1;
  });
  cs_free(insn, 1);
  cs_close(&handle);
}

void BM_ZydisMinimal(benchmark::State& state) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  Sweep(state, [&](const uint8_t* p, size_t n, TAddr) -> size_t {
    ZydisDecodedInstruction instr;
    ZydisDecoderContext context;
    return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &context, p, n, &instr)) ? instr.length : 1;
  });
}

// A baseline that reads every byte once; sum is unsigned, so any overflow wraps.
void BM_TouchBytes(benchmark::State& state) {
  const auto& ranges = Ranges(int(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const TCodeRange& r : ranges)
      for (size_t i = 0; i < r.Size; ++i) sum += r.Bytes[i];
    benchmark::DoNotOptimize(sum);
    // The byte count is added outside the summing loop, once per range per iteration.
    for (const TCodeRange& r : ranges) bytes += r.Size;
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// Range argument: 0 the wine DLLs' code, 1 the synthetic corpus.
BENCHMARK(BM_DecodeInstr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZydisMinimal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capstone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TouchBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every export of msvcrt.dll analysed (or listed) once per iteration.
void PerFunction(benchmark::State& state, bool list) {
  // at(0) throws std::out_of_range when no DLL loaded at all.
  const TPeImageBuffer& image = Corpus().Images.at(0);
  // Exports are listed once, before timing starts.
  const std::vector<TExport> exports = ExportList(image, image.Base);
  const TRuntimeRoutines none;
  size_t functions = 0;
  for (auto _ : state) {
    for (const TExport& e : exports) {
      TFunctionInfo info;
      if (list) {
        std::string text;
        ListFunction(image, e.Address, text, 0, info, true, 0, nullptr, &none);
        benchmark::DoNotOptimize(text.data());
      } else {
        ParseFunction(image, e.Address, info, &none);
        benchmark::DoNotOptimize(info.CodeLen);
      }
      ++functions;
    }
  }
  state.counters["functions/s"] = benchmark::Counter(double(functions), benchmark::Counter::kIsRate);
  // kIsRate combined with kInvert reports time per function instead of functions per second.
  state.counters["us/function"] =
      benchmark::Counter(double(functions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParseFunction(benchmark::State& state) { PerFunction(state, false); }
void BM_ListFunction(benchmark::State& state) { PerFunction(state, true); }
BENCHMARK(BM_ParseFunction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFunction)->Unit(benchmark::kMillisecond);

}  // namespace
