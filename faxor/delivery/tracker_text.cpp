/*
 * Builds and reads the texts exchanged with issue trackers. Reading uses a plain token search, not
 * an XML parser: ExtractXml walks a bar-separated path of element tokens level by level, counting
 * the nesting depth of same-named elements, and XmlElements lists the outermost elements of one
 * token; the product table and its Values lookup are built on both. Writing escapes UTF-8 for XML
 * and assembles XML-RPC and SOAP request heads whose extraDataSize counts every byte still to come
 * after the head, so a caller can give the total length first, then stream a file as base64 and
 * append the matching tail. Other helpers percent-encode query URLs, derive a stable alias from
 * checksum text and cut titles to one line.
 */
#include "faxor/delivery/tracker_text.h"

#include "support/text.h"

#include <algorithm>

namespace {

// The state of one ExtractXml call, shared by the recursive Level calls; views point into the
// caller's data, which must outlive the search.
struct TXmlSearch {
  std::string_view data;
  // A token ending in '>' (as "struct>") matches only that exact tag; one without it (as "name")
  // also matches tags with attributes.
  std::vector<std::string> keys;  // tokens without their "<"
  size_t levels = 0;
  // The 1-based level whose candidate content becomes the result; Take records only the first
  // candidate at this level.
  size_t extractLevel = 0;
  std::string_view nameElement, name;
  bool resolveName = false;
  std::vector<std::u16string>* names = nullptr;
  std::string result;
  bool haveResult = false;
  // Set by the last level and seen by each outer level on its way out, so every enclosing
  // candidate records its content and stops.
  bool done = false;  // a name matched: the whole search ends

  // Trims bytes up to 32 from both ends and strips a CDATA wrapper by dropping its 9-byte opening
  // and the last 3 bytes. For example, "  <![CDATA[a<b]]> " gives "a<b".
  std::string Content(size_t from, size_t to) const {
    while (from < to && static_cast<unsigned char>(data[from]) <= 32) ++from;
    while (to > from && static_cast<unsigned char>(data[to - 1]) <= 32) --to;
    std::string_view c = data.substr(from, to - from);
    if (c.starts_with("<![CDATA[")) {
      c.remove_prefix(9);
      c.remove_suffix(c.size() >= 3 ? 3 : c.size());
    }
    return std::string(c);
  }

  void Take(size_t level, size_t from, size_t to) {
    if (level == extractLevel && !haveResult) {
      result = Content(from, to);
      haveResult = true;
    }
  }

  // The text of a last-level candidate; false when it has none.
  bool CandidateText(size_t from, size_t to, std::string& text) const {
    if (nameElement.empty()) {
      text = Content(from, to);
      return true;
    }
    std::string open = "<" + std::string(nameElement);
    std::string close = "</" + std::string(nameElement);
    std::string_view range = data.substr(0, to);
    size_t o = range.find(open, from);
    if (o == std::string_view::npos) return false;
    size_t gt = range.find('>', o + open.size());
    if (gt == std::string_view::npos) return false;
    size_t c = range.find(close, gt + 1);
    if (c == std::string_view::npos) return false;
    text = Content(gt + 1, c);
    if (!resolveName) return true;
    if (!TextEquals(std::string_view(text), nameElement)) return false;
    size_t s = range.find("<string>", c);
    if (s == std::string_view::npos) return false;
    size_t e = range.find("</string>", s + 8);
    if (e == std::string_view::npos) return false;
    text = Content(s + 8, e);
    return true;
  }

  // Each opening "<key" raises depth and each "</key" lowers it. When depth drops back to 0, the
  // span from the first opening tag's '>' to that closing tag is one outermost candidate; nested
  // same-named elements stay inside it.
  bool Level(size_t level, size_t from, size_t to) {
    const std::string& key = keys[level - 1];
    if (key.empty()) return false;
    // When the key ends in '>', the tag's own '>' is the one found below, so the search starts one
    // byte earlier, on it.
    size_t skipGt = key.back() == '>' ? 1 : 0;
    bool success = false;
    int depth = 0;
    size_t start = 0;
    size_t pos = from;
    while (pos < to) {
      size_t hit = data.find(key, pos);
      if (hit == std::string_view::npos || hit + key.size() > to) break;
      pos = hit + key.size();
      // The "</" must lie inside the range; a closing tag with no matching opening one (depth 0)
      // is ignored.
      if (hit >= from + 2 && data[hit - 2] == '<' && data[hit - 1] == '/') {
        if (depth == 0 || --depth != 0) continue;
        // An outermost candidate from `start` to the closing tag.
        size_t closeAt = hit - 2;
        size_t gt = data.substr(0, closeAt).find('>', start + key.size() - skipGt);
        if (gt == std::string_view::npos) continue;
        size_t cFrom = gt + 1, cTo = closeAt;
        if (level < levels) {
          bool sub = Level(level + 1, cFrom, cTo);
          if (done) {
            Take(level, cFrom, cTo);
            return true;
          }
          if (!sub) continue;
          Take(level, cFrom, cTo);
          success = true;
          // While names are being collected and the next level is the last, every candidate is
          // visited so that each one's names are gathered; otherwise the first successful
          // candidate ends this level.
          if (names != nullptr && level + 1 == levels) continue;
          return true;
        }
        // With neither a name to find nor a list to fill, the first outermost candidate at the
        // last level is the answer.
        if (name.empty() && names == nullptr) {
          Take(level, cFrom, cTo);
          return true;
        }
        std::string text;
        if (!CandidateText(cFrom, cTo, text)) continue;
        if (!name.empty() && TextEquals(std::string_view(text), name)) {
          Take(level, cFrom, cTo);
          done = true;
          return true;
        }
        if (names != nullptr) {
          names->push_back(Utf8ToText(text));
          success = true;
        }
      } else if (hit >= from + 1 && data[hit - 1] == '<') {
        if (++depth == 1) start = hit;
      }
    }
    return success;
  }
};

}  // namespace

// Returns "" when no path matches. An extractIndex of 0 or below, or past the last level, selects
// the last level. For example, elements "<struct>|<member>", extractIndex 1 and a name give the
// content of the first struct that holds a member with that name.
std::string ExtractXml(std::string_view data, std::string_view elements, int extractIndex,
                       std::string_view nameElement, std::string_view name, bool resolveName,
                       std::vector<std::u16string>* names) {
  if (names != nullptr) names->clear();
  TXmlSearch s;
  s.data = data;
  // Splits "a|b|c" into keys "a", "b", "c"; an empty token gives a key that matches nothing at its
  // level.
  while (!elements.empty()) {
    size_t bar = elements.find('|');
    std::string_view token = elements.substr(0, bar);
    if (token.starts_with('<')) token.remove_prefix(1);
    s.keys.emplace_back(token);
    if (bar == std::string_view::npos) break;
    elements.remove_prefix(bar + 1);
  }
  s.levels = s.keys.size();
  if (s.levels == 0) return {};
  s.extractLevel = extractIndex <= 0 || static_cast<size_t>(extractIndex) > s.levels
                       ? s.levels
                       : static_cast<size_t>(extractIndex);
  s.nameElement = nameElement;
  s.name = name;
  s.resolveName = resolveName;
  s.names = names;
  s.Level(1, 0, data.size());
  return s.result;
}

// Returns views into data, trimmed of bytes up to 32, for the outermost elements only. For
// example, "<a><a>x</a></a>" with token "a" gives a single element, "<a>x</a>", since depth goes
// 1, 2, 1, 0.
std::vector<std::string_view> XmlElements(std::string_view data, std::string_view token) {
  std::vector<std::string_view> out;
  if (token.starts_with('<')) token.remove_prefix(1);
  if (token.empty()) return out;
  const size_t skipGt = token.back() == '>' ? 1 : 0;
  int depth = 0;
  size_t start = 0, pos = 0;
  for (;;) {
    const size_t hit = data.find(token, pos);
    if (hit == std::string_view::npos) break;
    pos = hit + token.size();
    if (hit >= 2 && data[hit - 2] == '<' && data[hit - 1] == '/') {
      if (depth == 0 || --depth != 0) continue;
      const size_t closeAt = hit - 2;
      const size_t gt = data.substr(0, closeAt).find('>', start + token.size() - skipGt);
      if (gt == std::string_view::npos) continue;
      std::string_view content = data.substr(gt + 1, closeAt - gt - 1);
      while (!content.empty() && static_cast<unsigned char>(content.front()) <= 32) content.remove_prefix(1);
      while (!content.empty() && static_cast<unsigned char>(content.back()) <= 32) content.remove_suffix(1);
      out.push_back(content);
    } else if (hit >= 1 && data[hit - 1] == '<') {
      if (++depth == 1) start = hit;
    }
  }
  return out;
}

namespace {

// The per-byte FoldChar form that serves as the sort and lookup key of products.
std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldChar(c);
  return out;
}

// The string of the XML-RPC member named `name` among a struct's members
// (its outermost "<member>" elements).
bool MemberStringOf(std::string_view member, std::string_view name, std::string& value) {
  // Only the member's first "<name" element is considered; its trimmed text is compared by
  // TextEquals.
  const size_t open = member.find("<name");
  if (open == std::string_view::npos) return false;
  const size_t gt = member.find('>', open + 5);
  const size_t close = gt == std::string_view::npos ? gt : member.find("</name", gt + 1);
  if (close == std::string_view::npos) return false;
  std::string_view text = member.substr(gt + 1, close - gt - 1);
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  if (!TextEquals(text, name)) return false;
  const size_t s = member.find("<string>", close);
  const size_t e = s == std::string_view::npos ? s : member.find("</string>", s + 8);
  if (e == std::string_view::npos) return false;
  // The "<string>" element is passed back through ExtractXml so its value gets the same trimming
  // and CDATA handling.
  value = ExtractXml(member.substr(s, e + 9 - s), "<string>");
  return true;
}

}  // namespace

// Each product is a struct inside an outermost struct of the reply. A product is skipped when none
// of its members carries a "name" string. Only the first outermost struct that yields a product is
// used.
TBugZillaProducts::TBugZillaProducts(std::string_view reply) : reply_(reply) {
  const std::vector<std::string_view> outer = XmlElements(reply_, "<struct>");
  // As the element search: the first outer struct that holds products.
  for (std::string_view response : outer) {
    for (std::string_view product : XmlElements(response, "<struct>")) {
      std::string name;
      bool named = false;
      for (std::string_view member : XmlElements(product, "<member>"))
        if (MemberStringOf(member, "name", name)) {
          named = true;
          break;
        }
      if (!named) continue;
      names_.push_back(Utf8ToText(name));
      byFoldedName_.emplace_back(Folded(name), product);
    }
    if (!names_.empty()) break;
  }
  // The stable sort keeps reply order among products whose names fold alike, so lower_bound in
  // Values finds the first of them.
  std::stable_sort(byFoldedName_.begin(), byFoldedName_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<std::u16string> TBugZillaProducts::Values(std::u16string_view product,
                                                      std::string_view member) const {
  std::vector<std::u16string> values;
  // An unknown product, compared in folded form, gives an empty list.
  const std::string key = Folded(TextToUtf8(product));
  auto it = std::lower_bound(byFoldedName_.begin(), byFoldedName_.end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (it == byFoldedName_.end() || it->first != key) return values;
  // The member's content, then the "name" member of each of its entries.
  for (std::string_view m : XmlElements(it->second, "<member>")) {
    const size_t open = m.find("<name");
    const size_t gt = open == std::string_view::npos ? open : m.find('>', open + 5);
    const size_t close = gt == std::string_view::npos ? gt : m.find("</name", gt + 1);
    if (close == std::string_view::npos) continue;
    std::string_view text = m.substr(gt + 1, close - gt - 1);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
    if (!TextEquals(text, member)) continue;
    // From the member's "</name" onward, each outermost "<member>" contributes the string of its
    // own "name" member, in document order.
    ExtractXml(m.substr(close), "<member>", 0, "name", "", true, &values);
    break;
  }
  return values;
}

// A match by TextEquals is replaced by the id at the same index, when ids has one, or else by the
// list's own spelling. With no match, the first entry (or first id) is put in and false returned;
// an empty list leaves value as it is.
bool CheckListValue(std::u16string& value, const std::vector<std::u16string>& list,
                    const std::vector<std::u16string>* ids) {
  auto pick = [&](size_t i) {
    value = ids != nullptr && i < ids->size() ? (*ids)[i] : list[i];
  };
  for (size_t i = 0; i < list.size(); ++i)
    if (TextEquals(value, list[i])) {
      pick(i);
      return true;
    }
  if (!list.empty()) pick(0);
  return false;
}

// Pairs are compared by index up to the shorter list. An exact pair gives true. Otherwise, the
// first pair whose second value alone matches is picked, yet false is returned. When neither
// matches, value1 stays as it is.
bool CheckDoubleListValue(std::u16string& value1, const std::vector<std::u16string>& list1,
                          std::u16string_view value2, const std::vector<std::u16string>& list2,
                          const std::vector<std::u16string>* ids) {
  size_t n = std::min(list1.size(), list2.size());
  auto pick = [&](size_t i) {
    value1 = ids != nullptr && i < ids->size() ? (*ids)[i] : list1[i];
  };
  for (size_t i = 0; i < n; ++i)
    if (TextEquals(value1, list1[i]) && TextEquals(value2, list2[i])) {
      pick(i);
      return true;
    }
  for (size_t i = 0; i < n; ++i)
    if (TextEquals(value2, list2[i])) {
      pick(i);
      return false;
    }
  return false;
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` (0: a broken one)
// and whether XML 1.0 allows its character (not a surrogate, as a lone
// surrogate's bytes come out, not U+FFFE or U+FFFF).
size_t XmlCharLength(std::string_view s, size_t at, bool& allowed) {
  allowed = true;
  const unsigned char c = static_cast<unsigned char>(s[at]);
  size_t n;
  char32_t u;
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong forms and F5 and above go past U+10FFFF, so all
  // of them count as broken.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    u = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    u = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    u = c & 0x07;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    const unsigned char t = static_cast<unsigned char>(s[at + i]);
    if ((t & 0xC0) != 0x80) return 0;
    u = (u << 6) | (t & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, E0 80 80 decodes to 0, below the 3-byte minimum 0x800, so it is broken, while ED
  // A0 80 decodes to U+D800 and gives length 3 with allowed false.
  if (u < least[n] || u > 0x10FFFF) return 0;  // overlong or beyond Unicode
  allowed = !((u >= 0xD800 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF);
  return n;
}

}  // namespace

// The five XML specials become entities, controls other than tab, CR and LF are dropped, and DEL
// passes through.
std::string XmlEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: {
        if (static_cast<unsigned char>(c) < 0x20) {
          if (c == '\t' || c == '\r' || c == '\n') out += c;
          break;  // other controls: XML cannot carry them
        }
        bool allowed;
        const size_t n = XmlCharLength(utf8, i, allowed);
        // A broken sequence replaces a single byte and scanning resumes at the next byte; a
        // well-formed but forbidden character replaces its whole sequence.
        if (n == 0 || !allowed) {
          out += "\xEF\xBF\xBD";  // U+FFFD for what XML forbids
          i += std::max<size_t>(n, 1);
          continue;
        }
        out.append(utf8, i, n);
        i += n;
        continue;
      }
    }
    ++i;
  }
  return out;
}

namespace {
std::string EscapedUtf8(std::u16string_view text) { return XmlEscape(TextToUtf8(text)); }
}  // namespace

// Only the values are encoded, as UTF-8 with every byte except ASCII letters and digits written as
// uppercase %XX, so "a b" becomes "a%20b"; base, command and names go in as given. The pair count
// is that of the shorter list.
std::string FogBugzCallUrl(std::string_view base, std::string_view command,
                           const std::vector<std::string>& names,
                           const std::vector<std::u16string>& values) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = std::string(base) + "?cmd=" + std::string(command);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    url += "&" + names[i] + "=";
    for (unsigned char c : TextToUtf8(values[i])) {
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        url += static_cast<char>(c);
      } else {
        url += '%';
        url += kHex[c >> 4];
        url += kHex[c & 15];
      }
    }
  }
  return url;
}

std::string EncodeBugZillaParams(const std::vector<TXmlRpcParam>& params) {
  std::string out;
  for (const TXmlRpcParam& p : params) {
    // A parameter with an empty value is left out completely, so an empty value can never be sent.
    if (p.value.empty()) continue;
    out += "<member><name>" + p.name + "</name><value>";
    if (p.array) out += "<array><data><value>";
    out += "<" + p.type + ">" + EscapedUtf8(p.value) + "</" + p.type + ">";
    if (p.array) out += "</value></data></array>";
    out += "</value></member>";
  }
  return out;
}

// The 47 bytes are the length of the closing tail. With a file, its base64 of (fileSize + 2) / 3 *
// 4 bytes follows, then the 26-byte member closing and the 47-byte tail, giving 73.
TXmlCallHead BugZillaCallHead(std::string_view command, bool logon, std::u16string_view user,
                              std::u16string_view password, std::string_view params,
                              uint64_t fileSize) {
  TXmlCallHead h;
  h.sendData = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>" +
               std::string(command) + "</methodName><params><param><value><struct>";
  if (logon)
    h.sendData += EncodeBugZillaParams({{"Bugzilla_login", "string", std::u16string(user)},
                                        {"Bugzilla_password", "string", std::u16string(password)}});
  h.sendData += params;
  if (fileSize == 0) {
    h.extraDataSize = 47;
  } else {
    h.sendData += "<member><name>data</name><value><base64>";
    h.extraDataSize = static_cast<uint32_t>((fileSize + 2) / 3 * 4 + 73);
  }
  return h;
}

std::string BugZillaCallTail(bool sendingFile) {
  return std::string(sendingFile ? "</base64></value></member>" : "") +
         "</struct></value></param></params></methodCall>";
}

// ASCII letters and digits are kept. Each comma becomes one '-', never at the start or after
// another '-'. Other characters are dropped. Text of digits alone gets "crc-" in front, so "1234"
// gives "crc-1234", while "12, 34" gives "12-34".
std::string BugZillaAlias(std::u16string_view crc) {
  std::string out;
  bool digitsOnly = true;
  for (char16_t c : crc) {
    if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
      out += static_cast<char>(c);
      if (c > u'9') digitsOnly = false;
    } else if (c == u',' && !out.empty() && out.back() != '-') {
      out += '-';
      digitsOnly = false;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (!out.empty() && digitsOnly) out = "crc-" + out;
  if (out.size() <= kBugZillaAliasMax) return out;
  // Too long for the tracker: the first checksum and a checksum (FNV-1a)
  // of the whole text, so that the same crash keeps the same alias.
  uint32_t hash = 2166136261u;
  for (unsigned char c : out) hash = (hash ^ c) * 16777619u;
  static const char kHex[] = "0123456789abcdef";
  std::string tail = "-";
  for (int shift = 28; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 15];
  // The tail is '-' and 8 hex digits. The head runs to the first '-' or to the room left. For
  // example, a long digit-only text starting "crc-" keeps the head "crc" and becomes "crc-"
  // followed by the 8 digits.
  std::string head = out.substr(0, std::min(out.find('-'), kBugZillaAliasMax - tail.size()));
  return head + tail;
}

// Without a file, the head closes the call element and appends paramsNs2, and 36 bytes of envelope
// tail remain. With a file, the head ends open inside "<content>", and 76 bytes of closing tags
// follow the base64: the fixed attachment-add element's closing tag plus the envelope tail.
TXmlCallHead MantisCallHead(std::string_view command, bool logon, std::u16string_view user,
                            std::u16string_view password, std::string_view paramsNs1,
                            std::string_view paramsNs2, uint64_t fileSize) {
  TXmlCallHead h;
  std::string cmd(command);
  h.sendData =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><ns1:" +
      cmd + " xmlns:ns1=\"ns1\">";
  if (logon)
    h.sendData += "<username xsi:type=\"xsd:string\">" + EscapedUtf8(user) +
                  "</username><password xsi:type=\"xsd:string\">" + EscapedUtf8(password) +
                  "</password>";
  h.sendData += paramsNs1;
  if (fileSize == 0) {
    h.sendData += "</ns1:" + cmd + ">" + std::string(paramsNs2);
    h.extraDataSize = 36;
  } else {
    h.sendData += "<content xsi:type=\"xsd:base64Binary\">";
    h.extraDataSize = static_cast<uint32_t>((fileSize + 2) / 3 * 4 + 76);
  }
  return h;
}

std::string MantisCallTail(bool sendingFile) {
  return std::string(sendingFile ? "</content></ns1:mc_issue_attachment_add>" : "") +
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// SOAP multi-reference encoding: IssueData points by href to ids 2 to 5, written as separate
// elements after it. Each optional href appears exactly when ref below writes its target, since
// both skip an empty id.
std::string MantisIssueData(const TMantisIssue& issue) {
  std::string out =
      "<ns2:IssueData id=\"1\" xsi:type=\"ns2:IssueData\" xmlns:ns2=\"ns2\"><project href=\"#2\"/>";
  if (!issue.version.empty())
    out += "<version xsi:type=\"xsd:string\">" + EscapedUtf8(issue.version) + "</version>";
  if (!issue.handlerId.empty()) out += "<handler href=\"#3\"/>";
  if (!issue.priorityId.empty()) out += "<priority href=\"#4\"/>";
  if (!issue.severityId.empty()) out += "<severity href=\"#5\"/>";
  out += "<summary xsi:type=\"xsd:string\">" + EscapedUtf8(issue.title) + "</summary>";
  out += "<category xsi:type=\"xsd:string\">" + EscapedUtf8(issue.area) + "</category>";
  out += "<os xsi:type=\"xsd:string\">" + EscapedUtf8(issue.os) + "</os>";
  out += "<description xsi:type=\"xsd:string\">" + EscapedUtf8(issue.description) + "</description>";
  out += "</ns2:IssueData>";
  out += "<ns2:project id=\"2\" xsi:type=\"ns2:ObjectRef\"><id xsi:type=\"xsd:long\">" +
         XmlEscape(issue.projectId) + "</id></ns2:project>";
  auto ref = [&](const char* tag, const char* id, const char* type, const std::string& value) {
    if (value.empty()) return;
    out += std::string("<ns2:") + tag + " id=\"" + id + "\" xsi:type=\"ns2:" + type +
           "\"><id xsi:type=\"xsd:long\">" + XmlEscape(value) + "</id></ns2:" + tag + ">";
  };
  ref("handler", "3", "AccountData", issue.handlerId);
  ref("priority", "4", "ObjectRef", issue.priorityId);
  ref("severity", "5", "ObjectRef", issue.severityId);
  return out;
}

// Control characters and DEL are dropped. A run of them between text becomes one blank unless a
// blank already stands on either side, so "a\r\nb" gives "a b". Leading and trailing blanks are
// then trimmed.
std::u16string TrackerTitle(std::u16string_view title, size_t limit) {
  std::u16string line;
  bool blank = false;
  for (const char16_t c : title) {
    if (c < 0x20 || c == 0x7F) {
      blank = !line.empty();
      continue;
    }
    // A blank of the text after a line break serves as the one blank.
    if (blank && c != u' ' && line.back() != u' ') line += u' ';
    blank = false;
    line += c;
  }
  while (!line.empty() && line.back() == u' ') line.pop_back();
  size_t first = 0;
  while (first < line.size() && line[first] == u' ') ++first;
  line.erase(0, first);
  if (line.size() <= limit) return line;
  // "..." is added only when limit exceeds 3. For example, limit 8 and "hello world" keep 5
  // characters and give "hello...".
  const std::u16string_view ellipsis = limit > 3 ? u"..." : u"";
  size_t keep = limit - ellipsis.size();
  // A high surrogate whose low half would be cut off goes too.
  if (keep > 0 && line[keep - 1] >= 0xD800 && line[keep - 1] <= 0xDBFF) --keep;
  line.resize(keep);
  while (!line.empty() && line.back() == u' ') line.pop_back();
  return line + std::u16string(ellipsis);
}
