/*
 * Checks how DescribeOs turns raw version facts (platform id, major and minor version, build,
 * product type, service-pack text and edition flags) into a system kind and a description text.
 * Two helpers build the facts, one for the NT family (platform id 2) and one for the 9x family
 * (platform id 1). Each case then checks the kind, the text, and that only the family field
 * matching winNt holds the kind. A second test covers where the service-pack number comes from:
 * the text or the extended fields.
 */
#include "support/os_info.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

// Product type 1 is a workstation and 3 a server, which splits for example 6.1 into Windows 7 and
// 2008 R2. The build is fixed because no NT case depends on it.
TOsFacts Nt(uint32_t major, uint32_t minor, uint8_t productType, const char16_t* sp = u"") {
  TOsFacts f;
  f.platformId = 2;
  f.major = major;
  f.minor = minor;
  f.build = 1234;
  f.productType = productType;
  f.extended = true;
  f.spStr = sp;
  return f;
}

// On 9x the minor version and the build choose the variant. With minor 0, build 950 gives 95 and
// 1111 gives OSR-2. With minor 10, build 1998 gives 98, 2222 gives SE and 3000 gives ME.
TOsFacts Win9x(uint32_t minor, uint32_t build, uint32_t major = 4) {
  TOsFacts f;
  f.platformId = 1;
  f.major = major;
  f.minor = minor;
  f.build = build;
  return f;
}

TEST(OsInfo, SystemsAndDescriptions) {
  struct Case {
    TOsFacts facts;
    TOsEnum kind;
    const char16_t* description;
  };
  TOsFacts vista64 = Nt(6, 0, 1, u"Service Pack 2");
  vista64.x64 = true;
  vista64.mediaCenter = true;  // only systems before Vista say so
  TOsFacts xpMedia = Nt(5, 1, 1, u"Service Pack 3");
  xpMedia.mediaCenter = true;
  xpMedia.tabletPc = true;
  TOsFacts server2003R2 = Nt(5, 2, 3);
  server2003R2.serverR2 = true;
  server2003R2.starter = true;
  // The high word holds version bits; only the low 16 bits, 950, count as the build.
  TOsFacts win95b = Win9x(0, 0x0400'0000u | 950);
  win95b.spStr = u" B";  // 9x appends nothing
  const Case cases[] = {
      {Nt(5, 1, 1, u"Service Pack 3"), osWinXP, u"Windows XP Service Pack 3"},
      {vista64, osWinVista, u"Windows Vista x64 Service Pack 2"},
      {xpMedia, osWinXP, u"Windows XP Tablet PC Media Center Service Pack 3"},
      {server2003R2, osWin2003, u"Windows 2003 R2 Starter"},
      {Nt(5, 2, 1), osWinXP, u"Windows XP"},  // XP x64 is 5.2 workstation
      {Nt(3, 51, 1), osWinNtOld, u"Windows NT 3"},
      {Nt(4, 0, 1, u"Service Pack 6"), osWinNt4, u"Windows NT 4 Service Pack 6"},
      {Nt(5, 0, 1), osWin2k, u"Windows 2000"},
      {Nt(6, 0, 3), osWin2008, u"Windows 2008"},
      {Nt(6, 1, 1, u"Service Pack 1"), osWin7, u"Windows 7 Service Pack 1"},
      {Nt(6, 1, 3), osWin2008r2, u"Windows 2008 R2"},
      {Nt(6, 2, 1), osWin8, u"Windows 8"},
      {Nt(6, 2, 3), osWinServer8, u"Windows Server 8"},
      {Nt(6, 3, 1), osWinNtNew, u"Windows NT New"},
      {Nt(10, 0, 1), osWinNtNew, u"Windows NT New"},
      {win95b, osWin95, u"Windows 95"},
      {Win9x(0, 1111), osWin95osr2, u"Windows 95 OSR-2"},
      {Win9x(10, 1998), osWin98, u"Windows 98"},
      {Win9x(10, 2222), osWin98se, u"Windows 98 SE"},
      {Win9x(10, 3000), osWinME, u"Windows ME"},
      {Win9x(90, 3000), osWinME, u"Windows ME"},
      {Win9x(91, 3000), osWin9xNew, u"Windows 9x New"},
      {Win9x(0, 0, 3), osNone, u"None"},
      {Win9x(0, 0, 5), osWin9xNew, u"Windows 9x New"},
  };
  for (const Case& c : cases) {
    const TOS os = DescribeOs(c.facts);
    EXPECT_EQ(os.Enum, c.kind) << TextToUtf8(c.description);
    EXPECT_EQ(os.description, c.description);
    // One family field carries the kind and the other stays osNone; in the osNone case both are
    // osNone.
    EXPECT_EQ(os.winNt ? os.winNtEnum : os.win9xEnum, c.kind);
    EXPECT_EQ(os.winNt ? os.win9xEnum : os.winNtEnum, osNone);
  }
  EXPECT_EQ(DescribeOs(win95b).build, 950u);  // 9x: low 16 bits
}

TEST(OsInfo, ServicePackNumber) {
  TOsFacts plain = Nt(5, 1, 0, u"Service Pack 2");
  plain.extended = false;
  EXPECT_EQ(DescribeOs(plain).spNo, 2u);
  // 12 characters, so no digit follows the text to be read.
  plain.spStr = u"Service Pack";  // not longer than 13 characters
  EXPECT_EQ(DescribeOs(plain).spNo, 0u);
  TOsFacts extended = Nt(5, 1, 1, u"Service Pack 2");
  extended.spMajor = 3;  // the structure's number wins
  EXPECT_EQ(DescribeOs(extended).spNo, 3u);
}

}  // namespace
