/*
 * Tests the text builders for a thread's report section: registers taken from raw context bytes, a
 * hex stack dump, the section title, the created-by line inserted into a call stack, and callstack
 * checksum text.
 */
#include "faxor/report/thread_sections.h"

#include <gtest/gtest.h>

namespace {

TEST(ThreadSections, RegistersFromTheContextInTheirOrder) {
  TContextBytes c{};
  // Stores v little-endian at byte offset at, so 0xdeadbeef lands as ef be ad de.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) c[at + i] = uint8_t(v >> (8 * i));
  };
  put(176, 0x12);         // eax
  put(164, 0xdeadbeef);   // ebx
  put(172, 3);            // ecx
  put(168, 4);            // edx
  put(160, 5);            // esi
  put(156, 6);            // edi
  put(184, 0x00401abc);   // eip
  put(196, 0x0012ff00);   // esp
  put(180, 0x0012ff40);   // ebp
  // Registers come out in a fixed order that differs from their offsets, each as eight lowercase
  // hex digits, joined by CRLF with none after the last.
  EXPECT_EQ(CpuRegistersText(RegistersOfContext(c)),
            u"eax = 00000012\r\nebx = deadbeef\r\necx = 00000003\r\nedx = 00000004\r\n"
            u"esi = 00000005\r\nedi = 00000006\r\neip = 00401abc\r\nesp = 0012ff00\r\nebp = 0012ff40");
}

TEST(ThreadSections, StackDumpRowsStopAtTheRegionEnd) {
  std::vector<uint8_t> bytes(40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x41 + i);
  bytes[1] = 0x00;
  bytes[2] = 0x7f;
  // The region ends 0x00130000 - 0x0012ffd8 = 40 bytes past the start, so all 40 bytes show: rows
  // of 16, bytes 00 and 7f as dots, the short last row padded so its text column lines up.
  const std::u16string dump = StackDumpText(0x0012ffd8, bytes, 0x00130000);
  EXPECT_EQ(dump,
            u"0012ffd8  41 00 7f 44 45 46 47 48 - 49 4a 4b 4c 4d 4e 4f 50  A..DEFGHIJKLMNOP\r\n"
            u"0012ffe8  51 52 53 54 55 56 57 58 - 59 5a 5b 5c 5d 5e 5f 60  QRSTUVWXYZ[\\]^_`\r\n"
            u"0012fff8  61 62 63 64 65 66 67 68                            abcdefgh");
  // without a limit: 20 rows at most
  const std::u16string full = StackDumpText(0x1000, std::vector<uint8_t>(400, 0x20), 0);
  // 400 bytes would fill 25 rows; with no region end the dump stops at 20, which hold 19 line
  // breaks.
  EXPECT_EQ(std::count(full.begin(), full.end(), u'\n'), 19);
  EXPECT_EQ(StackDumpText(0x1000, {}, 0), u"");
}

TEST(ThreadSections, TitlesWithLevelSuspensionAndPriority) {
  struct Case {
    int32_t level;
    bool suspended;
    int32_t priority;
    std::u16string expect;
  } cases[] = {
      {0, false, 0, u"main thread ($1a4):"},
      {2, false, 0, u"main thread ($1a4), inner exception level 2:"},
      {0, true, 2, u"main thread ($1a4): <suspended> <priority:2>"},
      {0, false, -1, u"main thread ($1a4): <priority:-1>"},
  };
  // The level text is added only when the level is non-zero; the tags follow the colon, and
  // priority shows only when non-zero, negative included.
  for (const Case& c : cases) EXPECT_EQ(ThreadSectionTitle(u"main thread ($1a4)", c.level, c.suspended, c.priority), c.expect);
}

TEST(ThreadSections, CreatedByLineSitsBeforeTheCreationLine) {
  EXPECT_EQ(InsertCreatedBy(u"00401000 a.exe f\r\n00401100 a.exe g\r\n00402000 a.exe creator", u"main thread ($10)"),
            u"00401000 a.exe f\r\n00401100 a.exe g\r\n>> created by main thread ($10) at:\r\n00402000 a.exe creator");
  // A call stack holding only a ">>" message, or an empty one, is returned unchanged.
  EXPECT_EQ(InsertCreatedBy(u">> stack not accessible", u"x"), u">> stack not accessible");
  EXPECT_EQ(InsertCreatedBy(u"", u"x"), u"");
  EXPECT_EQ(InsertCreatedBy(u"00402000 a.exe creator", u"x"), u">> created by x at:\r\n00402000 a.exe creator");
}

TEST(ThreadSections, CallstackCrcs) {
  EXPECT_EQ(CallstackCrcText(0x1, 0xabcdef12, 0), u"$00000001, $abcdef12, $00000000");
  EXPECT_NE(FoldThreadCrc(0x1234, 5), FoldThreadCrc(0x1234, 6));
  EXPECT_NE(FoldThreadCrc(0x1234, 5), 0x1234u);
}

}  // namespace
