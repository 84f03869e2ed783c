#include "support/text_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

TEST(ErrorText, SystemMessagesInOneLine) {
  const std::u16string text = ErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), u' ');  // the message's CR LF became one blank
  EXPECT_EQ(text.find_first_of(u"\r\n"), std::u16string::npos);
  EXPECT_EQ(ErrorTextA(ERROR_FILE_NOT_FOUND), NarrowText(text));
  // A status value is turned into its error number first.
  EXPECT_EQ(ErrorText(0xC0000034u /* object name not found */), text);
  EXPECT_EQ(ErrorText(0x2FFFFFFF), u"System error $2fffffff");
}

TEST(ErrorText, DecimalSeparatorOfTheThreadLocale) {
  wchar_t buffer[4] = {};
  GetLocaleInfoW(GetThreadLocale(), LOCALE_SDECIMAL, buffer, 4);
  LoadSystemDecimalSeparator();
  EXPECT_EQ(DecimalSeparator(), buffer[1] == 0 && buffer[0] ? static_cast<char16_t>(buffer[0]) : u',');
  EXPECT_EQ(SizeText(1536), u"1" + std::u16string(1, DecimalSeparator()) + u"50 KB");
}

}  // namespace
