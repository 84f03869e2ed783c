/*
 * Formats the values of report header lines: dates and file times, durations, memory and disk
 * sizes, the display mode, resource counts, the processor and the message. It also numbers
 * exceptions through a process-wide counter. All functions build text from their arguments alone,
 * except NextExceptionNumber, which increments the shared atomic counter.
 */
#include "faxor/report/report_header.h"

#include <atomic>

#include "faxor/report/exception_report.h"
#include "support/text.h"

namespace {

std::atomic<uint64_t> gExceptionNumber{0};

// A zero count yields nothing. Other counts yield a plural s when not 1 and a trailing blank,
// which DurationText removes at the end.
std::u16string Unit(int64_t count, const char16_t* word) {
  if (count == 0) return {};
  std::u16string text = DecText(count) + u" " + word;
  if (count != 1) text += u"s";
  return text + u" ";
}

std::u16string CollapseBlanks(std::u16string text) {
  size_t pos;
  while ((pos = text.find(u"  ")) != std::u16string::npos) text.erase(pos, 1);
  return text;
}

}  // namespace

// The elements are read as year, month, then day from index 3, hour, minute, second and
// milliseconds; element 2 is not shown.
std::u16string HeaderDateTimeText(const std::array<uint16_t, 8>& t) {
  return DecText(t[0], 4, u'0') + u"-" + DecText(t[1], 2, u'0') + u"-" + DecText(t[3], 2, u'0') + u", " +
         DecText(t[4], 2, u'0') + u":" + DecText(t[5], 2, u'0') + u":" + DecText(t[6], 2, u'0') + u", " +
         DecText(t[7]) + u"ms";
}

std::u16string HeaderFileTimeText(int year, int month, int day, int hour, int minute) {
  return DecText(year, 4, u'0') + u"-" + DecText(month, 2, u'0') + u"-" + DecText(day, 2, u'0') + u" " +
         DecText(hour, 2, u'0') + u":" + DecText(minute, 2, u'0');
}

// Only the two largest units are shown, and a zero lower unit is left out. Example: 90061 s gives
// "1 day 1 hour", 3600 gives "1 hour", and 0 gives an empty string.
std::u16string DurationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
  std::u16string text;
  if (d > 0) {
    text = Unit(d, u"day") + Unit(h, u"hour");
  } else if (h > 0) {
    text = Unit(h, u"hour") + Unit(m, u"minute");
  } else {
    text = Unit(m, u"minute") + Unit(s, u"second");
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::u16string ProgramUpTimeText(int64_t milliseconds) {
  std::u16string text = DurationText(milliseconds / 1000);
  // Under one second the duration text is empty, so milliseconds are shown: 750 gives "750
  // milliseconds", while 1500 gives "1 second".
  if (text.empty()) text = DecText(milliseconds < 0 ? 0 : milliseconds) + u" milliseconds";
  return text;
}

std::u16string PhysicalMemoryText(uint64_t availableBytes, uint64_t totalBytes) {
  // Adding 524288, half of 1048576, rounds each value to the nearest MB.
  return DecText((availableBytes + 524288) / 1048576) + u"/" + DecText((totalBytes + 524288) / 1048576) +
         u" MB (free/total)";
}

std::u16string DiskEntryText(const std::u16string& path, int64_t freeBytes) {
  // A path starting with a backslash has no drive letter, so it yields no entry. Example:
  // "c:\data" gives "(C:) " followed by SizeText of the free bytes.
  if (path.empty() || path[0] == u'\\') return {};
  char16_t drive = path[0];
  if (drive >= u'a' && drive <= u'z') drive = static_cast<char16_t>(drive - 32);
  std::u16string entry = u"(";
  entry += drive;
  entry += u":) ";
  entry += SizeText(freeBytes);
  return entry;
}

std::u16string DisplayModeText(int width, int height, int bitsPerPixel) {
  return DecText(width) + u"x" + DecText(height) + u", " + DecText(bitsPerPixel) + u" bit";
}

std::u16string SystemResourcesText(unsigned gdi, unsigned user) {
  return DecText(gdi, 2, u'0') + u"/" + DecText(user, 2, u'0') + u" (gdi/user)";
}

std::u16string ProcessorLabel(int count) { return count > 1 ? u"processors" : u"processor"; }

std::u16string ProcessorText(int count, const std::u16string& name) {
  // Runs of blanks become one before trimming. A count above 1 adds a prefix such as "4x ".
  const std::u16string clean = TrimText(CollapseBlanks(name));
  if (clean.empty()) return {};
  return count > 1 ? DecText(count) + u"x " + clean : clean;
}

std::u16string HeaderMessageText(const std::u16string& message) {
  std::u16string text = FinishMessageText(message);
  // Line breaks become blanks so the message fits on one header line; the blank runs this creates
  // are collapsed.
  for (char16_t& c : text)
    if (c == u'\r' || c == u'\n') c = u' ';
  return CollapseBlanks(text);
}

// Concurrent callers each get a distinct number, and the first call returns 1. Relaxed order is
// enough, as only the counter's own value matters.
uint64_t NextExceptionNumber() { return gExceptionNumber.fetch_add(1, std::memory_order_relaxed) + 1; }
