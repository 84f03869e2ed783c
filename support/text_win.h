// Text at the Win32 boundary: UTF-16 texts of the program are the
// platform's wide strings; 8-bit texts use the system's default code page.
#pragma once

#include <cstdint>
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
std::u16string TextOfAnsi(std::string_view text);

// The system's text for an error code in one line: every CR becomes a
// blank, every LF is dropped (a message ending in CR LF so ends in one
// blank). Status values (above 0x3FFFFFFF) are first turned into error
// numbers; network errors 2100-2999 come from the network message library,
// and in the 8-bit form internet errors 12000-12186 from the internet
// library. Without a message: "System error $" and the code in hex.
std::u16string ErrorText(uint32_t code);
std::string ErrorTextA(uint32_t code);

// Fetches the thread locale's decimal separator (',' when that fails) and
// makes it the separator of size texts for the life of the process.
void LoadSystemDecimalSeparator();
