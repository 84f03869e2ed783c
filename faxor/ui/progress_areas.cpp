/*
 * Keeps a running sum, so that each area records the weight of all areas before it. Area moves are
 * limited to the existing areas plus one past the end, and the position within the current area
 * becomes the overall 0 to 1000 bar position.
 */
#include "faxor/ui/progress_areas.h"

void TProgressAreas::Add(int64_t weight, const std::u16string& text) {
  TProgressArea area{sum_, weight, text};
  if (area.text.empty() && !areas_.empty()) area.text = areas_.back().text;
  areas_.push_back(std::move(area));
  sum_ += weight;
}

void TProgressAreas::Clear() {
  areas_.clear();
  current_ = 0;
  sum_ = 0;
}

bool TProgressAreas::SetCurrent(int32_t value) {
  const auto count = static_cast<int64_t>(areas_.size());
  if (value == current_ || value < 0 || value > count) return false;
  if (value == count) {
    current_ = static_cast<int32_t>(count - 1);
    position_ = 1000;
  } else {
    current_ = value;
    position_ = 0;
  }
  return true;
}

int32_t TProgressAreas::BarPosition() const {
  if (sum_ <= 0 || current_ < 0 || current_ >= static_cast<int32_t>(areas_.size())) return position_;
  const TProgressArea& area = areas_[static_cast<size_t>(current_)];
  // Example: weights 200, 300 and 500, area 1 at position 500: (300 x 500 / 1000 + 200) x 1000 /
  // 1000 = 350.
  return static_cast<int32_t>((area.weight * position_ / 1000 + area.before) * 1000 / sum_);
}

const std::u16string* TProgressAreas::CurrentText() const {
  if (current_ < 0 || current_ >= static_cast<int32_t>(areas_.size())) return nullptr;
  return &areas_[static_cast<size_t>(current_)].text;
}
