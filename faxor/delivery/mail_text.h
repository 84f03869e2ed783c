// The texts of mail delivery, portable: SMTP replies as they arrive, the
// offers of an EHLO reply, addresses, and the MIME message with its
// attachment parts. 8-bit texts are in the system's code page
// (SettingsAnsiText). Nothing here raises.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The multipart boundary of mails and uploads. "_" and "." are outside the
// Base64 alphabet, so it never occurs in encoded text; it holds no
// character that would need quoting in a header parameter (the upload's
// Content-Type names it unquoted).
inline constexpr std::string_view kMultipartBoundary = "FaxorPart_5d9e3c71a8b4.7f20e1";

// ---- Replies ---------------------------------------------------------------

// Bounds of one reply: a server that sends more is treated as failing.
inline constexpr size_t kSmtpReplyMaxBytes = 64 * 1024;
inline constexpr int kSmtpReplyMaxLines = 512;

// Collects a reply from the pieces that arrive. Complete when it ends with
// CR LF and its last line has a blank as fourth character or is a bare
// three-character code ("250"). Too long when it passes the byte or line
// bound before that.
class TSmtpReply {
 public:
  enum class TState { rsMore, rsComplete, rsTooLong };
  TState Add(std::string_view piece);
  TState State() const { return state_; }
  const std::string& Text() const { return text_; }
  void Clear();
  // The reply begins with the three digits of the code.
  bool Is(std::string_view code) const;
  // The first line without its line end and outer blanks.
  std::string FirstLine() const;

 private:
  std::string text_;
  size_t lineStart_ = 0;  // start of the line being received
  int lines_ = 0;
  TState state_ = TState::rsMore;
};

// ---- EHLO --------------------------------------------------------------------

// "250-STARTTLS" or "250 STARTTLS" followed by CR LF, ignoring case.
bool EhloOffersStartTls(std::string_view reply);
// "250-AUTH" or "250 AUTH" anywhere, ignoring case.
bool EhloOffersAuth(std::string_view reply);
// The AUTH line (with "-" and "=" read as blanks) names LOGIN.
bool EhloOffersAuthLogin(std::string_view reply);

// The port of a session: the given one, else 465 with implicit TLS, 587
// with STARTTLS and credentials, 25 otherwise.
uint16_t SmtpPortOf(uint16_t port, bool ssl, bool tls, bool haveCredentials);

// ---- Addresses ---------------------------------------------------------------

// Whether a text survives the system code page both ways and has no unit
// above 255.
bool FitsAnsi(std::u16string_view text);

// "<" + address + ">" without "<" in it; from "<" on without the name; with
// the name (trailing blanks removed; an encoded word when it is not plain
// ASCII: raw 8-bit bytes in a header are read as garbage by receivers),
// one blank and the text from "<" on. Control characters
// are dropped, so an address never ends a command or header line early.
std::string FormatMailAddress(std::u16string_view address, bool withName);

// ";" becomes ","; entries are trimmed of blanks, control characters and
// commas and empty entries disappear. The count of entries.
int CountMailAddresses(std::u16string& list);

// The content type by extension.
std::string MimeTypeOfFile(std::u16string_view fileName);

// ---- The message --------------------------------------------------------------

// ASCII letters and digits kept, every other byte "=XX".
std::string QuotedEncode(std::string_view bytes);

// A header line may hold at most 998 octets, and an encoded word at most
// 75 characters (a line that holds encoded words no more than 76).
inline constexpr size_t kMailLineMax = 998;
inline constexpr size_t kEncodedWordMax = 75;
// A text as encoded words ("=?UTF-8?B?...?=", or "=?ISO-8859-1?Q?...?="
// when it fits the code page), each of at most 75 characters and holding
// whole characters only, folded onto continuation lines (CR LF and a
// blank between two words). The first word leaves `used` characters of
// its line (the header's name) within 76.
std::string FoldedEncodedWords(std::u16string_view text, size_t used);
// The subject after "Subject: ": folded encoded words.
std::string EncodeMailSubject(std::u16string_view subject);
// A quoted header parameter's value: '"' and '\' escaped with '\',
// control characters dropped (the quotes are the caller's).
std::string QuotedParameter(std::string_view value);
// An attachment's name: the ASCII name, or an encoded word for any other,
// ready to stand between the quotes of a parameter.
std::string EncodeAttachmentName(std::u16string_view name);

// "7 Mar 2026 09:05:01 UT".
std::string MailDateText(int year, int month, int day, int hour, int minute, int second);
// "<" + 16 lower-case hexadecimal digits + "@Faxor>".
std::string NewMessageId(uint64_t fileTime);

// Line ends become CR LF; a line that begins with "." gets a second one
// (the receiver takes it off again) unless stuff is false.
std::string DotStuff(std::string_view text, bool stuff = true);
// Base64 in lines of 76 characters, each ended by CR LF.
std::string WrappedBase64(std::string_view bytes);

struct TMailBody {
  std::string charset;   // "utf-8" or "iso-8859-1"
  std::string encoding;  // "base64", "8bit" or "quoted-printable"
  std::string text;      // ready to send, ending with CR LF
};
// Quoted-printable (RFC 2045) of a text whose lines end with CR LF: lines
// of at most 76 characters with soft breaks; "=", controls, bytes above
// 126, blanks before a line end and a "." that begins a line are encoded,
// so no line needs dot-stuffing.
std::string QuotedPrintable(std::string_view text);
// An 8-bit body (dot-stuffed) when it fits the code page, does not hold
// the boundary and no line passes 998 octets; quoted-printable when it
// fits but a line is longer; Base64 of its UTF-8 bytes otherwise.
TMailBody MailBodyOf(std::u16string_view body);

struct TMailHead {
  std::u16string to, from, subject;
  std::string date, messageId;
};
// The headers (display names folded as encoded words), the preamble and
// the text part: everything DATA sends before the attachments.
std::string MailMessageText(const TMailHead& head, std::u16string_view body);

// The head of one attachment part; a parameter that would take its line
// past 76 characters goes on a continuation line. A name whose encoded word would pass 75 characters goes in the RFC 2231
// form (UTF-8, percent-encoded, in numbered sections of short lines).
std::string AttachmentPartHead(std::u16string_view name);
// The read size of attachments: 255 bytes make one line of 340 characters.
inline constexpr size_t kAttachmentPiece = 255;
// One piece as its Base64 line with CR LF.
std::string AttachmentLine(std::string_view piece);
// "--" + boundary + "--" CR LF.
std::string MailClosing();
