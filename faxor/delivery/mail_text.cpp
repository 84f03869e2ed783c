#include "faxor/delivery/mail_text.h"

#include "faxor/settings/property_table.h"
#include "support/coding.h"
#include "support/text.h"

// ---- Replies -------------------------------------------------------------------

TSmtpReply::TState TSmtpReply::Add(std::string_view piece) {
  if (state_ != TState::rsMore) return state_;
  size_t scanFrom = text_.empty() ? 0 : text_.size() - 1;
  text_.append(piece);
  for (;;) {
    size_t end = text_.find("\r\n", std::max(scanFrom, lineStart_));
    if (end == std::string::npos) break;
    ++lines_;
    size_t length = end - lineStart_;
    bool last = length == 3 || (length >= 4 && text_[lineStart_ + 3] == ' ');
    lineStart_ = end + 2;
    scanFrom = lineStart_;
    if (last) return state_ = TState::rsComplete;
    if (lines_ >= kSmtpReplyMaxLines) return state_ = TState::rsTooLong;
  }
  if (text_.size() > kSmtpReplyMaxBytes) return state_ = TState::rsTooLong;
  return state_;
}

void TSmtpReply::Clear() {
  text_.clear();
  lineStart_ = 0;
  lines_ = 0;
  state_ = TState::rsMore;
}

bool TSmtpReply::Is(std::string_view code) const {
  return state_ == TState::rsComplete && TextStartsWith(code, text_);
}

std::string TSmtpReply::FirstLine() const {
  size_t end = text_.find("\r\n");
  return TrimText(std::string_view(text_).substr(0, end));
}

// ---- EHLO ------------------------------------------------------------------------

bool EhloOffersStartTls(std::string_view reply) {
  return TextPosIgnoreCase("250-STARTTLS\r\n", reply) > 0 ||
         TextPosIgnoreCase("250 STARTTLS\r\n", reply) > 0;
}

bool EhloOffersAuth(std::string_view reply) {
  return TextPosIgnoreCase("250-AUTH", reply) > 0 || TextPosIgnoreCase("250 AUTH", reply) > 0;
}

bool EhloOffersAuthLogin(std::string_view reply) {
  std::string text(reply);
  for (char& c : text)
    if (c == '-' || c == '=') c = ' ';
  int at = TextPosIgnoreCase("\r\n250 AUTH", text);
  if (at == 0) return false;
  size_t start = static_cast<size_t>(at) + 1;  // after the CR LF (1-based to 0-based + 2 - 1)
  size_t end = text.find("\r\n", start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  line += ' ';
  return TextPosIgnoreCase(" LOGIN ", line) > 0;
}

uint16_t SmtpPortOf(uint16_t port, bool ssl, bool tls, bool haveCredentials) {
  if (port != 0) return port;
  if (ssl) return 465;
  if (tls && haveCredentials) return 587;
  return 25;
}

// ---- Addresses ---------------------------------------------------------------------

bool FitsAnsi(std::u16string_view text) {
  for (char16_t c : text)
    if (c > 0xFF) return false;
  return SettingsTextOfAnsi(SettingsAnsiText(text)) == text;
}

namespace {

std::u16string WithoutControls(std::u16string_view text) {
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

std::string FormatMailAddress(std::u16string_view address, bool withName) {
  std::u16string clean = WithoutControls(address);
  size_t lt = clean.find(u'<');
  if (lt == std::u16string::npos) return "<" + SettingsAnsiText(clean) + ">";
  std::u16string_view angle = std::u16string_view(clean).substr(lt);
  if (!withName) return SettingsAnsiText(angle);
  std::u16string name = clean.substr(0, lt);
  while (!name.empty() && name.back() == u' ') name.pop_back();
  if (!name.empty() && !IsAscii(name)) return EncodedWord(name) + " " + SettingsAnsiText(angle);
  return SettingsAnsiText(name) + " " + SettingsAnsiText(angle);
}

int CountMailAddresses(std::u16string& list) {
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
  if (list.empty()) return 0;
  int count = 1;
  for (char16_t c : list)
    if (c == u',') ++count;
  return count;
}

std::string MimeTypeOfFile(std::u16string_view fileName) {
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

std::string EncodeMailSubject(std::u16string_view subject) {
  if (!FitsAnsi(subject)) return EncodedWord(subject);
  return "=?ISO-8859-1?Q?" + QuotedEncode(SettingsAnsiText(subject)) + "?=";
}

std::string EncodeAttachmentName(std::u16string_view name) {
  if (!IsAscii(name)) return EncodedWord(name);
  std::string out = SettingsAnsiText(name);
  for (char& c : out)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return out;
}

std::string MailDateText(int year, int month, int day, int hour, int minute, int second) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* name = month >= 1 && month <= 12 ? kMonths[month - 1] : "Jan";
  return DecTextA(day) + " " + name + " " + DecTextA(year, 4, '0') + " " + DecTextA(hour, 2, '0') +
         ":" + DecTextA(minute, 2, '0') + ":" + DecTextA(second, 2, '0') + " UT";
}

std::string NewMessageId(uint64_t fileTime) {
  std::string hex = HexTextA(fileTime, 16, '0');  // "$" + digits
  return "<" + hex.substr(1) + "@Faxor>";
}

std::string DotStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 4);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  return out;
}

std::string WrappedBase64(std::string_view bytes) {
  std::string encoded = Base64Encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 38 + 2);
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  return out;
}

TMailBody MailBodyOf(std::u16string_view body) {
  if (FitsAnsi(body)) {
    std::string text = DotStuff(SettingsAnsiText(body));
    if (text.find(kMultipartBoundary) == std::string::npos) {
      text += "\r\n";
      return {"iso-8859-1", "8bit", std::move(text)};
    }
  }
  return {"utf-8", "base64", WrappedBase64(TextToUtf8(body))};
}

std::string MailMessageText(const TMailHead& head, std::u16string_view body) {
  TMailBody part = MailBodyOf(body);
  std::string b(kMultipartBoundary);
  std::string out;
  out.reserve(part.text.size() + 512);
  out += "To: " + FormatMailAddress(head.to, true) + "\r\n";
  out += "From: " + FormatMailAddress(head.from, true) + "\r\n";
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

std::string AttachmentPartHead(std::u16string_view name) {
  std::u16string clean = WithoutControls(name);
  std::string n = EncodeAttachmentName(clean);
  return "--" + std::string(kMultipartBoundary) + "\r\nContent-Type: " + MimeTypeOfFile(clean) +
         "; name=\"" + n + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
         n + "\"\r\n\r\n";
}

std::string AttachmentLine(std::string_view piece) { return Base64Encode(piece) + "\r\n"; }

std::string MailClosing() { return "--" + std::string(kMultipartBoundary) + "--\r\n"; }
