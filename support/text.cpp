/*
 * Implements the text library declared in support/text.h. Each operation is written once as a
 * template over the code unit type in the anonymous namespace, and the public overloads below only
 * instantiate it for char16_t and char. Case-insensitive work runs through one 256-entry folding
 * table built at compile time. Positions convert between the library's 1-based ints and the
 * 0-based size_t of the standard strings, with Length capping sizes at kTextEnd so that they fit.
 * The only state shared between calls is the atomic decimal separator, which the size texts read.
 * UTF-16/UTF-8 conversion closes the file.
 */
#include "support/text.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace {

// ---- Tables ------------------------------------------------------------------

constexpr std::array<uint8_t, 256> MakeFoldTable() {
  // Starts as the identity, so every unit that no override below touches folds to itself.
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c + 32);
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x8E] = 0x9E;
  t[0x9F] = 0xFF;
  // 0xD7 is skipped and keeps mapping to itself. Every target unit (the lower-case letters, 0x9A,
  // 0x9C, 0x9E, 0xFF and 0xE0 to 0xFE) also maps to itself, so folding a folded unit changes
  // nothing.
  for (int c = 0xC0; c <= 0xDE; ++c) {
    if (c != 0xD7) t[c] = static_cast<uint8_t>(c + 32);
  }
  return t;
}

// Built at compile time, so it needs no initialisation order and no locking.
constexpr std::array<uint8_t, 256> kFold = MakeFoldTable();

// Any unit outside the hex digits counts as 0 instead of failing, which is what lets DigitsT
// accept any fixed-width field.
constexpr uint8_t DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

// Every text operation is written once over the unit type.
template <typename C>
using View = std::basic_string_view<C>;
template <typename C>
using Str = std::basic_string<C>;

// Bytes go through unsigned char so that 0x80 to 0xFF give 128 to 255 rather than negative values.
// That keeps them valid indexes into kFold and comparable with wide units.
template <typename C>
constexpr uint32_t Unit(C c) {
  if constexpr (sizeof(C) == 1) {
    return static_cast<unsigned char>(c);
  } else {
    return static_cast<uint32_t>(c);
  }
}

// Only units below 256 are looked up; wider units return unchanged, so they compare equal only to
// themselves.
template <typename C>
constexpr uint32_t Folded(C c) {
  const uint32_t u = Unit(c);
  return u < 256 ? kFold[u] : u;
}

// Sizes above INT32_MAX are capped at kTextEnd so that 1-based positions always fit in an int.
template <typename C>
int Length(View<C> text) {
  return text.size() > static_cast<size_t>(kTextEnd) ? kTextEnd : static_cast<int>(text.size());
}

// The length check comes first, so texts of different lengths never reach the unit loop.
template <typename C>
bool EqualsT(View<C> a, View<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

// Returns the difference of the first folded units that differ. For example, "abc" against "ABD"
// gives 'c' - 'd' = -1.
template <typename C>
int CompareT(View<C> a, View<C> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = Folded(a[i]), y = Folded(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  // When one text is a prefix of the other, the length difference decides. It is computed in 64
  // bits and clamped, because two sizes near 2^31 apart could overflow int.
  const long long d = static_cast<long long>(a.size()) - static_cast<long long>(b.size());
  return d < INT32_MIN ? INT32_MIN : d > INT32_MAX ? INT32_MAX : static_cast<int>(d);
}

// This and LowerUnit move the same sets of units by exactly 32, so they undo each other on those
// sets. Units of other values pass through untouched.
template <typename C>
C RaiseUnit(C c) {
  const uint32_t u = Unit(c);
  return (u >= 'a' && u <= 'z') || u == 0xE4 || u == 0xF6 || u == 0xFC ? static_cast<C>(u - 32) : c;
}

template <typename C>
C LowerUnit(C c) {
  const uint32_t u = Unit(c);
  return (u >= 'A' && u <= 'Z') || u == 0xC4 || u == 0xD6 || u == 0xDC ? static_cast<C>(u + 32) : c;
}

// Works on a copy, so the view passed in is never changed.
template <typename C, typename F>
Str<C> MapUnits(View<C> text, F f) {
  Str<C> out(text);
  for (C& c : out) c = f(c);
  return out;
}

// Precondition: start + sub.size() <= text.size(). PosT guarantees this through `last`, and
// StartsWithT through its size check; MatchAt itself does no bounds test.
template <typename C>
bool MatchAt(View<C> sub, View<C> text, size_t start, bool ignoreCase) {
  for (size_t k = 0; k < sub.size(); ++k) {
    const C a = sub[k], b = text[start + k];
    if (ignoreCase ? Folded(a) != Folded(b) : a != b) return false;
  }
  return true;
}

// An empty sub returns 0 here, so no caller can loop forever on an empty match.
template <typename C>
int PosT(View<C> sub, View<C> text, int from, int to, bool ignoreCase) {
  if (from < 1 || to < 1 || sub.empty() || sub.size() > text.size()) return 0;
  // The highest 1-based start at which sub still fits. For text "abcde" and sub "cd", last = 5 - 2
  // + 1 = 4.
  const int last = Length(text) - static_cast<int>(sub.size()) + 1;
  if (from <= to) {
    for (int p = from, end = std::min(to, last); p <= end; ++p) {
      if (MatchAt(sub, text, static_cast<size_t>(p - 1), ignoreCase)) return p;
    }
  } else {
    // A backward search starts no later than `last`, so a `from` beyond the text still finds the
    // final match. For example, "abab" searching "ab" with from 9 and to 1 starts at 3 and returns
    // 3.
    for (int p = std::min(from, last); p >= to; --p) {
      if (MatchAt(sub, text, static_cast<size_t>(p - 1), ignoreCase)) return p;
    }
  }
  return 0;
}

template <typename C>
bool StartsWithT(View<C> sub, View<C> text, bool ignoreCase) {
  return sub.size() <= text.size() && MatchAt(sub, text, 0, ignoreCase);
}

// Both bounds are clamped to the text instead of rejected, unlike in PosT, so a from or to of 0
// scans from the first unit.
template <typename C>
int SetPosT(const TCharSet& set, View<C> text, int from, int to, bool wanted) {
  const int n = Length(text);
  if (n == 0) return 0;
  from = std::clamp(from, 1, n);
  to = std::clamp(to, 1, n);
  const int step = from <= to ? 1 : -1;
  // Steps one unit at a time until it reaches `to` exactly, which the clamping above makes
  // reachable in either direction.
  for (int p = from;; p += step) {
    if (set.Contains(char32_t{Unit(text[static_cast<size_t>(p - 1)])}) == wanted) return p;
    if (p == to) return 0;
  }
}

// Strips every unit at or below 32 at both ends, the same units as kTrimSet. Wide units of 256 and
// above never count as blank.
template <typename C>
View<C> TrimView(View<C> text) {
  size_t b = 0, e = text.size();
  while (b < e && Unit(text[b]) <= 32) ++b;
  while (e > b && Unit(text[e - 1]) <= 32) --e;
  return text.substr(b, e - b);
}

// std::remove_if keeps the survivors in order, and the size comparison reports whether anything
// went.
template <typename C, typename P>
bool RemoveIf(Str<C>& text, P pred) {
  const size_t before = text.size();
  text.erase(std::remove_if(text.begin(), text.end(), pred), text.end());
  return text.size() != before;
}

// Occurrences are removed left to right without overlap, and the string is rebuilt only when at
// least one is found. For example, "aaa" minus "aa" leaves "a".
template <typename C>
bool RemoveTextT(Str<C>& text, View<C> sub) {
  if (sub.empty()) return false;
  Str<C> out;
  bool removed = false;
  size_t start = 0;
  // Each search resumes after the end of the previous match, and the pieces between matches are
  // appended to `out`.
  for (size_t at; (at = View<C>(text).find(sub, start)) != View<C>::npos; start = at + sub.size()) {
    out.append(text, start, at - start);
    removed = true;
  }
  if (!removed) return false;
  out.append(text, start);
  text = std::move(out);
  return true;
}

// Searches with PosT, so ignoreCase uses the fold table, while the replacement text is inserted
// exactly as given.
template <typename C>
bool ReplaceT(Str<C>& text, View<C> oldText, View<C> newText, bool ignoreCase, bool rescan) {
  if (oldText.empty()) return false;
  // A rescan that could find the old text inside the new one never ends.
  if (rescan && PosT(oldText, newText, 1, kTextEnd, ignoreCase) != 0) rescan = false;
  bool replaced = false;
  for (int p = PosT(oldText, View<C>(text), 1, kTextEnd, ignoreCase); p > 0;) {
    text.replace(static_cast<size_t>(p - 1), oldText.size(), newText);
    replaced = true;
    // Without rescan, the search goes on at the first unit after the insertion. For example, "aaa"
    // with "a" → "bb" becomes "bbbbbb". With rescan, "aaa" with "aa" → "a" becomes "aa" at
    // position 1, then "a"; without rescan it stays "aa".
    const int next = rescan ? p + (newText.size() > oldText.size() ? 1 : 0)
                            : p + static_cast<int>(newText.size());
    p = PosT(oldText, View<C>(text), next, kTextEnd, ignoreCase);
  }
  return replaced;
}

// std::basic_string::erase clamps a count that runs past the end, so everything from index on
// goes.
template <typename C>
Str<C> DeleteRangeT(View<C> text, int index, int count) {
  Str<C> out(text);
  if (index >= 1 && index <= Length(text) && count > 0) {
    out.erase(static_cast<size_t>(index - 1), static_cast<size_t>(count));
  }
  return out;
}

// substr also clamps count, so a count past the end keeps the rest of the text. A from beyond the
// text empties it.
template <typename C>
void KeepRangeT(Str<C>& text, int from, int count) {
  if (from < 1) from = 1;
  if (count <= 0 || from > Length(View<C>(text))) {
    text.clear();
    return;
  }
  text = text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(count));
}

// A count larger than the text returns the whole text.
template <typename C>
Str<C> RightT(View<C> text, int count) {
  if (count <= 0) return {};
  const size_t n = std::min(text.size(), static_cast<size_t>(count));
  return Str<C>(text.substr(text.size() - n));
}

// The fill count is taken from |width| in 64 bits, so a width of INT32_MIN does not overflow when
// negated.
template <typename C>
Str<C> PadT(View<C> text, int width, C fill) {
  const long long n = (width < 0 ? -static_cast<long long>(width) : width) - static_cast<long long>(text.size());
  if (n <= 0) return Str<C>(text);
  const size_t count = static_cast<size_t>(n);
  if (width < 0) return Str<C>(text) + Str<C>(count, fill);
  const uint32_t f = Unit(fill);
  // With a digit fill the sign stays in front. For example, "-5" with width 4 and fill '0' gives n
  // = 2 and "-005".
  if (f >= '0' && f <= '9' && !text.empty() && text[0] == C('-')) {
    return C('-') + Str<C>(count, fill) + Str<C>(text.substr(1));
  }
  return Str<C>(count, fill) + Str<C>(text);
}

// The digits are produced lowest first into a buffer, then appended in reverse. 24 units hold the
// 20 digits of the largest 64-bit magnitude.
template <typename C>
Str<C> DecT(int64_t value, bool isUnsigned, int width, C fill) {
  C digits[24];
  size_t n = 0;
  const bool negative = !isUnsigned && value < 0;
  // The magnitude in unsigned arithmetic keeps the most negative value.
  uint64_t m = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<C>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  Str<C> out;
  out.reserve(n + 1);
  if (negative) out += C('-');
  while (n > 0) out += digits[--n];
  return PadT(View<C>(out), width, fill);
}

// 16 units hold the hex digits of any 64-bit value. The do/while writes "0" for zero.
template <typename C>
Str<C> HexT(uint64_t value, int width, C fill) {
  C digits[16];
  size_t n = 0;
  do {
    digits[n++] = static_cast<C>("0123456789abcdef"[value & 15]);
    value >>= 4;
  } while (value != 0);
  Str<C> hex;
  while (n > 0) hex += digits[--n];
  const uint32_t f = Unit(fill);
  const bool hexFill = (f >= '0' && f <= '9') || (f >= 'A' && f <= 'F') || (f >= 'a' && f <= 'f');
  // A non-hex fill pads the whole "$..." text, so the field grows by one for the "$". For example,
  // 255 with width 4 and fill ' ' gives "  $ff". The INT32_MAX test keeps width + 1 from
  // overflowing.
  if (width >= 0 && !hexFill) {
    const int field = width == INT32_MAX ? width : width + 1;
    return PadT(View<C>(C('$') + hex), field, fill);
  }
  // With a hex fill, or a negative width, only the digits are padded and "$" goes in front. For
  // example, 255 with width 4 and fill '0' gives "$00ff".
  return C('$') + PadT(View<C>(hex), width, fill);
}

// Reads exactly count units, with no stop at a terminator or a non-digit, so the caller must
// supply that many.
template <typename C>
int32_t DigitsT(bool hex, const C* chars, int count) {
  if (!chars || count < 1) return 0;
  const uint32_t base = hex ? 16 : 10;
  const auto low = [](C c) { return static_cast<unsigned char>(Unit(c) & 0xFF); };
  // A leading '-' contributes no digit of its own. For example, "-12" builds 1, then 12, and is
  // negated to -12.
  const bool negative = low(chars[0]) == '-';
  uint32_t value = negative ? 0 : DigitValue(low(chars[0]));
  for (int i = 1; i < count; ++i) value = value * base + DigitValue(low(chars[i]));
  // The negation and all accumulation run on uint32_t, so overflow wraps instead of being
  // undefined; the final cast gives the signed result.
  if (negative) value = 0 - value;
  return static_cast<int32_t>(value);
}

// Trims blanks and delimiters from both ends first, so every delimiter found in the loop has a
// non-blank, non-delimiter unit after it once its run is removed.
template <typename C>
void NormalizeT(Str<C>& text, C delimiter) {
  const auto inSet = [delimiter](C c) { return Unit(c) <= 32 || c == delimiter; };
  size_t b = 0, e = text.size();
  while (b < e && inSet(text[b])) ++b;
  while (e > b && inSet(text[e - 1])) --e;
  text = text.substr(b, e - b);
  // After each pass, text[d] is the delimiter and text[d + 1] is the kept unit after it, so the
  // next search starts at d + 2. For example, "a , b,, c" becomes "a,b,, c" and then "a,b,c".
  for (size_t d = text.find(delimiter); d != Str<C>::npos; d = text.find(delimiter, d + 2)) {
    size_t after = d + 1;
    while (after < text.size() && inSet(text[after])) ++after;
    text.erase(d + 1, after - d - 1);
    size_t before = d;
    while (before > 0 && inSet(text[before - 1])) --before;
    text.erase(before, d - before);
    // Moves d back to where the delimiter now sits after the units before it were erased.
    d = before;
  }
}

// Counts raw delimiters only. ",," therefore has 3 items, all empty.
template <typename C>
int ItemCountT(View<C> text, C delimiter) {
  if (text.empty()) return 0;
  return static_cast<int>(std::count(text.begin(), text.end(), delimiter)) + 1;
}

// Skips index - 1 delimiters. Running out of delimiters before the index is reached returns an
// empty text, the same as an empty item.
template <typename C>
Str<C> ItemOfT(View<C> text, int index, C delimiter) {
  if (index < 1) return {};
  size_t start = 0;
  for (int i = 1; i < index; ++i) {
    const size_t d = text.find(delimiter, start);
    if (d == View<C>::npos) return {};
    start = d + 1;
  }
  const size_t end = text.find(delimiter, start);
  return Str<C>(text.substr(start, end == View<C>::npos ? View<C>::npos : end - start));
}

// Finds candidate matches with PosT, then accepts one only if a delimiter or the list edge sits on
// both sides of it.
template <typename C>
bool ListContainsT(View<C> list, View<C> item, C delimiter, bool ignoreCase) {
  if (item.empty()) return false;
  const int n = Length(list), len = static_cast<int>(item.size());
  for (int p = PosT(item, list, 1, kTextEnd, ignoreCase); p > 0;
       p = PosT(item, list, p + len + 1, kTextEnd, ignoreCase)) {
    // p - 2 is the 0-based index of the unit just before a match at 1-based position p.
    const bool startOk = p == 1 || list[static_cast<size_t>(p - 2)] == delimiter;
    const int after = p + len;  // 1-based position after the item
    // A match ending exactly at the list's end needs no delimiter after it.
    const bool endOk = after > n || list[static_cast<size_t>(after - 1)] == delimiter;
    if (startOk && endOk) return true;
  }
  return false;
}

// Any unit of 256 or above counts as a letter, so wide texts accept non-Latin names without
// checking them further.
template <typename C>
bool IsIdentifierT(View<C> text, bool allowDots) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t u = Unit(text[i]);
    const bool letter = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 256;
    const bool more = (u >= '0' && u <= '9') || (allowDots && u == '.');
    // The first unit must be a letter. Later units may also be digits, or dots when allowDots.
    if (!letter && (i == 0 || !more)) return false;
  }
  return true;
}

// Uses the magnitude, so a negative count prints like its positive value. INT64_MIN is handled by
// the unsigned negation.
template <typename C>
Str<C> SizeT(int64_t bytes, C separator) {
  const uint64_t m = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  const char* unit;
  uint64_t q;
  if (m < 1024) {
    Str<C> out = DecT<C>(static_cast<int64_t>(m), true, 0, C(' '));
    for (const char* s = " Bytes"; *s; ++s) out += C(*s);
    return out;
  }
  if (m < 1048576) {
    // q holds hundredths of the unit, truncated. For 1536 bytes, q = 153600 / 1024 = 150, which
    // prints as "1,50 KB".
    q = m * 100 / 1024;
    unit = " KB";
  } else if (m < 1073741824) {
    q = m / 1024 * 100 / 1024;
    unit = " MB";
  } else {
    q = m / 1024 / 1024 * 100 / 1024;
    unit = " GB";
  }
  Str<C> out = DecT<C>(static_cast<int64_t>(q), true, 0, C(' '));
  // q is at least 100 in each branch (at least one whole unit), so it always has three or more
  // digits, and the separator can go before the last two.
  out.insert(out.size() - 2, 1, separator);
  for (const char* s = unit; *s; ++s) out += C(*s);
  return out;
}

// message is the system's text. The code is printed only when that text is empty.
template <typename C>
Str<C> ErrorT(uint32_t code, View<C> message) {
  Str<C> out;
  out.reserve(message.size());
  for (C c : message) {
    if (c == C('\r')) {
      out += C(' ');
    } else if (c != C('\n')) {
      out += c;
    }
  }
  // Only an empty message falls back to the label. A message made only of LFs returns an empty
  // text.
  if (!message.empty()) return out;
  for (const char* s = "System error "; *s; ++s) out += C(*s);
  return out + HexT<C>(code, 1, C('0'));
}

// Atomic, so any thread can read or set the separator without a lock. Relaxed order covers only
// this one value.
std::atomic<char16_t> gDecimalSeparator{u','};

}  // namespace

// ---- Public forms -----------------------------------------------------------------

char16_t FoldChar(char16_t unit) { return static_cast<char16_t>(Folded(unit)); }
char FoldChar(char unit) { return static_cast<char>(Folded(unit)); }

bool TextEquals(std::u16string_view a, std::u16string_view b) { return EqualsT(a, b); }
bool TextEquals(std::string_view a, std::string_view b) { return EqualsT(a, b); }
int CompareTexts(std::u16string_view a, std::u16string_view b) { return CompareT(a, b); }
int CompareTexts(std::string_view a, std::string_view b) { return CompareT(a, b); }

std::u16string UpperText(std::u16string_view text) { return MapUnits(text, RaiseUnit<char16_t>); }
std::string UpperText(std::string_view text) { return MapUnits(text, RaiseUnit<char>); }
char UpperChar(char c) { return RaiseUnit(c); }
std::u16string LowerText(std::u16string_view text) { return MapUnits(text, LowerUnit<char16_t>); }
std::string LowerText(std::string_view text) { return MapUnits(text, LowerUnit<char>); }

int TextPos(std::u16string_view sub, std::u16string_view text, int from, int to) {
  return PosT(sub, text, from, to, false);
}
int TextPos(std::string_view sub, std::string_view text, int from, int to) {
  return PosT(sub, text, from, to, false);
}
int TextPosIgnoreCase(std::u16string_view sub, std::u16string_view text, int from, int to) {
  return PosT(sub, text, from, to, true);
}
int TextPosIgnoreCase(std::string_view sub, std::string_view text, int from, int to) {
  return PosT(sub, text, from, to, true);
}

bool TextStartsWith(std::u16string_view sub, std::u16string_view text) {
  return StartsWithT(sub, text, false);
}
bool TextStartsWith(std::string_view sub, std::string_view text) { return StartsWithT(sub, text, false); }
bool TextStartsWithIgnoreCase(std::u16string_view sub, std::u16string_view text) {
  return StartsWithT(sub, text, true);
}
bool TextStartsWithIgnoreCase(std::string_view sub, std::string_view text) {
  return StartsWithT(sub, text, true);
}

int CharSetPos(const TCharSet& set, std::u16string_view text, int from, int to) {
  return SetPosT(set, text, from, to, true);
}
int CharSetPos(const TCharSet& set, std::string_view text, int from, int to) {
  return SetPosT(set, text, from, to, true);
}
int NotCharSetPos(const TCharSet& set, std::u16string_view text, int from, int to) {
  return SetPosT(set, text, from, to, false);
}
int NotCharSetPos(const TCharSet& set, std::string_view text, int from, int to) {
  return SetPosT(set, text, from, to, false);
}

std::u16string TrimText(std::u16string_view text) { return std::u16string(TrimView(text)); }
std::string TrimText(std::string_view text) { return std::string(TrimView(text)); }
void TrimTextInPlace(std::u16string& text) { text = TrimText(std::u16string_view(text)); }
void TrimTextInPlace(std::string& text) { text = TrimText(std::string_view(text)); }

bool RemoveChar(std::u16string& text, char16_t unit) {
  return RemoveIf(text, [unit](char16_t c) { return c == unit; });
}
bool RemoveChar(std::string& text, char unit) {
  return RemoveIf(text, [unit](char c) { return c == unit; });
}
bool RemoveChars(std::u16string& text, const TCharSet& set) {
  return RemoveIf(text, [&set](char16_t c) { return set.Contains(c); });
}
bool RemoveChars(std::string& text, const TCharSet& set) {
  return RemoveIf(text, [&set](char c) { return set.Contains(c); });
}
bool RemoveText(std::u16string& text, std::u16string_view sub) { return RemoveTextT(text, sub); }
bool RemoveText(std::string& text, std::string_view sub) { return RemoveTextT(text, sub); }

bool ReplaceText(std::u16string& text, std::u16string_view oldText, std::u16string_view newText,
                 bool ignoreCase, bool rescan) {
  return ReplaceT(text, oldText, newText, ignoreCase, rescan);
}
bool ReplaceText(std::string& text, std::string_view oldText, std::string_view newText,
                 bool ignoreCase, bool rescan) {
  return ReplaceT(text, oldText, newText, ignoreCase, rescan);
}

std::u16string DeleteRange(std::u16string_view text, int index, int count) {
  return DeleteRangeT(text, index, count);
}
std::string DeleteRange(std::string_view text, int index, int count) {
  return DeleteRangeT(text, index, count);
}
void KeepRange(std::u16string& text, int from, int count) { KeepRangeT(text, from, count); }
void KeepRange(std::string& text, int from, int count) { KeepRangeT(text, from, count); }
std::u16string RightText(std::u16string_view text, int count) { return RightT(text, count); }
std::string RightText(std::string_view text, int count) { return RightT(text, count); }

std::u16string PadText(std::u16string_view text, int width, char16_t fill) {
  return PadT(text, width, fill);
}
std::string PadText(std::string_view text, int width, char fill) { return PadT(text, width, fill); }

std::u16string DecTextOf(int64_t value, bool isUnsigned, int width, char16_t fill) {
  return DecT(value, isUnsigned, width, fill);
}
std::string DecTextAOf(int64_t value, bool isUnsigned, int width, char fill) {
  return DecT(value, isUnsigned, width, fill);
}
std::u16string HexTextOf(uint64_t value, int width, char16_t fill) { return HexT(value, width, fill); }
std::string HexTextAOf(uint64_t value, int width, char fill) { return HexT(value, width, fill); }

int32_t DigitsToInt(bool hex, const char16_t* chars, int count) { return DigitsT(hex, chars, count); }
int32_t DigitsToInt(bool hex, const char* chars, int count) { return DigitsT(hex, chars, count); }

std::u16string SignText(bool positive) { return positive ? u"+" : u"-"; }
std::string SignTextA(bool positive) { return positive ? "+" : "-"; }

char16_t DecimalSeparator() { return gDecimalSeparator.load(std::memory_order_relaxed); }
void SetDecimalSeparator(char16_t separator) {
  gDecimalSeparator.store(separator, std::memory_order_relaxed);
}

std::u16string SizeText(int64_t bytes) { return SizeT(bytes, DecimalSeparator()); }
std::u16string SizeText(int64_t bytes, char16_t separator) { return SizeT(bytes, separator); }
std::string SizeTextA(int64_t bytes) {
  const char16_t s = DecimalSeparator();
  // The 8-bit form cannot hold a separator of 256 or above, and uses ',' for it.
  return SizeT(bytes, s < 256 ? static_cast<char>(s) : ',');
}

void NormalizeList(std::u16string& text, char16_t delimiter) { NormalizeT(text, delimiter); }
void NormalizeList(std::string& text, char delimiter) { NormalizeT(text, delimiter); }
int ItemCount(std::u16string_view text, char16_t delimiter) { return ItemCountT(text, delimiter); }
int ItemCount(std::string_view text, char delimiter) { return ItemCountT(text, delimiter); }
std::u16string ItemOf(std::u16string_view text, int index, char16_t delimiter) {
  return ItemOfT(text, index, delimiter);
}
std::string ItemOf(std::string_view text, int index, char delimiter) {
  return ItemOfT(text, index, delimiter);
}
bool ListContains(std::u16string_view list, std::u16string_view item, char16_t delimiter) {
  return ListContainsT(list, item, delimiter, false);
}
bool ListContains(std::string_view list, std::string_view item, char delimiter) {
  return ListContainsT(list, item, delimiter, false);
}
bool ListContainsIgnoreCase(std::u16string_view list, std::u16string_view item, char16_t delimiter) {
  return ListContainsT(list, item, delimiter, true);
}
bool ListContainsIgnoreCase(std::string_view list, std::string_view item, char delimiter) {
  return ListContainsT(list, item, delimiter, true);
}
bool IsIdentifier(std::u16string_view text, bool allowDots) { return IsIdentifierT(text, allowDots); }
bool IsIdentifier(std::string_view text, bool allowDots) { return IsIdentifierT(text, allowDots); }

// Drops the high byte of each unit, so units of 256 and above turn into unrelated bytes. No
// code-page mapping is done.
std::string LowBytesText(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

// XOR with the same constant is its own inverse, so applying this twice returns the input.
std::string UnscrambleText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c ^ 0x55);
  return out;
}

std::u16string ErrorTextOf(uint32_t code, std::u16string_view systemMessage) {
  return ErrorT(code, systemMessage);
}
std::string ErrorTextAOf(uint32_t code, std::string_view systemMessage) {
  return ErrorT(code, systemMessage);
}

// ---- UTF-8 -----------------------------------------------------------------------

std::string TextToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A high surrogate followed by a low one is combined into one code point. Any other surrogate
    // stays a single unit below 0x10000 and takes the three-byte branch.
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as
      // four bytes.
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

namespace {

// Checks k against the size first, so a sequence cut short at the end of the input is rejected
// instead of read past.
bool IsContinuation(std::string_view s, size_t k) {
  return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
}

}  // namespace

// Each byte that fails validation is taken alone as the unit of its own value, and decoding goes
// on at the next byte.
std::u16string Utf8ToText(std::string_view bytes) {
  // Plain ASCII, the usual case, widens as it is.
  size_t k = 0;
  while (k < bytes.size() && static_cast<unsigned char>(bytes[k]) < 0x80) ++k;
  // Copies the ASCII prefix in one step and returns at once when the whole input was ASCII.
  std::u16string out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(k));
  if (k == bytes.size()) return out;
  out.reserve(bytes.size());
  while (k < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[k]);
    char32_t u = b;
    size_t used = 1;
    // Leads C0 and C1 are never accepted, since they could only encode overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF && IsContinuation(bytes, k + 1)) {
      u = ((b & 0x1Fu) << 6) | (bytes[k + 1] & 0x3F);
      used = 2;
    } else if (b >= 0xE0 && b <= 0xEF && IsContinuation(bytes, k + 1) &&
               IsContinuation(bytes, k + 2)) {
      const char32_t v = ((b & 0x0Fu) << 12) | ((bytes[k + 1] & 0x3Fu) << 6) |
                         (bytes[k + 2] & 0x3F);
      // Surrogate values D800 to DFFF are accepted here, so the three-byte sequences that
      // TextToUtf8 writes for lone surrogates read back as the same units.
      if (v >= 0x800) {  // no overlong forms
        u = v;
        used = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && IsContinuation(bytes, k + 1) &&
               IsContinuation(bytes, k + 2) && IsContinuation(bytes, k + 3)) {
      const char32_t v = ((b & 0x07u) << 18) | ((bytes[k + 1] & 0x3Fu) << 12) |
                         ((bytes[k + 2] & 0x3Fu) << 6) | (bytes[k + 3] & 0x3F);
      // Rejects overlong four-byte forms and values above 0x10FFFF. Either case falls back to the
      // single lead byte.
      if (v >= 0x10000 && v <= 0x10FFFF) {
        u = v;
        used = 4;
      }
    }
    // Code points above 0xFFFF are split into a surrogate pair. For example, 0x1F600 gives D83D
    // DE00.
    if (u >= 0x10000) {
      u -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (u >> 10));
      out += static_cast<char16_t>(0xDC00 + (u & 0x3FF));
    } else {
      out += static_cast<char16_t>(u);
    }
    k += used;
  }
  return out;
}

// Each byte becomes the unit of the same value, 0 to 255, with no code-page lookup.
std::u16string WidenLatin1(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

