// Texts of mail delivery: SMTP replies as they arrive (with the bounds a
// hostile server meets), EHLO offers, addresses and the MIME message. The
// whole message is also read by Python's email parser on the host
// (tests/delivery/mime_check.py).
#include "faxor/delivery/mail_text.h"

#include <gtest/gtest.h>

#include "support/coding.h"
#include "faxor/settings/property_table.h"
#include "support/text.h"

namespace {

using TState = TSmtpReply::TState;

TEST(SmtpReply, CompletenessOverPieces) {
  struct {
    std::vector<std::string> pieces;
    TState state;
    const char* code;
  } cases[] = {
      {{"220 ready\r\n"}, TState::rsComplete, "220"},
      {{"22", "0 rea", "dy\r", "\n"}, TState::rsComplete, "220"},
      {{"250-one\r\n250-two\r\n", "250 three\r\n"}, TState::rsComplete, "250"},
      {{"250\r\n"}, TState::rsComplete, "250"},  // a bare code
      {{"250-one\r\n"}, TState::rsMore, nullptr},
      {{"250 no line end"}, TState::rsMore, nullptr},
      {{"25\r\n"}, TState::rsMore, nullptr},
  };
  // A reply is complete once a line with a three-digit code followed by a blank or by the line end
  // itself ends in CR LF; a dash after the code, a missing CR LF or a two-digit code asks for
  // more.
  for (const auto& c : cases) {
    TSmtpReply r;
    for (const auto& p : c.pieces) r.Add(p);
    EXPECT_EQ(r.State(), c.state) << c.pieces[0];
    if (c.code) EXPECT_TRUE(r.Is(c.code)) << c.pieces[0];
  }
  TSmtpReply r;
  r.Add("550 5.1.1  no such user  \r\n");
  EXPECT_FALSE(r.Is("250"));
  // FirstLine drops the line end and trailing blanks but keeps the doubled blanks inside.
  EXPECT_EQ(r.FirstLine(), "550 5.1.1  no such user");
}

TEST(SmtpReply, BoundsAgainstEndlessReplies) {
  TSmtpReply line;
  std::string chunk(4096, 'x');
  TState s = TState::rsMore;
  // One line that never ends, added 4 KiB at a time until the reply is too long.
  for (int i = 0; i < 10000 && s == TState::rsMore; ++i) s = line.Add(chunk);
  EXPECT_EQ(s, TState::rsTooLong);
  // The text may pass kSmtpReplyMaxBytes by at most the one chunk that crossed it.
  EXPECT_LE(line.Text().size(), kSmtpReplyMaxBytes + chunk.size());

  TSmtpReply lines;
  s = TState::rsMore;
  // Many short continuation lines hit a limit as well, so a server cannot keep a reply open
  // forever.
  for (int i = 0; i < 100000 && s == TState::rsMore; ++i) s = lines.Add("250-more\r\n");
  EXPECT_EQ(s, TState::rsTooLong);
  // Nothing more is taken after the end.
  EXPECT_EQ(lines.Add("250 ok\r\n"), TState::rsTooLong);
  // Clear resets the too-long state so a new reply can be read.
  lines.Clear();
  EXPECT_EQ(lines.Add("250 ok\r\n"), TState::rsComplete);
}

TEST(Ehlo, OffersOfTheReply) {
  const std::string reply =
      "250-mail.example.org\r\n250-PIPELINING\r\n250-starttls\r\n250-AUTH=LOGIN PLAIN\r\n250 8BITMIME\r\n";
  // Keywords match without regard to case and as whole words: STARTTLSX and LOGINX offer nothing,
  // while AUTH=LOGIN counts as an AUTH offer with LOGIN.
  EXPECT_TRUE(EhloOffersStartTls(reply));
  EXPECT_TRUE(EhloOffersAuth(reply));
  EXPECT_TRUE(EhloOffersAuthLogin(reply));
  struct {
    std::string reply;
    bool tls, auth, login;
  } cases[] = {
      {"250-h\r\n250 STARTTLS\r\n", true, false, false},
      {"250-h\r\n250-STARTTLSX\r\n250 AUTH PLAIN CRAM-MD5\r\n", false, true, false},
      {"250-h\r\n250 AUTH PLAIN LOGIN\r\n", false, true, true},
      {"250-h\r\n250-AUTH LOGINX\r\n250 OK\r\n", false, true, false},
      {"250 h\r\n", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EhloOffersStartTls(c.reply), c.tls) << c.reply;
    EXPECT_EQ(EhloOffersAuth(c.reply), c.auth) << c.reply;
    EXPECT_EQ(EhloOffersAuthLogin(c.reply), c.login) << c.reply;
  }
  // A non-zero port wins; with port 0, the first flag alone gives 465, the second with the third
  // 587, the second alone 25.
  EXPECT_EQ(SmtpPortOf(0, true, false, false), 465);
  EXPECT_EQ(SmtpPortOf(0, false, true, true), 587);
  EXPECT_EQ(SmtpPortOf(0, false, true, false), 25);
  EXPECT_EQ(SmtpPortOf(2525, true, true, true), 2525);
}

TEST(MailAddress, FormatAndCount) {
  // With false only the angle address is written; true keeps the name with one blank before the
  // address, and a lone angle address gets an empty name and a leading blank.
  EXPECT_EQ(FormatMailAddress(u"jo@example.org", true), "<jo@example.org>");
  EXPECT_EQ(FormatMailAddress(u"Jo Smith  <jo@example.org>", false), "<jo@example.org>");
  EXPECT_EQ(FormatMailAddress(u"Jo Smith  <jo@example.org>", true), "Jo Smith <jo@example.org>");
  EXPECT_EQ(FormatMailAddress(u"<jo@example.org>", true), " <jo@example.org>");
  EXPECT_EQ(FormatMailAddress(u"\u0418\u0432\u0430\u043d <iv@example.org>", true),
            "=?UTF-8?B?0JjQstCw0L0=?= <iv@example.org>");
  // A line end in an address cannot start a command of its own.
  EXPECT_EQ(FormatMailAddress(u"a@b.c\r\nRCPT TO:x@y.z", false), "<a@b.cRCPT TO:x@y.z>");
  // CR and LF are removed, so an injected line only joins the address text.
  EXPECT_EQ(FormatMailAddress(u"Jo\r\nBcc: x <a@b.c\n>", true), "JoBcc: x <a@b.c>");

  std::u16string list = u" ; a@b.c ,, Jo <j@d.e>;\t";
  // Commas and semicolons separate; surrounding blanks and empty entries are dropped and the list
  // is rewritten joined by commas.
  EXPECT_EQ(CountMailAddresses(list), 2);
  EXPECT_EQ(list, u"a@b.c,Jo <j@d.e>");
  std::u16string empty = u" ,; ";
  EXPECT_EQ(CountMailAddresses(empty), 0);
  EXPECT_EQ(empty, u"");

  // Extensions compare without case; fxr goes as plain text, a missing extension as octet-stream.
  EXPECT_EQ(MimeTypeOfFile(u"Report.TXT"), "text/plain");
  EXPECT_EQ(MimeTypeOfFile(u"a.fxr"), "text/plain");
  EXPECT_EQ(MimeTypeOfFile(u"shot.JPEG"), "image/jpeg");
  EXPECT_EQ(MimeTypeOfFile(u"shot.png"), "image/png");
  EXPECT_EQ(MimeTypeOfFile(u"all.zip"), "application/zip");
  EXPECT_EQ(MimeTypeOfFile(u"noext"), "application/octet-stream");
}

TEST(MailText, SubjectDateAndId) {
  // Q encoding writes the colon and the blank as =3A and =20; € does not fit Latin-1 and goes as
  // UTF-8 in B encoding.
  EXPECT_EQ(EncodeMailSubject(u"Bug: crash"), "=?ISO-8859-1?Q?Bug=3A=20crash?=");
  EXPECT_EQ(EncodeMailSubject(u"\u00e4"), "=?ISO-8859-1?Q?=E4?=");
  EXPECT_EQ(EncodeMailSubject(u"\u20ac"), "=?UTF-8?B?4oKs?=");
  EXPECT_EQ(MailDateText(2026, 3, 7, 9, 5, 1), "7 Mar 2026 09:05:01 UT");
  // Sixteen lowercase hex digits, zero-padded.
  EXPECT_EQ(NewMessageId(0x01DC0A1B2C3D4E5Full), "<01dc0a1b2c3d4e5f@Faxor>");
  EXPECT_EQ(NewMessageId(0), "<0000000000000000@Faxor>");
}

TEST(MailText, DotStuffingAndLineEnds) {
  struct {
    std::string in, out;
  } cases[] = {
      {".", ".."},
      {"a\r\n.\r\nb", "a\r\n..\r\nb"},
      {"a\n.\nQUIT\n", "a\r\n..\r\nQUIT\r\n"},  // bare LF cannot end the data
      {"a\r.b\r\n..c", "a\r\n..b\r\n...c"},
      {"x.y", "x.y"},
      {"", ""},
  };
  // Bare CR and bare LF become CR LF, and a dot at the start of the text or after any line end is
  // doubled.
  for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.out) << c.in;
}

TEST(MailText, BodyEncodings) {
  TMailBody latin = MailBodyOf(u"Stra\u00dfe\n.\nend");
  EXPECT_EQ(latin.charset, "iso-8859-1");
  EXPECT_EQ(latin.encoding, "8bit");
  // Dot-stuffed, with CR LF line ends and a CR LF added at the end.
  EXPECT_EQ(latin.text, "Stra\xdf" "e\r\n..\r\nend\r\n");

  // Non-Latin text: Base64 of UTF-8 in lines of 76 characters.
  std::u16string wide(600, u'\u0416');
  // 600 Ж make 1200 UTF-8 bytes and 1600 Base64 characters: 21 lines of 76 and one of 4, 22 lines.
  TMailBody utf = MailBodyOf(wide);
  EXPECT_EQ(utf.charset, "utf-8");
  EXPECT_EQ(utf.encoding, "base64");
  size_t start = 0, lines = 0;
  std::string joined;
  while (start < utf.text.size()) {
    size_t end = utf.text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 76u);
    joined += utf.text.substr(start, end - start);
    start = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, (1600u + 75) / 76);
  std::string utf8;
  for (int i = 0; i < 600; ++i) utf8 += "\xD0\x96";
  EXPECT_EQ(Base64Decode(joined), utf8);

  // A Latin body that holds the boundary goes as Base64.
  std::u16string tricky = u"--";
  // The body is -- and the boundary, which would close the part early if sent as it is.
  for (char c : kMultipartBoundary) tricky += static_cast<char16_t>(c);
  EXPECT_EQ(MailBodyOf(tricky).encoding, "base64");
}

TEST(MailText, MessageAndAttachmentParts) {
  TMailHead head{u"Support <support@example.org>", u"user@example.com", u"Bug report",
                 "1 Jan 2026 00:00:00 UT", "<1@Faxor>"};
  // The sender has no name, so From carries only the angle address; the body part opens with its
  // own boundary line.
  std::string m = MailMessageText(head, u"hello");
  std::string b(kMultipartBoundary);
  EXPECT_EQ(m, "To: Support <support@example.org>\r\nFrom: <user@example.com>\r\n"
               "Subject: =?ISO-8859-1?Q?Bug=20report?=\r\nDate: 1 Jan 2026 00:00:00 UT\r\n"
               "Message-ID: <1@Faxor>\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n"
               "This is a multi-part message in MIME format.\r\n\r\n--" + b + "\r\n"
               "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
               "Content-Transfer-Encoding: 8bit\r\n\r\nhello\r\n");
  EXPECT_EQ(AttachmentPartHead(u"bugreport.txt"),
            "--" + b + "\r\nContent-Type: text/plain; name=\"bugreport.txt\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"bugreport.txt\"\r\n\r\n");
  EXPECT_NE(AttachmentPartHead(u"\u0444.png").find("name=\"=?UTF-8?B?0YQucG5n?=\""), std::string::npos);
  // The quote is escaped and CR LF removed from the file name.
  EXPECT_NE(AttachmentPartHead(u"a\"b\r\n.txt").find("filename=\"a\\\"b.txt\""), std::string::npos);
  // 256 bytes make a line of 340 characters and one of 4.
  std::string data(256, 'z');
  // The first piece gives 340 Base64 characters plus CR LF; the rest, under 4 bytes, gives 4
  // characters plus CR LF.
  EXPECT_EQ(AttachmentLine(data.substr(0, kAttachmentPiece)).size(), 342u);
  EXPECT_EQ(AttachmentLine(data.substr(kAttachmentPiece)).size(), 6u);
  EXPECT_EQ(MailClosing(), "--" + b + "--\r\n");
}


// ---- Line limits -------------------------------------------------------------------------

// The lines of a header or body text (split at CR LF).
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    // The text after the last CR LF is kept too, so text ending in CR LF yields an empty last
    // line.
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 2;
  }
}

// Reads only digits and uppercase A to F.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

std::string QDecode(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i)
    if (q[i] == '=' && i + 2 < q.size()) {
      out += static_cast<char>(HexValue(q[i + 1]) * 16 + HexValue(q[i + 2]));
      i += 2;
    } else {
      out += q[i];
    }
  return out;
}

// Decodes folded encoded words back into the bytes of their charset,
// checking every word's and line's length and that each word holds whole
// UTF-8 characters.
std::string DecodeWords(const std::string& folded, size_t used) {
  std::string bytes;
  bool first = true;
  for (const std::string& line : LinesOf(folded)) {
    std::string word = line;
    // Each folded line after the first starts with one blank; the first line shares its 76
    // characters with the used ones already before it.
    if (!first) {
      EXPECT_EQ(word.substr(0, 1), " ");
      word.erase(0, 1);
    }
    EXPECT_LE(word.size(), kEncodedWordMax) << word;
    EXPECT_LE(line.size() + (first ? used : 0), 76u) << line;
    first = false;
    if (word.starts_with("=?UTF-8?B?")) {
      // Strips the 10-character =?UTF-8?B? and the closing ?=; a UTF-8 round trip that changes the
      // piece means a character was split between words.
      std::string piece = Base64Decode(word.substr(10, word.size() - 12));
      EXPECT_EQ(TextToUtf8(Utf8ToText(piece)), piece) << "a character split between words";
      bytes += piece;
    } else {
      EXPECT_TRUE(word.starts_with("=?ISO-8859-1?Q?")) << word;
      // The Latin form has a 15-character prefix and the same 2-character end.
      bytes += QDecode(word.substr(15, word.size() - 17));
    }
  }
  return bytes;
}

TEST(MailText, HeadersFoldIntoShortEncodedWords) {
  std::u16string cyrillic = u"Report of ";
  for (int i = 0; i < 700; ++i) cyrillic += static_cast<char16_t>(u'\u0410' + i % 32);
  std::u16string pairs;  // characters outside the basic plane, two units each
  for (int i = 0; i < 90; ++i) pairs += u"\U0001F41B";
  std::u16string latin(300, u'\u00e4');
  latin += u" and plain words";
  struct {
    std::u16string text;
    size_t used;
    size_t words;  // at least
  } cases[] = {
      {cyrillic, 9, 20}, {pairs, 6, 8}, {latin, 9, 16}, {u"short", 9, 1}, {u"", 9, 1},
  };
  // Word counts are minimums; 9 is the length of Subject: and its blank. The bytes must be the
  // settings ANSI text when it fits, else UTF-8.
  for (const auto& c : cases) {
    const std::string folded = FoldedEncodedWords(c.text, c.used);
    EXPECT_GE(LinesOf(folded).size(), c.words);
    const std::string bytes = DecodeWords(folded, c.used);
    EXPECT_EQ(FitsAnsi(c.text) ? SettingsAnsiText(c.text) : TextToUtf8(c.text), bytes);
  }
  // The subject is folded as if 9 characters already stood on its line.
  EXPECT_EQ(EncodeMailSubject(cyrillic), FoldedEncodedWords(cyrillic, 9));

  // Display names fold the same way; the address follows on its own line.
  TMailHead head{std::u16string(200, u'\u0416') + u" <dev@example.org>", u"me@example.org", cyrillic,
                 "1 Jan 2026 00:00:00 UT", "<1@Faxor>"};
  // Every header line, the folded display name and subject included, stays within 78 characters.
  for (const std::string& line : LinesOf(MailMessageText(head, u"x")))
    EXPECT_LE(line.size(), 78u) << line;
}

TEST(MailText, LongBodyLinesGoQuotedPrintable) {
  std::u16string body = u"first\n" + std::u16string(5000, u'x') + u"\n.\n" + std::u16string(900, u'\u00e9') +
                        u" \n=end  ";
  TMailBody part = MailBodyOf(body);
  // The 5000-character line passes the 998 limit, so the body turns quoted-printable while staying
  // Latin-1.
  EXPECT_EQ(part.encoding, "quoted-printable");
  EXPECT_EQ(part.charset, "iso-8859-1");
  std::string decoded;
  std::vector<std::string> lines = LinesOf(part.text);
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 76u);
    EXPECT_FALSE(line.starts_with(".")) << "a line that needs dot-stuffing";
    EXPECT_FALSE(line.ends_with(" ")) << "a blank at a line's end is lost on the way";
    // A trailing = is a soft break that joins the next line with no line end.
    if (line.ends_with("=")) {
      decoded += QDecode(line.substr(0, line.size() - 1));
    } else {
      decoded += QDecode(line) + "\r\n";
    }
  }
  // The decoded text equals the Latin-1 body dot-stuffed with the second argument false, plus a
  // final CR LF.
  EXPECT_EQ(decoded, DotStuff(SettingsAnsiText(body), false) + "\r\n");
  // Lines of exactly 998 octets stay 8-bit, one more does not.
  EXPECT_EQ(MailBodyOf(std::u16string(996, u'y')).encoding, "8bit");
  // 996 characters plus CR LF make 998 octets, 997 make 999, and the stuffed leading dot brings
  // 995 to 999 as well.
  EXPECT_EQ(MailBodyOf(std::u16string(997, u'y')).encoding, "quoted-printable");
  // A dot-stuffed line counts with its second dot.
  EXPECT_EQ(MailBodyOf(u"." + std::u16string(995, u'y')).encoding, "quoted-printable");
}

TEST(MailText, QuotedParameters) {
  struct {
    std::string in, out;
  } cases[] = {
      {"n\\", "n\\\\"}, {"a\"b", "a\\\"b"}, {"tab\there", "tabhere"}, {"plain.txt", "plain.txt"}, {"", ""},
  };
  // Backslash and quote are escaped, a tab is dropped.
  for (const auto& c : cases) EXPECT_EQ(QuotedParameter(c.in), c.out) << c.in;
  EXPECT_NE(AttachmentPartHead(u"n\\").find("filename=\"n\\\\\"\r\n"), std::string::npos);

  // A long name that is not ASCII: RFC 2231 sections on short lines.
  std::u16string name(120, u'\u0444');
  // 120 ф are 240 UTF-8 bytes, percent-encoded in sections name*0*, name*1* and on, with no
  // encoded words and lines of at most 76.
  name += u".txt";
  const std::string head = AttachmentPartHead(name);
  EXPECT_NE(head.find(" filename*0*=utf-8''%D1%84"), std::string::npos) << head;
  EXPECT_NE(head.find(" name*1*=%D1%84"), std::string::npos) << head;
  EXPECT_EQ(head.find("=?UTF-8?"), std::string::npos) << head;
  for (const std::string& line : LinesOf(head)) EXPECT_LE(line.size(), 76u) << line;
}

}  // namespace
