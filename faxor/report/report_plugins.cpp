/*
 * Keeps the process-wide list of bug report plug-ins, picks and runs the ones the Plugins option
 * names, and lays out the module, process and hardware lists as text. Registration, removal and
 * copying all go through one mutex; SelectedPlugins matches against a copy, so plug-ins run
 * without the lock held. The layouts pad each column to its widest entry plus one space and join
 * lines with CRLF, with no break after the last.
 */
#include "faxor/report/report_plugins.h"

#include <algorithm>
#include <mutex>

#include "support/text.h"
#include "support/held_locks.h"

namespace {

// The registry and its lock are never destroyed: the framework's
// finalisation, which runs after every other static object of its module
// has gone, still unregisters its own plug-ins.
std::mutex& RegistryLock() {
  // Allocated once and never deleted, so the lock outlives every other static object.
  static auto* lock = new std::mutex;
  return *lock;
}
// Converter for 8-bit plug-in results; Latin-1 until SetBugReportPluginAnsiText installs another.
std::u16string (*gAnsiText)(std::string_view) = WidenLatin1;
std::vector<TBugReportPlugin>& Registry() {
  static auto* registry = new std::vector<TBugReportPlugin>;
  return *registry;
}

void Add(TBugReportPlugin entry) {
  // Appends under the registry lock, so concurrent registrations keep every entry.
  TLockHold<std::mutex> hold(RegistryLock());
  Registry().push_back(std::move(entry));
}

std::u16string PadRight(std::u16string text, size_t width) {
  // Text already at or beyond the width is returned unchanged, never cut.
  if (text.size() < width) text.append(width - text.size(), u' ');
  return text;
}

std::u16string LowerHex(uint64_t value, int width) {
  std::u16string text = HexTextOf(value, width, u'0');
  // HexTextOf's leading '$' is dropped, so 0x400000 at width 8 becomes "00400000".
  if (!text.empty() && text[0] == u'$') text.erase(0, 1);
  return text;
}

std::u16string JoinLines(const std::vector<std::u16string>& lines) {
  std::u16string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += u"\r\n";
    text += lines[i];
  }
  return text;
}

}  // namespace

// Defines one RegisterBugReportPlugin overload per function type; each fills only the pointer
// field matching its type and leaves the other three null.
#define FAXOR_REGISTER(type, field)                                                                        \
  void RegisterBugReportPlugin(const std::u16string& name, const std::u16string& description, type proc, \
                               bool ownSection) {                                                       \
    TBugReportPlugin entry;                                                                              \
    entry.name = name;                                                                                   \
    entry.description = description;                                                                     \
    entry.field = proc;                                                                                  \
    entry.ownSection = ownSection;                                                                       \
    Add(std::move(entry));                                                                               \
  }
FAXOR_REGISTER(TBugReportPluginA, procOldA)
FAXOR_REGISTER(TBugReportPluginW, procOldW)
FAXOR_REGISTER(TBugReportPluginExA, procNewA)
FAXOR_REGISTER(TBugReportPluginExW, procNewW)
#undef FAXOR_REGISTER

void UnregisterBugReportPlugin(const std::u16string& name) {
  TLockHold<std::mutex> hold(RegistryLock());
  auto& registry = Registry();
  auto found = std::find_if(registry.begin(), registry.end(), [&](const TBugReportPlugin& p) { return p.name == name; });
  // Only the first match is removed; a name registered twice keeps its later entry.
  if (found != registry.end()) registry.erase(found);
}

std::vector<TBugReportPlugin> BugReportPlugins() {
  TLockHold<std::mutex> hold(RegistryLock());
  // The copy is taken under the lock, so callers iterate it without holding the lock while other
  // threads register.
  return Registry();
}

std::vector<TBugReportPlugin> SelectedPlugins(std::u16string_view pluginsOption) {
  const std::vector<TBugReportPlugin> registry = BugReportPlugins();
  std::vector<TBugReportPlugin> selected;
  size_t start = 0;
  // Using <= lets the last segment, even an empty one, be examined. Example: "modules||Hardware"
  // splits into "modules", "" and "Hardware"; the empty one is skipped and the others match
  // without regard to case, in that order. A name listed twice is selected twice.
  while (start <= pluginsOption.size()) {
    size_t end = pluginsOption.find(u'|', start);
    if (end == std::u16string_view::npos) end = pluginsOption.size();
    const std::u16string_view name = pluginsOption.substr(start, end - start);
    if (!name.empty()) {
      auto found = std::find_if(registry.begin(), registry.end(),
                                [&](const TBugReportPlugin& p) { return TextEquals(p.name, name); });
      if (found != registry.end()) selected.push_back(*found);
    }
    start = end + 1;
  }
  return selected;
}

void SetBugReportPluginAnsiText(std::u16string (*convert)(std::string_view)) {
  gAnsiText = convert ? convert : WidenLatin1;
}

std::u16string CallBugReportPlugin(const TBugReportPlugin& plugin, IFaxorException* report) {
  // Fields are tried in a fixed order and the first non-null one runs; an entry with none set
  // gives empty text. 8-bit results pass through the current converter.
  if (plugin.procOldA) return gAnsiText(plugin.procOldA());
  if (plugin.procOldW) return plugin.procOldW();
  if (plugin.procNewA) return gAnsiText(plugin.procNewA(report));
  if (plugin.procNewW) return plugin.procNewW(report);
  return {};
}

std::u16string FormatModuleList(std::vector<TModuleListEntry> modules) {
  // The stable sort keeps modules with equal bases in their given order.
  std::stable_sort(modules.begin(), modules.end(), [](const TModuleListEntry& a, const TModuleListEntry& b) { return a.base < b.base; });
  size_t nameWidth = 0, versionWidth = 0;
  for (const auto& m : modules) {
    nameWidth = std::max(nameWidth, m.fileName.size());
    versionWidth = std::max(versionWidth, m.version.size());
  }
  std::vector<std::u16string> lines;
  for (const auto& m : modules)
    lines.push_back(LowerHex(m.base, 8) + u" " + PadRight(m.fileName, nameWidth + 1) +
                    PadRight(m.version, versionWidth + 1) + m.folder);
  return JoinLines(lines);
}

std::u16string PriorityClassText(uint32_t priorityClass) {
  switch (priorityClass) {
    case 0: return u"";
    case 0x20: return u"normal";
    case 0x40: return u"idle";
    case 0x80: return u"high";
    case 0x100: return u"realtime";
    case 0x4000: return u"below normal";
    case 0x8000: return u"above normal";
    // Any value not listed is shown as hex with no minimum width.
    default: return HexTextOf(priorityClass, 1, u'0');
  }
}

void SplitProcessPath(const std::u16string& path, std::u16string& fileName, std::u16string& folder) {
  // Split at the last backslash; a path without one is all file name with an empty folder.
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) {
    fileName = path;
    folder.clear();
  } else {
    fileName = path.substr(slash + 1);
    folder = path.substr(0, slash);
  }
}

std::u16string FormatProcessList(const std::vector<TProcessEntry>& processes) {
  size_t idWidth = 0, nameWidth = 0, sessionWidth = 0, gdiWidth = 0, userWidth = 0, priorityWidth = 0;
  bool sessions = false;
  for (const auto& p : processes) {
    // Ids are zero-padded to the widest id's hex length so the column lines up.
    idWidth = std::max(idWidth, LowerHex(p.id, 1).size());
    nameWidth = std::max(nameWidth, p.fileName.size());
    // A session column appears only when some process has a non-zero session; then zero sessions
    // are printed too.
    if (p.session != 0) {
      sessions = true;
      sessionWidth = std::max(sessionWidth, DecText(p.session).size());
    }
    gdiWidth = std::max(gdiWidth, DecText(p.gdi).size());
    userWidth = std::max(userWidth, DecText(p.user).size());
    priorityWidth = std::max(priorityWidth, PriorityClassText(p.priorityClass).size());
  }
  std::vector<std::u16string> lines;
  for (const auto& p : processes) {
    std::u16string line = LowerHex(p.id, static_cast<int>(idWidth)) + u" " + PadRight(p.fileName, nameWidth + 1);
    if (sessions) line += PadRight(DecText(p.session), sessionWidth + 1);
    line += PadRight(DecText(p.gdi), gdiWidth + 1) + PadRight(DecText(p.user), userWidth + 1);
    line += PadRight(PriorityClassText(p.priorityClass), priorityWidth + 1) + p.folder;
    lines.push_back(line);
  }
  return JoinLines(lines);
}

void AddHardwareDevice(std::vector<THardwareClass>& classes, const std::u16string& className,
                       const THardwareDevice& device) {
  auto it = std::find_if(classes.begin(), classes.end(), [&](const THardwareClass& c) { return c.name == className; });
  // A class with an exactly equal name is reused; otherwise the new class goes before the first
  // one comparing equal or greater, keeping the list sorted.
  if (it == classes.end()) {
    it = std::find_if(classes.begin(), classes.end(),
                      [&](const THardwareClass& c) { return CompareTexts(c.name, className) >= 0; });
    it = classes.insert(it, THardwareClass{className, {}});
  }
  auto& devices = it->devices;
  auto at = std::find_if(devices.begin(), devices.end(),
                         [&](const THardwareDevice& d) { return CompareTexts(d.name, device.name) >= 0; });
  // The device goes before the first one comparing equal or greater, so among equal names the
  // latest added comes first.
  devices.insert(at, device);
}

std::u16string FormatHardwareList(const std::vector<THardwareClass>& classes) {
  std::vector<std::u16string> lines;
  for (const auto& c : classes) {
    lines.push_back(u"+ " + c.name);
    // A device with driver text gets " (driver x)" after its name.
    for (const auto& d : c.devices) lines.push_back(u"  - " + d.name + (d.driver.empty() ? u"" : u" (driver " + d.driver + u")"));
  }
  return JoinLines(lines);
}

std::u16string DriverText(const std::u16string& provider, const std::u16string& version, const std::u16string& date) {
  // No driver text for an empty provider, a provider starting with "(", or Microsoft; otherwise
  // the trimmed version, falling back to the trimmed date.
  if (provider.empty() || provider[0] == u'(' || TextEquals(provider, u"Microsoft")) return {};
  std::u16string value = TrimText(version);
  if (value.empty()) value = TrimText(date);
  return value;
}
