// Cold load of a module's symbol tables from its ZEL/FAXOR resource, as the
// table cache does on an address's first description: the resource's bytes
// copied, the container deciphered, inflated and read, the table made valid.
// Windows-only; run under wine:
//   scripts/build win && scripts/wine build/win/bin/symbol_load_bench.exe [module]
// (default: vontrell.exe beside it). Prints the container's size and its
// share of the module's DWARF (the .debug sections of MODULE.debug beside
// it, or of the module), the first, the fastest and the median load in
// microseconds, the heap that a loaded table holds (its inlined code
// decoded too, as after a stack's inline frames) and the peak while
// loading (counted through this program's operator new and delete, from
// the resource's copy on), then the fastest time of each part of a load;
// then lookups of 100,000 random addresses of the first section (the host
// benchmark's choice), with and without copies, and of the inlined
// procedures there, per second (compare with the host's addr2line and
// llvm-symbolizer rates from symbol_lookup_bench in the same session).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "faxor/debuginfo/packed_table.h"
#include "support/cipher.h"
#include "support/compression.h"
#include "support/files_win.h"
#include "support/text.h"
#include "support/text_win.h"

// Every allocation of the program, counted: the bytes live and their peak
// since the last Reset.
namespace heap {
size_t live = 0, peak = 0;
void Reset() { peak = live; }
}  // namespace heap

void* operator new(size_t n) {
  // The size before the block, kept 8-byte aligned.
  auto* p = static_cast<size_t*>(std::malloc(n + 8));
  if (!p) throw std::bad_alloc();
  *p = n;
  heap::live += n;
  heap::peak = std::max(heap::peak, heap::live);
  return reinterpret_cast<char*>(p) + 8;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<size_t*>(static_cast<char*>(p) - 8);
  heap::live -= *block;
  std::free(block);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

// The bytes of the .debug sections of a PE file (long section names are
// "/offset" into the COFF string table); 0 when it cannot be read.
uint64_t DwarfBytes(const std::u16string& path) {
  FILE* f = _wfopen(WideText(path), L"rb");
  if (!f) return 0;
  const auto read = [f](long at, void* to, size_t n) {
    return std::fseek(f, at, SEEK_SET) == 0 && std::fread(to, 1, n, f) == n;
  };
  uint32_t pe = 0, symbols = 0, symbolCount = 0;
  uint16_t sections = 0, optionalSize = 0;
  uint64_t total = 0;
  if (read(0x3C, &pe, 4) && read(long(pe) + 6, &sections, 2) && read(long(pe) + 12, &symbols, 4) &&
      read(long(pe) + 16, &symbolCount, 4) && read(long(pe) + 20, &optionalSize, 2)) {
    const long strings = long(symbols + symbolCount * 18);
    for (uint16_t i = 0; i < sections; ++i) {
      char header[40];
      if (!read(long(pe) + 24 + optionalSize + 40 * i, header, 40)) break;
      std::string name(header, strnlen(header, 8));
      if (name.size() > 1 && name[0] == '/' && symbols) {
        char longName[64] = {};
        read(strings + std::atol(name.c_str() + 1), longName, sizeof longName - 1);
        name = longName;
      }
      if (name.rfind(".debug", 0) == 0) total += *reinterpret_cast<const uint32_t*>(header + 16);
    }
  }
  std::fclose(f);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::u16string path = ExecutablePath();
  path = path.substr(0, path.find_last_of(u"\\/")) + u"\\vontrell.exe";
  if (argc > 1) path = Utf8ToText(argv[1]);
  const HMODULE module = LoadLibraryExW(WideText(path), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  const HRSRC resource = module ? FindResourceW(module, L"FAXOR", L"ZEL") : nullptr;
  if (!resource) {
    std::fprintf(stderr, "no ZEL/FAXOR resource in the module\n");
    return 1;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> times;
  size_t bytes = 0, publics = 0, tableBytes = 0, peakBytes = 0, inlineBytes = 0;
  times.reserve(200);
  for (int round = 0; round < 200; ++round) {
    LARGE_INTEGER start, stop;
    const size_t before = heap::live;
    heap::Reset();
    QueryPerformanceCounter(&start);
    const HGLOBAL handle = LoadResource(module, resource);
    const auto* data = static_cast<const char*>(LockResource(handle));
    const std::string container(data, SizeofResource(module, resource));
    TMapFile table(path, 0x400000, true);
    table.SetRanges({0x401000, 0, 0, 0});
    const bool ok = LoadPackedTable(table, container, nullptr);
    table.SetValid(ok);
    QueryPerformanceCounter(&stop);
    if (!ok) {
      std::fprintf(stderr, "the container was refused\n");
      return 1;
    }
    times.push_back((stop.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart);
    bytes = container.size();
    publics = table.Publics().size();
    if (round == 0) {
      // The table alone (the resource's copy goes with the load), then with
      // its inlined code decoded where a lookup needs it.
      peakBytes = heap::peak - before;
      tableBytes = heap::live - before - container.capacity() - 1;
      for (const TMfPublic& p : table.Publics()) table.InlineFrames(p.Address + 1);
      inlineBytes = heap::live - before - container.capacity() - 1;
      peakBytes = std::max(peakBytes, heap::peak - before);
    }
  }
  const double first = times.front();
  std::sort(times.begin(), times.end());
  std::printf("container %zu bytes, %zu procedures: first %.0f us, fastest %.0f us, median %.0f us\n", bytes,
              publics, first, times.front(), times[times.size() / 2]);
  {
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
    const std::string_view c(data, SizeofResource(module, resource));
    const auto u32 = [&c](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4 && at + i < c.size(); ++i) v |= uint32_t{static_cast<uint8_t>(c[at + i])} << (8 * i);
      return v;
    };
    const size_t payload = u32(14), block = (34 + payload + 3) / 4 * 4;
    std::printf("payload %zu bytes, inlined code %u bytes\n", payload,
                (u32(30) & kPackedFlagInlineBlock) && block + 4 <= c.size() ? u32(block) : 0u);
  }
  std::u16string dwarfFile = path + u".debug";
  uint64_t dwarf = DwarfBytes(dwarfFile);
  if (dwarf == 0) dwarf = DwarfBytes(dwarfFile = path);
  std::printf("DWARF %llu bytes (%s): container %.3f %% of it\n", static_cast<unsigned long long>(dwarf),
              TextToUtf8(dwarfFile.substr(dwarfFile.find_last_of(u"\\/") + 1)).c_str(),
              dwarf ? 100.0 * double(bytes) / double(dwarf) : 0.0);
  std::printf("heap: loaded table %.3f MB, with its inlined code in use %.3f MB, peak while loading %.3f MB "
              "(the resource's copy included)\n",
              tableBytes / 1e6, inlineBytes / 1e6, peakBytes / 1e6);

  // The parts of a load, each the fastest of its rounds: the key and the
  // deciphering, the inflating, the reading of the stream.
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
  const std::string container(data, SizeofResource(module, resource));
  const int32_t length = static_cast<int32_t>(static_cast<uint8_t>(container[14]) |
                                              static_cast<uint8_t>(container[15]) << 8 |
                                              static_cast<uint8_t>(container[16]) << 16);
  std::string payload = container.substr(34, static_cast<size_t>(length));
  LegacyDecipher({reinterpret_cast<uint8_t*>(payload.data()), payload.size()}, DeriveStreamKey(length));
  const std::string stream = UncompressText(payload);
  double parts[3] = {1e9, 1e9, 1e9};
  for (int round = 0; round < 100; ++round) {
    for (int part = 0; part < 3; ++part) {
      LARGE_INTEGER start, stop;
      QueryPerformanceCounter(&start);
      if (part == 0) {
        std::string p = container.substr(34, static_cast<size_t>(length));
        LegacyDecipher({reinterpret_cast<uint8_t*>(p.data()), p.size()}, DeriveStreamKey(length));
      } else if (part == 1) {
        if (UncompressText(payload).size() != stream.size()) return 1;
      } else {
        TMapFile table(path, 0x400000, true);
        ReadTableStream(table, stream, false);
      }
      QueryPerformanceCounter(&stop);
      parts[part] = std::min(parts[part], (stop.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart);
    }
  }
  std::printf("parts (fastest): key and decipher %.0f us, inflate %.0f us (%zu bytes), read stream %.0f us\n",
              parts[0], parts[1], stream.size(), parts[2]);

  // Lookups: the loaded module's first section, as the host benchmark.
  const auto* image = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(module) & ~uintptr_t(3));
  const auto* nt = image + *reinterpret_cast<const uint32_t*>(image + 0x3C);
  const uint16_t optionalSize = *reinterpret_cast<const uint16_t*>(nt + 20);
  const uint8_t* firstSection = nt + 24 + optionalSize;
  const uint32_t imageBase = *reinterpret_cast<const uint32_t*>(nt + 24 + 28);
  const uint32_t codeLo = imageBase + *reinterpret_cast<const uint32_t*>(firstSection + 12);
  const uint32_t codeHi = codeLo + *reinterpret_cast<const uint32_t*>(firstSection + 8);
  std::mt19937 random(1);
  std::uniform_int_distribution<uint32_t> pick(codeLo, codeHi - 1);
  std::vector<uint32_t> addresses(100000);
  for (uint32_t& a : addresses) a = pick(random);
  TMapFile table(path, imageBase, true);
  table.SetRanges({codeLo, 0, 0, 0});
  table.SetValid(LoadPackedTable(table, container, nullptr));
  for (int kind = 0; kind < 2; ++kind) {
    double fastest = 1e18;
    size_t named = 0;
    for (int round = 0; round < 5; ++round) {
      LARGE_INTEGER start, stop;
      named = 0;
      QueryPerformanceCounter(&start);
      for (uint32_t a : addresses) {
        if (kind == 0) {
          TAddressRef ref;
          named += DescribeAddressRef(table, a, ref);
        } else {
          TAddressInfo info;
          named += DescribeAddressIn(table, a, info);
        }
      }
      QueryPerformanceCounter(&stop);
      fastest = std::min(fastest, double(stop.QuadPart - start.QuadPart) / double(frequency.QuadPart));
    }
    std::printf("lookups %s: %.2f M/s (%zu of %zu named)\n", kind == 0 ? "without copies" : "with copies",
                double(addresses.size()) / fastest / 1e6, named, addresses.size());
  }
  // The inlined procedures at the same addresses (the stack tracer's
  // question for every frame): the first lookup on a fresh table, then the
  // rate.
  TMapFile fresh(path, imageBase, true);
  fresh.SetRanges({codeLo, 0, 0, 0});
  fresh.SetValid(LoadPackedTable(fresh, container, nullptr));
  LARGE_INTEGER start, stop;
  QueryPerformanceCounter(&start);
  const size_t firstFrames = fresh.InlineFrames(addresses[0]).size();
  QueryPerformanceCounter(&stop);
  const double firstInline = (stop.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart;
  // Random addresses mostly fall into another part than the one before
  // (each decoded on its own): the first 2,000 of them, once.
  double fastest = 1e18;
  size_t frames = 0;
  const std::vector<uint32_t> some(addresses.begin(), addresses.begin() + 2000);
  for (int round = 0; round < 1; ++round) {
    frames = 0;
    QueryPerformanceCounter(&start);
    for (uint32_t a : some) frames += table.InlineFrames(a).size();
    QueryPerformanceCounter(&stop);
    fastest = std::min(fastest, double(stop.QuadPart - start.QuadPart) / double(frequency.QuadPart));
  }
  std::printf("inline lookups: first %.0f us (%zu frames), then %.0f /s (%zu frames)\n", firstInline, firstFrames,
              double(some.size()) / fastest, frames);
  // A report's addresses: 400 of them around 8 places (within 2 KB of
  // each), in no order, on a fresh table, looked up twice (the stack's
  // frames, then the report's text).
  std::vector<uint32_t> report;
  for (int place = 0; place < 8; ++place) {
    const uint32_t at = pick(random);
    std::uniform_int_distribution<uint32_t> around(at > codeLo + 2048 ? at - 2048 : codeLo,
                                                 std::min(at + 2048, codeHi - 1));
    for (int i = 0; i < 50; ++i) report.push_back(around(random));
  }
  std::shuffle(report.begin(), report.end(), random);
  TMapFile reportTable(path, imageBase, true);
  reportTable.SetRanges({codeLo, 0, 0, 0});
  reportTable.SetValid(LoadPackedTable(reportTable, container, nullptr));
  frames = 0;
  QueryPerformanceCounter(&start);
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t a : report) frames += reportTable.InlineFrames(a).size();
  QueryPerformanceCounter(&stop);
  std::printf("inline lookups of a report (2 x %zu addresses around 8 places): %.0f us (%zu frames)\n",
              report.size(), (stop.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart, frames);
  return 0;
}
