/*
 * Checks how a thread's report caption is built from its id, name and class name: a name wins over
 * the class, and an unnamed thread shows its hex id with any class. A name of "-" or one of the
 * library's own helper thread names gives an empty caption unless forced.
 */
#include "faxor/handling/thread_caption.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

TEST(ThreadCaption, Forms) {
  struct Case {
    const char16_t* name;
    const char16_t* className;
    bool force;
    const char16_t* caption;
  };
  const Case cases[] = {
      {u"worker", u"", false, u"worker ($1a4)"},
      {u"worker", u"TMyThread", false, u"worker ($1a4)"},
      {u"", u"TMyThread", false, u"thread $1a4 (TMyThread)"},
      {u"", u"", false, u"thread $1a4"},
      {u"-", u"", false, u""},
      {u"-", u"TMyThread", true, u"thread $1a4 (TMyThread)"},
      {u"Faxor - AntiFreezeThread", u"", false, u""},
      {u"Faxor - HandleExceptionThread", u"", false, u""},
      {u"Faxor - TraceProcessThread", u"", false, u""},
      {u"Faxor - StackOverflowThread", u"", false, u""},
      {u"Faxor - HandleExceptionThread", u"", true, u"Faxor - HandleExceptionThread ($1a4)"},
      {u"faxor - antifreezethread", u"", false, u"faxor - antifreezethread ($1a4)"},
  };
  // The char16_t inputs are converted to UTF-8 so that a failing case prints readable names.
  for (const Case& c : cases)
    EXPECT_EQ(ThreadCaptionText(0x1a4, c.name, c.className, c.force), c.caption)
        << TextToUtf8(c.name) << " / " << TextToUtf8(c.className);
}

}  // namespace
