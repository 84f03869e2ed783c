#include "faxor/handling/placeholders.h"

#include "support/text.h"

std::u16string PlaceholderDate(const TLocalTime& t) {
  return DecText(t.year, 4, u'0') + u"-" + DecText(t.month, 2, u'0') + u"-" +
         DecText(t.day, 2, u'0');
}

std::u16string PlaceholderTime(const TLocalTime& t) {
  return DecText(t.hour, 2, u'0') + u":" + DecText(t.minute, 2, u'0') + u":" +
         DecText(t.second, 2, u'0') + u", " + DecText(t.milliseconds) + u"ms";
}

namespace {

void Replace(std::u16string& text, std::u16string_view placeholder, const std::u16string& value,
             const TPlaceholderSource& s) {
  ReplaceText(text, placeholder, s.filter != nullptr ? s.filter(value) : value, true, false);
}

// Fills a placeholder whose value is looked up only when it is there.
void ReplaceLazily(std::u16string& text, std::u16string_view placeholder,
                   const std::function<std::u16string()>& value, const TPlaceholderSource& s) {
  if (TextPosIgnoreCase(placeholder, text) == 0) return;
  Replace(text, placeholder, value ? value() : std::u16string(), s);
}

}  // namespace

void ExpandPlaceholderText(std::u16string& text, const TPlaceholderSource& s) {
  ReplaceLazily(text, u"%appname%", s.appName, s);
  ReplaceLazily(text, u"%modname%", s.modName, s);
  ReplaceLazily(text, u"%appversion%", s.appVersion, s);
  ReplaceLazily(text, u"%modversion%", s.modVersion, s);
  Replace(text, u"%exceptClass%", s.exceptClass, s);
  Replace(text, u"%exceptMsg%", s.exceptMsg ? *s.exceptMsg : u"Unknown", s);
  Replace(text, u"%bugReport%", s.bugReport, s);
  Replace(text, u"%LF%", u"\r\n", s);
  const std::u16string date = PlaceholderDate(s.now), time = PlaceholderTime(s.now);
  Replace(text, u"%date%", date, s);
  Replace(text, u"%time%", time, s);
  Replace(text, u"%datetime%", date + u", " + time, s);
  ReplaceLazily(text, u"%computerName%", s.computerName, s);
  ReplaceLazily(text, u"%os%", s.os, s);
  Replace(text, u"%errorDetails%", s.errorDetails, s);
  ReplaceLazily(text, u"%desktop%", s.desktop, s);
  ReplaceLazily(text, u"%userappdata%", s.userAppData, s);
  ReplaceLazily(text, u"%commonappdata%", s.commonAppData, s);
}
