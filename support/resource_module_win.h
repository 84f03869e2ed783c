// Language resource modules: a resource-only library that holds a module's
// framework resources (its settings with their texts, its assistant forms)
// in another language. A program registers one for a module, or the first
// question about a module finds one beside it: the module's file with its
// ending replaced by the abbreviation of the user interface language
// ("app.DEU", then "app.DE"; LanguageModuleNames in paths.h), loaded as a
// data file. Resources the library lacks still come from the module itself.
// Safe from any thread; nothing raises.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <vector>

// The module's language resource module, or nullptr when it has none (the
// executable for module nullptr).
HMODULE ResourceModuleOf(HMODULE module);

// From now on the module's resources are looked up in resources first;
// nullptr: the module's own only (no library beside it is looked for).
void RegisterResourceModule(HMODULE module, HMODULE resources);

// The abbreviations of the languages a library beside a module is looked
// for with, in order: the user interface language's, then the user
// locale's when it differs (LOCALE_SABBREVLANGNAME, e.g. "DEU").
std::vector<std::u16string> LanguageAbbreviations();

// The bytes of a resource of the module, looked up in its language resource
// module first; empty when neither has it. found (optional) receives the
// module that had it.
std::span<const uint8_t> ModuleResource(HMODULE module, LPCWSTR type, LPCWSTR name, HMODULE* found = nullptr);
