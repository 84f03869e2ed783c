/*
 * Turns a thread-naming notification into an entry in the thread book by copying the name byte by
 * byte without faulting, converting it from UTF-8 and passing it to SetThreadInfo.
 */
#include "faxor/handling/thread_naming_win.h"

#include <string>

#include "faxor/analysis/safe_read_win.h"
#include "faxor/handling/threads_win.h"
#include "support/text.h"

bool NameThreadFromRecord(const EXCEPTION_RECORD& record) {
  if (record.NumberParameters < 3 || record.ExceptionInformation[0] != 0x1000) return false;
  if (record.NumberParameters >= 4 && record.ExceptionInformation[3] != 0) return false;
  const char* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
  char name[255];
  size_t length = 0;
  bool readable = false;
  // The copy ends at the terminating zero, after 255 bytes, or at the first unreadable byte,
  // keeping whatever bytes were read before that.
  while (length < sizeof name && SafeRead(text + length, &name[length], 1)) {
    readable = true;
    if (name[length] == 0) break;
    ++length;
  }
  if (!readable) return true;  // a name nobody can read: nothing to do
  DWORD threadId = DWORD(record.ExceptionInformation[2]);
  if (threadId == 0xFFFFFFFF) threadId = GetCurrentThreadId();
  // Any exception from the conversion or the book is dropped, so the record still counts as
  // handled.
  try {
    const std::u16string threadName = Utf8ToText(std::string_view(name, length));
    SetThreadInfo(threadId, nullptr, &threadName, 0, nullptr, nullptr);
  } catch (...) {
  }
  return true;
}
