// The syntax test of an e-mail address that the contact form applies.
#pragma once

#include <string>

// True for an address such as "a.b+c@example.org": not empty, no blank or
// control character at either end, one "@" (not the first character)
// followed somewhere by a ".", neither beginning nor ending with ".", no
// "." right after the "@", and nothing but ASCII letters, digits, "'",
// "+", "-", "_" and "." besides the one "@".
bool IsValidMailAddress(const std::u16string& text);
