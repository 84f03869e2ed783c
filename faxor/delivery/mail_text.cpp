/*
 * Builds the texts of SMTP delivery: it collects server replies piece by piece, reads the offers
 * of an EHLO reply, and formats addresses. It also writes the MIME message: headers with folded
 * encoded words, a text part sent as 8-bit, quoted-printable or Base64, and the heads and Base64
 * lines of attachment parts. MailMessageText, AttachmentPartHead and MailClosing all use
 * kMultipartBoundary, so the message text, then each attachment's head and lines, then the closing
 * join into one multipart/mixed message. None of the functions keeps state except a TSmtpReply,
 * which needs Clear before it can be reused.
 */
#include "faxor/delivery/mail_text.h"

#include "faxor/settings/property_table.h"
#include "support/coding.h"
#include "support/text.h"

#include <algorithm>
#include <vector>

// ---- Replies -------------------------------------------------------------------

TSmtpReply::TState TSmtpReply::Add(std::string_view piece) {
  // Once the reply is complete or too long, further pieces are ignored until Clear.
  if (state_ != TState::rsMore) return state_;
  // The scan starts one byte before the old end, so a CR LF split across two pieces is still
  // found. With text "250 OK\r" and piece "\n", the search starts at 6 and finds the pair there.
  size_t scanFrom = text_.empty() ? 0 : text_.size() - 1;
  text_.append(piece);
  for (;;) {
    size_t end = text_.find("\r\n", std::max(scanFrom, lineStart_));
    if (end == std::string::npos) break;
    ++lines_;
    size_t length = end - lineStart_;
    // Length 3 is a bare code such as "250". A blank as fourth character marks the last line ("250
    // OK"), while "250-SIZE" continues.
    bool last = length == 3 || (length >= 4 && text_[lineStart_ + 3] == ' ');
    lineStart_ = end + 2;
    scanFrom = lineStart_;
    if (last) return state_ = TState::rsComplete;
    // The line bound is checked only after the last-line test, so a closing line that is the 512th
    // still completes the reply.
    if (lines_ >= kSmtpReplyMaxLines) return state_ = TState::rsTooLong;
  }
  // Reached only when no line ended the reply, so the text may pass the bound by up to one piece
  // before this check.
  if (text_.size() > kSmtpReplyMaxBytes) return state_ = TState::rsTooLong;
  return state_;
}

void TSmtpReply::Clear() {
  text_.clear();
  lineStart_ = 0;
  lines_ = 0;
  state_ = TState::rsMore;
}

// Only a complete reply can match, so a partial "250-" reply never passes.
bool TSmtpReply::Is(std::string_view code) const {
  return state_ == TState::rsComplete && TextStartsWith(code, text_);
}

std::string TSmtpReply::FirstLine() const {
  // Without a CR LF, npos makes the substring the whole text.
  size_t end = text_.find("\r\n");
  return TrimText(std::string_view(text_).substr(0, end));
}

// ---- EHLO ------------------------------------------------------------------------

bool EhloOffersStartTls(std::string_view reply) {
  // TextPosIgnoreCase gives a 1-based position, with 0 for none. The CR LF after the keyword keeps
  // a longer word such as "STARTTLSX" from matching.
  return TextPosIgnoreCase("250-STARTTLS\r\n", reply) > 0 ||
         TextPosIgnoreCase("250 STARTTLS\r\n", reply) > 0;
}

bool EhloOffersAuth(std::string_view reply) {
  return TextPosIgnoreCase("250-AUTH", reply) > 0 || TextPosIgnoreCase("250 AUTH", reply) > 0;
}

bool EhloOffersAuthLogin(std::string_view reply) {
  std::string text(reply);
  // Turning "-" and "=" into blanks makes "250-AUTH=LOGIN" and "250-AUTH LOGIN" both read as "250
  // AUTH LOGIN".
  for (char& c : text)
    if (c == '-' || c == '=') c = ' ';
  int at = TextPosIgnoreCase("\r\n250 AUTH", text);
  if (at == 0) return false;
  // at is the 1-based position of the CR. Its 0-based index is at - 1, so the line begins two
  // further on, at at + 1.
  size_t start = static_cast<size_t>(at) + 1;  // after the CR LF (1-based to 0-based + 2 - 1)
  size_t end = text.find("\r\n", start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The added blank lets a LOGIN at the end of the line match " LOGIN ". The blanks on both sides
  // keep words such as "XLOGIN" out.
  line += ' ';
  return TextPosIgnoreCase(" LOGIN ", line) > 0;
}

uint16_t SmtpPortOf(uint16_t port, bool ssl, bool tls, bool haveCredentials) {
  // Port 0 means the default. For example, with no ssl, tls on and no credentials the result is
  // 25.
  if (port != 0) return port;
  if (ssl) return 465;
  if (tls && haveCredentials) return 587;
  return 25;
}

// ---- Addresses ---------------------------------------------------------------------

bool FitsAnsi(std::u16string_view text) {
  // Units above 255 are rejected before the round trip. The round trip then catches characters the
  // code page maps to something else.
  for (char16_t c : text)
    if (c > 0xFF) return false;
  return SettingsTextOfAnsi(SettingsAnsiText(text)) == text;
}

namespace {

std::u16string WithoutControls(std::u16string_view text) {
  // Drops every unit below 0x20, including CR and LF, and DEL. Units above 0x7F stay.
  std::u16string out;
  for (char16_t c : text)
    if (c >= 0x20 && c != 0x7F) out += c;
  return out;
}

bool IsAscii(std::u16string_view text) {
  for (char16_t c : text)
    if (c > 0x7E) return false;
  return true;
}

std::string EncodedWord(std::u16string_view text) {
  return "=?UTF-8?B?" + Base64Encode(TextToUtf8(text)) + "?=";
}

}  // namespace

// "a@b" gives "<a@b>". "Ann  <a@b>" gives "Ann <a@b>" with the name, or "<a@b>" without it. An
// empty name before "<" leaves a leading blank.
std::string FormatMailAddress(std::u16string_view address, bool withName) {
  std::u16string clean = WithoutControls(address);
  size_t lt = clean.find(u'<');
  if (lt == std::u16string::npos) {
    std::string bare = "<";
    bare += SettingsAnsiText(clean);
    bare += '>';
    return bare;
  }
  std::u16string_view angle = std::u16string_view(clean).substr(lt);
  if (!withName) return SettingsAnsiText(angle);
  std::u16string name = clean.substr(0, lt);
  while (!name.empty() && name.back() == u' ') name.pop_back();
  if (!name.empty() && !IsAscii(name)) return EncodedWord(name) + " " + SettingsAnsiText(angle);
  return SettingsAnsiText(name) + " " + SettingsAnsiText(angle);
}

int CountMailAddresses(std::u16string& list) {
  // Worked example: "a; b,,c ;" becomes "a, b,,c ,". The entries "a", "b" and "c" survive and the
  // empty ones are skipped, giving "a,b,c" and a count of 3.
  for (char16_t& c : list)
    if (c == u';') c = u',';
  auto trimmable = [](char16_t c) { return c <= 0x20 || c == u','; };
  std::u16string out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find(u',', i);
    if (end == std::u16string::npos) end = list.size();
    size_t a = i, b = end;
    while (a < b && trimmable(list[a])) ++a;
    while (b > a && trimmable(list[b - 1])) --b;
    if (b > a) {
      if (!out.empty()) out += u',';
      out.append(list, a, b - a);
    }
    i = end + 1;
  }
  list = out;
  // Entries were split on commas, so the only commas left are separators, and counting them plus
  // one gives the number of entries.
  if (list.empty()) return 0;
  int count = 1;
  for (char16_t c : list)
    if (c == u',') ++count;
  return count;
}

std::string MimeTypeOfFile(std::u16string_view fileName) {
  // The extension includes its dot. A name without a dot has an empty extension and falls through
  // to application/octet-stream.
  size_t dot = fileName.rfind(u'.');
  std::u16string_view ext = dot == std::u16string_view::npos ? u"" : fileName.substr(dot);
  for (auto e : {u".txt", u".fxr", u".ini"})
    if (TextEquals(ext, e)) return "text/plain";
  if (TextEquals(ext, u".jpg") || TextEquals(ext, u".jpeg")) return "image/jpeg";
  if (TextEquals(ext, u".png")) return "image/png";
  if (TextEquals(ext, u".zip")) return "application/zip";
  return "application/octet-stream";
}

// ---- The message -------------------------------------------------------------------

std::string QuotedEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Blanks are encoded as well ("=20"), as is every byte of 128 or more. In ISO-8859-1, for
  // example, "é" becomes "=E9".
  for (unsigned char c : bytes) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Room of a line that holds encoded words (RFC 2047).
constexpr size_t kEncodedLineMax = 76;

// The pieces of a text, each a whole character (a surrogate pair stays
// together), in the bytes of the word's charset.
std::vector<std::string> CharacterBytes(std::u16string_view text, bool latin) {
  std::vector<std::string> out;
  out.reserve(text.size());
  // FitsAnsi was checked by the caller, so each byte of the code-page text is taken as one
  // character's piece.
  if (latin) {
    const std::string bytes = SettingsAnsiText(text);
    for (char c : bytes) out.emplace_back(1, c);
    return out;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    size_t n = 1;
    // A high surrogate followed by a low one is taken as one piece so its UTF-8 form is four whole
    // bytes. A lone surrogate stays a piece of its own.
    if (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000)
      n = 2;
    out.push_back(TextToUtf8(text.substr(i, n)));
    i += n - 1;
  }
  return out;
}

}  // namespace

std::string FoldedEncodedWords(std::u16string_view text, size_t used) {
  const bool latin = FitsAnsi(text);
  const std::string_view open = latin ? "=?ISO-8859-1?Q?" : "=?UTF-8?B?";
  // The frame is 17 characters for the Q form and 12 for the B form.
  const size_t frame = open.size() + 2;  // and "?="
  auto payloadLength = [&](size_t bytes, size_t quoted) {
    return latin ? quoted : (bytes + 2) / 3 * 4;
  };
  std::string out;
  std::string word;      // the bytes of the word being filled
  size_t quoted = 0;     // their length in Q form
  // When the header name leaves no room, frame + 4 still lets the first word hold one character.
  // With "Subject: " (9), room is 67, so a B-form word holds payload up to 55 characters, meaning
  // at most 39 UTF-8 bytes.
  size_t room = std::min(kEncodedWordMax, kEncodedLineMax > used + frame ? kEncodedLineMax - used : frame + 4);
  auto flush = [&] {
    if (!out.empty()) out += "\r\n ";
    out += std::string(open) + (latin ? QuotedEncode(word) : Base64Encode(word)) + "?=";
    word.clear();
    quoted = 0;
    // Later words get 75, which in B form allows a payload of 60 characters, or 45 UTF-8 bytes.
    room = std::min(kEncodedWordMax, kEncodedLineMax - 1);  // after the continuation's blank
  };
  for (const std::string& c : CharacterBytes(text, latin)) {
    const size_t q = QuotedEncode(c).size();
    // A character is always added to an empty word, even when it alone passes room, so no word is
    // empty and the loop always advances.
    if (!word.empty() && frame + payloadLength(word.size() + c.size(), quoted + q) > room) flush();
    word += c;
    quoted += q;
  }
  // An empty text still yields one empty word, so the header keeps a value.
  if (!word.empty() || out.empty()) flush();
  return out;
}

std::string EncodeMailSubject(std::u16string_view subject) {
  // "Subject: " is 9 characters long.
  return FoldedEncodedWords(subject, std::string_view("Subject: ").size());
}

std::string QuotedParameter(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    // Only control bytes are dropped. Bytes of 0x80 and above pass because the test casts to
    // unsigned.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string EncodeAttachmentName(std::u16string_view name) {
  // A non-ASCII name becomes one unfolded encoded word, which may pass 75 characters.
  // AppendNameParameter handles that case.
  if (!IsAscii(name)) return EncodedWord(name);
  return QuotedParameter(SettingsAnsiText(name));
}

std::string MailDateText(int year, int month, int day, int hour, int minute, int second) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1 to 12 is written as "Jan". The day is not padded ("7 Mar"), and the year is
  // padded to four digits.
  const char* name = month >= 1 && month <= 12 ? kMonths[month - 1] : "Jan";
  return DecTextA(day) + " " + name + " " + DecTextA(year, 4, '0') + " " + DecTextA(hour, 2, '0') +
         ":" + DecTextA(minute, 2, '0') + ":" + DecTextA(second, 2, '0') + " UT";
}

std::string NewMessageId(uint64_t fileTime) {
  std::string hex = HexTextA(fileTime, 16, '0');  // "$" + digits
  std::string id = "<";
  // Skips the leading "$" of HexTextA's text.
  id.append(hex, 1);
  id += "@Faxor>";
  return id;
}

std::string DotStuff(std::string_view text, bool stuff) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 4);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // A lone CR, a lone LF and a CR LF each become one CR LF. For example, "a\n.b" becomes
      // "a\r\n..b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (stuff && lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  return out;
}

std::string WrappedBase64(std::string_view bytes) {
  std::string encoded = Base64Encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 38 + 2);
  // The last line may be shorter than 76 characters. Empty input gives an empty text because the
  // loop never runs.
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  return out;
}

namespace {

// The longest line of a text with CR LF line ends, without its CR LF.
size_t LongestLine(std::string_view text) {
  size_t longest = 0, start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    // A text that ends in CR LF adds an empty last line of length 0.
    longest = std::max(longest, (end == std::string_view::npos ? text.size() : end) - start);
    if (end == std::string_view::npos) return longest;
    start = end + 2;
  }
}

}  // namespace

std::string QuotedPrintable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  constexpr size_t kLine = 76;  // with the "=" of a soft break
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  size_t column = 0;
  auto put = [&](std::string_view piece) {
    // A break comes when the piece would take the line past 75 characters, so a line with its
    // soft-break "=" holds at most 76. A three-character escape is never split.
    if (column + piece.size() > kLine - 1) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only a CR LF pair is a hard line end. A lone CR or LF is below 33, so it is written as "=0D"
    // or "=0A".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    // A blank or tab right before a line end or the end of the text is encoded, so no line ends in
    // white space.
    const bool lineEnd = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
    // A "." would begin the line when it comes first or after a soft break.
    if (c == '.' && (column == 0 || column + 1 > kLine - 1)) literal = false;
    if (literal) {
      const char one[1] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      const char three[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(three, 3));
    }
  }
  return out;
}

TMailBody MailBodyOf(std::u16string_view body) {
  if (FitsAnsi(body)) {
    std::string text = DotStuff(SettingsAnsiText(body));
    // A body holding the boundary would split the multipart, so it goes to Base64, whose alphabet
    // lacks "_" and ".". The check comes before both 8-bit forms because quoted-printable writes
    // "_" literally too.
    if (text.find(kMultipartBoundary) == std::string::npos) {
      // SMTP carries lines of at most 998 octets and a CR LF.
      if (LongestLine(text) > kMailLineMax - 2) {
        // The text is rebuilt without dot-stuffing, because QuotedPrintable encodes a leading "."
        // itself.
        text = QuotedPrintable(DotStuff(SettingsAnsiText(body), false)) + "\r\n";
        return {"iso-8859-1", "quoted-printable", std::move(text)};
      }
      // The part must end with a line end before the boundary line that follows it.
      text += "\r\n";
      return {"iso-8859-1", "8bit", std::move(text)};
    }
  }
  return {"utf-8", "base64", WrappedBase64(TextToUtf8(body))};
}

namespace {

// An address header: a display name that is not plain ASCII as folded
// encoded words.
std::string AddressHeader(std::string_view name, std::u16string_view address) {
  const std::string prefix = std::string(name) + ": ";
  std::u16string clean = WithoutControls(address);
  size_t lt = clean.find(u'<');
  // Only a display name that is not plain ASCII needs this path. Then the address goes on its own
  // continuation line after the folded words.
  if (lt != std::u16string::npos) {
    std::u16string display = clean.substr(0, lt);
    while (!display.empty() && display.back() == u' ') display.pop_back();
    if (!display.empty() && !IsAscii(display))
      return prefix + FoldedEncodedWords(display, prefix.size()) + "\r\n " +
             SettingsAnsiText(std::u16string_view(clean).substr(lt)) + "\r\n";
  }
  // FormatMailAddress cleans the original address itself.
  return prefix + FormatMailAddress(address, true) + "\r\n";
}

}  // namespace

std::string MailMessageText(const TMailHead& head, std::u16string_view body) {
  TMailBody part = MailBodyOf(body);
  // The text part is left open: attachment parts and MailClosing follow it. Date and messageId are
  // used exactly as given.
  std::string b(kMultipartBoundary);
  std::string out;
  out.reserve(part.text.size() + 512);
  out += AddressHeader("To", head.to);
  out += AddressHeader("From", head.from);
  out += "Subject: " + EncodeMailSubject(head.subject) + "\r\n";
  out += "Date: " + head.date + "\r\n";
  out += "Message-ID: " + head.messageId + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n";
  out += "\r\nThis is a multi-part message in MIME format.\r\n\r\n";
  out += "--" + b + "\r\n";
  out += "Content-Type: text/plain; charset=\"" + part.charset + "\"\r\n";
  out += "Content-Transfer-Encoding: " + part.encoding + "\r\n\r\n";
  out += part.text;
  return out;
}

namespace {

// "; key=value" appended to a header line; on a continuation line when the
// line would pass 76 characters. The value is quoted, or, when its encoded
// word would be too long, the RFC 2231 sections key*0*=utf-8''..., each on
// a line of its own.
void AppendNameParameter(std::string& header, size_t& lineStart, std::string_view key,
                         std::u16string_view name) {
  auto append = [&](const std::string& parameter) {
    // The check measures the current line from lineStart, plus "; " and the parameter.
    if (header.size() - lineStart + 2 + parameter.size() > kEncodedLineMax) {
      header += ";\r\n ";
      // lineStart points at the continuation blank, so the new line's length counts it.
      lineStart = header.size() - 1;
    } else {
      header += "; ";
    }
    header += parameter;
  };
  std::string encoded = EncodeAttachmentName(name);
  // An ASCII name always stays quoted, however long, because it is escaped rather than encoded.
  if (IsAscii(name) || encoded.size() <= kEncodedWordMax) {
    append(std::string(key) + "=\"" + encoded + "\"");
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string percent;
  std::vector<std::string> sections;
  for (const std::string& c : CharacterBytes(name, false)) {
    std::string piece;
    for (unsigned char b : c) {
      // Letters, digits, ".", "-" and "_" are kept. Every other UTF-8 byte becomes %XX.
      if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '.' || b == '-' ||
          b == '_') {
        piece += static_cast<char>(b);
      } else {
        piece += '%';
        piece += kHex[b >> 4];
        piece += kHex[b & 15];
      }
    }
    // Sections are split only between whole characters, at up to 48 percent-encoded characters.
    // Twenty three-byte characters give pieces of 9, so the name yields four sections of 45.
    if (!percent.empty() && percent.size() + piece.size() > 48) {
      sections.push_back(std::move(percent));
      percent.clear();
    }
    percent += piece;
  }
  if (!percent.empty()) sections.push_back(std::move(percent));
  for (size_t i = 0; i < sections.size(); ++i)
    append(std::string(key) + "*" + std::to_string(i) + "*=" + (i == 0 ? "utf-8''" : "") + sections[i]);
}

}  // namespace

std::string AttachmentPartHead(std::u16string_view name) {
  // The name is cleaned once, and that same text picks the type and fills both parameters.
  std::u16string clean = WithoutControls(name);
  std::string out = "--" + std::string(kMultipartBoundary) + "\r\n";
  size_t lineStart = out.size();
  out += "Content-Type: " + MimeTypeOfFile(clean);
  AppendNameParameter(out, lineStart, "name", clean);
  out += "\r\nContent-Transfer-Encoding: base64\r\n";
  // lineStart restarts here so Content-Disposition is measured as its own line.
  lineStart = out.size();
  out += "Content-Disposition: attachment";
  AppendNameParameter(out, lineStart, "filename", clean);
  out += "\r\n\r\n";
  return out;
}

// Each piece is encoded on its own. Because 255 is a multiple of three, Base64 padding can appear
// only after the file's last piece.
std::string AttachmentLine(std::string_view piece) { return Base64Encode(piece) + "\r\n"; }

// The closing delimiter ends the multipart message.
std::string MailClosing() { return "--" + std::string(kMultipartBoundary) + "--\r\n"; }
