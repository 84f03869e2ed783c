// The mail exchanger lookup over UDP with Windows Sockets: MX questions to
// the machine's DNS servers, or NS referrals from the root servers when
// none is configured. Every wait is bounded, and the whole lookup keeps
// within the deadline of the send it is part of: each wait for replies is
// cut to what is left of it, name servers' addresses are looked up within
// it (name_lookup_win.h), and no question is asked once it has passed.
// Replies are read by dns_message.h and must come from the server asked,
// from port 53, with the question's random id. Nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faxor/handling/sends_win.h"

// How long one wait for replies may take, in milliseconds.
inline constexpr uint32_t kDnsTimeout = 5000;

// The host name of the mail server of the recipient's domain; empty when
// none was found by the deadline.
std::string FindMailServer(const std::string& address, const TSendDeadline& deadline);
// The same lookup asking the given DNS servers or, when there are none,
// following the name-server referrals from the given root servers.
std::string FindMailServerFrom(const std::string& address, std::vector<std::string> servers,
                               const std::vector<std::string>& rootServers, const TSendDeadline& deadline);

struct TDnsAnswer {
  std::vector<std::string> answers, authorities;
};
// One question to every server of the list (dotted addresses or names);
// nothing once the deadline has passed.
TDnsAnswer QueryDnsServers(const std::string& name, const std::vector<std::string>& servers,
                           uint16_t type, const TSendDeadline& deadline);

// The machine's DNS servers, the current one first, without repeats.
std::vector<std::string> GetDnsServers();
