// Test helpers for running Windows programs and handling test folders.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  unsigned long exitCode = 0;
  std::string output;  // everything the program wrote to standard output
};

// Runs the program with the arguments (each quoted) and collects its
// standard output; stops it after the timeout. Fails the test on errors.
// beforeRun (when given) is called with the process's id while the process
// is created and has not run yet. readDelayMs: nobody reads the output for
// that long after the start (the program's writes block meanwhile).
// standardOutput (a handle, when given) becomes the program's standard
// output, and the result's output is then what it wrote to standard error.
ProcessResult RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                         unsigned timeoutMs = 60000,
                         const std::function<void(unsigned long processId)>& beforeRun = {},
                         unsigned readDelayMs = 0, void* standardOutput = nullptr);

// The output's lines (CR LF or LF) split into fields at "|": the form the
// probe programs print their findings in.
std::vector<std::vector<std::string>> FieldLines(const std::string& output);

// An environment variable, empty when unset.
std::u16string EnvironmentText(const char16_t* name);

// A fresh empty folder below the temporary folder, removed on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::u16string& path() const { return path_; }
  std::u16string operator/(const std::u16string& name) const { return path_ + u"\\" + name; }

 private:
  std::u16string path_;
};

std::string ReadWholeFile(const std::u16string& path);
bool CopyFileTo(const std::u16string& from, const std::u16string& to);
