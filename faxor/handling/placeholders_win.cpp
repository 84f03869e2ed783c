/*
 * Fills the placeholder values from the running process and module, and connects the settings to
 * them. ExpandPlaceholders gives names, versions, computer, system and folders as lambdas, so each
 * is only fetched when the text holds its placeholder. It reads the local time once per call.
 * InstallSettingsPlaceholders sets two hooks. One is the version lookup through the settings'
 * VersionVar. The other is the expander the settings use, which goes through ExpandSettingsText to
 * ExpandPlaceholders on a copy of the text.
 */
#include "faxor/handling/placeholders_win.h"

#include <atomic>

#include "faxor/handling/folders_win.h"
#include "faxor/handling/placeholders.h"
#include "faxor/handling/threads_win.h"
#include "faxor/settings/settings.h"
#include "faxor/settings/settings_win.h"
#include "support/paths.h"
#include "support/system_win.h"

namespace {

// Read from any thread. Null until SetVersionVarLookup is called, which leaves only the file
// version.
std::atomic<std::u16string (*)(HMODULE)> versionVarLookup{nullptr};

std::u16string VersionText(HMODULE module) {
  std::u16string version;
  if (auto lookup = versionVarLookup.load()) version = lookup(module);
  // An empty answer from the lookup falls back to the file's version, then to "?".
  if (version.empty()) version = FileVersionText(ModuleFileName(module));
  return version.empty() ? u"?" : version;
}

}  // namespace

void SetVersionVarLookup(std::u16string (*lookup)(HMODULE)) { versionVarLookup = lookup; }

void ExpandPlaceholders(HMODULE module, std::u16string& text, const std::u16string& exceptClass,
                        const std::u16string& errorDetails, const std::u16string& bugReport,
                        const std::u16string* exceptMsg, std::u16string (*filter)(std::u16string_view value)) {
  TPlaceholderSource source;
  source.filter = filter;
  // A null module handle names the executable, so %appname% is the program and %modname% is the
  // given module.
  source.appName = [] { return FileNameOf(ModuleFileName(nullptr)); };
  source.modName = [module] { return FileNameOf(ModuleFileName(module)); };
  source.appVersion = [] { return VersionText(GetModuleHandleW(nullptr)); };
  source.modVersion = [module] { return VersionText(module); };
  source.computerName = [] { return ComputerName(); };
  source.os = [] { return GetOsInfo().description; };
  source.desktop = [] { return SpecialFolder(0x10, false); };
  source.userAppData = [] { return SpecialFolder(0x1A, false); };
  source.commonAppData = [] { return SpecialFolder(0x23, false); };
  source.exceptClass = exceptClass;
  source.errorDetails = errorDetails;
  source.bugReport = bugReport;
  source.exceptMsg = exceptMsg;
  // Taken once, so that %date%, %time% and %datetime% in one text all agree.
  SYSTEMTIME now;
  GetLocalTime(&now);
  source.now = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                now.wMilliseconds};
  ExpandPlaceholderText(text, source);
}

namespace {

std::u16string ExpandSettingsTextOf(uintptr_t module, const std::u16string& text,
                                    const TPlaceholderValues& values) {
  // The module arrives as an integer and is cast back to a handle. The four values keep
  // ExpandSettingsText's order.
  return ExpandSettingsText(reinterpret_cast<HMODULE>(module), text, values.exceptClass,
                            values.exceptMsg, values.bugReport, values.errorDetails);
}

std::u16string SettingsVersionVar(HMODULE module) {
  const TFaxorPtr<IFaxorModuleSettings> settings = GetModuleSettings(module);
  // No settings for the module gives an empty text, so VersionText uses the file version.
  return settings ? settings->VersionVar() : std::u16string();
}

}  // namespace

void InstallSettingsPlaceholders() {
  SetVersionVarLookup(SettingsVersionVar);
  SetPlaceholderExpander(ExpandSettingsTextOf);
}

std::u16string ExpandSettingsText(HMODULE module, const std::u16string& text,
                                  const std::u16string& exceptClass,
                                  const std::u16string& exceptMsg,
                                  const std::u16string& bugReport,
                                  const std::u16string& errorDetails) {
  std::u16string expanded = text;
  // ExpandPlaceholders takes its texts in another order (errorDetails before bugReport). The
  // message is passed by address, so it never reads "Unknown" here, and an empty message removes
  // its placeholder.
  ExpandPlaceholders(module, expanded, exceptClass, errorDetails, bugReport, &exceptMsg);
  return expanded;
}
