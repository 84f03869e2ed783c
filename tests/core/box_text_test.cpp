// The exception box's message split and countdown arithmetic.
#include "faxor/ui/box_text.h"

#include <gtest/gtest.h>


namespace {

TEST(BoxText, SplitsAfterSentencesAwayFromTheEnds) {
  struct TCase {
    std::u16string in, out;
  };
  // 42 characters: full stops at positions 18 and 25 (1-based).
  const std::u16string at18 = u"abcdefghijklmnopq. stuvwxyzabcdefghijklmno";
  const std::u16string at25 = u"abcdefghijklmnopqrstuvwx. zabcdefghijklmno";
  ASSERT_EQ(at18.size(), 42u);
  ASSERT_EQ(at25.size(), 42u);
  const TCase cases[] = {
      {at18, at18},
      {at25, u"abcdefghijklmnopqrstuvwx.\r\nzabcdefghijklmno"},
      {u"Short one. Two. Three.", u"Short one. Two. Three."},  // under 30: never
      {u"First sentence here. Second sentence here. Third one is here.",
       u"First sentence here.\r\nSecond sentence here.\r\nThird one is here."},
      // A full stop within the last 10 characters stays.
      {u"A long enough first sentence. End. ok.", u"A long enough first sentence. End. ok."},
      {u"", u""},
  };
  for (const TCase& c : cases) EXPECT_EQ(SplitBoxMessage(c.in), c.out);
}

// A long message is split in one pass: 4 MB of sentences take a moment
// where moving the rest of the text for every break takes minutes.
TEST(BoxText, LongMessageSplitsEverySentenceInOnePass) {
  std::u16string text;
  const size_t sentences = 2000000;
  text.reserve(2 * sentences);
  for (size_t i = 0; i < sentences; ++i) text += u". ";
  // (4 MB: an in-place split, every break moving the rest, would not end
  // within the test's time-out.)
  const std::u16string split = SplitBoxMessage(text);
  // Blanks at 0-based 21, 23, ... up to length - 11 became CR LF.
  const size_t length = text.size(), breaks = (length - 11 - 21) / 2 + 1;
  ASSERT_EQ(split.size(), length + breaks);
  EXPECT_EQ(split.substr(0, 24), u". . . . . . . . . . .\r\n.");
  EXPECT_EQ(split.substr(split.size() - 13), u".\r\n. . . . . ");
}

TEST(BoxText, CountdownLineMovesWithTheTime) {
  struct TCase {
    uint32_t elapsed, width, delay;
    bool ugly;
    int32_t x;
    bool passed;
  };
  const TCase cases[] = {
      {0, 100, 3, false, 0, false},        {1500, 100, 3, false, 50, false},
      {3000, 100, 3, false, 100, false},   {3020, 100, 3, false, 101, true},
      {0, 100, 3, true, 5, false},         {3000, 100, 3, true, 94, false},
      {3100, 100, 3, true, 97, true},      {5000, 100, 0, false, -1, false},
  };
  for (const TCase& c : cases) {
    const TBoxCountdown line = BoxCountdownX(c.elapsed, c.width, c.delay, c.ugly);
    EXPECT_EQ(line.x, c.x) << c.elapsed << " " << c.ugly;
    EXPECT_EQ(line.passed, c.passed) << c.elapsed << " " << c.ugly;
  }
}

}  // namespace
