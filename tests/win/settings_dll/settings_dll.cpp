// A library with its own copy of the framework and its own settings
// (settings.txt: NoSettings true), loaded by win_tests to check that every
// copy in a process shares one settings registry.
#include <windows.h>

#include <cstdint>

#include "faxor/settings/settings_win.h"

#define EXPORT extern "C" __declspec(dllexport)

// The smtp port as this copy reads it through GetModuleSettings(module).
EXPORT uint32_t SettingsDll_GetSmtpPort(HMODULE module) { return GetModuleSettings(module)->GetSmtpPort(); }
EXPORT int SettingsDll_SetSmtpPort(HMODULE module, uint32_t port) {
  return GetModuleSettings(module)->SetSmtpPort(port) ? 1 : 0;
}
// The module whose settings GetModuleSettings gives for this library.
EXPORT HMODULE SettingsDll_OwnSettingsModule() { return reinterpret_cast<HMODULE>(GetModuleSettings(FrameworkModule())->Module()); }
// The module whose settings govern an address, as this copy finds them.
EXPORT HMODULE SettingsDll_AddressSettingsModule(const void* address) {
  return reinterpret_cast<HMODULE>(GetAddressSettings(address)->Module());
}
// The table record this copy reaches for a module (shared records are equal).
EXPORT const void* SettingsDll_TableOf(HMODULE module) {
  const TFaxorPtr<IFaxorModuleSettings> s = GetModuleSettings(module);
  return dynamic_cast<IFaxorSettingsEx&>(*s).GetSelf()->SettingsRecord();
}
// Holds (or lets go of) a settings object of the executable in this copy.
EXPORT void SettingsDll_Hold(int hold) {
  static TFaxorPtr<IFaxorModuleSettings> held;
  held = hold != 0 ? GetModuleSettings(nullptr) : nullptr;
}
