// Placeholders in the texts the framework shows or writes ("%appname%",
// "%exceptMsg%", ...), filled in without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct TLocalTime {
  uint16_t year, month, day, hour, minute, second, milliseconds;
};

// "2026-12-09" and "02:05:07, 42ms".
std::u16string PlaceholderDate(const TLocalTime& time);
std::u16string PlaceholderTime(const TLocalTime& time);

// Where the values come from. The value functions are asked only when the
// text holds their placeholder.
struct TPlaceholderSource {
  std::function<std::u16string()> appName, modName, appVersion, modVersion, computerName, os,
      desktop, userAppData, commonAppData;
  std::u16string exceptClass, errorDetails, bugReport;
  const std::u16string* exceptMsg = nullptr;  // none: "Unknown"
  TLocalTime now{};
  // When set, every value goes through it before it is put in (an HTML
  // page escapes them).
  std::u16string (*filter)(std::u16string_view value) = nullptr;
};

// Replaces every placeholder in one pass through the text; a value put in
// is never searched again (a message holding "%date%" keeps it as written).
// An empty value removes its placeholder.
void ExpandPlaceholderText(std::u16string& text, const TPlaceholderSource& source);
