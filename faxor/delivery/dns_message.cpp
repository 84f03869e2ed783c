/*
 * Writes the DNS question for one name and reads replies against it. The string BuildDnsQuery
 * returns is later handed to ParseDnsReply as the reference: its id and question bytes must come
 * back in the reply, and the reply's records begin at its length. ReadRecords steps over each
 * record's fixed part and uses ReadDnsName for both the owner name and the host name inside MX or
 * NS data.
 */
#include "faxor/delivery/dns_message.h"

#include "support/text.h"

namespace {

uint16_t Read16(std::span<const uint8_t> m, size_t at) {
  return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

void Put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

bool IsHostNameByte(uint8_t b) { return b > 0x20 && b < 0x7F && b != '.'; }

unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace

// The header is 12 bytes: id, flags, a question count of 1 and six zero bytes for the other three
// counts. A trailing dot is dropped, so "example.com." is written like "example.com".
std::string BuildDnsQuery(uint16_t id, std::string_view name, uint16_t type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out;
  Put16(out, id);
  Put16(out, 0x0100);  // recursion desired
  Put16(out, 1);
  out.append(6, '\0');
  size_t nameStart = out.size();
  // Each label gets its own length byte, so "mx.example.com" becomes 2 mx 7 example 3 com and then
  // the closing 0. An empty name writes only the 0, giving the shortest query: 12 + 1 + 4 = 17
  // bytes.
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return {};
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return {};
  }
  out += '\0';
  // The 255 counts the length bytes and the closing zero.
  if (out.size() - nameStart > 255) return {};
  Put16(out, type);
  Put16(out, kDnsClassIn);
  return out;
}

bool ReadDnsName(std::span<const uint8_t> message, size_t& offset, std::string& name) {
  name.clear();
  size_t pos = offset;
  size_t wireLength = 0;  // the name's length as labels with their length bytes
  size_t after = 0;        // where the caller goes on: after the first pointer
  bool jumped = false;
  int hops = 0;
  size_t lowest = offset;  // every pointer must lead before this
  for (;;) {
    if (pos >= message.size()) return false;
    uint8_t len = message[pos];
    if (len == 0) {
      if (!jumped) after = pos + 1;
      break;
    }
    // With the top two bits set, the byte starts a pointer whose 14-bit target is its low six bits
    // plus the next byte. Each target must lie before the previous one, so every hop moves
    // backwards and no loop can form.
    if (len >= 192) {
      if (pos + 1 >= message.size()) return false;
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | message[pos + 1];
      if (target >= lowest || ++hops > kDnsMaxPointerHops) return false;
      // Only the first pointer sets where the caller goes on; later jumps do not move `offset`.
      if (!jumped) after = pos + 2;
      jumped = true;
      lowest = target;
      pos = target;
      continue;
    }
    if (len > 63) return false;
    if (pos + 1 + len > message.size()) return false;
    wireLength += 1u + len;
    if (wireLength + 1 > 255) return false;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) {
      uint8_t b = message[pos + 1 + i];
      if (!IsHostNameByte(b)) return false;
      name += static_cast<char>(b);
    }
    pos += 1u + len;
  }
  offset = after;
  return true;
}

namespace {

// Reads `count` records from `offset`; host names of records of `type` go
// to `names`. False when a record is malformed (the names before it stay).
bool ReadRecords(std::span<const uint8_t> m, size_t& offset, unsigned count, uint16_t type,
                 std::vector<std::string>& names) {
  for (unsigned i = 0; i < count; ++i) {
    std::string owner;
    if (!ReadDnsName(m, offset, owner)) return false;
    // The owner name is followed by type, class, a 4-byte TTL and the data length, 10 bytes in
    // all, so the length sits at offset + 8.
    if (offset + 10 > m.size()) return false;
    uint16_t rtype = Read16(m, offset);
    uint16_t rclass = Read16(m, offset + 2);
    size_t rdlength = Read16(m, offset + 8);
    size_t data = offset + 10;
    size_t end = data + rdlength;
    if (end > m.size()) return false;
    // The offset moves past every record, including skipped ones, so records of other types are
    // stepped over.
    offset = end;
    if (rtype != type || rclass != kDnsClassIn) continue;
    size_t at = data;
    if (type == kDnsTypeMx) {
      // MX data needs the 2-byte preference and at least one byte of name.
      if (rdlength < 3) continue;
      at += 2;  // the preference, which is not compared
    }
    std::string host;
    // The name may point anywhere before it, but must end inside the record.
    if (!ReadDnsName(m.first(end), at, host) || at != end || host.empty()) continue;
    names.push_back(std::move(host));
  }
  return true;
}

}  // namespace

bool ParseDnsReply(std::span<const uint8_t> reply, std::string_view query, uint16_t type,
                   TDnsReply& result) {
  result = {};
  if (query.size() < 17 || reply.size() < query.size()) return false;
  // Same id, a response (QR), a standard query, one question.
  if (reply[0] != static_cast<uint8_t>(query[0]) || reply[1] != static_cast<uint8_t>(query[1]))
    return false;
  // 0x80 is the response bit, and 0x78 is the opcode, which must be 0.
  if ((reply[2] & 0x80) == 0 || (reply[2] & 0x78) != 0) return false;
  if (Read16(reply, 4) != 1) return false;
  // The question as sent (DNS names compare without regard to ASCII case).
  for (size_t i = 12; i < query.size(); ++i)
    if (FoldAscii(reply[i]) != FoldAscii(static_cast<unsigned char>(query[i]))) return false;
  // A nonzero RCODE still returns true: the reply is a valid answer from that server, just without
  // usable names.
  if ((reply[3] & 0x0F) != 0) {
    result.errorCode = true;
    return true;
  }
  size_t offset = query.size();
  unsigned answers = Read16(reply, 6);
  unsigned authorities = Read16(reply, 8);
  // Authority records are read only for NS questions, and the additional section is never read.
  if (!ReadRecords(reply, offset, answers, type, result.answers)) return true;
  if (type == kDnsTypeNs) ReadRecords(reply, offset, authorities, kDnsTypeNs, result.authorities);
  return true;
}

std::string MailDomainOf(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string domain(address.substr(at + 1));
  if (!domain.empty() && domain.back() == '>') domain.pop_back();
  return domain;
}

std::vector<std::string> SplitDnsServerList(std::string_view value) {
  std::vector<std::string> servers;
  const bool commas = value.find(',') != std::string_view::npos;
  size_t start = 0;
  while (start <= value.size() && servers.size() < 16) {
    size_t end = commas ? value.find(',', start) : value.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) servers.emplace_back(item);
    start = end + 1;
  }
  return servers;
}

std::string BaseDomainOf(std::string_view domain) {
  int dots = 0;
  // Dots are counted from the end: "a.b.mail.example.com" gives "mail.example.com" at the third
  // dot, and fewer than three dots leave the domain whole.
  for (size_t i = domain.size(); i-- > 0;)
    if (domain[i] == '.' && ++dots == 3) return std::string(domain.substr(i + 1));
  return std::string(domain);
}
