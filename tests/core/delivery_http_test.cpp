// Texts of the HTTP upload: address split, multipart parts, the verdict on
// a status and on a redirect target, scheme choice, entity decoding.
#include "faxor/delivery/http_text.h"

#include <gtest/gtest.h>

#include "faxor/delivery/mail_text.h"

namespace {

// The scheme is dropped, a port stays with the server, the path starts at the first slash and is
// empty when there is none.
TEST(HttpText, SplitsServerAndPath) {
  struct {
    const char* url;
    const char* server;
    const char* path;
  } cases[] = {
      {"https://bugs.example.org/upload/report.php", "bugs.example.org", "/upload/report.php"},
      {"bugs.example.org:8080/x", "bugs.example.org:8080", "/x"},
      {"http://host", "host", ""},
      {"host", "host", ""},
  };
  for (const auto& c : cases) {
    THttpTarget t = SplitHttpUrl(c.url);
    EXPECT_EQ(t.server, c.server) << c.url;
    EXPECT_EQ(t.url, c.path) << c.url;
  }
}

TEST(HttpText, MultipartParts) {
  const std::string b = "B0undary";
  // A Latin value goes as ISO-8859-1 in 8 bits, ä as the single byte E4.
  EXPECT_EQ(MultipartFieldPart(FormField(u"version", u"1.2 \u00e4"), b),
            "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"version\"\r\n"
            "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n1.2 \xe4");
  // A name outside Latin-1 becomes a UTF-8 encoded word, and such a value goes as Base64 of UTF-8:
  // € is E2 82 AC, 4oKs.
  std::string wide = MultipartFieldPart(FormField(u"\u0438\u043c\u044f", u"\u20ac"), b);
  EXPECT_NE(wide.find("name=\"=?UTF-8?B?0LjQvNGP?=\""), std::string::npos);
  EXPECT_NE(wide.find("charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n4oKs"),
            std::string::npos);
  // The file part's head has 102 fixed characters plus the boundary, 4 for the field name and 10
  // for the file name.
  std::string head = MultipartFilePartHead(u"file", u"report.zip", b);
  EXPECT_EQ(head, "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.zip\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n");
  // The fixed characters of a file part's head.
  EXPECT_EQ(head.size(), b.size() + 4 + 10 + 102);
  EXPECT_EQ(MultipartClosing(b), "\r\n--" + b + "--\r\n");
}

// Parts go out raw: the boundary is one that no part holds, wherever the
// part's pieces (a file's blocks) are cut.
TEST(HttpText, TheBoundaryIsOneNoPartHolds) {
  const std::string base(kMultipartBoundary);
  const struct {
    std::vector<std::string> parts;
    std::string boundary;
  } cases[] = {
      {{}, base},
      {{"plain text", "\x89PNG"}, base},
      {{"log: --" + base + "\r\n"}, base + "_1"},
      {{base, "x" + base + "_1" + base + "_2"}, base + "_3"},
      // "_12" holds "_1" as well.
      {{base + "_12", base + "_2"}, base + "_3"},
      {{base + "_x", base + "_"}, base + "_1"},
      // One part's end and the next part's start make no boundary.
      {{"a" + base.substr(0, 10), base.substr(10) + "b"}, base},
  };
  for (const auto& c : cases) {
    // Whole, and cut into pieces of every size from one byte on.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{17}}) {
      // BeginPart before each part keeps a boundary from being matched across two parts, Feed
      // matches across pieces of one part, and Choose gives the base or the base with the lowest
      // _N that no part holds.
      TBoundaryScan scan;
      for (const std::string& part : c.parts) {
        scan.BeginPart();
        // A cut of 0 feeds each part whole.
        if (cut == 0) {
          scan.Feed(part);
        } else {
          for (size_t at = 0; at < part.size(); at += cut) scan.Feed(std::string_view(part).substr(at, cut));
        }
      }
      EXPECT_EQ(scan.Choose(), c.boundary) << "pieces of " << cut;
    }
  }
}

TEST(HttpText, StatusRedirectAndSchemes) {
  // Only 200 succeeds here; 201, 204, 304 and 307 fail like 404 and 500.
  EXPECT_EQ(JudgeHttpStatus(200), THttpVerdict::hvSuccess);
  for (uint32_t s : {301u, 302u, 303u}) EXPECT_EQ(JudgeHttpStatus(s), THttpVerdict::hvRedirect);
  EXPECT_EQ(JudgeHttpStatus(401), THttpVerdict::hvServerAuth);
  EXPECT_EQ(JudgeHttpStatus(407), THttpVerdict::hvProxyAuth);
  for (uint32_t s : {201u, 204u, 304u, 307u, 404u, 500u}) EXPECT_EQ(JudgeHttpStatus(s), THttpVerdict::hvFailure);

  // Absolute http and https targets pass in any case of scheme; file paths, shares, other schemes,
  // empty hosts, relative paths, blanks, quotes and line ends are refused.
  for (const char* ok : {"http://example.org/thanks", "HTTPS://example.org/a?b=c&d=%20"})
    EXPECT_TRUE(IsOpenableRedirect(ok)) << ok;
  for (const char* bad : {"file:///c:/windows/system32/calc.exe", "c:\\windows\\notepad.exe",
                          "\\\\server\\share\\x.exe", "javascript:alert(1)", "http://",
                          "http:///local", "https://a b", "http://x\"y", "ftp://example.org/",
                          "/relative/path", "http://host\r\n"})
    EXPECT_FALSE(IsOpenableRedirect(bad)) << bad;

  // Negotiate is preferred over Digest, Digest over Basic; an unknown bit alone gives 0.
  EXPECT_EQ(PickAuthScheme(kAuthBasic | kAuthNegotiate), kAuthNegotiate);
  EXPECT_EQ(PickAuthScheme(kAuthBasic | kAuthDigest), kAuthDigest);
  EXPECT_EQ(PickAuthScheme(kAuthBasic), kAuthBasic);
  EXPECT_EQ(PickAuthScheme(0x40), 0u);
}

TEST(HttpText, EntityPasses) {
  std::string r = "&amp;lt; &QUOT;x&quot; &apos;&GT;&amp;amp;";
  // &amp; is replaced before the other entities, all matched without case, so &amp;lt; ends as <
  // while &amp;amp; loses only one level.
  DecodeReplyEntities(r);
  EXPECT_EQ(r, "< \"x\" '>&amp;");
}


TEST(HttpText, RedirectTargetsOnTheSameServer) {
  struct {
    const char* location;
    const char* path;
  } cases[] = {
      {"/fb/api.asp?cmd=view&ixBug=7", "/fb/api.asp?cmd=view&ixBug=7"},
      {"http://tracker.example/case/7", "/case/7"},
      {"https://TRACKER.example:8443/case/7", "/case/7"},
      {"http://tracker.example", "/"},
      {"http://other.example/case/7", ""},
      {"//other.example/case/7", ""},
      {"file:///c:/windows/system32/calc.exe", ""},
      {"/case/7\r\nX-Evil: 1", ""},
      {"", ""},
  };
  // Relative paths pass; absolute targets on the same host, in any case, scheme or port, give
  // their path or / when none; another host, a protocol-relative or non-web target, a line end or
  // nothing gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(SameServerPath(c.location, "tracker.example"), c.path) << c.location;
}

}  // namespace
