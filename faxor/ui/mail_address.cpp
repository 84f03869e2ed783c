#include "faxor/ui/mail_address.h"

bool IsValidMailAddress(const std::u16string& text) {
  if (text.empty() || text.front() <= u' ' || text.back() <= u' ') return false;
  if (text.front() == u'.' || text.back() == u'.') return false;
  // A "." after an "@" that is not the first character.
  const size_t at = text.find(u'@', 1);
  if (at == std::u16string::npos || text.find(u'.', at + 1) == std::u16string::npos) return false;
  // The character after the last "@" (one at the very start not counted).
  const size_t last = text.rfind(u'@');
  if (last > 0 && last + 1 < text.size() && text[last + 1] == u'.') return false;
  std::u16string rest;
  size_t removed = 0;
  for (char16_t c : text) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'\'' ||
                       c == u'+' || c == u'-' || c == u'_';
    if (plain) ++removed;
    else rest += c;
  }
  if (removed == 0) return false;
  std::u16string withoutDots;
  for (char16_t c : rest)
    if (c != u'.') withoutDots += c;
  if (withoutDots.size() == rest.size()) return false;
  return withoutDots == u"@";
}
