// The tool's main block: loads the media-information library, runs the
// tool, and prints every runtime exception that reaches it. The exit code
// is the tool's (0 done, 1 failed); a runtime exception is a failure.
#include <windows.h>
#include <shellapi.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "faxor/handling/terminate_win.h"
#include "support/console_win.h"
#include "support/files_win.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/text_win.h"
#include "tool/driver.h"
#include "tool/mediainfo_dll_win.h"

// Output that cannot be written: the line would be lost, and the caller
// must learn that the run failed.
class OutputWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace {

class WinToolHost : public IToolHost {
 public:
  void WriteLine(std::u16string_view line) override {
    if (const uint32_t code = WriteStandardLine(line)) {
      throw OutputWriteError("Cannot write to standard output. " + TextToUtf8(SystemMessage(code)));
    }
  }
  bool FileExists(const std::u16string& path) override { return ::FileExists(path); }
  bool DirectoryExists(const std::u16string& path) override { return ::DirectoryExists(path); }
  std::string GetCoverData(const std::u16string& source) override { return ::GetCoverData(source); }
  void WriteNewFile(const std::u16string& path, std::span<const uint8_t> bytes) override {
    ::WriteNewFile(path, bytes);
  }
};

// The user arguments as the platform splits and unquotes them, the program
// name left out.
std::vector<std::u16string> UserArguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::u16string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(FromWide(argv[i]));
  if (argv) LocalFree(argv);
  return arguments;
}

std::u16string ClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  return Utf8ToText(status == 0 && name ? name.get() : mangled);
}

}  // namespace

int main() {
  WinToolHost host;
  int exitCode = kToolFailed;
  try {
    const std::u16string libraryPath = FolderOf(ExecutablePath()) + u"mediainfo.dll";
    if (!LoadMediaInfo(libraryPath)) {
      PrintError(host, u"Cannot load mediainfo.dll.");
      host.WriteLine(u"Exiting.");
      TerminateApplication();
    }
    exitCode = RunTool(host, UserArguments());
  } catch (const std::exception& e) {
    // Printed where it can be: standard error when standard output fails.
    const std::u16string line = ClassName(e) + u": " + Utf8ToText(e.what());
    if (WriteStandardLine(line) != 0) WriteStandardLine(line, true);
    exitCode = kToolFailed;
  }
  return exitCode;
}
