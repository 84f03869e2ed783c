// Text conversions of the support library. Wide texts are UTF-16 in
// std::u16string, 8-bit texts std::string. Nothing here raises.
#pragma once

#include <string>
#include <string_view>

// UTF-16 to UTF-8. A lone surrogate half is written as its own three-byte
// sequence so that no code unit is lost.
std::string TextToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. A byte that does not start a well-formed sequence becomes
// the code unit of the same value, so any input converts without loss of
// length information and without reading past its end.
std::u16string Utf8ToText(std::string_view bytes);

// ASCII (or Latin-1) text widened unit by unit.
std::u16string WidenLatin1(std::string_view text);

// Plain decimal digits of an unsigned count.
std::u16string DecimalText(unsigned long long value);
