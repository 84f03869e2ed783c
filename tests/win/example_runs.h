// What the crash example's tests read in its output and its bug report
// file: lines, the incidents' console lines, the reports of a file.
#pragma once

#include <string>
#include <vector>

#include "process_runner.h"

// The output's lines, CR LF or LF.
inline std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

inline int CountLines(const std::string& output, const std::string& line) {
  int count = 0;
  for (const auto& l : Lines(output)) count += l == line;
  return count;
}

// The console lines of the incidents: the ExceptMsg text with the class in
// brackets and the message (the example's settings put both in).
inline constexpr char kExceptMsg[] = "An error occurred in the application. ";
inline std::vector<std::string> Incidents(const std::string& output) {
  std::vector<std::string> found;
  for (const auto& line : Lines(output))
    if (line.rfind(kExceptMsg, 0) == 0) found.push_back(line.substr(sizeof kExceptMsg - 1));
  return found;
}

// The reports of a bug report file's text, each with its empty line.
inline std::vector<std::u16string> BugReports(const std::u16string& text) {
  std::vector<std::u16string> list;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n\r\ndate/time", start);
    end = end == std::u16string::npos ? text.size() : end + 4;
    list.push_back(text.substr(start, end - start));
    start = end;
  }
  return list;
}
