// Texts of handing a report to the user's mail program: the MAPI recipient
// split and the mailto command line with its percent-encoding and cut.
#include "faxor/delivery/shell_mail.h"

#include <gtest/gtest.h>

namespace {

// The name is the text before '<' with its trailing blank kept. The address lies between '<' and
// '>', and text after '>' is dropped. Without brackets both parts are the whole text, and an
// unclosed '<' runs the address to the end.
TEST(ShellMail, SplitsRecipients) {
  TMapiRecipient r = SplitMapiRecipient(u"Jo Smith <jo@example.org> trailing");
  EXPECT_EQ(r.name, u"Jo Smith ");
  EXPECT_EQ(r.address, u"jo@example.org");
  r = SplitMapiRecipient(u"jo@example.org");
  EXPECT_EQ(r.name, u"jo@example.org");
  EXPECT_EQ(r.address, u"jo@example.org");
  r = SplitMapiRecipient(u"<open@example.org");
  EXPECT_EQ(r.name, u"");
  EXPECT_EQ(r.address, u"open@example.org");
}

TEST(ShellMail, PercentEncoding) {
  // Text is encoded as UTF-8, so é gives two escapes; in these inputs only letters, '.' and '@'
  // stay literal.
  EXPECT_EQ(MailtoEncode(u"a b-c.d@e"), "a%20b%2Dc.d@e");
  EXPECT_EQ(MailtoEncode(u"\u00e9\r\n"), "%C3%A9%0D%0A");
}

TEST(ShellMail, CommandLines) {
  EXPECT_EQ(MailtoCommandLine(u"\"C:\\mail.exe\" /compose \"%1\"", u"a@b.c; d@e.f", u"S", u"B", true),
            u"\"C:\\mail.exe\" /compose \"mailto:a@b.c%2Cd@e.f?subject=S&body=B\"");
  // Without a %1 placeholder the URL is appended after one space. The recipient separator follows
  // the command, not the input: here it is an escaped ';' instead of ','.
  EXPECT_EQ(MailtoCommandLine(u"C:\\Office\\OUTLOOK.EXE -c IPM.Note /m", u"a@b.c,d@e.f", u"", u"", true),
            u"C:\\Office\\OUTLOOK.EXE -c IPM.Note /m mailto:a@b.c%3Bd@e.f?subject=&body=");
  EXPECT_EQ(MailtoCommandLine(u"mail.exe ", u"a@b.c", u"x", u"y", true), u"mail.exe mailto:a@b.c?subject=x&body=y");
  // Cut to the NT limit, never inside an escape.
  for (size_t pad = 0; pad < 3; ++pad) {
    std::u16string command = u"m" + std::u16string(pad, u'x');
    // 20000 spaces escape to 60000 characters, far over the limit. Padding the command by 0 to 2
    // characters moves the cut through every position of an escape.
    std::u16string line = MailtoCommandLine(command, u"a@b.c", u"s", std::u16string(20000, u' '), true);
    EXPECT_LE(line.size(), kMaxCommandLine);
    EXPECT_GE(line.size(), kMaxCommandLine - 2);
    size_t lastPercent = line.rfind(u'%');
    EXPECT_EQ(line.size() - lastPercent, 3u) << pad;
  }
  // With the last argument false the line is not cut at all.
  EXPECT_GT(MailtoCommandLine(u"m", u"a@b.c", u"s", std::u16string(20000, u' '), false).size(), kMaxCommandLine);
}

}  // namespace
