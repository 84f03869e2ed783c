// Coding routines of the support library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
// An empty input gives an empty text.
std::string Base64Encode(std::span<const uint8_t> bytes);
