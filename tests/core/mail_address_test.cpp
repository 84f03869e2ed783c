// The contact form's e-mail address test.
#include "faxor/ui/mail_address.h"

#include <gtest/gtest.h>

namespace {

TEST(MailAddress, ValidAndInvalidAddresses) {
  struct TCase {
    const char16_t* text;
    bool valid;
  };
  const TCase cases[] = {
      {u"john.doe@example.com", true},
      {u"a@b.c", true},
      {u"o'neil+tag-x_y@mail.example.org", true},
      {u"x@example.co.uk", true},
      {u"", false},
      {u"john@example", false},        // no dot after the "@"
      {u".john@example.com", false},   // begins with "."
      {u"john@example.com.", false},   // ends with "."
      {u"john@.example.com", false},   // "." right after the "@"
      {u"@example.com", false},        // begins with "@"
      {u"john doe@example.com", false},
      {u" john@example.com", false},
      {u"john@example.com\t", false},
      {u"john@doe@example.com", false},  // two "@"
      {u"j\u00f6rg@example.com", false},
      {u"john.example.com", false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(IsValidMailAddress(cases[i].text), cases[i].valid) << "case " << i;
}

}  // namespace
