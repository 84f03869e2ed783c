#include "faxor/delivery/tracker_text.h"

#include "support/text.h"

namespace {

struct TXmlSearch {
  std::string_view data;
  std::vector<std::string> keys;  // tokens without their "<"
  size_t levels = 0;
  size_t extractLevel = 0;
  std::string_view nameElement, name;
  bool resolveName = false;
  std::vector<std::u16string>* names = nullptr;
  std::string result;
  bool haveResult = false;
  bool done = false;  // a name matched: the whole search ends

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

  bool Level(size_t level, size_t from, size_t to) {
    const std::string& key = keys[level - 1];
    if (key.empty()) return false;
    size_t skipGt = key.back() == '>' ? 1 : 0;
    bool success = false;
    int depth = 0;
    size_t start = 0;
    size_t pos = from;
    while (pos < to) {
      size_t hit = data.find(key, pos);
      if (hit == std::string_view::npos || hit + key.size() > to) break;
      pos = hit + key.size();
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
          if (names != nullptr && level + 1 == levels) continue;
          return true;
        }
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

std::string ExtractXml(std::string_view data, std::string_view elements, int extractIndex,
                       std::string_view nameElement, std::string_view name, bool resolveName,
                       std::vector<std::u16string>* names) {
  if (names != nullptr) names->clear();
  TXmlSearch s;
  s.data = data;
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

std::string XmlEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') break;
        out += c;
    }
  }
  return out;
}

namespace {
std::string EscapedUtf8(std::u16string_view text) { return XmlEscape(TextToUtf8(text)); }
}  // namespace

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
    if (p.value.empty()) continue;
    out += "<member><name>" + p.name + "</name><value>";
    if (p.array) out += "<array><data><value>";
    out += "<" + p.type + ">" + EscapedUtf8(p.value) + "</" + p.type + ">";
    if (p.array) out += "</value></data></array>";
    out += "</value></member>";
  }
  return out;
}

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
  return out;
}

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
