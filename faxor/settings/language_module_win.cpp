// Registering a language resource module from the program (faxor/faxor.h):
// kept apart from the start-up so that a program links only this.
#include "faxor/faxor.h"
#include "faxor/settings/settings_win.h"
#include "support/resource_module_win.h"

void FaxorSetLanguageModule(HMODULE module, HMODULE resources) {
  try {
    if (module == nullptr) module = GetModuleHandleW(nullptr);
    RegisterResourceModule(module, resources);
    if (TFaxorPtr<IFaxorModuleSettings> settings = GetModuleSettings(module)) settings->Reload();
  } catch (...) {
  }
}
