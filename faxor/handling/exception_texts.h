// Texts of system exceptions that reach the framework without an exception
// object, and the image checksum of an executable file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The message of a system exception by its code. For access violations
// (C0000005) moduleName names the module holding the faulting address
// (empty: not inside a loaded module, "Access Violation"), write tells the
// kind of access and accessed the address touched.
std::u16string SystemExceptionText(uint32_t code, uint32_t address = 0,
                                   const std::u16string& moduleName = {}, bool write = false,
                                   uint32_t accessed = 0);

// The platform's image checksum of a file: the 16-bit one's-complement sum
// of its 16-bit words with the checksum field (4 bytes at checksumOffset)
// left out, carries folded back after each addition, a trailing odd byte
// added alone, then the file length added.
uint32_t ImageFileChecksum(const uint8_t* data, size_t size, size_t checksumOffset);

// The offset of the checksum field in a PE file, 0 when the bytes are no PE
// image (or the field lies beyond them).
size_t ImageChecksumOffset(const uint8_t* data, size_t size);

// Checks a PE file: true when its checksum field is 0 (never checked) or
// matches; false for a mismatch or bytes that are no PE image.
bool ImageFileChecksumValid(const uint8_t* data, size_t size);
