/*
 * Turns linker symbol names into readable procedure names. UnmangledName first passes all-ASCII
 * names to the C++ ABI demangler through DemangleName. When that yields nothing, it falls back to
 * SplitSymbolName, which rewrites '@'-separated linker names into a dotted form with the unit
 * split off.
 */
#include "support/symbol_names.h"

#include <cxxabi.h>

#include <cstdlib>

#include "support/text.h"

bool SplitSymbolName(std::u16string& s, std::u16string& unit) {
  unit.clear();
  ReplaceText(s, u"::", u".");
  if (s.empty() || s[0] != u'@') return false;
  // Positions below are 0-based; comments give the 1-based ones of the
  // mangling's description.
  std::u16string suffix;
  // For names starting "@%", the text after the last "%@" is kept as a suffix and put back after
  // the cut at '$'.
  if (s.size() >= 2 && s[1] == u'%') {
    for (size_t p = s.size() - 1; p >= 3; --p) {  // 1-based length-1 down to 3
      if (s[p - 1] == u'%' && s[p] == u'@') {
        suffix = u"." + s.substr(p + 1);
        break;
      }
    }
  }
  size_t q = 2;  // 1-based 3
  // A name starting "@_$" starts the scan at the '@' after the next '$'.
  if (s.size() > 6 && s[1] == u'_' && s[2] == u'$') {
    const size_t dollar = s.find(u'$', 4);
    if (dollar != std::u16string::npos && dollar + 1 < s.size() && s[dollar + 1] == u'@')
      q = dollar + 1;
  }
  // For "@Unit@TClass@$bdtr$qqrv", unit becomes "Unit" and the cut at '$' (index 13, 'd' at 15)
  // leaves "@Unit.TClass.". Erasing six characters gives "TClass.", which ends as
  // "TClass.Destroy".
  bool destructor = false, cut = false;
  for (size_t i = q; i < s.size(); ++i) {
    if (s[i] == u'$') {
      destructor = i + 2 < s.size() && s[i + 2] == u'd';
      s = s.substr(0, i) + suffix;
      cut = true;
      break;
    }
    if (s[i] == u'@') {
      s[i] = u'.';
      if (unit.empty()) unit = s.substr(1, i - 1);
    }
  }
  if (!unit.empty()) {
    // When the unit and its two separators would take the whole name, the unit is dropped instead.
    if (unit.size() + 2 < s.size()) {
      s.erase(0, unit.size() + 2);
      cut = false;
    } else {
      unit.clear();
    }
  }
  if (cut && !s.empty()) s.erase(0, 1);
  if (!s.empty() && s[0] == u'%') s.erase(0, 1);
  if (!s.empty() && s[0] == u'.') s[0] = u'@';
  if (!s.empty() && s.back() == u'.') s += destructor ? u"Destroy" : u"Create";
  TrimTextInPlace(s);
  if (!s.empty() && s.back() == u'.') s += u"?";
  return true;
}

std::string DemangleName(const std::string& input) {
  std::string name = input;
  // "__Z" loses one underscore. The "@n" tail is removed only when all of it is digits.
  if (name.rfind("__Z", 0) == 0) name.erase(0, 1);
  if (name.rfind("_Z", 0) != 0) return {};
  // A stdcall name carries its argument size after an '@'.
  const size_t at = name.rfind('@');
  if (at != std::string::npos && at + 1 < name.size() &&
      name.find_first_not_of("0123456789", at + 1) == std::string::npos)
    name.resize(at);
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so it is released with free.
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result;
  if (status == 0 && plain) result = plain;
  std::free(plain);
  return result;
}

std::u16string UnmangledName(const std::u16string& name) {
  bool ascii = true;
  // Non-ASCII names skip the demangler and go straight to the linker-name split.
  for (char16_t c : name) ascii = ascii && c < 128;
  if (ascii) {
    const std::string demangled = DemangleName(TextToUtf8(name));
    if (!demangled.empty()) return Utf8ToText(demangled);
  }
  std::u16string split = name, unit;
  if (SplitSymbolName(split, unit)) return unit.empty() ? split : unit + u"." + split;
  return name;
}
