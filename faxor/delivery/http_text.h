// The texts of the HTTP upload, portable: the server address split into
// host and path, the multipart/form-data body, the judgement of a status,
// the choice of an authentication scheme and the reply's entity decoding.
// Nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Replies are read up to this size; a server that sends more fails.
inline constexpr size_t kHttpReplyMaxBytes = 4 * 1024 * 1024;

// "scheme://host/path": the host (everything up to the first "/" after the
// scheme) and the path from that "/" on (empty without one).
struct THttpTarget {
  std::string server, url;
};
THttpTarget SplitHttpUrl(std::string_view url);

// The 8-bit name with '"' and '\\' escaped (it stands in a quoted
// parameter), or "=?UTF-8?B?...?=" when it does not fit the code page.
std::string EncodeFieldName(std::u16string_view text);

// One field part: "\r\n--B\r\n" Content-Disposition, Content-Type with the
// charset, Content-Transfer-Encoding, an empty line, the content (8-bit, or
// Base64 of UTF-8 when it does not fit the code page or holds the boundary).
std::string MultipartFieldPart(std::u16string_view name, std::u16string_view content);
// The head of one file part, up to the file's bytes.
std::string MultipartFilePartHead(std::u16string_view fieldName, std::u16string_view sendAs);
// "\r\n--B--\r\n".
std::string MultipartClosing();

// What an answer means to the client.
enum class THttpVerdict { hvSuccess, hvRedirect, hvServerAuth, hvProxyAuth, hvFailure };
THttpVerdict JudgeHttpStatus(uint32_t status);

// A redirect target that may be handed to the shell: an http or https
// address with a host and no blank or control character. Anything else (a
// program path, a share, another scheme) is never opened.
bool IsOpenableRedirect(std::string_view location);

// The path of a redirect target on the server a request went to: a target
// that is a path ("/...") as it is, or an http or https address whose host
// (without its port) is `server`; empty for anything else.
std::string SameServerPath(std::string_view location, std::string_view server);

// WinHTTP's scheme bits and the preference Negotiate, NTLM, Passport,
// Digest, Basic; 0 when none is offered.
inline constexpr uint32_t kAuthBasic = 1, kAuthNtlm = 2, kAuthPassport = 4, kAuthDigest = 8,
                          kAuthNegotiate = 0x10;
uint32_t PickAuthScheme(uint32_t supported);

// "&quot;", "&amp;", "&apos;", "&lt;", "&gt;" replaced in five passes in
// this order, letters compared without regard to case.
void DecodeReplyEntities(std::string& reply);
