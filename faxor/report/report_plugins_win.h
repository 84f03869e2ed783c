// The framework's own report plug-ins on Windows: the loaded modules, the
// running processes and the installed hardware; and how plug-ins reach a
// report's header and sections.
#pragma once

#include <string>
#include <utility>
#include <vector>

class TIFaxorException;

std::u16string ModuleListText();
std::u16string ProcessListText();
std::u16string HardwareListText();

// Registers "hardware", "processes" and "modules" (in that order) once;
// UnregisterBuiltinPlugins removes them again by name.
void RegisterBuiltinPlugins();
void UnregisterBuiltinPlugins();

// The header lines of the header plug-ins `Plugins` lists (label: the
// plug-in's name; a failing one is left out), for the header builder.
void AddPluginHeaderItems(TIFaxorException& report, std::vector<std::pair<std::u16string, std::u16string>>& items);
// One section per section plug-in `Plugins` lists, in its order, with the
// plug-in's text (">> internal error in plugin" when it fails).
void AddPluginSections(TIFaxorException& report);
// Installs the built-in plug-ins and, unless a sections builder exists
// already, one that adds the plug-in sections (the thread sections' builder
// places the plug-in sections itself and fills them in its completion).
void InstallReportPluginHooks();
