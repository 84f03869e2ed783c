/*
 * Pins down the text helpers on UTF-16 and narrow byte strings: UTF-8 conversion, case folding,
 * searching, trimming and removal, replacement, number formatting, separated lists, identifiers
 * and ZelException. Positions are 1-based, and 0 means not found. Bounds past the text's end are
 * clipped rather than rejected. The narrow overloads treat bytes as unsigned, and wide units above
 * 255 are never folded, upper-cased or counted as set members.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/zel_exception.h"

namespace {

TEST(Utf8, RoundTripsEveryPlane) {
  const std::u16string texts[] = {u"", u"plain", u"M\u00fcller \u00e9t\u00e9", u"\u65e5\u672c\u8a9e",
                                  u"emoji \U0001F3B5 note", u"\u00ff\u0100\u07ff\u0800\uffff"};
  for (const auto& text : texts) EXPECT_EQ(Utf8ToText(TextToUtf8(text)), text);
  // A surrogate pair must join into one four-byte sequence, not be encoded as two three-byte
  // units.
  EXPECT_EQ(TextToUtf8(u"\U0001F3B5"), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(TextToUtf8(std::u16string(1, u'\xD800')), "\xED\xA0\x80");  // lone surrogate kept
}

// Each byte that does not start a complete, shortest-form sequence within range becomes one UTF-16
// unit of the same value, so no input byte is lost.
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

// Folding maps one unit to one unit with no expansion, so the sharp s never equals SS. The narrow
// form pairs bytes such as 0x8A with 0x9A but leaves 0xD7 and 0xF7 apart.
TEST(Case, FoldingComparesOnlyUnitsBelow256) {
  EXPECT_FALSE(TextEquals(u"Stra\u00dfe", u"STRASSE"));
  EXPECT_TRUE(TextEquals(u"\u00c4\u00d6", u"\u00e4\u00f6"));
  EXPECT_TRUE(TextEquals(u"\u0160\u0178x", u"\u0160\u0178X"));  // units above 255 match themselves
  EXPECT_FALSE(TextEquals(u"\u0160", u"\u0161"));             // ... and only themselves
  EXPECT_TRUE(TextEquals(std::string("\x8A\x9F\xC0\xDE"), std::string("\x9A\xFF\xE0\xFE")));
  EXPECT_FALSE(TextEquals(std::string("\xD7"), std::string("\xF7")));  // the multiplication sign
  EXPECT_EQ(FoldChar(u'\xDF'), u'\xDF');
  EXPECT_EQ(FoldChar(u'\x100'), u'\x100');
  EXPECT_EQ(FoldChar('\xC0'), '\xE0');

  // CompareTexts returns the difference of the first folded units that differ: 'c' against 'D'
  // folds to 'c' - 'd' = -1. When "AB" is a prefix of "abc", the longer text compares greater,
  // giving 1.
  EXPECT_EQ(CompareTexts(u"abc", u"ABD"), 'c' - 'd');
  EXPECT_EQ(CompareTexts(u"abc", u"AB"), 1);
  EXPECT_EQ(CompareTexts(u"", u""), 0);
  EXPECT_EQ(CompareTexts(std::string("\xC0"), std::string("a")), 0xE0 - 'a');  // bytes are unsigned
  // A unit above 255 is not folded, so 0x100 against 'a' gives 256 - 97 = 159.
  EXPECT_EQ(CompareTexts(u"\u0100", u"a"), 0x100 - 'a');
}

// Only a-z and the umlauted a, o and u change case, in both the wide and narrow forms. a-grave,
// e-acute and units above 255 pass through unchanged, although FoldChar does map 0xC0 to 0xE0.
TEST(Case, UpperAndLowerTouchOnlyTheirLetters) {
  EXPECT_EQ(UpperText(u"a\u00e4\u00f6\u00fc\u00e0\u00e9z1\u0101"), u"A\u00c4\u00d6\u00dc\u00e0\u00e9Z1\u0101");
  EXPECT_EQ(LowerText(u"A\u00c4\u00d6\u00dc\u00c0\u00c9Z1"), u"a\u00e4\u00f6\u00fc\u00c0\u00c9z1");
  EXPECT_EQ(UpperText(std::string("q\xE4\xE0")), "Q\xC4\xE0");
  EXPECT_EQ(UpperChar('\xFC'), '\xDC');
  EXPECT_EQ(UpperChar('\xE9'), '\xE9');
}

TEST(Search, TextPosForwardsBackwardsAndBounds) {
  struct Case {
    std::u16string_view sub, text;
    int from, to, expected;
  };
  // With from below to, the scan goes forward for the first match starting in from..to. With from
  // above to, it goes backward for the last match starting in to..from. A from past the end is
  // clipped to the last possible start (7 here), but a from or to below 1 finds nothing.
  const Case cases[] = {
      {u"ab", u"xxabxxab", 1, kTextEnd, 3},
      {u"ab", u"xxabxxab", 4, kTextEnd, 7},
      {u"ab", u"xxabxxab", 1, 2, 0},        // a match must start at or before `to`
      {u"ab", u"xxabxxab", 1, 3, 3},
      {u"ab", u"xxabxxab", 10, 1, 7},       // backwards: the last match at or before 10
      {u"ab", u"xxabxxab", 6, 1, 3},
      {u"ab", u"xxabxxab", 6, 4, 0},
      {u"ab", u"xxabxxab", 0, 5, 0},
      {u"ab", u"xxabxxab", 5, 0, 0},
      {u"ab", u"xxabxxab", -3, 5, 0},
      {u"", u"abc", 1, kTextEnd, 0},
      {u"abcd", u"abc", 1, kTextEnd, 0},
      {u"abc", u"abc", 1, kTextEnd, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextPos(c.sub, c.text, c.from, c.to), c.expected)
        << TextToUtf8(c.sub) << " in " << TextToUtf8(c.text) << " " << c.from << ".." << c.to;
  }
  // With default bounds, the whole text is searched forward. The plain form is case-sensitive, so
  // "AB" is missing from "xxab".
  EXPECT_EQ(TextPos(u"AB", u"xxab"), 0);
  EXPECT_EQ(TextPosIgnoreCase(u"AB", u"xxab"), 3);
  EXPECT_EQ(TextPosIgnoreCase(u"\u00c4", u"x\u00e4"), 2);
  // The backward search from 10 is clipped to the last possible start in "abcb" and finds the
  // final b at 4.
  EXPECT_EQ(TextPosIgnoreCase(std::string("B"), std::string("abcb"), 10, 1), 4);
  // An empty prefix matches; a prefix longer than the text does not.
  EXPECT_TRUE(TextStartsWith(u"", u"abc"));
  EXPECT_FALSE(TextStartsWith(u"abcd", u"abc"));
  EXPECT_FALSE(TextStartsWith(u"AB", u"abc"));
  EXPECT_TRUE(TextStartsWithIgnoreCase(u"AB", u"abc"));
  EXPECT_TRUE(TextStartsWithIgnoreCase(std::string("AB"), std::string("abc")));
}

TEST(Search, CharSetsClipTheirBounds) {
  const TCharSet digits = TCharSet::Range('0', '9');
  EXPECT_EQ(CharSetPos(digits, u"ab1c2"), 3);
  // CharSetPos uses the same bounds as TextPos. From -5 forward to 2, the range holds no digit,
  // since the first digit is at 3.
  EXPECT_EQ(CharSetPos(digits, u"ab1c2", 99, 1), 5);  // backwards from the clipped end
  EXPECT_EQ(CharSetPos(digits, u"ab1c2", -5, 2), 0);
  EXPECT_EQ(CharSetPos(digits, u""), 0);
  EXPECT_EQ(NotCharSetPos(digits, u"12\u0661"), 3);  // units of 256 and above are never members
  // Scanning backward from 5 skips the trailing space and stops at 'x', position 4.
  EXPECT_EQ(NotCharSetPos(kTrimSet, std::string(" \t x "), 5, 1), 4);
  // The set is built from narrow chars and holds 0xFF, so bytes are taken as unsigned.
  EXPECT_TRUE(TCharSet({'a', '\xFF'}).Contains('\xFF'));
  // 0x161 has 'a' as its low byte yet is not a member, so wide units are not cut to a byte before
  // the lookup.
  EXPECT_FALSE(TCharSet({'a'}).Contains(u'\x161'));
}

TEST(Editing, TrimRemoveAndRanges) {
  // Control characters such as the trailing 0x01 are stripped along with blanks.
  EXPECT_EQ(TrimText(u"\t\r\n x y \x01"), u"x y");
  EXPECT_EQ(TrimText(u" \t "), u"");
  EXPECT_EQ(TrimText(u"\u00a0x"), u"\u00a0x");  // only 0-32
  std::string s = "  a ";
  TrimTextInPlace(s);
  EXPECT_EQ(s, "a");

  std::u16string t = u"a-b-c";
  // RemoveChar reports whether anything was removed, so a second call on the cleaned text returns
  // false.
  EXPECT_TRUE(RemoveChar(t, u'-'));
  EXPECT_EQ(t, u"abc");
  EXPECT_FALSE(RemoveChar(t, u'-'));
  t = u"a1b2\u0663";
  // The set only holds units below 256, so the Arabic-Indic digit stays.
  EXPECT_TRUE(RemoveChars(t, TCharSet::Range('0', '9')));
  EXPECT_EQ(t, u"ab\u0663");
  t = u"xabyabab";
  // Every occurrence is deleted. An empty pattern removes nothing and returns false.
  EXPECT_TRUE(RemoveText(t, u"ab"));
  EXPECT_EQ(t, u"xy");
  EXPECT_FALSE(RemoveText(t, u""));

  // DeleteRange takes a 1-based start and a count and clips the count at the end: (2,3) removes
  // bcd and (5,99) removes ef. A start of 0 or one past the end leaves the text unchanged.
  EXPECT_EQ(DeleteRange(u"abcdef", 2, 3), u"aef");
  EXPECT_EQ(DeleteRange(u"abcdef", 5, 99), u"abcd");
  EXPECT_EQ(DeleteRange(u"abcdef", 0, 2), u"abcdef");
  EXPECT_EQ(DeleteRange(u"abcdef", 7, 2), u"abcdef");
  std::u16string k = u"abcdef";
  // KeepRange uses the same start and count. A start past the end, as 9 on "ef", leaves an empty
  // text.
  KeepRange(k, 2, 3);
  EXPECT_EQ(k, u"bcd");
  k = u"abcdef";
  KeepRange(k, 5, 99);
  EXPECT_EQ(k, u"ef");
  KeepRange(k, 9, 1);
  EXPECT_EQ(k, u"");
  // RightText returns the whole text when the count exceeds the length, and nothing for a negative
  // count.
  EXPECT_EQ(RightText(u"abcdef", 2), u"ef");
  EXPECT_EQ(RightText(u"ab", 5), u"ab");
  EXPECT_EQ(RightText(u"ab", -1), u"");
}

TEST(Editing, ReplaceWithAndWithoutRescan) {
  struct Case {
    std::u16string text, oldText, newText;
    bool ignoreCase, rescan;
    std::u16string expected;
    bool replaced;
  };
  // In the rescan cases, abb with ab to bca first becomes bcab. The search then resumes at its c,
  // finds ab again and gives bcbca.
  const Case cases[] = {
      {u"a.b.c", u".", u"::", false, false, u"a::b::c", true},
      {u"aXbxc", u"x", u"-", true, false, u"a-b-c", true},
      {u"aXbxc", u"x", u"-", false, false, u"aXb-c", true},
      {u"abc", u"z", u"-", false, false, u"abc", false},
      {u"abc", u"", u"-", false, false, u"abc", false},
      {u"aaaa", u"aa", u"a", false, false, u"aa", true},  // inserted text is not searched again
      {u"aaaa", u"aa", u"a", false, true, u"a", true},    // ... unless asked to
      {u"  x  ", u"  ", u" ", false, true, u" x ", true},
      {u"abb", u"ab", u"bca", false, true, u"bcbca", true},  // longer: rescan from its second unit
      {u"aaa", u"a", u"aa", false, true, u"aaaaaa", true},   // would never end: no rescan
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    EXPECT_EQ(ReplaceText(text, c.oldText, c.newText, c.ignoreCase, c.rescan), c.replaced)
        << TextToUtf8(c.text);
    EXPECT_EQ(text, c.expected) << TextToUtf8(c.text);
  }
  std::string narrow = "one two";
  // The fourth argument is ignoreCase; rescan keeps its default.
  EXPECT_TRUE(ReplaceText(narrow, "TWO", "2", true));
  EXPECT_EQ(narrow, "one 2");
}

TEST(Numbers, PadDecAndHex) {
  // A positive width pads on the left and a negative one on the right, to the absolute width. Text
  // already that long, or a zero width, is left as is.
  EXPECT_EQ(PadText(u"ab", 4, u'.'), u"..ab");
  EXPECT_EQ(PadText(u"ab", -4, u'.'), u"ab..");
  EXPECT_EQ(PadText(u"abc", 2, u'.'), u"abc");
  EXPECT_EQ(PadText(u"abc", 0, u'.'), u"abc");
  EXPECT_EQ(PadText(u"-5", 4, u'\x130'), u"\x130\x130-5");  // a wide fill above 255 is no digit

  // With a '0' fill the padding goes after the minus sign; with a space it goes before it.
  EXPECT_EQ(DecText(-5, 4, u'0'), u"-005");
  EXPECT_EQ(DecText(-5, 4, u' '), u"  -5");
  EXPECT_EQ(DecText(-5, -4, u'0'), u"-500");  // behind: no sign handling
  // Both signed minimums print in full, though their magnitude has no positive signed counterpart.
  EXPECT_EQ(DecText(uint32_t{2147483648u}), u"2147483648");
  EXPECT_EQ(DecText(INT32_MIN), u"-2147483648");
  EXPECT_EQ(DecText(INT64_MIN), u"-9223372036854775808");
  EXPECT_EQ(DecText(0), u"0");
  EXPECT_EQ(DecText(uint64_t{18446744073709551615ull}), u"18446744073709551615");
  EXPECT_EQ(DecTextA(42, 5, '0'), "00042");

  // The width counts digits and fill but not the dollar sign, and digits are lower case. Fills '0'
  // and 'a' go between the dollar and the digits. A space or a unit above 255 goes in front of the
  // dollar.
  EXPECT_EQ(HexText(0x1A2B, 8, u'0'), u"$00001a2b");
  EXPECT_EQ(HexText(0x1A2B, 8, u' '), u"    $1a2b");
  EXPECT_EQ(HexText(0x1A2B, 1, u'0'), u"$1a2b");
  EXPECT_EQ(HexText(0), u"$0");
  EXPECT_EQ(HexText(0x1A, -4, u' '), u"$1a  ");
  EXPECT_EQ(HexText(0x1F, 6, u'a'), u"$aaaa1f");
  // A negative int prints as its 32-bit pattern, and a negative int64 as 16 digits.
  EXPECT_EQ(HexText(-1), u"$ffffffff");
  EXPECT_EQ(HexText(0x1F, 4, u'\x100'), u"\x100\x100$1f");
  EXPECT_EQ(HexTextA(uint64_t{0x100000002ull}), "$100000002");
  EXPECT_EQ(HexTextA(int64_t{-1}), "$ffffffffffffffff");
  EXPECT_EQ(HexTextA(0xABCu, 6, '0'), "$000abc");
}

TEST(Numbers, DigitsToIntHasNoValidation) {
  // The flag selects hex, and a leading minus is honoured, so "-1f" gives -31. A character that is
  // no digit, as 'z', is not rejected: "1z" still yields 10.
  EXPECT_EQ(DigitsToInt(true, u"-1f", 3), -31);
  EXPECT_EQ(DigitsToInt(false, u"1z", 2), 10);
  EXPECT_EQ(DigitsToInt(false, "12345", 3), 123);  // exactly count characters
  EXPECT_EQ(DigitsToInt(true, "FFFFFFFF", 8), -1);   // wraps at 32 bits
  // Nine hex digits overflow 32 bits; the top digit is shifted out, leaving 1.
  EXPECT_EQ(DigitsToInt(true, "100000001", 9), 1);
  // A null pointer gives 0 instead of being read.
  EXPECT_EQ(DigitsToInt(false, static_cast<const char*>(nullptr), 4), 0);
  EXPECT_EQ(DigitsToInt(false, u"\u0139", 1), 9);  // the wide form reads the low byte
  EXPECT_EQ(DigitsToInt(true, u"\u0141", 1), 10);
}

TEST(Numbers, SizeTextTruncatesTwoDecimals) {
  struct Case {
    int64_t bytes;
    std::u16string_view expected;
  };
  // Values are divided by 1024 up to GB and cut to two decimals without rounding. For example,
  // 1048575 bytes is 1023.999 KB and prints 1023,99, and 5000000000 bytes is 4.656 GB and prints
  // 4,65. The sign is dropped, so INT64_MIN is 2^63 bytes = 8589934592 GB.
  const Case cases[] = {
      {0, u"0 Bytes"},         {1023, u"1023 Bytes"},        {1024, u"1,00 KB"},
      {1536, u"1,50 KB"},      {1048575, u"1023,99 KB"},     {1048576, u"1,00 MB"},
      {1572864, u"1,50 MB"},   {-2048, u"2,00 KB"},          {1073741824, u"1,00 GB"},
      {5000000000LL, u"4,65 GB"}, {INT64_MIN, u"8589934592,00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes, u','), c.expected) << c.bytes;
  EXPECT_EQ(SizeText(1536, u'.'), u"1.50 KB");
  // The narrow form uses DecimalSeparator(), so only the character after "1" of "1?50 KB" is
  // compared.
  EXPECT_EQ(SizeTextA(1536).substr(1, 1), std::string(1, static_cast<char>(DecimalSeparator())));
}

TEST(Lists, NormalizeCountAndFind) {
  struct Case {
    std::u16string text, expected;
  };
  // Each item is trimmed, empty items are dropped, and the rest are joined with the separator.
  // Blanks inside an item stay.
  const Case cases[] = {
      {u" a , b,, c ,", u"a,b,c"}, {u",,", u""}, {u"", u""}, {u"a", u"a"},
      {u"\t,a,\r\n,b", u"a,b"},   {u"x y,z", u"x y,z"},
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    NormalizeList(text, u',');
    EXPECT_EQ(text, c.expected) << TextToUtf8(c.text);
  }
  std::string narrow = " a ; b ;";
  NormalizeList(narrow, ';');
  EXPECT_EQ(narrow, "a;b");

  // Non-empty text counts separators plus one, so an empty item between two commas still counts.
  EXPECT_EQ(ItemCount(u"", u','), 0);
  EXPECT_EQ(ItemCount(u"a", u','), 1);
  EXPECT_EQ(ItemCount(u"a,,b", u','), 3);
  // ItemOf is 1-based; an index of 0 or past the last item gives an empty text.
  EXPECT_EQ(ItemOf(u"a,bb,c", 2, u','), u"bb");
  EXPECT_EQ(ItemOf(u"a,bb,c", 3, u','), u"c");
  EXPECT_EQ(ItemOf(u"a,bb,c", 4, u','), u"");
  EXPECT_EQ(ItemOf(u"a,bb,c", 0, u','), u"");
  EXPECT_EQ(ItemOf(u"a,,c", 2, u','), u"");

  EXPECT_TRUE(ListContains(u"ab,b", u"b", u','));  // the first occurrence is inside "ab"
  EXPECT_TRUE(ListContains(u"a,b,c", u"a", u','));
  EXPECT_TRUE(ListContains(u"a,b,c", u"c", u','));
  // Only whole items match: "bc" occurs inside both items but equals neither.
  EXPECT_FALSE(ListContains(u"abc,bcd", u"bc", u','));
  EXPECT_FALSE(ListContains(u"a,b", u"", u','));
  EXPECT_FALSE(ListContains(u"A,b", u"a", u','));
  EXPECT_TRUE(ListContainsIgnoreCase(u"A,b", u"a", u','));
  EXPECT_TRUE(ListContainsIgnoreCase(std::string("x;Y"), std::string("y"), ';'));
}

TEST(Lists, IdentifiersAndSmallForms) {
  EXPECT_TRUE(IsIdentifier(u"_a1"));
  EXPECT_FALSE(IsIdentifier(u"\u00fcber"));  // letters below 256 are A-Z and a-z only
  // Units of 256 and above count as letters.
  EXPECT_TRUE(IsIdentifier(u"\u0416x"));
  EXPECT_FALSE(IsIdentifier(u"1a"));
  EXPECT_FALSE(IsIdentifier(u""));
  EXPECT_FALSE(IsIdentifier(u"a.b"));
  // The second argument allows dots between parts, but not a leading one.
  EXPECT_TRUE(IsIdentifier(u"a.b", true));
  EXPECT_FALSE(IsIdentifier(u".b", true));
  EXPECT_EQ(SignText(true), u"+");
  EXPECT_EQ(SignTextA(false), "-");
  // Each unit keeps only its low byte: 0x142 becomes 0x42, 'B'.
  EXPECT_EQ(LowBytesText(u"A\u0142\u00e9"), "AB\xE9");
  // UnscrambleText is its own inverse, so applying it twice restores the text.
  EXPECT_EQ(UnscrambleText(UnscrambleText("secret")), "secret");
  EXPECT_EQ(UnscrambleText("\x14"), "A");
  EXPECT_EQ(WidenLatin1("\xE9"), u"\u00e9");
}

TEST(ErrorTexts, MessagesBecomeOneLine) {
  EXPECT_EQ(ErrorTextOf(2, u"The system cannot find the file specified.\r\n"),
            u"The system cannot find the file specified. ");
  EXPECT_EQ(ErrorTextOf(5, u"a\r\nb\n"), u"a b");
  // An empty message falls back to "System error" and the code in the $-prefixed hex of HexText.
  EXPECT_EQ(ErrorTextOf(0x1234, u""), u"System error $1234");
  EXPECT_EQ(ErrorTextAOf(0xC0000005u, ""), "System error $c0000005");
}

TEST(ZelExceptions, CarryMessageAndInnerError) {
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      // Passing true stores the exception being handled as InnerException, which can be rethrown
      // later.
      throw ZelException(u"outer \u00e9", true);
    }
  } catch (const std::exception& e) {
    // what() returns the message converted to UTF-8.
    EXPECT_STREQ(e.what(), "outer \xC3\xA9");
    const auto* zel = dynamic_cast<const ZelException*>(&e);
    ASSERT_NE(zel, nullptr);
    EXPECT_EQ(zel->Message, u"outer \u00e9");
    EXPECT_EQ(zel->HelpContext, 0);
    ASSERT_TRUE(zel->InnerException);
    try {
      std::rethrow_exception(zel->InnerException);
    } catch (const std::runtime_error& inner) {
      EXPECT_STREQ(inner.what(), "inner");
    }
  }
  // released is static so the lambda can use it without a capture. The hook counts only exceptions
  // destroyed with StackInfo set.
  static int released = 0;
  SetStackInfoRelease([](ZelException& e) { released += e.StackInfo != nullptr; });
  {
    ZelException e(u"x");
    EXPECT_FALSE(e.InnerException);
    e.StackInfo = &released;
  }
  // The hook is cleared so that exceptions destroyed later do not run it.
  SetStackInfoRelease(nullptr);
  EXPECT_EQ(released, 1);
}

}  // namespace
