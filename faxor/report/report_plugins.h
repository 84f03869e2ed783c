// Report plug-ins: named functions whose text becomes a header line or a
// section of its own, chosen and ordered by the option `Plugins`; and the
// layouts of the three built-in lists (modules, processes, hardware). The
// Windows side (report_plugins_win.h) gathers the lists' facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class IFaxorException;

using TBugReportPluginA = std::string (*)();
using TBugReportPluginW = std::u16string (*)();
using TBugReportPluginExA = std::string (*)(IFaxorException* exceptIntf);
using TBugReportPluginExW = std::u16string (*)(IFaxorException* exceptIntf);

struct TBugReportPlugin {
  std::u16string name, description;
  TBugReportPluginA procOldA = nullptr;
  TBugReportPluginW procOldW = nullptr;
  TBugReportPluginExA procNewA = nullptr;
  TBugReportPluginExW procNewW = nullptr;
  bool ownSection = true;
};

// Appends an entry (a name may be registered more than once).
void RegisterBugReportPlugin(const std::u16string& name, const std::u16string& description, TBugReportPluginA proc, bool ownSection);
void RegisterBugReportPlugin(const std::u16string& name, const std::u16string& description, TBugReportPluginW proc, bool ownSection);
void RegisterBugReportPlugin(const std::u16string& name, const std::u16string& description, TBugReportPluginExA proc, bool ownSection);
void RegisterBugReportPlugin(const std::u16string& name, const std::u16string& description, TBugReportPluginExW proc, bool ownSection);
// Removes the first entry of exactly that name; none: nothing happens.
void UnregisterBugReportPlugin(const std::u16string& name);
// A copy of the registry, in registration order.
std::vector<TBugReportPlugin> BugReportPlugins();

// The registered plug-ins the `Plugins` value names ('|'-separated, found
// without regard to case, first match), in its order, with their name as
// registered; unknown names are left out.
std::vector<TBugReportPlugin> SelectedPlugins(std::u16string_view pluginsOption);
// Runs one plug-in (8-bit results converted). Errors propagate to the caller.
std::u16string CallBugReportPlugin(const TBugReportPlugin& plugin, IFaxorException* report);
// How 8-bit results become text (the process's code page on Windows; Latin-1 by default).
void SetBugReportPluginAnsiText(std::u16string (*convert)(std::string_view));

// ---- The built-in lists' layouts ----------------------------------------------------
struct TModuleListEntry {
  uint32_t base = 0;
  std::u16string fileName, version, folder;
};
// "00400000 name.exe  1.2.3.4 C:\folder", ascending base, padded columns.
std::u16string FormatModuleList(std::vector<TModuleListEntry> modules);

struct TProcessEntry {
  uint32_t id = 0, session = 0, gdi = 0, user = 0, priorityClass = 0;
  std::u16string fileName, folder;
};
// The priority class text ("normal", ..., "" for none, "$hex" otherwise).
std::u16string PriorityClassText(uint32_t priorityClass);
// Splits a full image name into file name and folder.
void SplitProcessPath(const std::u16string& path, std::u16string& fileName, std::u16string& folder);
// One line per process in the given order, padded columns; a session
// column only when some process has a non-zero session.
std::u16string FormatProcessList(const std::vector<TProcessEntry>& processes);

struct THardwareDevice {
  std::u16string name, driver;  // driver: "" or the version text
};
struct THardwareClass {
  std::u16string name;
  std::vector<THardwareDevice> devices;
};
// Adds a device to the sorted class list (classes and devices ordered
// without regard to case; an equal class reused; equal devices all kept).
void AddHardwareDevice(std::vector<THardwareClass>& classes, const std::u16string& className,
                       const THardwareDevice& device);
// "+ class" lines, each followed by its "  - device (driver x)" lines.
std::u16string FormatHardwareList(const std::vector<THardwareClass>& classes);
// The driver part of a device from its driver key's values: the version
// (or date) when the provider is named, not "(..." and not Microsoft.
std::u16string DriverText(const std::u16string& provider, const std::u16string& version, const std::u16string& date);
