#include "faxor/ui/box_text.h"

std::u16string SplitBoxMessage(std::u16string text) {
  // 1-based positions from length - 10 down to 20; going down keeps the
  // positions still to be looked at where they were.
  const int64_t length = static_cast<int64_t>(text.size());
  for (int64_t i = length - 10; i >= 20; --i) {
    if (i >= length) continue;
    if (text[static_cast<size_t>(i - 1)] == u'.' && text[static_cast<size_t>(i)] == u' ') {
      text[static_cast<size_t>(i)] = u'\r';
      text.insert(static_cast<size_t>(i) + 1, 1, u'\n');
    }
  }
  return text;
}

TBoxCountdown BoxCountdownX(uint32_t elapsed, uint32_t width, uint32_t autoDelay, bool ugly) {
  TBoxCountdown result;
  if (autoDelay == 0) return result;
  const uint32_t total = autoDelay * 1000;
  if (ugly) {
    result.x = static_cast<int32_t>((elapsed * (width - 11) + autoDelay * 500) / total + 5);
    result.passed = result.x > static_cast<int32_t>(width) - 6;
  } else {
    result.x = static_cast<int32_t>((elapsed * width + autoDelay * 500) / total);
    result.passed = result.x > static_cast<int32_t>(width);
  }
  return result;
}
