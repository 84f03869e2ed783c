// The progress window's areas: bar positions, moving between areas, texts.
#include "faxor/ui/progress_areas.h"

#include <gtest/gtest.h>

namespace {

// Weights 100, 100 and 200 sum to 400, and an area's "before" is the weight of the areas ahead of
// it. Within an area the position runs 0 to 1000. For example, area 1 at 500 stands at 100 + 50 =
// 150 of 400, shown as 375 on the bar.
TEST(ProgressAreas, BarPositionWeighsTheAreas) {
  TProgressAreas a;
  a.Add(100, u"one");
  a.Add(100, u"two");
  a.Add(200, u"three");
  EXPECT_EQ(a.Sum(), 400);
  EXPECT_EQ(a.Areas()[2].before, 200);
  const struct {
    int32_t area, position, bar;
  } cases[] = {{0, 0, 0}, {0, 1000, 250}, {1, 500, 375}, {2, 0, 500}, {2, 999, 997}, {2, 1000, 1000}};
  for (const auto& c : cases) {
    // SetCurrent on the area that is already current returns false, so it is called only when the
    // case moves to another area.
    if (a.Current() != c.area) ASSERT_TRUE(a.SetCurrent(c.area));
    a.SetPosition(c.position);
    EXPECT_EQ(a.BarPosition(), c.bar) << c.area << "/" << c.position;
  }
  // Without weights the position is the bar's.
  TProgressAreas none;
  // With no areas, or with areas that all weigh 0, there is nothing to weigh by, and the bar shows
  // the raw position.
  none.SetPosition(700);
  EXPECT_EQ(none.BarPosition(), 700);
  TProgressAreas zero;
  zero.Add(0, u"x");
  zero.SetPosition(300);
  EXPECT_EQ(zero.BarPosition(), 300);
}

TEST(ProgressAreas, MovingBetweenAreas) {
  TProgressAreas a;
  a.Add(1, u"a");
  a.Add(1, u"b");
  // The position is set first so the failed moves below can be seen to leave it at 400.
  a.SetPosition(400);
  EXPECT_FALSE(a.SetCurrent(0));  // the current one
  EXPECT_FALSE(a.SetCurrent(-1));
  EXPECT_FALSE(a.SetCurrent(3));
  EXPECT_EQ(a.Position(), 400);
  EXPECT_TRUE(a.SetCurrent(1));
  // A successful move to another area starts that area at position 0.
  EXPECT_EQ(a.Position(), 0);
  EXPECT_EQ(*a.CurrentText(), u"b");
  // The count means all done: the last area, full bar.
  EXPECT_TRUE(a.SetCurrent(2));
  EXPECT_EQ(a.Current(), 1);
  EXPECT_EQ(a.Position(), 1000);
  EXPECT_EQ(a.BarPosition(), 1000);
  // Clear empties the areas and resets the current index, but the position keeps its last value.
  // With no areas CurrentText returns null.
  a.Clear();
  EXPECT_EQ(a.Current(), 0);
  EXPECT_EQ(a.Sum(), 0);
  EXPECT_EQ(a.Position(), 1000);
  EXPECT_EQ(a.CurrentText(), nullptr);
}

TEST(ProgressAreas, EmptyTextsRepeatThePreviousOne) {
  TProgressAreas a;
  // An empty text takes the previous area's text; the first area has nothing before it, so its
  // text stays empty.
  a.Add(5, u"");
  a.Add(5, u"Sending");
  a.Add(5, u"");
  EXPECT_EQ(a.Areas()[0].text, u"");
  EXPECT_EQ(a.Areas()[2].text, u"Sending");
}

}  // namespace
