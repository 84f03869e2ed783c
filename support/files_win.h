// Files and folders through the Win32 API.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

// A file that could not be created or written. The message names the file
// and the system's reason (UTF-8).
class FileCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True only for an existing regular file; symbolic links are followed.
bool FileExists(const std::u16string& path);

// True only for an existing directory; symbolic links are followed.
bool DirectoryExists(const std::u16string& path);

// Creates the file (replacing an existing one) and writes all bytes.
// Raises FileCreateError when that fails; a partly written file is removed.
void WriteNewFile(const std::u16string& path, std::span<const uint8_t> bytes);

// The system's message for an error code (ErrorText) without the blank
// its line break leaves at the end.
std::u16string SystemMessage(unsigned long code);

// Full path of a loaded module's file (the executable for nullptr), of any
// length; empty when the handle names no module.
std::u16string ModulePath(const void* module);

// Full path of the running executable.
std::u16string ExecutablePath();
