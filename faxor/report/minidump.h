// The minidump of an incident: what each level of MiniDumpType puts into
// it, and where it goes beside the bug report file.
#pragma once

#include <cstdint>
#include <string>

// The MINIDUMP_TYPE flags of a MiniDumpType level:
// 0 the threads with their stacks and contexts, the module list and the
//   exception (MiniDumpNormal);
// 1 also the modules' data sections;
// 2 also the memory the stacks point to, handles, thread times and the
//   unloaded modules;
// 3 the whole memory of the process, with its layout, handles, thread
//   times and the unloaded modules.
// A level below 0 is taken as 0, above 3 as 3.
uint32_t MiniDumpTypeFlags(int32_t level);

// Where the dump of an incident goes: the bug report file's folder and
// name with ".dmp" in place of its extension (added when it has none).
// Empty for an empty path.
std::u16string MiniDumpPathBeside(const std::u16string& bugReportFile);
