// The texts of the HTTP upload, portable: the server address split into
// host and path, the multipart/form-data body, the judgement of a status,
// the choice of an authentication scheme and the reply's entity decoding.
// Nothing here raises.
#pragma once

#include <cstdint>
#include <set>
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

// One field of a form as it goes out: the encoded name, and the content in
// 8 bits, or in Base64 of UTF-8 when it does not fit the code page (a
// server's form parser takes 8-bit parts as they are).
struct TFormField {
  std::string name, charset, encoding, body;
};
TFormField FormField(std::u16string_view name, std::u16string_view content);
// One field part: "\r\n--B\r\n" Content-Disposition, Content-Type with the
// charset, Content-Transfer-Encoding, an empty line, the body.
std::string MultipartFieldPart(const TFormField& field, std::string_view boundary);
// The head of one file part, up to the file's bytes (which go out as they
// are).
std::string MultipartFilePartHead(std::u16string_view fieldName, std::u16string_view sendAs,
                                  std::string_view boundary);
// "\r\n--B--\r\n".
std::string MultipartClosing(std::string_view boundary);

// What the parts of a body hold of the boundaries the upload can choose:
// kMultipartBoundary, and kMultipartBoundary + "_" + n. The parts are fed
// in pieces as they are read (a file block by block); a boundary across
// two pieces is found too.
class TBoundaryScan {
 public:
  // Starts a new part.
  void BeginPart() { FTail.clear(); }
  void Feed(std::string_view piece);
  // The boundary of the body, one that no part holds: kMultipartBoundary,
  // else the first of kMultipartBoundary + "_" + n (n = 1, 2, ...).
  std::string Choose() const;

 private:
  void Scan(std::string_view data);
  bool FBase = false;
  std::set<uint32_t> FSuffixes;  // n whose boundary some part holds
  std::string FTail;             // the end of the part's last piece
};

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
