/*
 * Builds the portable texts of an HTTP upload and judges what comes back. A multipart body is made
 * of FormField parts and file part heads, each opening with "\r\n--" and the boundary, and ends
 * with MultipartClosing. The boundary comes from a TBoundaryScan that was fed every field body and
 * file before Choose is called. The rest serves each request and reply: the address split, the
 * status verdict, the checks on a redirect target, the authentication scheme and the entity
 * decoding of the body.
 */
#include "faxor/delivery/http_text.h"

#include "faxor/delivery/mail_text.h"
#include "faxor/settings/property_table.h"
#include "support/coding.h"
#include "support/text.h"

THttpTarget SplitHttpUrl(std::string_view url) {
  THttpTarget t;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t slash = url.find('/');
  t.server = std::string(url.substr(0, slash));
  if (slash != std::string_view::npos) t.url = std::string(url.substr(slash));
  return t;
}

std::string EncodeFieldName(std::u16string_view text) {
  if (!FitsAnsi(text)) return "=?UTF-8?B?" + Base64Encode(TextToUtf8(text)) + "?=";
  // The name stands in a quoted header parameter of the part.
  return QuotedParameter(SettingsAnsiText(text));
}

TFormField FormField(std::u16string_view name, std::u16string_view content) {
  TFormField field{EncodeFieldName(name), "iso-8859-1", "8bit", {}};
  if (FitsAnsi(content)) {
    field.body = SettingsAnsiText(content);
  } else {
    field.charset = "utf-8";
    field.encoding = "base64";
    field.body = Base64Encode(TextToUtf8(content));
  }
  return field;
}

// The leading CRLF belongs to the delimiter, so it also ends the previous part's body; field
// bodies and file bytes carry no line end of their own.
std::string MultipartFieldPart(const TFormField& field, std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + field.name +
         "\"\r\nContent-Type: text/plain; charset=\"" + field.charset + "\"\r\nContent-Transfer-Encoding: " +
         field.encoding + "\r\n\r\n" + field.body;
}

std::string MultipartFilePartHead(std::u16string_view fieldName, std::u16string_view sendAs,
                                  std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
         EncodeFieldName(fieldName) + "\"; filename=\"" + EncodeFieldName(sendAs) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string MultipartClosing(std::string_view boundary) { return "\r\n--" + std::string(boundary) + "--\r\n"; }

namespace {
// Digits of a suffix that matter: a boundary with a longer number is never
// chosen before all shorter ones are held.
constexpr size_t kSuffixDigits = 9;
}  // namespace

// The search restarts one byte after each hit, so overlapping occurrences are all found, and any
// hit sets FBase even without a suffix. With at most nine digits n stays below 10^9 and fits
// uint32_t; "B_012" stores 0, 1 and 12.
void TBoundaryScan::Scan(std::string_view data) {
  const std::string_view base = kMultipartBoundary;
  for (size_t at = data.find(base); at != std::string_view::npos; at = data.find(base, at + 1)) {
    FBase = true;
    size_t p = at + base.size();
    if (p >= data.size() || data[p] != '_') continue;
    // "base_12" holds "base_1" too: every leading run of digits is a suffix held.
    uint32_t n = 0;
    for (size_t k = 0; ++p < data.size() && k < kSuffixDigits && data[p] >= '0' && data[p] <= '9'; ++k) {
      n = n * 10 + static_cast<uint32_t>(data[p] - '0');
      FSuffixes.insert(n);
    }
  }
}

void TBoundaryScan::Feed(std::string_view piece) {
  // The tail keeps what a boundary and its number could have begun in the
  // piece before; what it holds is found again, which changes nothing.
  const size_t keep = kMultipartBoundary.size() + 1 + kSuffixDigits;
  std::string data = FTail;
  data.append(piece);
  Scan(data);
  FTail = data.size() > keep ? data.substr(data.size() - keep) : data;
}

std::string TBoundaryScan::Choose() const {
  std::string boundary(kMultipartBoundary);
  if (!FBase) return boundary;
  // The smallest n from 1 up that no part holds: held suffixes {1, 12} give kMultipartBoundary +
  // "_2".
  uint32_t n = 1;
  while (FSuffixes.count(n) != 0) ++n;
  return boundary + "_" + std::to_string(n);
}

THttpVerdict JudgeHttpStatus(uint32_t status) {
  switch (status) {
    // Only 200 is success; other 2xx codes, 307 and 308 fall to failure.
    case 200: return THttpVerdict::hvSuccess;
    case 301: case 302: case 303: return THttpVerdict::hvRedirect;
    case 401: return THttpVerdict::hvServerAuth;
    case 407: return THttpVerdict::hvProxyAuth;
    default: return THttpVerdict::hvFailure;
  }
}

bool IsOpenableRedirect(std::string_view location) {
  std::string_view rest;
  if (TextStartsWithIgnoreCase("http://", location)) rest = location.substr(7);
  else if (TextStartsWithIgnoreCase("https://", location)) rest = location.substr(8);
  else return false;
  if (rest.empty() || rest[0] == '/' || rest[0] == '\\' || rest[0] == '.') return false;
  for (unsigned char c : location)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  return true;
}

std::string SameServerPath(std::string_view location, std::string_view server) {
  for (unsigned char c : location)
    if (c <= 0x20 || c == 0x7F) return {};
  // A single leading "/" is a path on the same server. "//host/..." carries no scheme and is
  // refused by IsOpenableRedirect.
  if (location.starts_with("/") && !location.starts_with("//")) return std::string(location);
  if (!IsOpenableRedirect(location)) return {};
  const THttpTarget target = SplitHttpUrl(location);
  std::string_view host = target.server;
  host = host.substr(0, host.find(':'));
  if (!TextEquals(host, server.substr(0, server.find(':')))) return {};
  return target.url.empty() ? std::string("/") : target.url;
}

uint32_t PickAuthScheme(uint32_t supported) {
  for (uint32_t s : {kAuthNegotiate, kAuthNtlm, kAuthPassport, kAuthDigest, kAuthBasic})
    if (supported & s) return s;
  return 0;
}

void DecodeReplyEntities(std::string& reply) {
  ReplaceText(reply, "&quot;", "\"", true);
  ReplaceText(reply, "&amp;", "&", true);
  ReplaceText(reply, "&apos;", "'", true);
  ReplaceText(reply, "&lt;", "<", true);
  ReplaceText(reply, "&gt;", ">", true);
}
