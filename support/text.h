// The framework's own text library. Wide texts are UTF-16 in std::u16string,
// 8-bit texts std::string; every operation exists for both unless noted, and
// the 8-bit form works on bytes the same way. Positions are 1-based and 0
// means "not found". Comparisons without regard to case fold only code units
// below 256 (the lower-case mapping of the Windows-1252 letters); units of
// 256 and above only ever equal themselves. Nothing here raises.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

// Largest position: pass it as the upper bound of a plain forward search.
inline constexpr int kTextEnd = INT32_MAX;

// ---- Case ----------------------------------------------------------------

// The folding table's value for units below 256; other units unchanged.
char16_t FoldChar(char16_t unit);
char FoldChar(char unit);

// Equal lengths and equal unit by unit after folding.
bool TextEquals(std::u16string_view a, std::u16string_view b);
bool TextEquals(std::string_view a, std::string_view b);

// Over the common length the first difference of the folded units gives
// unit(a) - unit(b); otherwise length(a) - length(b).
int CompareTexts(std::u16string_view a, std::u16string_view b);
int CompareTexts(std::string_view a, std::string_view b);

// Raises only 'a'-'z' and 0xE4, 0xF6, 0xFC; lowers only 'A'-'Z' and 0xC4,
// 0xD6, 0xDC. Everything else stays as it is.
std::u16string UpperText(std::u16string_view text);
std::string UpperText(std::string_view text);
char UpperChar(char c);
std::u16string LowerText(std::u16string_view text);
std::string LowerText(std::string_view text);

// ---- Searching -------------------------------------------------------------

// Position of sub in text. from and to bound the start of a match, both
// inclusive: forwards when from <= to (the first match from `from` on),
// backwards when from > to (the last match starting at or before `from`).
// 0 when either bound is below 1, sub or text is empty, or sub is longer.
int TextPos(std::u16string_view sub, std::u16string_view text, int from = 1, int to = kTextEnd);
int TextPos(std::string_view sub, std::string_view text, int from = 1, int to = kTextEnd);
int TextPosIgnoreCase(std::u16string_view sub, std::u16string_view text, int from = 1,
                      int to = kTextEnd);
int TextPosIgnoreCase(std::string_view sub, std::string_view text, int from = 1, int to = kTextEnd);

// Text begins with sub (an empty sub always does).
bool TextStartsWith(std::u16string_view sub, std::u16string_view text);
bool TextStartsWith(std::string_view sub, std::string_view text);
bool TextStartsWithIgnoreCase(std::u16string_view sub, std::u16string_view text);
bool TextStartsWithIgnoreCase(std::string_view sub, std::string_view text);

// A set of the units 0-255. Wide units of 256 and above are never members.
class TCharSet {
 public:
  constexpr TCharSet() = default;
  constexpr TCharSet(std::initializer_list<char> units) {
    for (char c : units) Add(static_cast<unsigned char>(c));
  }
  static constexpr TCharSet Range(unsigned first, unsigned last) {
    TCharSet set;
    for (unsigned u = first; u <= last && u < 256; ++u) set.Add(u);
    return set;
  }
  constexpr TCharSet& Add(unsigned unit) {
    if (unit < 256) bits_[unit >> 5] |= 1u << (unit & 31);
    return *this;
  }
  constexpr bool Contains(char32_t unit) const {
    return unit < 256 && (bits_[unit >> 5] >> (unit & 31) & 1) != 0;
  }
  constexpr bool Contains(char unit) const { return Contains(char32_t{static_cast<unsigned char>(unit)}); }
  constexpr bool Contains(char16_t unit) const { return Contains(char32_t{unit}); }
  constexpr TCharSet operator|(const TCharSet& other) const {
    TCharSet set = *this;
    for (int i = 0; i < 8; ++i) set.bits_[i] |= other.bits_[i];
    return set;
  }

 private:
  uint32_t bits_[8] = {};
};

// The units TrimText removes: the control characters and the blank.
inline constexpr TCharSet kTrimSet = TCharSet::Range(0, 32);

// First unit in (or not in) the set, scanning from `from` towards `to`
// (backwards when from > to); the bounds are clipped to 1 ... length.
int CharSetPos(const TCharSet& set, std::u16string_view text, int from = 1, int to = kTextEnd);
int CharSetPos(const TCharSet& set, std::string_view text, int from = 1, int to = kTextEnd);
int NotCharSetPos(const TCharSet& set, std::u16string_view text, int from = 1, int to = kTextEnd);
int NotCharSetPos(const TCharSet& set, std::string_view text, int from = 1, int to = kTextEnd);

// ---- Editing -----------------------------------------------------------------

// Without trim-set units at either end.
std::u16string TrimText(std::u16string_view text);
std::string TrimText(std::string_view text);
void TrimTextInPlace(std::u16string& text);
void TrimTextInPlace(std::string& text);

// Remove every occurrence; true when something was removed.
bool RemoveChar(std::u16string& text, char16_t unit);
bool RemoveChar(std::string& text, char unit);
bool RemoveChars(std::u16string& text, const TCharSet& set);
bool RemoveChars(std::string& text, const TCharSet& set);
bool RemoveText(std::u16string& text, std::u16string_view sub);
bool RemoveText(std::string& text, std::string_view sub);

// Replaces every occurrence of oldText, left to right. Without rescan the
// search goes on after the inserted text; with rescan it goes on inside it
// (at its first unit, or its second when the new text is longer), so that
// text made by a replacement can match again. A rescan whose new text
// contains the old one would never end and is done without rescan.
bool ReplaceText(std::u16string& text, std::u16string_view oldText, std::u16string_view newText,
                 bool ignoreCase = false, bool rescan = false);
bool ReplaceText(std::string& text, std::string_view oldText, std::string_view newText,
                 bool ignoreCase = false, bool rescan = false);

// A copy without count units from index on (nothing when index is outside).
std::u16string DeleteRange(std::u16string_view text, int index, int count);
std::string DeleteRange(std::string_view text, int index, int count);
// Keeps count units from `from` on (a `from` below 1 counts as 1).
void KeepRange(std::u16string& text, int from, int count);
void KeepRange(std::string& text, int from, int count);
// The last count units.
std::u16string RightText(std::u16string_view text, int count);
std::string RightText(std::string_view text, int count);

// Pads to |width| units: in front for width > 0 (after a leading '-' when
// the fill is a digit), behind for width < 0. Longer texts stay unchanged.
std::u16string PadText(std::u16string_view text, int width, char16_t fill);
std::string PadText(std::string_view text, int width, char fill);

// ---- Numbers -----------------------------------------------------------------

std::u16string DecTextOf(int64_t value, bool isUnsigned, int width, char16_t fill);
std::string DecTextAOf(int64_t value, bool isUnsigned, int width, char fill);
std::u16string HexTextOf(uint64_t value, int width, char16_t fill);
std::string HexTextAOf(uint64_t value, int width, char fill);

// Decimal digits, '-' for negative values, then PadText (width, fill).
template <std::integral T>
std::u16string DecText(T value, int width = 0, char16_t fill = u' ') {
  return DecTextOf(static_cast<int64_t>(value), std::is_unsigned_v<T>, width, fill);
}
template <std::integral T>
std::string DecTextA(T value, int width = 0, char fill = ' ') {
  return DecTextAOf(static_cast<int64_t>(value), std::is_unsigned_v<T>, width, fill);
}

// "$" and lower-case hexadecimal digits; values of 32 bits and less are
// unsigned (-1 gives $ffffffff). Width 1 with fill '0' gives no padding;
// with a fill that is no hexadecimal digit the "$" stands inside a field of
// width + 1 units, otherwise the digits alone are padded after the "$".
template <std::integral T>
std::u16string HexText(T value, int width = 1, char16_t fill = u'0') {
  return HexTextOf(sizeof(T) <= 4 ? static_cast<uint32_t>(value) : static_cast<uint64_t>(value),
                   width, fill);
}
template <std::integral T>
std::string HexTextA(T value, int width = 1, char fill = '0') {
  return HexTextAOf(sizeof(T) <= 4 ? static_cast<uint32_t>(value) : static_cast<uint64_t>(value),
                    width, fill);
}

// Parses exactly count characters of a fixed-width field: a leading '-'
// negates, every other character counts its digit value (anything outside
// 0-9, A-F, a-f counts 0), wrapping at 32 bits. The wide form reads the low
// byte of each unit. No characters (null, count < 1): 0.
int32_t DigitsToInt(bool hex, const char16_t* chars, int count);
int32_t DigitsToInt(bool hex, const char* chars, int count);

// "+" or "-".
std::u16string SignText(bool positive);
std::string SignTextA(bool positive);

// A byte count as "1023 Bytes", "1,50 KB", "12,34 MB" or "2,00 GB" (two
// truncated decimals; the sign of a negative count is dropped), with the
// process's decimal separator or the one given.
std::u16string SizeText(int64_t bytes);
std::u16string SizeText(int64_t bytes, char16_t separator);
std::string SizeTextA(int64_t bytes);

// The decimal separator of size texts: ',' until the system's separator has
// been set (support/text_win.h: LoadSystemDecimalSeparator).
char16_t DecimalSeparator();
void SetDecimalSeparator(char16_t separator);

// ---- Delimited lists -------------------------------------------------------------

// Single delimiters with nothing around them, no empty items and no
// delimiter at either end: " a , b,, c ," with ',' becomes "a,b,c".
void NormalizeList(std::u16string& text, char16_t delimiter);
void NormalizeList(std::string& text, char delimiter);

// Delimiters + 1; 0 for an empty text.
int ItemCount(std::u16string_view text, char16_t delimiter);
int ItemCount(std::string_view text, char delimiter);

// The index-th item (1-based); empty when there is none.
std::u16string ItemOf(std::u16string_view text, int index, char16_t delimiter);
std::string ItemOf(std::string_view text, int index, char delimiter);

// Whether item is one of the list's items (an empty item never is).
bool ListContains(std::u16string_view list, std::u16string_view item, char16_t delimiter);
bool ListContains(std::string_view list, std::string_view item, char delimiter);
bool ListContainsIgnoreCase(std::u16string_view list, std::u16string_view item, char16_t delimiter);
bool ListContainsIgnoreCase(std::string_view list, std::string_view item, char delimiter);

// Non-empty; letters, '_' and units of 256 and above, digits after the
// first unit, '.' too when allowDots.
bool IsIdentifier(std::u16string_view text, bool allowDots = false);
bool IsIdentifier(std::string_view text, bool allowDots = false);

// ---- Conversions ---------------------------------------------------------------

// UTF-16 to UTF-8. A lone surrogate half is written as its own three-byte
// sequence so that no code unit is lost.
std::string TextToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. A byte that does not start a well-formed sequence becomes
// the code unit of the same value, so any input converts without loss of
// length information and without reading past its end.
std::u16string Utf8ToText(std::string_view bytes);

// ASCII (or Latin-1) text widened unit by unit.
std::u16string WidenLatin1(std::string_view text);

// The low byte of each unit, no code-page conversion.
std::string LowBytesText(std::u16string_view text);

// Each byte XOR 0x55 (texts kept out of plain sight in the binary).
std::string UnscrambleText(std::string_view text);

// The text of a system error from the system's message (empty when it has
// none): every CR becomes a blank and every LF is dropped; without a
// message a short label and the code in hexadecimal. The system side is
// ErrorText (support/text_win.h).
std::u16string ErrorTextOf(uint32_t code, std::u16string_view systemMessage);
std::string ErrorTextAOf(uint32_t code, std::string_view systemMessage);
