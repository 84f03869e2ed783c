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

void Replace(std::u16string& text, std::u16string_view placeholder, const std::u16string& value) {
  ReplaceText(text, placeholder, value, true, false);
}

// Fills a placeholder whose value is looked up only when it is there.
void ReplaceLazily(std::u16string& text, std::u16string_view placeholder,
                   const std::function<std::u16string()>& value) {
  if (TextPosIgnoreCase(placeholder, text) == 0) return;
  Replace(text, placeholder, value ? value() : std::u16string());
}

}  // namespace

void ExpandPlaceholderText(std::u16string& text, const TPlaceholderSource& s) {
  ReplaceLazily(text, u"%appname%", s.appName);
  ReplaceLazily(text, u"%modname%", s.modName);
  ReplaceLazily(text, u"%appversion%", s.appVersion);
  ReplaceLazily(text, u"%modversion%", s.modVersion);
  Replace(text, u"%exceptClass%", s.exceptClass);
  Replace(text, u"%exceptMsg%", s.exceptMsg ? *s.exceptMsg : u"Unknown");
  Replace(text, u"%bugReport%", s.bugReport);
  Replace(text, u"%LF%", u"\r\n");
  const std::u16string date = PlaceholderDate(s.now), time = PlaceholderTime(s.now);
  Replace(text, u"%date%", date);
  Replace(text, u"%time%", time);
  Replace(text, u"%datetime%", date + u", " + time);
  ReplaceLazily(text, u"%computerName%", s.computerName);
  ReplaceLazily(text, u"%os%", s.os);
  Replace(text, u"%errorDetails%", s.errorDetails);
  ReplaceLazily(text, u"%desktop%", s.desktop);
  ReplaceLazily(text, u"%userappdata%", s.userAppData);
  ReplaceLazily(text, u"%commonappdata%", s.commonAppData);
}
