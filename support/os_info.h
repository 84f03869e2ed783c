// Which Windows the program runs on and how a bug report names it.
#pragma once

#include <cstdint>
#include <string>

enum TOsEnum {
  osNone, osWin95, osWin95osr2, osWin98, osWin98se, osWinME, osWin9xNew,
  osWinNtOld, osWinNt4, osWin2k, osWinXP, osWin2003, osWinVista, osWin2008,
  osWin7, osWin2008r2, osWin8, osWinServer8, osWinNtNew
};

// The name text of a system ("Windows XP", ...).
const char16_t* OsEnumName(TOsEnum value);

struct TOS {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  std::u16string spStr;
  bool win9x = false;
  TOsEnum win9xEnum = osNone;
  bool winNt = false;
  TOsEnum winNtEnum = osNone;
  TOsEnum Enum = osNone;
  bool x64 = false;
  uint32_t spNo = 0;
  std::u16string description;
};

// What the system reports about itself, as GetOsInfo gathers it.
struct TOsFacts {
  uint32_t platformId = 0;  // 1: 9x family, 2: NT family
  uint32_t major = 0, minor = 0, build = 0;
  std::u16string spStr;
  bool extended = false;    // the extended version structure was filled
  uint8_t productType = 0;  // 1: workstation (extended structure only)
  uint16_t spMajor = 0;     // extended structure only
  bool x64 = false;
  bool serverR2 = false, tabletPc = false, starter = false, mediaCenter = false;
};

// The description record of the facts.
TOS DescribeOs(const TOsFacts& facts);
