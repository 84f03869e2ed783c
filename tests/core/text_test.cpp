#include "support/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, RoundTripsEveryPlane) {
  const std::u16string texts[] = {u"", u"plain", u"M\u00fcller \u00e9t\u00e9", u"\u65e5\u672c\u8a9e",
                                  u"emoji \U0001F3B5 note", u"\u00ff\u0100\u07ff\u0800\uffff"};
  for (const auto& text : texts) EXPECT_EQ(Utf8ToText(TextToUtf8(text)), text);
  EXPECT_EQ(TextToUtf8(u"\U0001F3B5"), "\xF0\x9F\x8E\xB5");
}

TEST(Utf8, MalformedBytesBecomeUnitsOfTheirOwn) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"\xC3", u"\u00c3"},                   // lead byte at the end
      {"\xC3" "A", u"\u00c3A"},              // lead byte without continuation
      {"\xE2\x82", u"\u00e2\u0082"},         // truncated three-byte sequence
      {"\xC0\xAF", u"\u00c0\u00af"},         // overlong form
      {"\xF5\x80\x80\x80", u"\u00f5\u0080\u0080\u0080"},  // beyond U+10FFFF
      {"\x80", u"\u0080"},                   // stray continuation
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Utf8ToText(bytes), text);
}

TEST(DecimalText, PlainDigits) {
  EXPECT_EQ(DecimalText(0), u"0");
  EXPECT_EQ(DecimalText(149332), u"149332");
  EXPECT_EQ(DecimalText(18446744073709551615ull), u"18446744073709551615");
}

}  // namespace
