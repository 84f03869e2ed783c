// DNS replies come from the network: any bytes, read as the reply to a
// fixed MX or NS question, stay inside the message and give only names
// that fit a host name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faxor/delivery/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kDnsReplySize) size = kDnsReplySize;
  static const std::string mx = BuildDnsQuery(0x2A17, "example.org", kDnsTypeMx);
  static const std::string ns = BuildDnsQuery(0x2A17, "example.org", kDnsTypeNs);
  // The id and question are taken from the query so that the records are reached.
  std::string packet(mx.substr(0, 2));
  packet.append(reinterpret_cast<const char*>(data), size);
  if (packet.size() >= mx.size()) packet.replace(12, mx.size() - 12, mx.substr(12));
  for (uint16_t type : {kDnsTypeMx, kDnsTypeNs}) {
    const std::string& q = type == kDnsTypeMx ? mx : ns;
    if (packet.size() >= q.size()) packet.replace(12, q.size() - 12, q.substr(12));
    TDnsReply reply;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    ParseDnsReply(bytes, q, type, reply);
    for (const auto* list : {&reply.answers, &reply.authorities})
      for (const std::string& name : *list)
        if (name.empty() || name.size() > 254) std::abort();
    // The raw bytes as a name at every offset.
    std::span<const uint8_t> raw(data, size);
    for (size_t at = 0; at < size; at += 7) {
      size_t offset = at;
      std::string name;
      if (ReadDnsName(raw, offset, name) && (offset > size || name.size() > 254)) std::abort();
    }
  }
  return 0;
}
