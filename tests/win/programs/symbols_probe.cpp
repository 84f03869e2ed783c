// Names addresses of its own code through the symbol tables it carries (the
// build embeds them with faxor_debug_info). Prints, one per line:
//   "describe" unit procedure line expected-line     of an address in Probed
//   "proc" the ProcNameOfAddress text of Probed's first byte
//   "zero" the description of address 0 (nothing)
//   "cold" microseconds of loading the table from the resource (cache cleared)
#include <windows.h>

#include <cstdio>
#include <string>

#include "faxor/debuginfo/symbol_lookup_win.h"
#include "faxor/debuginfo/table_cache.h"
#include "support/text.h"

namespace {

int probedLine = 0;
const void* probedAddress = nullptr;

__attribute__((noinline)) const void* Probed() {
  probedLine = __LINE__ + 1;
  const void* here = __builtin_return_address(0);
  asm volatile("" ::: "memory");
  return here;
}

// The address of code on a known line: the return address of a call.
__attribute__((noinline)) int Caller() {
  probedAddress = Probed(); probedLine = __LINE__;
  return probedLine;
}

}  // namespace

int main() {
  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  const auto table = MapFileOfAddress(nullptr);
  Caller();
  // The return address lies after the call; the call's own line is one byte back.
  const void* inCall = static_cast<const char*>(probedAddress) - 1;
  TAddressInfo info;
  const bool found = DescribeAddress(inCall, info);
  std::printf("describe|%s|%s|%d|%d|%d\n", TextToUtf8(info.unitName).c_str(),
              TextToUtf8(info.publicName).c_str(), info.line, probedLine, found ? 1 : 0);
  std::printf("proc|%s\n", TextToUtf8(ProcNameOfAddress(reinterpret_cast<const void*>(&Probed))).c_str());
  TAddressInfo zero;
  std::printf("zero|%d|%zu\n", DescribeAddress(nullptr, zero) ? 1 : 0, zero.publicName.size());
  // Loading again once the process's first use is paid: the table alone.
  TableCacheClear();
  QueryPerformanceCounter(&t0);
  MapFileOfAddress(nullptr);
  QueryPerformanceCounter(&t1);
  std::printf("cold|%lld|%d\n", (t1.QuadPart - t0.QuadPart) * 1000000 / f.QuadPart,
              table->IsValid() ? 1 : 0);
  TableCacheClear();
  return 0;
}
