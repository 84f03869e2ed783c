// The steps of a progress window: areas with weights and texts, the
// current area and the position within it, and the overall bar position
// (0 to 1000) that follows from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TProgressArea {
  int64_t before = 0;  // sum of the weights of all earlier areas
  int64_t weight = 0;  // this area's weight
  std::u16string text;
};

// The default text of a window shown without areas.
inline constexpr char16_t kPleaseWaitText[] = u"Please wait...";

class TProgressAreas {
 public:
  // Appends an area; an empty text after the first area repeats the
  // previous area's text.
  void Add(int64_t weight, const std::u16string& text);
  // Removes all areas; the current area becomes 0 (the position stays).
  void Clear();
  // Moves to another area. Ignored (false) for the current index, a negative
  // one or one beyond the count; the count itself means all done (the last
  // area, position 1000), any other index starts at position 0.
  bool SetCurrent(int32_t value);

  // The bar's position for `position` within the current area:
  // ((weight x position) / 1000 + before) x 1000 / sum, or the position
  // itself while the weights sum to 0 or less.
  int32_t BarPosition() const;

  int32_t Current() const { return current_; }
  int32_t Position() const { return position_; }
  void SetPosition(int32_t value) { position_ = value; }
  int64_t Sum() const { return sum_; }
  const std::vector<TProgressArea>& Areas() const { return areas_; }
  // The current area's text, or none while there are no areas.
  const std::u16string* CurrentText() const;

 private:
  std::vector<TProgressArea> areas_;
  int64_t sum_ = 0;
  int32_t current_ = 0;
  int32_t position_ = 0;
};
