// Text at the Win32 boundary: UTF-16 texts of the program are the
// platform's wide strings; 8-bit texts use the system's default code page.
#pragma once

#include <string>
#include <string_view>

// The wide form of a text, valid as long as the text lives.
inline const wchar_t* WideText(const std::u16string& text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A copy of a zero-terminated wide string (empty for none).
std::u16string FromWide(const wchar_t* text);
std::u16string FromWide(const wchar_t* text, size_t length);

// Conversions through the system's default 8-bit code page.
std::string AnsiText(const wchar_t* text);
std::string NarrowText(std::u16string_view text);
