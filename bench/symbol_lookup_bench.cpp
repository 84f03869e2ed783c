// Symbol lookups on vontrell.exe's own tables against the peers on the same
// 100,000 random code addresses: DescribeAddressIn on the loaded container
// against addr2line -f -C and llvm-symbolizer (one process for the whole
// batch each; items/s is lookups per second of wall time, as the peers run
// as processes of their own). Also the container's load.
// Needs the Windows build (build/win) for the executable and its tables.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "faxor/debuginfo/packed_table.h"
#include "support/cipher.h"
#include "support/compression.h"
#include "support/pe_image.h"

namespace {

// Lookups per iteration; the items counts below multiply iterations by this.
constexpr int kAddresses = 100000;

// A file that cannot be opened gives an empty string.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// codeLo and codeHi bound the first section as a half-open range; ok stays false unless every step
// of Fixture succeeded.
struct TFixture {
  std::string container;
  uint32_t codeLo = 0, codeHi = 0;
  std::vector<uint32_t> addresses;
  std::string addressFile;
  bool ok = false;
};

const TFixture& Fixture() {
  // Built once, so all benchmarks share the same addresses and the same address file.
  static const TFixture f = [] {
    TFixture f;
    f.container = ReadAll(VONTRELL_SYMBOLS);
    const std::string exe = ReadAll(VONTRELL_EXE);
    const TBufferImageBytes image(exe.data(), exe.size());
    TPeHeaders h;
    uint32_t base = 0, va = 0, size = 0;
    // Offset 28 of the PE32 optional header is ImageBase; offsets 8 and 12 of the first section
    // header are its VirtualSize and VirtualAddress. Any failed read returns the fixture with ok
    // false.
    if (f.container.empty() || !ReadPeHeaders(image, h) || !image.ReadU32(h.optionalHeader() + 28, base) ||
        !image.ReadU32(h.sectionTable() + 8, size) || !image.ReadU32(h.sectionTable() + 12, va))
      return f;
    // For example base 0x400000 and section address 0x1000 give 0x401000; a size of 0x2000 makes
    // codeHi 0x403000, one past the last byte.
    f.codeLo = base + va;
    f.codeHi = f.codeLo + size;
    std::mt19937 random(1);
    // The distribution's bounds are inclusive, hence codeHi - 1.
    std::uniform_int_distribution<uint32_t> pick(f.codeLo, f.codeHi - 1);
    // TMPDIR when set, else /tmp.
    f.addressFile = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/symbol_lookup_bench.txt";
    std::ofstream out(f.addressFile);
    for (int i = 0; i < kAddresses; ++i) {
      f.addresses.push_back(pick(random));
      // One 0x-prefixed hex address per line, the form the peers read from their standard input.
      out << "0x" << std::hex << f.addresses.back() << "\n";
    }
    f.ok = true;
    return f;
  }();
  return f;
}

void BM_LoadContainer(benchmark::State& state) {
  const TFixture& f = Fixture();
  // SkipWithError returns void, so returning it both marks the run and leaves it.
  if (!f.ok) return state.SkipWithError("build/win first (vontrell.exe and its tables)");
  for (auto _ : state) {
    // A fresh table each iteration, so every load starts from nothing.
    TMapFile t(u"", 0x400000, true);
    t.SetRanges({f.codeLo, 0, 0, 0});
    benchmark::DoNotOptimize(LoadPackedTable(t, f.container, nullptr));
  }
  state.counters["container bytes"] = static_cast<double>(f.container.size());
}
BENCHMARK(BM_LoadContainer)->Unit(benchmark::kMicrosecond);

void BM_DescribeAddress(benchmark::State& state) {
  const TFixture& f = Fixture();
  if (!f.ok) return state.SkipWithError("build/win first (vontrell.exe and its tables)");
  TMapFile t(u"vontrell.exe", 0x400000, true);
  t.SetRanges({f.codeLo, 0, 0, 0});
  // Loaded once, outside the timed loop, so only the lookups are measured.
  LoadPackedTable(t, f.container, nullptr);
  t.SetValid(true);
  for (auto _ : state) {
    // Every iteration looks up all 100,000 addresses.
    for (uint32_t a : f.addresses) {
      TAddressInfo info;
      DescribeAddressIn(t, a, info);
      benchmark::DoNotOptimize(info);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAddresses);
}
// Wall time, to match the peers, whose work happens in processes of their own.
BENCHMARK(BM_DescribeAddress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DescribeAddressRef(benchmark::State& state) {
  const TFixture& f = Fixture();
  if (!f.ok) return state.SkipWithError("build/win first (vontrell.exe and its tables)");
  TMapFile t(u"vontrell.exe", 0x400000, true);
  t.SetRanges({f.codeLo, 0, 0, 0});
  LoadPackedTable(t, f.container, nullptr);
  t.SetValid(true);
  for (auto _ : state) {
    for (uint32_t a : f.addresses) {
      TAddressRef ref;
      DescribeAddressRef(t, a, ref);
      benchmark::DoNotOptimize(ref);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAddresses);
}
BENCHMARK(BM_DescribeAddressRef)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file the peers read the DWARF from: vontrell.exe.debug beside the
// executable when the build moved it there.
std::string DwarfFile() {
  const std::string split = std::string(VONTRELL_EXE) + ".debug";
  // An ifstream converts to true only when the file opened.
  return std::ifstream(split) ? split : std::string(VONTRELL_EXE);
}

void RunPeer(benchmark::State& state, const std::string& command) {
  const TFixture& f = Fixture();
  if (!f.ok) return state.SkipWithError("build/win first (vontrell.exe and its tables)");
  // The addresses come from the file and all output is thrown away, so the time covers process
  // start, reading the debug data and every lookup.
  const std::string full = command + " < " + f.addressFile + " > /dev/null 2>&1";
  for (auto _ : state) {
    // A non-zero exit stops this benchmark, naming the command.
    if (std::system(full.c_str()) != 0) return state.SkipWithError(("failed: " + command).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kAddresses);
}

void BM_Addr2line(benchmark::State& state) {
  RunPeer(state, "i686-w64-mingw32-addr2line -f -C -e " + DwarfFile());
}
// One iteration is one batch of 100,000 lookups.
BENCHMARK(BM_Addr2line)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LlvmSymbolizer(benchmark::State& state) {
  RunPeer(state, "llvm-symbolizer --obj=" + DwarfFile());
}
BENCHMARK(BM_LlvmSymbolizer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

namespace {

// The parts of a load: the key and the deciphering, the inflating, the stream.
void BM_LoadParts(benchmark::State& state) {
  const TFixture& f = Fixture();
  if (!f.ok) return state.SkipWithError("build/win first (vontrell.exe and its tables)");
  // Bytes 14 to 16 form a 24-bit little-endian length; the & 0xFF undoes char sign extension. For
  // example 0x10, 0x27, 0x00 give 10,000.
  const int32_t length = static_cast<int32_t>(f.container[14] & 0xFF) |
                         (f.container[15] & 0xFF) << 8 | (f.container[16] & 0xFF) << 16;
  std::string payload = f.container.substr(34, static_cast<size_t>(length));
  // Deciphers in place, with the key derived from the length.
  LegacyDecipher({reinterpret_cast<uint8_t*>(payload.data()), payload.size()}, DeriveStreamKey(length));
  // Prepared once: case 1 inflates the deciphered payload and case 2 reads this stream.
  const std::string stream = UncompressText(payload);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: {
        // A fresh copy each iteration, because deciphering in place would otherwise work on bytes
        // already deciphered.
        std::string p = f.container.substr(34, static_cast<size_t>(length));
        LegacyDecipher({reinterpret_cast<uint8_t*>(p.data()), p.size()}, DeriveStreamKey(length));
        benchmark::DoNotOptimize(p);
        break;
      }
      case 1:
        benchmark::DoNotOptimize(UncompressText(payload));
        break;
      default: {
        // A fresh table for each read.
        TMapFile t(u"", 0x400000, true);
        benchmark::DoNotOptimize(ReadTableStream(t, stream, false));
      }
    }
  }
  // Any range other than 0 or 1 is the stream read.
  state.SetLabel(state.range(0) == 0 ? "key and decipher" : state.range(0) == 1 ? "inflate" : "read stream");
}
BENCHMARK(BM_LoadParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
