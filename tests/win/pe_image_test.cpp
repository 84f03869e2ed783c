/*
 * Checks the PE image readers against what the system reports for the same loaded modules. Each
 * test finds or loads a system DLL, asks the image reader and the matching system call for the
 * same fact, and compares the two answers. The export tests walk the export name table directly,
 * resolve every name both ways, and follow each address back to a name. The resource test gathers
 * type and name keys through the system's resource enumeration callbacks, which share one
 * TResourceList through their LONG_PTR argument, and then compares ImageResourceBytes with
 * LoadResourceBytes for each key.
 */
#include "support/pe_image_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/memory_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// Every named export of a loaded module.
std::vector<std::string> ExportNames(HMODULE module) {
  std::vector<std::string> names;
  const TLoadedImageBytes image(module);
  TExportTables exports;
  // If the image bytes or its export tables cannot be read, the list stays empty, and the caller's
  // EXPECT_FALSE(names.empty()) reports that module.
  if (!image.valid() || !ReadExportTables(image, image.headers(), exports)) return names;
  // numberOfNames counts only named exports, so exports reachable by ordinal alone are not visited
  // here.
  for (uint32_t i = 0; i < exports.numberOfNames; ++i) {
    uint32_t nameRva = 0;
    std::string name;
    // Each name table entry is a 4-byte RVA of a zero-terminated name, so entry i sits at
    // addressOfNames + 4 * i; for example, i = 3 reads the RVA at offset 12. An entry whose RVA or
    // text cannot be read is skipped, and the walk goes on.
    if (image.ReadU32(exports.addressOfNames + 4 * i, nameRva) && image.ReadText(nameRva, name))
      names.push_back(name);
  }
  return names;
}

// wine's own 32-bit system DLLs, forwarders included (kernel32 forwards to
// kernelbase and ntdll, wmi and security forward wholesale).
const wchar_t* const kModules[] = {L"kernel32.dll", L"ntdll.dll", L"user32.dll", L"msvcrt.dll",
                                   L"advapi32.dll", L"secur32.dll", L"security.dll", L"wmi.dll",
                                   L"shlwapi.dll", L"version.dll"};

TEST(PeImage, ExportsAgreeWithGetProcAddress) {
  size_t forwarded = 0;  // exports whose code lies in another module
  for (const wchar_t* file : kModules) {
    HMODULE module = LoadLibraryW(file);
    ASSERT_NE(module, nullptr);
    const std::vector<std::string> names = ExportNames(module);
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) {
      const FARPROC expected = GetProcAddress(module, name.c_str());
      // Forwarded exports are compared too, so both lookups must end at the same final address,
      // even when it lies in another module.
      const FARPROC found = ImageProcAddress(module, name);
      EXPECT_EQ(found, expected) << name;
      // A name that neither lookup resolves has no address to trace back.
      if (!found) continue;
      // The address's export name leads back to the same address (another
      // name of the same code when there are aliases).
      HMODULE owner = nullptr;
      // UNCHANGED_REFCOUNT finds the owning module without pinning it. If the call fails, owner
      // stays null and the export is counted as forwarded.
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(found), &owner);
      // An address owned by another module is a forwarded export. It is only counted, because
      // ExportNameOfAddress is asked about this module alone.
      if (owner != module) {
        ++forwarded;
        continue;
      }
      const std::u16string back = ExportNameOfAddress(module, reinterpret_cast<void*>(found), false);
      ASSERT_FALSE(back.empty()) << name;
      // A result that starts with '#' is not passed to GetProcAddress as a name, so the round trip
      // stops there.
      if (back[0] == u'#') continue;
      // The round trip is checked by address, so an alias of the same code passes as well.
      EXPECT_EQ(GetProcAddress(module, TextToUtf8(back).c_str()), found) << name;
    }
  }
  // The list includes wholesale forwarders, so more than 100 forwarded exports must have been met
  // across all modules.
  EXPECT_GT(forwarded, 100u);
}

TEST(PeImage, DoubleCheckReadsTheSameFromTheFile) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  // With the third argument true, the lookup reads the module's file, going by the test's name.
  // Either way, these three kernel32 exports must match GetProcAddress.
  for (const char* name : {"GetTickCount", "HeapAlloc", "CreateFileW"})
    EXPECT_EQ(ImageProcAddress(kernel, name, true), GetProcAddress(kernel, name)) << name;
}

TEST(PeImage, OrdinalsHeadersAndMisses) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const IMAGE_NT_HEADERS* headers = ImageNtHeaders(kernel);
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  const IMAGE_DATA_DIRECTORY* exports = ImageDataDirectory(kernel, IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(exports, nullptr);
  // DataDirectory[0] is the export entry (IMAGE_DIRECTORY_ENTRY_EXPORT is 0), so the helper must
  // return that same entry.
  EXPECT_EQ(exports->VirtualAddress, headers->OptionalHeader.DataDirectory[0].VirtualAddress);

  // The directory is read straight from memory at module base + RVA, which works because kernel32
  // is mapped as an image.
  const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
      reinterpret_cast<const char*>(kernel) + exports->VirtualAddress);
  const unsigned base = directory->Base;
  // Ordinals start at the directory's Base, not at 0. A value below 0x10000 cast to LPCSTR is
  // GetProcAddress's ordinal form; for example, with Base 1 the loop compares ordinals 1 to 40.
  for (unsigned ordinal = base; ordinal < base + 40; ++ordinal)
    EXPECT_EQ(ImageProcByOrdinal(kernel, ordinal),
              GetProcAddress(kernel, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal))))
        << ordinal;

  EXPECT_EQ(ImageProcAddress(kernel, "NoSuchExportAnywhere"), nullptr);
  // One byte past the module base lies in the headers and not in any export, so no name comes
  // back.
  EXPECT_EQ(ExportNameOfAddress(kernel, reinterpret_cast<const char*>(kernel) + 1, false), u"");
  int local = 0;
  // A stack variable has no image headers, so the header lookup must give null instead of reading
  // garbage offsets.
  EXPECT_EQ(ImageNtHeaders(reinterpret_cast<HMODULE>(&local)), nullptr);
  EXPECT_EQ(ImageNtHeaders(nullptr), nullptr);
  // Address 16 lies in the unmapped lowest page, so the lookup must return null without faulting.
  EXPECT_EQ(ImageProcAddress(reinterpret_cast<HMODULE>(16), "x"), nullptr);
}

TEST(PeImage, ExportNamesUnmangled) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const FARPROC tick = GetProcAddress(kernel, "GetTickCount");
  // With true, an undecorated C export such as GetTickCount comes back under its plain name.
  EXPECT_EQ(ExportNameOfAddress(kernel, reinterpret_cast<void*>(tick), true), u"GetTickCount");
}

// Resources of a module as FindResourceW names them.
struct TResourceList {
  // Type and name keys of the resources that have exactly one language, the only ones compared,
  // since the byte lookups name no language.
  std::vector<std::pair<TResourceKey, TResourceKey>> items;
  // Names with zero or several languages that were left out of the comparison.
  size_t multilingual = 0;
};

TResourceKey KeyOf(const wchar_t* value) {
  // An integer id (IS_INTRESOURCE) becomes {id, empty name}, and a string becomes {0, name};
  // AsResourceName turns these back by testing for an empty name.
  if (IS_INTRESOURCE(value)) return {static_cast<uint16_t>(reinterpret_cast<uintptr_t>(value)), u""};
  return {0, FromWide(value)};
}

BOOL CALLBACK CountLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR count) {
  // Adds one to the int that count points to for each language; returning TRUE keeps the
  // enumeration going.
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

BOOL CALLBACK AddName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR list) {
  auto* resources = reinterpret_cast<TResourceList*>(list);
  int languages = 0;
  // languages starts at 0, so a name whose language enumeration reports nothing is counted as
  // multilingual and skipped.
  EnumResourceLanguagesW(module, type, name, CountLanguage, reinterpret_cast<LONG_PTR>(&languages));
  if (languages == 1)
    resources->items.emplace_back(KeyOf(type), KeyOf(name));
  else
    ++resources->multilingual;
  return TRUE;
}

BOOL CALLBACK AddType(HMODULE module, LPWSTR type, LONG_PTR list) {
  // The same list pointer is passed on to the name callback. Returning TRUE continues with the
  // next type whatever EnumResourceNamesW returned.
  EnumResourceNamesW(module, type, AddName, list);
  return TRUE;
}

const wchar_t* AsResourceName(const TResourceKey& key) {
  return key.name.empty() ? MAKEINTRESOURCEW(key.id) : WideText(key.name);
}

TEST(PeImage, ResourceWalkAgreesWithTheSystem) {
  size_t compared = 0;
  for (const wchar_t* file : {L"user32.dll", L"comctl32.dll", L"shell32.dll", L"comdlg32.dll"}) {
    HMODULE module = LoadLibraryW(file);
    ASSERT_NE(module, nullptr);
    TResourceList resources;
    EnumResourceTypesW(module, AddType, reinterpret_cast<LONG_PTR>(&resources));
    for (const auto& [type, name] : resources.items) {
      // LoadResourceBytes gives the system's answer, and ImageResourceBytes gets the same keys and
      // must return the same bytes.
      const std::string expected = LoadResourceBytes(module, AsResourceName(type), AsResourceName(name));
      EXPECT_EQ(ImageResourceBytes(module, type, name), expected)
          << TextToUtf8(type.name) << type.id << "/" << TextToUtf8(name.name) << name.id;
      ++compared;
    }
  }
  // Across the four modules, more than 100 single-language resources must have been compared, so
  // an empty enumeration cannot pass.
  EXPECT_GT(compared, 100u);
  // Type 10 is RT_RCDATA. A name that user32 does not carry must give an empty string, not an
  // error.
  EXPECT_EQ(ImageResourceBytes(GetModuleHandleW(L"user32.dll"), {10, u""}, {0, u"NO_SUCH"}), "");
}

TEST(PeImage, ResourcesOfAModule) {
  // user32 carries string tables and dialogs.
  HMODULE user = GetModuleHandleW(L"user32.dll");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(LoadResourceBytes(user, RT_RCDATA, L"NO_SUCH_RESOURCE"), "");
  HMODULE comctl = LoadLibraryExW(L"user32.dll", nullptr, 0);
  // String tables are stored in blocks of 16, so block id 1 holds strings 0 to 15 and must not be
  // empty.
  EXPECT_FALSE(LoadResourceBytes(comctl, RT_STRING, MAKEINTRESOURCEW(1)).empty());
}

}  // namespace

namespace {

TEST(PeImage, ModuleOfAddress) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  void* module = nullptr;
  std::string name;
  // An address 0x1000 into kernel32 lies inside its mapped image, so both the module and its file
  // name must be found.
  ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<const char*>(kernel) + 0x1000, module, name));
  EXPECT_EQ(module, kernel);
  ASSERT_GE(name.size(), 12u);
  // CharLowerA lowercases the buffer in place and returns it, so the last 12 characters are
  // compared without regard to case.
  EXPECT_EQ(CharLowerA(name.data()) + name.size() - 12, std::string("kernel32.dll"));
  const auto heap = std::make_unique<int>(0);
  // Heap memory belongs to no module, and neither does address 16.
  EXPECT_FALSE(ModuleOfAddress(heap.get(), module, name));
  EXPECT_FALSE(ModuleOfAddress(reinterpret_cast<const void*>(16), module, name));
}

}  // namespace
