// The command-line driver: banner, argument dispatch, and the two modes.
// The system is reached through IToolHost, so the whole dialogue runs the
// same against the real console and files or against a test double.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class IToolHost {
 public:
  virtual ~IToolHost() = default;
  // One line on standard output, ended by CR LF and flushed at once.
  virtual void WriteLine(std::u16string_view line) = 0;
  // True only for an existing regular file (symbolic links followed).
  virtual bool FileExists(const std::u16string& path) = 0;
  // True only for an existing directory (symbolic links followed).
  virtual bool DirectoryExists(const std::u16string& path) = 0;
  // The Cover_Data text of the audio file, empty when there is none.
  virtual std::string GetCoverData(const std::u16string& source) = 0;
  // Creates or replaces the file and writes the bytes; raises an error
  // derived from std::exception when that fails.
  virtual void WriteNewFile(const std::u16string& path, std::span<const uint8_t> bytes) = 0;
};

void PrintError(IToolHost& host, std::u16string_view message);
void PrintUsage(IToolHost& host);

// The tool's exit codes: 1 whenever it did not do what it was asked (it
// printed an "Error: " line, or found no picture of a kind it can save).
// The kind mode's empty line for a file without such a picture is an
// answer, not a failure.
constexpr int kToolSucceeded = 0;
constexpr int kToolFailed = 1;

// Runs one mode on the user arguments (the program name not included);
// returns the exit code.
int RunTool(IToolHost& host, const std::vector<std::u16string>& userArguments);

// Extract mode: prints the length and saving lines and writes the picture
// as baseFileName + ".jpg" or ".png". False when there was no picture or
// its kind is unknown (nothing is written then).
bool SaveArtwork(IToolHost& host, const std::string& coverText, const std::u16string& baseFileName);

// Everything before the last backslash or drive colon; the delimiter is
// kept when it is the delimiter of a root ("C:\x" gives "C:\", "\x" gives
// "\"). Empty without a delimiter.
std::u16string DirectoryPart(std::u16string_view path);

// Everything after the last backslash or drive colon.
std::u16string FileNamePart(std::u16string_view path);
