#include "faxor/ui/box_text.h"

std::u16string SplitBoxMessage(const std::u16string& text) {
  // A blank at 0-based index p after a full stop, for p from 20 up to
  // length - 10, becomes CR LF. One pass into a new string: every position
  // is looked at in the text as given.
  const size_t length = text.size();
  if (length < 30) return text;
  const size_t last = length - 10;
  std::u16string result;
  result.reserve(length + length / 8);
  for (size_t p = 0; p < length; ++p) {
    if (p >= 20 && p <= last && text[p] == u' ' && text[p - 1] == u'.') {
      result += u"\r\n";
    } else {
      result += text[p];
    }
  }
  return result;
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
