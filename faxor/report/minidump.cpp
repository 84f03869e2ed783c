/*
 * Maps a MiniDumpType level to dbghelp dump-type flags and derives the dump file's path from the
 * bug report file's path.
 */
#include "faxor/report/minidump.h"

namespace {

// dbghelp's MINIDUMP_TYPE values.
constexpr uint32_t kWithDataSegs = 0x0001, kWithFullMemory = 0x0002, kWithHandleData = 0x0004,
                   kWithUnloadedModules = 0x0020, kWithIndirectlyReferencedMemory = 0x0040,
                   kWithFullMemoryInfo = 0x0800, kWithThreadInfo = 0x1000;

}  // namespace

uint32_t MiniDumpTypeFlags(int32_t level) {
  if (level <= 0) return 0;
  if (level == 1) return kWithDataSegs;
  const uint32_t details = kWithHandleData | kWithUnloadedModules | kWithThreadInfo;
  // Level 2 gives 0x1065; level 3 and any higher level give 0x1826.
  if (level == 2) return kWithDataSegs | kWithIndirectlyReferencedMemory | details;
  return kWithFullMemory | kWithFullMemoryInfo | details;
}

std::u16string MiniDumpPathBeside(const std::u16string& bugReportFile) {
  if (bugReportFile.empty()) return {};
  const size_t slash = bugReportFile.find_last_of(u"\\/");
  const size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  const size_t dot = bugReportFile.rfind(u'.');
  // A dot that begins the name is not an extension (".fxr" stays whole).
  const bool hasExtension = dot != std::u16string::npos && dot > nameStart;
  return (hasExtension ? bugReportFile.substr(0, dot) : bugReportFile) + u".dmp";
}
