// DNS messages of the mail exchanger lookup: the question's bytes, and
// replies read with their bounds checked (hand-made packets; on the host,
// tests/delivery/dns_check.py feeds packets made by dnslib as well).
#include "faxor/delivery/dns_message.h"

#include <gtest/gtest.h>

namespace {

// A view over the string's bytes, no copy, valid only while the string lives.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Big-endian, as DNS writes 16-bit fields: 0x8180 becomes the bytes 81 80.
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A reply to `query`: header flags, counts, the question copied, then `records`.
std::string Reply(const std::string& query, uint16_t flags, uint16_t answers, uint16_t authorities,
                  const std::string& records) {
  // Keeps the query's id, sets the flags, one question, the given answer and authority counts and
  // no additional records, then copies the question from offset 12, just after the query's 12-byte
  // header.
  return query.substr(0, 2) + U16(flags) + U16(1) + U16(answers) + U16(authorities) + U16(0) +
         query.substr(12) + records;
}

// A record with a compressed owner (pointer to the question's name at 12).
std::string Record(uint16_t type, const std::string& data, const std::string& owner = "\xC0\x0C") {
  // Owner, type, class 1, four TTL bytes, the data length in 16 bits, then the data.
  return owner + U16(type) + U16(1) + std::string("\0\0\x0e\x10", 4) + U16(data.size()) + data;
}

std::string Mx(uint16_t preference, const std::string& name) { return U16(preference) + name; }

TEST(DnsQuery, LayoutOfTheQuestion) {
  // 34 bytes: 12 of header (id BEEF, flags 0100, one question), 18 of length-prefixed labels
  // ending in a zero byte, then type 000F and class 0001.
  std::string q = BuildDnsQuery(0xBEEF, "mail.example.org", kDnsTypeMx);
  EXPECT_EQ(q, std::string("\xBE\xEF\x01\x00\x00\x01\0\0\0\0\0\0"
                           "\x04mail\x07" "example\x03org\0\x00\x0F\x00\x01", 34));
  // A trailing dot changes nothing; an empty label, a label over 63 bytes or a name whose encoding
  // passes 255 bytes (1 + 130 + 1 + 130 + 1 = 263) gives an empty query.
  EXPECT_EQ(BuildDnsQuery(1, "example.org.", kDnsTypeNs), BuildDnsQuery(1, "example.org", kDnsTypeNs));
  // Names that cannot be written.
  for (const std::string& bad : std::vector<std::string>{"a..b", ".a", "a.b..", std::string(64, 'x') + ".org",
                          std::string(130, 'a') + "." + std::string(130, 'b')})
    EXPECT_EQ(BuildDnsQuery(1, bad, kDnsTypeMx), "") << bad;
}

TEST(DnsReply, MxAnswersInOrderWithoutComparingPreferences) {
  std::string q = BuildDnsQuery(7, "example.org", kDnsTypeMx);
  // Preference 20 comes before 5 in the packet and stays first; the first name ends in a pointer
  // to the question at 12 and expands, the second ends in a zero byte and stays mx.a.
  std::string r = Reply(q, 0x8180, 2, 0,
                        Record(kDnsTypeMx, Mx(20, std::string("\x02mx\x01" "b\xC0\x0C", 7))) +
                            Record(kDnsTypeMx, Mx(5, std::string("\x02mx\x01" "a\0", 6))));
  TDnsReply reply;
  ASSERT_TRUE(ParseDnsReply(Bytes(r), q, kDnsTypeMx, reply));
  EXPECT_FALSE(reply.errorCode);
  EXPECT_EQ(reply.answers, (std::vector<std::string>{"mx.b.example.org", "mx.a"}));
}

TEST(DnsReply, LeadingCnameIsNoMailExchanger) {
  std::string q = BuildDnsQuery(7, "example.org", kDnsTypeMx);
  // The CNAME record is passed over; only the MX record's name is kept.
  std::string r = Reply(q, 0x8180, 2, 0,
                        Record(kDnsTypeCname, std::string("\x05other\xC0\x0C", 8)) +
                            Record(kDnsTypeMx, Mx(10, std::string("\x04mail\xC0\x0C", 7))));
  TDnsReply reply;
  ASSERT_TRUE(ParseDnsReply(Bytes(r), q, kDnsTypeMx, reply));
  EXPECT_EQ(reply.answers, (std::vector<std::string>{"mail.example.org"}));
}

TEST(DnsReply, NsAnswersAndAuthorities) {
  std::string q = BuildDnsQuery(3, "example.org", kDnsTypeNs);
  // Type 6 with 22 zero bytes of data: a record of another type among the authorities, stepped
  // over by its length.
  std::string soa = Record(6, std::string(22, '\0'));
  std::string r = Reply(q, 0x8000, 0, 3,
                        Record(kDnsTypeNs, std::string("\x03ns1\xC0\x0C", 6)) + soa +
                            Record(kDnsTypeNs, std::string("\x03ns2\0", 5)));
  TDnsReply reply;
  ASSERT_TRUE(ParseDnsReply(Bytes(r), q, kDnsTypeNs, reply));
  EXPECT_TRUE(reply.answers.empty());
  EXPECT_EQ(reply.authorities, (std::vector<std::string>{"ns1.example.org", "ns2"}));
}

TEST(DnsReply, RefusesWhatDoesNotAnswerTheQuestion) {
  std::string q = BuildDnsQuery(0x1234, "example.org", kDnsTypeMx);
  std::string good = Reply(q, 0x8180, 1, 0, Record(kDnsTypeMx, Mx(1, std::string("\x01m\0", 3))));
  TDnsReply reply;
  ASSERT_TRUE(ParseDnsReply(Bytes(good), q, kDnsTypeMx, reply));
  // Each packet differs from the good reply in one way: id off by one, response bit clear, two
  // questions, another name, another type, or cut inside the question.
  struct {
    const char* what;
    std::string packet;
  } cases[] = {
      {"other id", "\x12\x35" + good.substr(2)},
      {"a query, not a response", good.substr(0, 2) + U16(0x0100) + good.substr(4)},
      {"two questions", good.substr(0, 4) + U16(2) + good.substr(6)},
      {"other name", Reply(BuildDnsQuery(0x1234, "example.net", kDnsTypeMx), 0x8180, 0, 0, "")},
      {"other type", Reply(BuildDnsQuery(0x1234, "example.org", kDnsTypeNs), 0x8180, 0, 0, "")},
      {"shorter than the question", good.substr(0, 20)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseDnsReply(Bytes(c.packet), q, kDnsTypeMx, reply)) << c.what;
  // Case of the echoed name does not matter.
  std::string upper = good;
  // Offset 13 is the first letter of the echoed example, after its length byte at 12.
  upper[13] = 'E';
  EXPECT_TRUE(ParseDnsReply(Bytes(upper), q, kDnsTypeMx, reply));
  // An error code is a reply that the caller passes over.
  std::string failed = Reply(q, 0x8183, 0, 0, "");
  ASSERT_TRUE(ParseDnsReply(Bytes(failed), q, kDnsTypeMx, reply));
  EXPECT_TRUE(reply.errorCode);
}

TEST(DnsReply, MalformedRecordsEndTheReading) {
  std::string q = BuildDnsQuery(9, "example.org", kDnsTypeMx);
  std::string first = Record(kDnsTypeMx, Mx(1, std::string("\x02ok\0", 4)));
  struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"pointer to itself", Record(kDnsTypeMx, Mx(1, std::string("\xC0\x00", 2)), std::string("\xC0\x2D", 2))},
      {"pointer forwards", Record(kDnsTypeMx, Mx(1, std::string("\xC1\x00", 2)))},
      {"reserved label kind", Record(kDnsTypeMx, Mx(1, std::string("\x41" "a\0", 3)))},
      {"label past the end", Record(kDnsTypeMx, Mx(1, std::string("\x3F" "abc", 4)))},
      {"record length past the end", first.substr(0, first.size() - 1)},
      {"truncated header", std::string("\xC0\x0C\x00\x0F", 4)},
      {"dot inside a label", Record(kDnsTypeMx, Mx(1, std::string("\x03" "a.b\0", 5)))},
      {"control character", Record(kDnsTypeMx, Mx(1, std::string("\x03" "a\rb\0", 5)))},
  };
  for (const auto& c : cases) {
    // The bad record sits between two good ones with three answers claimed; reading stops at it,
    // so the first answer survives and at most two are kept.
    std::string r = Reply(q, 0x8180, 3, 0, first + c.record + first);
    TDnsReply reply;
    ASSERT_TRUE(ParseDnsReply(Bytes(r), q, kDnsTypeMx, reply)) << c.what;
    EXPECT_LE(reply.answers.size(), 2u) << c.what;
    ASSERT_FALSE(reply.answers.empty()) << c.what;
    EXPECT_EQ(reply.answers[0], "ok") << c.what;
  }
}

TEST(DnsName, LoopsLengthsAndHops) {
  // A chain of pointers, each one back: at most kDnsMaxPointerHops hops.
  std::string m(12, '\0');
  // The chain starts with x at 12 (3 bytes), then 4-byte entries at 15, 19, 23 and on, each a
  // label y and a pointer to the entry before.
  m += std::string("\x01x\0", 3);  // 12: "x"
  size_t prev = 12;
  for (int i = 0; i < kDnsMaxPointerHops + 2; ++i) {
    size_t at = m.size();
    m += std::string("\x01y", 2) + static_cast<char>(0xC0 | prev >> 8) + static_cast<char>(prev & 0xFF);
    prev = at;
  }
  size_t offset = prev;
  std::string name;
  // From the last entry the name needs kDnsMaxPointerHops + 2 hops, more than allowed.
  EXPECT_FALSE(ReadDnsName(Bytes(m), offset, name));
  size_t near = 15 + 4 * 3;  // three labels and pointers from the start
  // The entry at 27 reaches x after four pointers, through 23, 19, 15 and 12.
  offset = near;
  ASSERT_TRUE(ReadDnsName(Bytes(m), offset, name));
  EXPECT_EQ(name, "y.y.y.y.x");
  // The offset moves only past the bytes read in place, a label and its first pointer, not past
  // the bytes reached through pointers.
  EXPECT_EQ(offset, near + 4);

  // 255 bytes at most: four labels of 63 and one of 1 make 255 with the end.
  std::string longName;
  for (int i = 0; i < 4; ++i) longName += static_cast<char>(63) + std::string(63, 'a');
  std::string fits = longName + std::string("\x01" "b\0", 3);     // 4*64 + 2 + 1 = 259
  std::string fits2 = longName.substr(0, 3 * 64) + std::string("\x3E") + std::string(62, 'c') +
                      std::string("\0", 1);                       // 192 + 63 + 1 = 256
  std::string ok = longName.substr(0, 3 * 64) + std::string("\x3D") + std::string(61, 'c') +
                   std::string("\0", 1);                          // 255
  // The limit counts length bytes and the closing zero: 259 and 256 are refused, 255 is read.
  for (auto [bytes, expect] : {std::pair{fits, false}, {fits2, false}, {ok, true}}) {
    size_t o = 0;
    EXPECT_EQ(ReadDnsName(Bytes(bytes), o, name), expect) << bytes.size();
  }
}

TEST(MailDomain, DomainAndBaseDomain) {
  EXPECT_EQ(MailDomainOf("Jo <jo@mail.sub.example.org>"), "mail.sub.example.org");
  // Takes everything after the first @ and strips the angle brackets; text with no @ gives an
  // empty domain.
  EXPECT_EQ(MailDomainOf("jo@a@b"), "a@b");
  EXPECT_EQ(MailDomainOf("nobody"), "");
  // mail. is dropped from a four-label name, while three-label and one-label names stay as they
  // are.
  EXPECT_EQ(BaseDomainOf("mail.sub.example.org"), "sub.example.org");
  EXPECT_EQ(BaseDomainOf("sub.example.org"), "sub.example.org");
  EXPECT_EQ(BaseDomainOf("localhost"), "localhost");
}

TEST(DnsServerList, OlderSystemsRegistryForms) {
  using L = std::vector<std::string>;
  // Commas and blanks both separate; surrounding blanks and empty entries are dropped.
  const std::pair<const char*, L> cases[] = {
      {"127.0.0.1,127.0.0.2", L{"127.0.0.1", "127.0.0.2"}},
      {" 127.0.0.1 , 127.0.0.2 ,", L{"127.0.0.1", "127.0.0.2"}},  // commas win over blanks
      {"127.0.0.1 127.0.0.2\t127.0.0.3", L{"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {"  127.0.0.1  ", L{"127.0.0.1"}},
      {"", L{}},
      {" , ,", L{}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(SplitDnsServerList(value), want) << value;
  // Empty entries do not count toward the cap: forty commas still leave the one server, while
  // forty servers are cut to sixteen.
  EXPECT_EQ(SplitDnsServerList(std::string(40, ',') + "127.1.2.3").size(), 1u);
  std::string many;
  for (int i = 0; i < 40; ++i) many += "127.0.0." + std::to_string(i) + " ";
  EXPECT_EQ(SplitDnsServerList(many).size(), 16u);
}

}  // namespace
