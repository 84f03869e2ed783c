// DNS messages of the mail exchanger lookup: the question sent over UDP and
// the reading of a reply. Replies come from the network and are read with
// every bound checked: a reply must answer the question that was sent (same
// id, a response, the same question), names are at most 255 bytes, labels
// at most 63, compression pointers lead only backwards and only a few
// times, records must lie inside the message, and only records of the type
// asked for count (a CNAME in front of the MX records is passed over).
// Nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint16_t kDnsTypeNs = 2;
inline constexpr uint16_t kDnsTypeMx = 15;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsClassIn = 1;
// Replies are read into a buffer of this size.
inline constexpr size_t kDnsReplySize = 512;
// How many compression pointers one name may follow.
inline constexpr int kDnsMaxPointerHops = 16;

// The query: header (the id, recursion desired, one question), the name as
// length-prefixed labels, type and class IN. Empty when the name cannot be
// written (an empty label, a label over 63 bytes, more than 255 bytes).
std::string BuildDnsQuery(uint16_t id, std::string_view name, uint16_t type);

// One possibly compressed name from `offset` on; `offset` moves past it.
// False for a name that leaves the message, loops, is longer than 255
// bytes, uses the reserved label kinds (lengths 64-191) or holds a byte
// that has no place in a host name (a dot inside a label, blanks, control
// characters, bytes above 126).
bool ReadDnsName(std::span<const uint8_t> message, size_t& offset, std::string& name);

struct TDnsReply {
  bool errorCode = false;                // RCODE not 0: the caller ignores it
  std::vector<std::string> answers;      // host names of the answer records
  std::vector<std::string> authorities;  // NS host names of the authority records
};

// Reads a reply to `query` (as made by BuildDnsQuery) asking for `type`:
// answer records of that type (MX: the exchanger after the preference;
// NS: the name server), and for NS questions the NS records of the
// authority section. False when the message is no reply to the query or is
// malformed before its first record; records after a malformed one are
// dropped, the complete ones before it kept.
bool ParseDnsReply(std::span<const uint8_t> reply, std::string_view query, uint16_t type,
                   TDnsReply& result);

// The domain of a recipient: the text after the first "@", without a
// trailing ">"; empty when there is no "@".
std::string MailDomainOf(std::string_view address);
// The domain reduced to its last three labels.
std::string BaseDomainOf(std::string_view domain);

// A name server list as older systems keep it in the registry: split at
// "," when it holds one, else at blanks; items trimmed, empty ones left
// out, at most 16.
std::vector<std::string> SplitDnsServerList(std::string_view value);
