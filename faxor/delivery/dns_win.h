// The mail exchanger lookup over UDP with Windows Sockets: MX questions to
// the machine's DNS servers, or NS referrals from the root servers when
// none is configured. Every wait is bounded; replies are read by
// dns_message.h and must come from the server asked, from port 53, with
// the question's random id. Nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How long one wait for replies may take, in milliseconds.
inline constexpr uint32_t kDnsTimeout = 5000;

// The host name of the mail server of the recipient's domain; empty when
// none was found.
std::string FindMailServer(const std::string& address);
// The same lookup asking the given DNS servers or, when there are none,
// following the name-server referrals from the given root servers.
std::string FindMailServerFrom(const std::string& address, std::vector<std::string> servers,
                               const std::vector<std::string>& rootServers);

struct TDnsAnswer {
  std::vector<std::string> answers, authorities;
};
// One question to every server of the list (dotted addresses or names).
TDnsAnswer QueryDnsServers(const std::string& name, const std::vector<std::string>& servers,
                           uint16_t type);

// The machine's DNS servers, the current one first, without repeats.
std::vector<std::string> GetDnsServers();
