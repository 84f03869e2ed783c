// The texts of the bug tracker clients, portable: the lenient element
// search that reads their replies, the mapping of wanted values onto the
// trackers' lists, and the requests (FogBugz query addresses, BugZilla
// XML-RPC calls, Mantis SOAP calls). Every value put into XML is escaped.
// Nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A tracker's issue title: one line (each run of line breaks, tabs and
// other control characters becomes one blank; the ends are trimmed) of at
// most `limit` characters: a longer one is cut and ends in "...", never
// inside a surrogate pair. The trackers refuse longer summaries.
inline constexpr size_t kBugZillaSummaryLimit = 255, kMantisSummaryLimit = 128, kFogBugzTitleLimit = 128;
std::u16string TrackerTitle(std::u16string_view title, size_t limit);

// A purely textual search for elements along a path of tokens joined by
// "|" ("<struct>|<member>"; a token without ">" also matches elements with
// attributes). extractIndex names the level (1 = outermost, 0 = the last)
// whose content is the result. At the last level a candidate's text is the
// content of its first child `nameElement` (or its whole content when that
// is empty); with resolveName that child must hold `nameElement` itself and
// the text becomes the content of the next "<string>" (XML-RPC members).
// With `name` the first candidate whose text equals it decides; with
// `names` every text is collected (from all elements of the last level but
// one, inside the first higher element that yields any). Contents are
// trimmed and lose a CDATA wrapping.
std::string ExtractXml(std::string_view data, std::string_view elements, int extractIndex = 0,
                       std::string_view nameElement = {}, std::string_view name = {},
                       bool resolveName = false, std::vector<std::u16string>* names = nullptr);

// The contents of every outermost element of one token ("<struct>", or
// "<item" for elements with attributes) in the data, in order, found in
// one pass as ExtractXml finds the candidates of one level.
std::vector<std::string_view> XmlElements(std::string_view data, std::string_view token);

// A BugZilla Product.get reply read once: each product's struct by its
// name (the first of equal names without regard to case, as the element
// search finds it), so that filling the lists of all products reads the
// reply once instead of once per product.
class TBugZillaProducts {
 public:
  explicit TBugZillaProducts(std::string_view reply);
  TBugZillaProducts(const TBugZillaProducts&) = delete;
  TBugZillaProducts& operator=(const TBugZillaProducts&) = delete;
  // The names in the reply's order.
  const std::vector<std::u16string>& Names() const { return names_; }
  // The values of the named member's entries ("components", "versions")
  // for a product: the "name" members of its structs. Empty for an
  // unknown product.
  std::vector<std::u16string> Values(std::u16string_view product, std::string_view member) const;

 private:
  std::string reply_;  // the index's own copy
  std::vector<std::u16string> names_;
  std::vector<std::pair<std::string, std::string_view>> byFoldedName_;  // sorted, into reply_
};

// The first entry equal to the value without regard to case gives the
// value its spelling (or its id); true. No match: the first entry (or id);
// false. An empty list leaves the value.
bool CheckListValue(std::u16string& value, const std::vector<std::u16string>& list,
                    const std::vector<std::u16string>* ids = nullptr);
// The same among the entries whose list2 entry equals value2; without a
// match the first entry of that project; no entry of it leaves value1.
bool CheckDoubleListValue(std::u16string& value1, const std::vector<std::u16string>& list1,
                          std::u16string_view value2, const std::vector<std::u16string>& list2,
                          const std::vector<std::u16string>* ids = nullptr);

// "&", "<", ">", '"' and "'" as entities; control characters other than
// tab, CR and LF (which XML cannot carry) dropped; every other character
// XML 1.0 forbids (U+FFFE, U+FFFF, surrogates, broken UTF-8) becomes
// U+FFFD, so the request stays well-formed.
std::string XmlEscape(std::string_view utf8);

// ---- FogBugz ---------------------------------------------------------------------

// base + "?cmd=" + command + "&name=value"..., values as UTF-8 with every
// byte other than an ASCII letter or digit percent-encoded.
std::string FogBugzCallUrl(std::string_view base, std::string_view command,
                           const std::vector<std::string>& names,
                           const std::vector<std::u16string>& values);

// ---- BugZilla --------------------------------------------------------------------

struct TXmlRpcParam {
  std::string name;
  std::string type;  // "string", "int"
  std::u16string value;
  bool array = false;
};
std::string EncodeBugZillaParams(const std::vector<TXmlRpcParam>& params);

struct TXmlCallHead {
  std::string sendData;
  uint32_t extraDataSize = 0;  // bytes the caller sends after sendData
};
// The head of a call; with a file its Base64 follows, then the tail.
TXmlCallHead BugZillaCallHead(std::string_view command, bool logon, std::u16string_view user,
                              std::u16string_view password, std::string_view params,
                              uint64_t fileSize);
std::string BugZillaCallTail(bool sendingFile);

// BugZilla 3.x and 4.x refuse aliases longer than this (when aliases are on).
inline constexpr size_t kBugZillaAliasMax = 20;
// The call-stack checksums ("$0123abcd, $...") as an alias BugZilla takes:
// no blanks or commas, not all digits, at most 20 characters (a longer one
// becomes its first checksum and a checksum of the whole: the same crash
// always gets the same alias).
std::string BugZillaAlias(std::u16string_view crc);

// ---- Mantis ----------------------------------------------------------------------

inline constexpr std::string_view kMantisScript = "/api/soap/mantisconnect.php";
TXmlCallHead MantisCallHead(std::string_view command, bool logon, std::u16string_view user,
                            std::u16string_view password, std::string_view paramsNs1,
                            std::string_view paramsNs2, uint64_t fileSize);
std::string MantisCallTail(bool sendingFile);

struct TMantisIssue {
  std::u16string title, description, area, os, version;
  std::string projectId, handlerId, priorityId, severityId;  // empty: left out
};
std::string MantisIssueData(const TMantisIssue& issue);
