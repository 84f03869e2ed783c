/*
 * Turns the version facts a system reports into a TOS record. DescribeOs copies the numbers, picks
 * the family from platformId, lets Win9xKind or WinNtKind choose the enum, and works out the
 * service-pack number. It then builds the description from OsEnumName, adding suffixes for NT
 * systems only.
 */
#include "support/os_info.h"

#include "support/text.h"

const char16_t* OsEnumName(TOsEnum value) {
  // Names follow the TOsEnum order, so names[value] names value; anything outside
  // osNone..osWinNtNew gets "None".
  static const char16_t* const names[] = {
      u"None",          u"Windows 95",    u"Windows 95 OSR-2",  u"Windows 98",
      u"Windows 98 SE", u"Windows ME",    u"Windows 9x New",    u"Windows NT 3",
      u"Windows NT 4",  u"Windows 2000",  u"Windows XP",        u"Windows 2003",
      u"Windows Vista", u"Windows 2008",  u"Windows 7",         u"Windows 2008 R2",
      u"Windows 8",     u"Windows Server 8", u"Windows NT New"};
  return value >= osNone && value <= osWinNtNew ? names[value] : names[osNone];
}

namespace {

TOsEnum Win9xKind(const TOsFacts& f) {
  if (f.major < 4) return osNone;
  if (f.major > 4) return osWin9xNew;
  // Only the low 16 bits of a 9x build count: minor 10 with build 2222 is above 2000 but not 2700,
  // so it gives osWin98se.
  const uint32_t build = f.build & 0xFFFF;
  if (f.minor < 10) return build > 1000 ? osWin95osr2 : osWin95;
  if (f.minor == 10) return build > 2700 ? osWinME : build > 2000 ? osWin98se : osWin98;
  if (f.minor <= 90) return osWinME;
  return osWin9xNew;
}

TOsEnum WinNtKind(const TOsFacts& f) {
  // Any productType other than 1 picks the server name from 5.2 on, so facts whose productType
  // stayed 0 get the server names.
  const bool workstation = f.productType == 1;
  if (f.major < 4) return osWinNtOld;
  if (f.major == 4) return osWinNt4;
  if (f.major == 5) {
    if (f.minor == 0) return osWin2k;
    if (f.minor == 1) return osWinXP;
    return workstation ? osWinXP : osWin2003;
  }
  if (f.major == 6) {
    switch (f.minor) {
      case 0: return workstation ? osWinVista : osWin2008;
      case 1: return workstation ? osWin7 : osWin2008r2;
      case 2: return workstation ? osWin8 : osWinServer8;
      default: return osWinNtNew;
    }
  }
  return osWinNtNew;
}

}  // namespace

TOS DescribeOs(const TOsFacts& f) {
  TOS os;
  os.major = f.major;
  os.minor = f.minor;
  os.spStr = f.spStr;
  os.win9x = f.platformId == 1;
  os.winNt = f.platformId == 2;
  os.build = os.win9x ? (f.build & 0xFFFF) : f.build;
  if (os.win9x) {
    os.Enum = os.win9xEnum = Win9xKind(f);
  } else if (os.winNt) {
    os.Enum = os.winNtEnum = WinNtKind(f);
    // Otherwise the number comes from the digits after the first 13 characters of spStr; a text of
    // 13 characters or fewer leaves spNo at 0.
    if (f.extended)
      os.spNo = f.spMajor;
    else if (f.spStr.size() > 13)
      os.spNo = static_cast<uint32_t>(
          DigitsToInt(false, f.spStr.data() + 13, static_cast<int>(f.spStr.size() - 13)));
    os.x64 = f.x64;
  }
  os.description = OsEnumName(os.Enum);
  if (os.winNt) {
    if (f.serverR2) os.description += u" R2";
    if (f.tabletPc) os.description += u" Tablet PC";
    if (f.starter) os.description += u" Starter";
    // Media Center is added only for systems earlier than osWinVista in enum order; osWin7 with
    // x64 set reads "Windows 7 x64".
    if (os.Enum < osWinVista && f.mediaCenter) os.description += u" Media Center";
    if (os.x64) os.description += u" x64";
    if (!f.spStr.empty()) os.description += u" " + f.spStr;
  }
  return os;
}
