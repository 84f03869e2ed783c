/*
 * Formats the local date and time for texts and expands placeholders in one left-to-right pass. At
 * each '%' the entry table is tried in order, without regard to case; the first match puts in its
 * value, run through the filter when one is set, and the scan moves past the name. Any other
 * character, including a '%' that starts no known name, is copied as it is. Values are fixed
 * strings, lookups asked once per call and kept, or are built here (%LF%, %datetime%).
 */
#include "faxor/handling/placeholders.h"

#include "support/text.h"

// Zero-padded to four and two digits: year 7, month 3, day 9 gives "0007-03-09".
std::u16string PlaceholderDate(const TLocalTime& t) {
  return DecText(t.year, 4, u'0') + u"-" + DecText(t.month, 2, u'0') + u"-" +
         DecText(t.day, 2, u'0');
}

std::u16string PlaceholderTime(const TLocalTime& t) {
  // Milliseconds are not padded: 42 gives "42ms", while 5 seconds gives "05".
  return DecText(t.hour, 2, u'0') + u":" + DecText(t.minute, 2, u'0') + u":" +
         DecText(t.second, 2, u'0') + u", " + DecText(t.milliseconds) + u"ms";
}

void ExpandPlaceholderText(std::u16string& text, const TPlaceholderSource& s) {
  // Without a '%' nothing can match, so the date and time texts are never built.
  if (text.find(u'%') == std::u16string::npos) return;
  const std::u16string date = PlaceholderDate(s.now), time = PlaceholderTime(s.now);
  const std::u16string exceptMsg = s.exceptMsg ? *s.exceptMsg : u"Unknown";
  // A value function is asked once, when its placeholder is first met.
  struct TEntry {
    std::u16string_view name;
    const std::u16string* value;
    const std::function<std::u16string()>* lookup;
  };
  const TEntry entries[] = {
      {u"%appname%", nullptr, &s.appName},         {u"%modname%", nullptr, &s.modName},
      {u"%appversion%", nullptr, &s.appVersion},   {u"%modversion%", nullptr, &s.modVersion},
      {u"%exceptClass%", &s.exceptClass, nullptr}, {u"%exceptMsg%", &exceptMsg, nullptr},
      {u"%bugReport%", &s.bugReport, nullptr},     {u"%LF%", nullptr, nullptr},
      {u"%date%", &date, nullptr},                 {u"%time%", &time, nullptr},
      {u"%datetime%", nullptr, nullptr},           {u"%computerName%", nullptr, &s.computerName},
      {u"%os%", nullptr, &s.os},                   {u"%errorDetails%", &s.errorDetails, nullptr},
      {u"%desktop%", nullptr, &s.desktop},         {u"%userappdata%", nullptr, &s.userAppData},
      {u"%commonappdata%", nullptr, &s.commonAppData},
  };
  constexpr size_t kCount = sizeof entries / sizeof entries[0];
  // Per-call cache of the lookups. asked is set even when the function is empty, so that
  // placeholder becomes an empty value and is removed.
  std::u16string looked[kCount];
  bool asked[kCount] = {};
  // One pass: a value put in is never searched for placeholders, so a
  // message that holds "%date%" or "%LF%" keeps it as written.
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t k = kCount;
    if (text[i] == u'%') {
      const std::u16string_view rest = std::u16string_view(text).substr(i);
      for (k = 0; k < kCount && !TextStartsWithIgnoreCase(entries[k].name, rest); ++k) {
      }
    }
    // No match: copy one character and go on from the next one. For "%%date%", the first '%' stays
    // and "%date%" is then expanded.
    if (k == kCount) {
      out += text[i++];
      continue;
    }
    const TEntry& e = entries[k];
    std::u16string value;
    if (e.value != nullptr) {
      value = *e.value;
    } else if (e.lookup != nullptr) {
      if (!asked[k]) {
        asked[k] = true;
        if (*e.lookup) looked[k] = (*e.lookup)();
      }
      value = looked[k];
    } else if (e.name == u"%LF%") {
      value = u"\r\n";
    } else {
      // The only entry left with neither a value nor a lookup is %datetime%.
      value = date + u", " + time;
    }
    out += s.filter != nullptr ? s.filter(value) : value;
    // A match without regard to case has the same length as the name, so the skip is exact.
    i += e.name.size();
  }
  text = std::move(out);
}
