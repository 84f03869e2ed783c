// The exception box's arithmetic that needs no window: the message split
// after sentences and the position of the countdown line.
#pragma once

#include <cstdint>
#include <string>

// Wherever a full stop at a 1-based position from length - 10 down to 20 is
// followed by a blank, the blank becomes CR LF (long messages break after
// each sentence, except near the start and the end).
// One pass over the text: linear in its length.
std::u16string SplitBoxMessage(const std::u16string& text);

// The countdown line over the timed button after elapsed milliseconds of
// autoDelay seconds, on a button of the given client width; passed: the line
// has run past the end (the button fires). autoDelay 0: no line (x = -1).
struct TBoxCountdown {
  int32_t x = -1;
  bool passed = false;
};
TBoxCountdown BoxCountdownX(uint32_t elapsed, uint32_t width, uint32_t autoDelay, bool ugly);
