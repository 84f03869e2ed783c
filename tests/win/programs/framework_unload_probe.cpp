// A program (with the framework's settings and its own symbol tables, not
// the framework) that loads a library carrying the framework and has it
// name an address of the program (the program's table goes into the
// library's cache):
//   framework_unload_probe finish     the library's finalisation run in place:
//                                     prints "before P T" and "after P T"
//                                     (plug-ins registered, tables cached)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

using TExport = uint32_t (*)();
using TDescribe = uint32_t (*)(const void* address);

// Named by the library: an address of the program's own code.
__attribute__((noinline)) uint32_t Described(TDescribe describe) {
  return describe(reinterpret_cast<const void*>(&Described));
}

TExport Export(HMODULE library, const char* name) {
  return reinterpret_cast<TExport>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string word = argc > 1 ? argv[1] : "";
  if (word == "finish") {
    HMODULE library = LoadLibraryW(L"framework_unload_dll.dll");
    const auto describe = library ? reinterpret_cast<TDescribe>(reinterpret_cast<void*>(
                                        GetProcAddress(library, "UnloadDll_Describe")))
                                  : nullptr;
    const TExport plugins = library ? Export(library, "UnloadDll_Plugins") : nullptr;
    const TExport finish = library ? Export(library, "UnloadDll_FinishNow") : nullptr;
    if (!describe || !plugins || !finish) return 3;
    const uint32_t tables = Described(describe);
    Say("before " + std::to_string(plugins()) + " " + std::to_string(tables));
    const uint32_t left = finish();
    Say("after " + std::to_string(left >> 16) + " " + std::to_string(left & 0xFFFF));
    FreeLibrary(library);
    return 0;
  }
  return 3;
}
