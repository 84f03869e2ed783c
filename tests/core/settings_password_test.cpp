// Stored passwords: enciphered by the settings text compiler, deciphered
// when a module's table is loaded.
#include <gtest/gtest.h>

#include "faxor/settings/property_text.h"
#include "faxor/settings/settings_passwords.h"
#include "settings_test_support.h"
#include "support/text.h"

#include <algorithm>

namespace {

const std::u16string kPasswords[] = {u"secret", u"", u"p\u00e4\u00df w\u00f6rt", u"\u65e5\u672c\u8a9e\U0001F511",
                                     u"eight888", u"\x01", u"ends with padding\x02\x02"};

TEST(SettingsPasswords, RoundTripThroughBothPasses) {
  for (const std::u16string& password : kPasswords) {
    std::string stored;
    ASSERT_TRUE(EncipherSettingsPassword(password, "smtp.example.com", "J\xC3\xBCrgen", stored));
    EXPECT_EQ(stored.size() % 4, 0u);
    EXPECT_EQ(DecipherSettingsPassword(stored, "smtp.example.com", "J\xC3\xBCrgen"), password);
    if (!password.empty()) {
      EXPECT_NE(DecipherSettingsPassword(stored, "smtp.example.org", "J\xC3\xBCrgen"), password);
      EXPECT_NE(DecipherSettingsPassword(stored, "smtp.example.com", "Jurgen"), password);
    }
  }
}

TEST(SettingsPasswords, TheCompilerEnciphersAndTheLoaderDeciphers) {
  for (const std::u16string& password : kPasswords) {
    std::string quoted = "'";
    for (const char c : TextToUtf8(password)) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    if (password == u"\x01") quoted = "#1";
    if (password == u"ends with padding\x02\x02") quoted = "'ends with padding'#2#2";
    const std::string text = "object Faxor: TFaxor\n"
                             "  SmtpPassword: Password = " + quoted + "\n"
                             "  SmtpServer = 'mail.example.com'\n  SmtpAccount = 'M\xC3\xBCller'\n"
                             "  HttpServer = 'bugs.example.com'\n  HttpAccount = 'web'\n"
                             "  HttpPassword: Password = " + quoted + "\n"
                             "  BugTrAccount = '\xE6\x97\xA5'\n  BugTrPassword: Password = " + quoted + "\n"
                             "end\n";
    std::vector<uint8_t> stream;
    TPropertyTextError error;
    ASSERT_TRUE(CompilePropertyText(text, stream, error)) << error.message;
    // Stored enciphered: the plain text is nowhere in the stream.
    if (password.size() > 3) {
      const std::string plain = TextToUtf8(password);
      EXPECT_EQ(std::search(stream.begin(), stream.end(), plain.begin(), plain.end()), stream.end());
    }
    TestTables tables;
    tables.resources[7] = stream;
    TFaxorPtr<TIFaxorSettings> s(new TIFaxorSettings(&tables, 7, true));
    EXPECT_EQ(s->GetSmtpPassword(), password);
    EXPECT_EQ(s->GetHttpPassword(), password);
    EXPECT_EQ(s->GetBugTrackerPassword(), password);
    s->Reload();  // deciphered again, not twice
    EXPECT_EQ(s->GetSmtpPassword(), password);
  }
}


// An 8-bit code page of Cyrillic letters (А..я at $C0..$FF), as a program
// on a Russian system reads its settings.
std::string CyrillicOf(std::u16string_view text) {
  std::string out;
  for (const char16_t u : text)
    out += u < 128 ? char(u) : u >= 0x410 && u <= 0x44F ? char(0xC0 + (u - 0x410)) : '?';
  return out;
}
std::u16string CyrillicText(std::string_view bytes) {
  std::u16string out;
  for (const char b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    out += c < 128 ? char16_t(c) : c >= 0xC0 ? char16_t(0x410 + (c - 0xC0)) : u'?';
  }
  return out;
}
// The portable default: Latin-1, '?' for what it cannot hold.
std::string Latin1Of(std::u16string_view text) {
  std::string out;
  for (const char16_t u : text) out += u < 256 ? char(u) : '?';
  return out;
}

std::string SettingsText(const std::string& lines) { return "object Faxor: TFaxor\n" + lines + "end\n"; }

// Whatever code page the program runs under, it reads back the password
// the text gives, for every name the compiler accepts.
TEST(SettingsPasswords, NamesBeyondAsciiKeyAlikeUnderEveryCodePage) {
  const std::string cases[] = {
      // a Cyrillic account, the server in its xn-- form
      "  SmtpServer = 'xn--80a1acny.xn--e1afmkfd.xn--p1ai'\n  SmtpAccount = '\xD0\xBF\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0'\n"
      "  SmtpPassword: Password = '\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82'\n",
      // a CJK account as UTF8String, the password without a type
      "  HttpServer = 'bugs.example.com'\n  HttpAccount: UTF8String = '\xE6\x97\xA5\xE6\x9C\xAC'\n"
      "  HttpPassword = '\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82'\n",
      // keys given after the password, the account as a WString of Latin letters
      "  BugTrPassword = '\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82'\n  HttpServer = 'h'\n"
      "  BugTrAccount: WString = 'J\xC3\xBCrgen'\n",
  };
  const TAnsiCodePage codePages[] = {{Latin1Of, WidenLatin1}, {CyrillicOf, CyrillicText}};
  for (const std::string& lines : cases) {
    SCOPED_TRACE(lines);
    std::vector<uint8_t> stream;
    TPropertyTextError error;
    ASSERT_TRUE(CompilePropertyText(SettingsText(lines), stream, error)) << error.message;
    for (const TAnsiCodePage& codePage : codePages) {
      SetSettingsCodePage(codePage);
      TestTables tables;
      tables.resources[7] = stream;
      TFaxorPtr<TIFaxorSettings> s(new TIFaxorSettings(&tables, 7, true));
      const std::u16string expected = u"\u0441\u0435\u043a\u0440\u0435\u0442";
      const std::u16string read = lines.find("Smtp") != std::string::npos   ? s->GetSmtpPassword()
                                  : lines.find("HttpPassword") != std::string::npos ? s->GetHttpPassword()
                                                                                     : s->GetBugTrackerPassword();
      EXPECT_EQ(read, expected);
    }
    SetSettingsCodePage({Latin1Of, WidenLatin1});
  }
}

// Texts the program would read back as another password are refused, with
// the line of the password.
TEST(SettingsPasswords, TextsThatWouldReadBackWronglyAreRefused) {
  const struct {
    std::string lines;
    int line;
  } cases[] = {
      {"  SmtpServer = '\xD0\xBF\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0.\xD1\x80\xD1\x84'\n  SmtpPassword: Password = 'x'\n", 3},
      {"  HttpServer = 'bugs\xE2\x82\xAC.example.com'\n  HttpPassword = 'x'\n", 3},
      {"  HttpServer = 'b\xC3\xA9'\n  BugTrPassword: Password = 'x'\n", 3},
      {"  HttpServer: LString = 'b\xC3\xA9'\n  BugTrPassword: Password = 'x'\n", 3},
      {"  SmtpAccount: LString = 'M\xC3\xBCller'\n  SmtpPassword: Password = 'x'\n", 3},
      {"  SmtpPassword: LString = 'secret'\n", 2},
      {"  SmtpPassword: WString = 'secret'\n", 2},
      {"  HttpPassword = 1234\n", 2},
      {"  BugTrPassword = True\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::vector<uint8_t> stream;
    TPropertyTextError error;
    EXPECT_FALSE(CompilePropertyText(SettingsText(c.lines), stream, error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_FALSE(error.message.empty());
  }
  // An empty password needs no keys and no cipher, whatever its type.
  std::vector<uint8_t> stream;
  TPropertyTextError error;
  EXPECT_TRUE(CompilePropertyText(
      SettingsText("  SmtpServer = '\xD0\xBF'\n  SmtpPassword: LString = ''\n  HttpPassword: Password = ''\n"),
      stream, error))
      << error.message;
}

}  // namespace
