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

}  // namespace
