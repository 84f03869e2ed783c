// Filling in the placeholders of framework texts from the running process.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Replaces the placeholders in text (see placeholders.h) with the facts of
// the process and of module: names, versions, the local date and time, the
// computer, the system, folders, and the given exception texts. A missing
// message (nullptr) reads "Unknown". filter, when given, is applied to
// every value before it is put in (HtmlEscape for a web page).
void ExpandPlaceholders(HMODULE module, std::u16string& text, const std::u16string& exceptClass,
                        const std::u16string& errorDetails, const std::u16string& bugReport,
                        const std::u16string* exceptMsg,
                        std::u16string (*filter)(std::u16string_view value) = nullptr);

// The hook through which the settings text reader expands its texts: the
// settings object's module and its four report values (a plain settings
// object passes the placeholders themselves, so they survive).
std::u16string ExpandSettingsText(HMODULE module, const std::u16string& text,
                                  const std::u16string& exceptClass,
                                  const std::u16string& exceptMsg,
                                  const std::u16string& bugReport,
                                  const std::u16string& errorDetails);

// Makes the settings expand the placeholders of their texts with the facts
// of the running process (and take module versions from VersionVar).
// Called when the first settings object of the process is made.
void InstallSettingsPlaceholders();

// The module's version text from its settings (VersionVar); set by the
// settings when they start. Without it, or when it gives an empty text, the
// version of the module's file is used, then "?".
void SetVersionVarLookup(std::u16string (*lookup)(HMODULE module));
