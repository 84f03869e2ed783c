// Cold load of a module's symbol tables from its ZEL/FAXOR resource, as the
// table cache does on an address's first description: the resource's bytes
// copied, the container deciphered, inflated and read, the table made valid.
// Windows-only; run under wine:
//   scripts/build win && scripts/wine build/win/bin/symbol_load_bench.exe [module]
// (default: vontrell.exe beside it). Prints the container's size and the
// first, the fastest and the median load in microseconds, then the fastest
// time of each part of a load; then lookups of 100,000 random addresses of
// the first section (the host benchmark's choice), with and without copies,
// per second (compare with the host's addr2line and llvm-symbolizer rates
// from symbol_lookup_bench in the same session).
#include <windows.h>

#include <algorithm>
#include <random>
#include <cstdio>
#include <string>
#include <vector>

#include "faxor/debuginfo/packed_table.h"
#include "support/cipher.h"
#include "support/compression.h"
#include "support/files_win.h"
#include "support/text.h"
#include "support/text_win.h"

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
  size_t bytes = 0, publics = 0;
  for (int round = 0; round < 200; ++round) {
    LARGE_INTEGER start, stop;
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
  }
  const double first = times.front();
  std::sort(times.begin(), times.end());
  std::printf("container %zu bytes, %zu procedures: first %.0f us, fastest %.0f us, median %.0f us\n", bytes,
              publics, first, times.front(), times[times.size() / 2]);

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
  return 0;
}
