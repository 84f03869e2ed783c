// The bug report header's value formats and the process-wide exception
// number. The Windows builder (report_header_win.h) gathers the facts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// "2024-03-03, 02:05:09, 7ms" of a report time (year, month, day of week,
// day, hour, minute, second, milliseconds).
std::u16string HeaderDateTimeText(const std::array<uint16_t, 8>& time);
// "2024-03-03 02:05" of a file time.
std::u16string HeaderFileTimeText(int year, int month, int day, int hour, int minute);
// "2 days 1 hour", "1 hour 30 minutes", "45 seconds"; empty for 0.
std::u16string DurationText(int64_t seconds);
// The program up time: a duration, "N milliseconds" under a second.
std::u16string ProgramUpTimeText(int64_t milliseconds);
// "free/total MB (free/total)", rounded to the nearest MB.
std::u16string PhysicalMemoryText(uint64_t availableBytes, uint64_t totalBytes);
// "(C:) 12,34 GB" of a drive; empty for a network path.
std::u16string DiskEntryText(const std::u16string& path, int64_t freeBytes);
// "1920x1080, 32 bit".
std::u16string DisplayModeText(int width, int height, int bitsPerPixel);
// "GDI/USER (gdi/user)", each two digits.
std::u16string SystemResourcesText(unsigned gdi, unsigned user);
// The processor line's label and value for a count and a name (double
// blanks collapsed, trimmed); an empty value when the name is empty.
std::u16string ProcessorLabel(int count);
std::u16string ProcessorText(int count, const std::u16string& name);
// The exception message line: trailing full stops and exclamation marks
// made one full stop, CR and LF blanks, double blanks one.
std::u16string HeaderMessageText(const std::u16string& message);

// The process-wide 64-bit exception number: the next one (the first is 1).
// Safe from any thread.
uint64_t NextExceptionNumber();
