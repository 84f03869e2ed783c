// The settings of the modules of a process under Windows: the executable's
// resource, the registry that copies of the framework share, the search
// for the settings that govern a module or an address.
#include "faxor/settings/settings_win.h"

#include <gtest/gtest.h>

#include <memory>

#include "../core/vontrell_settings_expect.h"
#include "faxor/handling/faxor_message.h"
#include "process_runner.h"
#include "support/text_win.h"

namespace {

// GetModuleHandleW(nullptr) gives the handle of the process's own executable image, which every
// expectation here compares settings modules against.
HMODULE Exe() { return GetModuleHandleW(nullptr); }
// Module() is an integer, so it is cast back to HMODULE for comparison with loader handles; a
// settings object without a resource reports 0, which equals a null handle.
HMODULE ModuleOf(const TFaxorPtr<IFaxorModuleSettings>& s) { return reinterpret_cast<HMODULE>(s->Module()); }

// Probes the shared registry by opening its named mapping for this process id; a failed open means
// no copy of the framework holds it now.
bool RegistryExists() {
  const HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, SettingsMappingName(GetCurrentProcessId()).c_str());
  if (mapping == nullptr) return false;
  // The probe's own handle is closed at once, because an open handle would keep the mapping alive
  // and every later expectation that the registry is gone would fail.
  CloseHandle(mapping);
  return true;
}

TEST(SettingsWin, TheExecutablesResourceGivesItsValues) {
  // win_tests carries the same settings resource as vontrell.exe.
  const TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(nullptr);
  EXPECT_EQ(ModuleOf(s), Exe());
  ExpectVontrellSettings(*s);

  const std::u16string exe = EnvironmentText(u"VONTRELL_BIN") + u"\\vontrell.exe";
  // LOAD_LIBRARY_AS_DATAFILE maps vontrell.exe for its resources only, without running its code in
  // this process.
  const HMODULE vontrell = LoadLibraryExW(WideText(exe), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(vontrell, nullptr);
  const std::span<const uint8_t> theirs = SettingsResource(vontrell);
  const std::span<const uint8_t> ours = SettingsResource(Exe());
  // The two-range std::equal also compares lengths, so two empty resources would pass; the size
  // floor rules that out.
  ASSERT_GT(ours.size(), 17u);
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin(), ours.end()));
  // And vontrell.exe's resource itself, read through its module handle.
  {
    // The inner scope releases v before FreeLibrary unmaps the image its resource was read from.
    const TFaxorPtr<IFaxorModuleSettings> v = GetModuleSettings(vontrell);
    EXPECT_EQ(ModuleOf(v), vontrell);
    ExpectVontrellSettings(*v);
  }
  FreeLibrary(vontrell);
}

TEST(SettingsWin, ParsingTheResourceGivesAFreshTable) {
  int32_t capacity = 0;
  int32_t count = 0;
  // ParseSettingsResource builds a table apart from the shared registry and reports its capacity
  // and used count through the references; it is released with FreeSettingsTable given the same
  // pair.
  TFaxorProperty* props = ParseSettingsResource(Exe(), capacity, count);
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(capacity, 147);
  EXPECT_EQ(count, 137);  // every line of the text, SmtpPort twice
  EXPECT_EQ(props[FindSettingsProperty(count, props, "HttpPort")].vInt, 80);
  FreeSettingsTable(capacity, count, props);
  // kernel32.dll carries no settings resource, so both the parse and the lookup come back null.
  EXPECT_EQ(ParseSettingsResource(GetModuleHandleW(L"kernel32.dll"), capacity, count), nullptr);
  EXPECT_EQ(FindSettingsResource(GetModuleHandleW(L"kernel32.dll")), nullptr);
}

TEST(SettingsWin, KernelObjectNamesEndInTheProcessIdInHexadecimal) {
  // The id is written in lowercase hex without leading zeros: 4660 is 0x1234, giving "$1234", and
  // 0 gives "$0".
  EXPECT_EQ(SettingsMutexName(4660), "FaxorSettingsMtx$1234");
  EXPECT_EQ(SettingsMappingName(0xABCDEF), "FaxorSettingsBuf2$abcdef");
  EXPECT_EQ(SettingsMutexName(0), "FaxorSettingsMtx$0");
}

TEST(SettingsWin, TheRegistryLivesWhileSettingsObjectsDo) {
  // The registry exists only while some settings object lives, so this assertion also requires
  // that no earlier test in the process still holds one.
  ASSERT_FALSE(RegistryExists());
  {
    TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(nullptr);
    EXPECT_TRUE(RegistryExists());
    EXPECT_TRUE(s->SetSmtpPort(2525));
    // A second object, fetched afresh, sees 2525 because both objects read the one shared table.
    EXPECT_EQ(GetModuleSettings(nullptr)->GetSmtpPort(), 2525u);
  }
  EXPECT_FALSE(RegistryExists());
  // The table went with the last object: a new one reads the resource again.
  EXPECT_EQ(GetModuleSettings(nullptr)->GetSmtpPort(), 25u);
}

// For a module without a resource the object is invalid: its setters report failure and its
// getters give defaults, here AutoSave true.
TEST(SettingsWin, ModulesWithoutResourceHaveInvalidSettings) {
  const TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(GetModuleHandleW(L"kernel32.dll"));
  EXPECT_FALSE(s->IsValid());
  EXPECT_EQ(s->Module(), 0u);
  EXPECT_FALSE(s->SetAutoSave(false));
  EXPECT_TRUE(s->GetAutoSave());
}

TEST(SettingsWin, CallerAndHeapAddressesGetTheExecutablesSettings) {
  EXPECT_EQ(ModuleOf(GetCallerSettings()), Exe());
  const auto block = std::make_unique<int[]>(1000);
  // A heap block and the null address lie in no module image, yet both resolve to the executable's
  // settings.
  EXPECT_EQ(ModuleOf(GetAddressSettings(block.get())), Exe());
  EXPECT_EQ(ModuleOf(GetAddressSettings(nullptr)), Exe());
  EXPECT_EQ(ModuleOf(FindLinkedSettings()), Exe());
}

// The test library with its own copy of the framework.
class SettingsLibrary : public ::testing::Test {
 protected:
  // Loads the library that carries its own copy of the framework and resolves each export; an
  // ASSERT failure here ends the test before its body runs.
  void SetUp() override {
    library = LoadLibraryW(WideText(EnvironmentText(u"VONTRELL_BIN") + u"\\settings_test.dll"));
    ASSERT_NE(library, nullptr);
    getPort = reinterpret_cast<uint32_t (*)(HMODULE)>(GetProcAddress(library, "SettingsDll_GetSmtpPort"));
    setPort = reinterpret_cast<int (*)(HMODULE, uint32_t)>(GetProcAddress(library, "SettingsDll_SetSmtpPort"));
    ownModule = reinterpret_cast<HMODULE (*)()>(GetProcAddress(library, "SettingsDll_OwnSettingsModule"));
    addressModule = reinterpret_cast<HMODULE (*)(const void*)>(GetProcAddress(library, "SettingsDll_AddressSettingsModule"));
    tableOf = reinterpret_cast<const void* (*)(HMODULE)>(GetProcAddress(library, "SettingsDll_TableOf"));
    hold = reinterpret_cast<void (*)(int)>(GetProcAddress(library, "SettingsDll_Hold"));
    ASSERT_TRUE(getPort && setPort && ownModule && addressModule && tableOf && hold);
  }
  void TearDown() override {
    // Unloading the library destroys its static held object, so the following check demands that
    // neither copy still keeps the registry.
    if (library != nullptr) FreeLibrary(library);
    EXPECT_FALSE(RegistryExists());
  }

  HMODULE library = nullptr;
  uint32_t (*getPort)(HMODULE) = nullptr;
  int (*setPort)(HMODULE, uint32_t) = nullptr;
  HMODULE (*ownModule)() = nullptr;
  HMODULE (*addressModule)(const void*) = nullptr;
  const void* (*tableOf)(HMODULE) = nullptr;
  void (*hold)(int) = nullptr;
};

TEST_F(SettingsLibrary, BothCopiesShareTheExecutablesTable) {
  const TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(nullptr);
  // Equal record addresses from both copies show that the library joined the table this copy
  // created rather than building its own.
  EXPECT_EQ(tableOf(nullptr), dynamic_cast<IFaxorSettingsEx&>(*s).GetSelf()->SettingsRecord());
  EXPECT_TRUE(s->SetSmtpPort(2525));
  EXPECT_EQ(getPort(nullptr), 2525u);  // seen through the library's copy
  EXPECT_EQ(setPort(nullptr, 465), 1);
  EXPECT_EQ(s->GetSmtpPort(), 465u);   // and back
  // Reload reads the resource again, dropping the 465 written through the library back to 25 for
  // both copies.
  s->Reload();
  EXPECT_EQ(getPort(nullptr), 25u);
}

TEST_F(SettingsLibrary, TheLastCopyToLetGoFreesTheRegistryForAll) {
  TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(nullptr);  // this copy creates the registry
  // After hold(1) the library's static object is the only holder once s is reset, so the registry
  // must outlive this copy's last reference.
  hold(1);
  s.reset();
  EXPECT_TRUE(RegistryExists());
  hold(0);  // the library's copy frees it
  EXPECT_FALSE(RegistryExists());
  // This copy does not keep the freed registry's address.
  s = GetModuleSettings(nullptr);
  EXPECT_TRUE(RegistryExists());
  EXPECT_EQ(s->GetSmtpPort(), 25u);
  EXPECT_EQ(getPort(nullptr), 25u);
}

TEST_F(SettingsLibrary, ALibraryWithNoSettingsGetsTheExecutablesSettings) {
  EXPECT_EQ(ownModule(), Exe());
  // The library's settings say NoSettings, so the search for its module falls through to the
  // executable's settings.
  EXPECT_EQ(ModuleOf(GetModuleSettings(library)), Exe());
  EXPECT_EQ(getPort(library), 25u);  // not the library's 99
  // Code of the library is governed by the executable's settings too.
  EXPECT_EQ(ModuleOf(GetAddressSettings(reinterpret_cast<const void*>(GetProcAddress(library, "SettingsDll_GetSmtpPort")))),
            Exe());
  const auto block = std::make_unique<int[]>(1000);
  EXPECT_EQ(addressModule(block.get()), Exe());
}

// Stores the first language found through the LONG_PTR and returns FALSE to end the enumeration
// there; the damaged data must be written under that same language so it replaces the existing
// entry instead of being added beside it.
BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
  *reinterpret_cast<WORD*>(found) = language;
  return FALSE;
}

// Joins caption and text with ": ", the form the expected message at the end of the
// damaged-resource test is written in.
void CollectMessage(void* texts, const std::string& caption, const std::string& text) {
  static_cast<std::vector<std::string>*>(texts)->push_back(caption + ": " + text);
}

TEST(SettingsWin, ADamagedResourceShowsItsMessageThroughTheSink) {
  // A copy of the test library whose settings hold an invalid type byte
  // after Enabled.
  TempFolder folder;
  const std::u16string original = EnvironmentText(u"VONTRELL_BIN") + u"\\settings_test.dll";
  const std::u16string copy = folder / u"damaged.dll";
  ASSERT_TRUE(CopyFileTo(original, copy));
  WORD language = 0;
  {
    const HMODULE data = LoadLibraryExW(WideText(original), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EnumResourceLanguagesW(data, reinterpret_cast<LPCWSTR>(RT_RCDATA), L"TFAXOR", FirstLanguage,
                           reinterpret_cast<LONG_PTR>(&language));
    FreeLibrary(data);
  }
  static const char kDamaged[] =
      "TPF0\x06TFaxor\x05" "Faxor\x07" "Enabled\x09\x0a" "NoSettings\x08\x08" "SmtpPort\x05\x19\x00\x00\x00\x00";
  // Building from pointer and length keeps the embedded zero bytes, and subtracting one drops only
  // the null the literal appends.
  const std::string damaged(kDamaged, sizeof kDamaged - 1);
  const HANDLE update = BeginUpdateResourceW(WideText(copy), FALSE);
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(UpdateResourceW(update, reinterpret_cast<LPCWSTR>(RT_RCDATA), L"TFAXOR", language,
                              const_cast<char*>(damaged.data()), static_cast<DWORD>(damaged.size())));
  // EndUpdateResourceW with FALSE writes the replaced resource into the copy on disk.
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));

  std::vector<std::string> messages;
  // The sink goes in before the load so that any message raised while the library loads or its
  // settings are read is collected; the previous route is put back before the comparison.
  const TFaxorMessageRoute previous = SetFaxorMessageSink(CollectMessage, &messages);
  const HMODULE library = LoadLibraryW(WideText(copy));
  ASSERT_NE(library, nullptr);
  {
    const TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(library);
    EXPECT_EQ(ModuleOf(s), library);
    EXPECT_TRUE(s->Enabled());
    // The settings still count as the library's own and Enabled still reads true; only the port
    // falls back to its default.
    EXPECT_EQ(s->GetSmtpPort(), 0u);  // after the fault: the default
  }
  SetFaxorMessageSink(previous.sink, previous.context);
  FreeLibrary(library);
  EXPECT_EQ(messages, std::vector<std::string>{"Faxor: Internal error: Invalid settings resource ($5)."});
}

}  // namespace

namespace {

TEST(SettingsWin, TextsExpandPlaceholdersOfTheirModule) {
  const TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(nullptr);
  ASSERT_TRUE(s);
  // The raw property keeps the placeholder, while the getter expands it to the executable's file
  // name.
  EXPECT_EQ(dynamic_cast<IFaxorSettingsEx&>(*s).GetSelf()->GetPropRawStr("TitleBar"), u"%appname%");
  EXPECT_EQ(s->GetTitleBar(), u"win_tests.exe");
  // The frozen message is never expanded.
  EXPECT_EQ(s->GetFrozenMsg(), u"The application seems to be frozen.");
}

}  // namespace
