// The header's value formats and the exception number.
#include "faxor/report/report_header.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/text.h"

namespace {

// The third of the eight values (0 here, 6 below) does not appear in the text; the others are
// zero-padded to two digits except the milliseconds, so 7 gives "7ms".
TEST(ReportHeader, DateTimeAndFileTime) {
  EXPECT_EQ(HeaderDateTimeText({2024, 3, 0, 3, 2, 5, 9, 7}), u"2024-03-03, 02:05:09, 7ms");
  EXPECT_EQ(HeaderDateTimeText({2026, 12, 6, 31, 23, 59, 58, 999}), u"2026-12-31, 23:59:58, 999ms");
  EXPECT_EQ(HeaderFileTimeText(2024, 1, 2, 3, 4), u"2024-01-02 03:04");
}

// Only the two largest units show, and a zero unit ends the text. 3725 seconds is 1 h 2 min 5 s
// and reads "1 hour 2 minutes"; 3605 is 1 h 0 min 5 s and stops at "1 hour". Zero and negative
// durations give empty text.
TEST(ReportHeader, Durations) {
  struct Case { int64_t seconds; const char16_t* text; } cases[] = {
      {3725, u"1 hour 2 minutes"}, {86400, u"1 day"}, {59, u"59 seconds"}, {0, u""}, {-5, u""},
      {2 * 86400 + 3600 + 59, u"2 days 1 hour"}, {5400, u"1 hour 30 minutes"}, {61, u"1 minute 1 second"},
      {3600 + 5, u"1 hour"},  // seconds are not shown once hours are
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
  // Up time is in milliseconds. Below a second it is shown as is; otherwise the whole seconds go
  // through the duration format, so 61500 reads as 61 seconds.
  EXPECT_EQ(ProgramUpTimeText(250), u"250 milliseconds");
  EXPECT_EQ(ProgramUpTimeText(61500), u"1 minute 1 second");
}

TEST(ReportHeader, ValueFormats) {
  // Bytes are rounded to whole megabytes: 524288 is half a MB and rounds up to 1, and 3145727 is
  // just under 3 MB and gives 3.
  EXPECT_EQ(PhysicalMemoryText(524288, 1048576 * 3 - 1), u"1/3 MB (free/total)");
  EXPECT_EQ(DiskEntryText(u"\\\\server\\share\\app.exe", 1), u"");
  EXPECT_EQ(DiskEntryText(u"c:\\windows", 1023).substr(0, 5), u"(C:) ");
  EXPECT_EQ(DisplayModeText(1920, 1080, 32), u"1920x1080, 32 bit");
  EXPECT_EQ(SystemResourcesText(7, 55), u"07/55 (gdi/user)");
  EXPECT_EQ(ProcessorLabel(1), u"processor");
  EXPECT_EQ(ProcessorLabel(4), u"processors");
  EXPECT_EQ(ProcessorText(4, u"  Some   CPU  @ 2GHz "), u"4x Some CPU @ 2GHz");
  EXPECT_EQ(ProcessorText(1, u"Some CPU"), u"Some CPU");
  EXPECT_EQ(ProcessorText(2, u"  "), u"");
  EXPECT_EQ(HeaderMessageText(u"bad\r\nthing!!"), u"bad thing.");
}

// 8 threads draw 2000 numbers each. All 16000 must differ and fill the range right after the first
// number with no gap.
TEST(ReportHeader, ExceptionNumbersAreUniqueAcrossThreads) {
  const uint64_t first = NextExceptionNumber();
  EXPECT_GE(first, 1u);
  std::vector<std::vector<uint64_t>> got(8);
  std::vector<std::thread> threads;
  for (auto& list : got)
    threads.emplace_back([&list] {
      for (int i = 0; i < 2000; ++i) list.push_back(NextExceptionNumber());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 16000u);
  EXPECT_EQ(*all.begin(), first + 1);
  EXPECT_EQ(*all.rbegin(), first + 16000);
}

}  // namespace
