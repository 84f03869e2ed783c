/*
 * Finds a recipient's mail server by asking DNS questions over one UDP socket. FindMailServer
 * takes the machine's servers from GetDnsServers and passes them to FindMailServerFrom, which
 * follows NS referrals from the root servers when it has none. QueryDnsServers sends one question
 * with a random id to every server, then waits for the first reply that parses and names a host.
 */
#include "faxor/delivery/dns_win.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "faxor/delivery/dns_message.h"
#include "faxor/delivery/name_lookup_win.h"
#include "faxor/handling/handling_progress_win.h"
#include "support/os_info.h"
#include "support/system_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// Starts Windows Sockets for one lookup.
struct TWinsock {
  // Cleanup runs only after a start that succeeded, which keeps the two calls paired.
  bool ok;
  TWinsock() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(1, 1), &data) == 0;
  }
  ~TWinsock() {
    if (ok) WSACleanup();
  }
};

// The system's random source (RtlGenRandom, advapi32's SystemFunction036).
bool SystemRandom(void* buffer, ULONG size) {
  using TGenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
  HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
  if (advapi == nullptr) advapi = LoadLibraryW(L"advapi32.dll");
  const auto generate = advapi ? reinterpret_cast<TGenRandom>(reinterpret_cast<void*>(
                                     GetProcAddress(advapi, "SystemFunction036")))
                               : nullptr;
  return generate != nullptr && generate(buffer, size);
}

uint16_t RandomId() {
  // (No function-local static with a destructor: a send may start while
  // the program exits, and its exit handler would wait for the exit lock.)
  uint32_t seed = 0;
  // Without the random source, the seed comes from the tick count and the thread id. The 32 bits
  // are then folded to 16.
  if (!SystemRandom(&seed, sizeof seed)) seed = GetTickCount() ^ (GetCurrentThreadId() << 16);
  return static_cast<uint16_t>(seed ^ (seed >> 16));
}

// A server's address: a dotted address as it is, a name looked up by the
// system within the deadline.
bool AddressOf(const std::string& server, in_addr& addr, const TSendDeadline& deadline) {
  // inet_addr gives INADDR_NONE for text that is not a dotted address; that text is then looked up
  // as a name.
  addr.s_addr = inet_addr(server.c_str());
  if (addr.s_addr != INADDR_NONE) return true;
  DWORD error = 0;
  return !deadline.Passed() && LookUpBounded(server, deadline.Bound(kNameLookupBound), addr, error);
}

}  // namespace

TDnsAnswer QueryDnsServers(const std::string& name, const std::vector<std::string>& servers,
                           uint16_t type, const TSendDeadline& deadline) {
  TDnsAnswer result;
  if (deadline.Passed()) return result;
  // Each question gets a fresh random id, and ParseDnsReply drops replies that do not carry it.
  const std::string query = BuildDnsQuery(RandomId(), name, type);
  if (query.empty()) return result;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return result;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  std::vector<sockaddr_in> asked;
  // All questions go out before any wait, so the servers answer in parallel. A server with no
  // address, or whose send came out short, is not waited for.
  for (const std::string& server : servers) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    if (deadline.Passed()) break;
    if (!AddressOf(server, to.sin_addr, deadline)) continue;
    if (sendto(s, query.data(), static_cast<int>(query.size()), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<int>(query.size()))
      asked.push_back(to);
  }
  std::vector<bool> answered(asked.size());
  size_t outstanding = asked.size();
  // One kDnsTimeout window covers all servers together, counted from after the sends. Unsigned
  // subtraction keeps `spent` right across a tick-count wrap.
  DWORD start = GetTickCount();
  while (outstanding > 0) {
    DWORD spent = GetTickCount() - start;
    if (spent >= kDnsTimeout) break;
    // Up to the wait limit, and no longer than the send may take.
    DWORD wait = deadline.Bound(kDnsTimeout - spent);
    if (wait == 0) break;
    fd_set read;
    FD_ZERO(&read);
    FD_SET(s, &read);
    timeval tv{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000 * 1000)};
    int ready;
    {
      THandlingWait bounded(wait);
      ready = select(0, &read, nullptr, nullptr, &tv);
    }
    // A return of 0 (timeout) or SOCKET_ERROR ends the waiting. With one socket in the set, 1
    // means it is readable.
    if (ready != 1) break;
    uint8_t buf[kDnsReplySize];
    sockaddr_in from{};
    int fromSize = sizeof from;
    int n = recvfrom(s, reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                     &fromSize);
    if (n <= 0) continue;
    // Only a server that was asked, from its port 53, and only once.
    size_t i = 0;
    while (i < asked.size() && !(asked[i].sin_addr.s_addr == from.sin_addr.s_addr &&
                                 asked[i].sin_port == from.sin_port))
      ++i;
    if (i == asked.size() || answered[i]) continue;
    TDnsReply reply;
    // A reply that does not parse leaves its server outstanding.
    if (!ParseDnsReply({buf, static_cast<size_t>(n)}, query, type, reply)) continue;
    answered[i] = true;
    --outstanding;
    // An error reply counts as answered but gives nothing, and the other servers are still waited
    // for.
    if (reply.errorCode) continue;
    // The first reply with any answer or authority name wins. A reply with none counts as
    // answered, and the waiting goes on.
    if (!reply.answers.empty() || !reply.authorities.empty()) {
      result.answers = std::move(reply.answers);
      result.authorities = std::move(reply.authorities);
      break;
    }
  }
  closesocket(s);
  return result;
}

namespace {

// Older systems keep the name servers in the registry only.
std::vector<std::string> RegistryDnsServers(bool win9x) {
  const wchar_t* path = win9x ? L"System\\CurrentControlSet\\Services\\VxD\\MSTCP"
                              : L"System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::string value;
  // DhcpNameServer is read first. NameServer is read only when that value is missing, of another
  // type or empty.
  for (const wchar_t* name : {L"DhcpNameServer", L"NameServer"}) {
    wchar_t text[1024] = {};
    // One wchar_t of the buffer is held back so the terminator below always fits: a 2046-byte read
    // ends at index 1023.
    DWORD size = sizeof text - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      text[size / sizeof(wchar_t)] = 0;
      value = NarrowText(FromWide(text));
      if (!value.empty()) break;
    }
  }
  RegCloseKey(key);
  return SplitDnsServerList(value);
}

}  // namespace

std::vector<std::string> GetDnsServers() {
  const TOS os = GetOsInfo();
  // Windows 95 and NT up to 4 are read from the registry. Later systems ask IP Helper, which is
  // loaded at run time.
  if (os.Enum == osWin95 || os.Enum == osWin95osr2 || os.Enum == osWinNtOld || os.Enum == osWinNt4)
    return RegistryDnsServers(os.win9x);
  std::vector<std::string> servers;
  HMODULE lib = LoadLibraryW(L"IpHlpApi.dll");
  if (lib == nullptr) return servers;
  using TGetNetworkParams = DWORD(WINAPI*)(PFIXED_INFO, PULONG);
  auto get = reinterpret_cast<TGetNetworkParams>(reinterpret_cast<void*>(GetProcAddress(lib, "GetNetworkParams")));
  ULONG size = 0;
  // The first call, with no buffer, reports the size needed, and the buffer is made twice that
  // size.
  if (get != nullptr && get(nullptr, &size) == ERROR_BUFFER_OVERFLOW && size > 0) {
    std::vector<uint8_t> buf(size * 2);
    size = static_cast<ULONG>(buf.size());
    auto* info = reinterpret_cast<FIXED_INFO*>(buf.data());
    if (get(info, &size) == ERROR_SUCCESS) {
      std::string first;
      // The current server goes first and is skipped in the list that follows. strnlen keeps each
      // copy inside the fixed address field.
      if (info->CurrentDnsServer != nullptr && info->CurrentDnsServer->IpAddress.String[0] != 0)
        first = info->CurrentDnsServer->IpAddress.String;
      if (!first.empty()) servers.push_back(first);
      for (IP_ADDR_STRING* a = &info->DnsServerList; a != nullptr; a = a->Next) {
        std::string addr(a->IpAddress.String, strnlen(a->IpAddress.String, sizeof a->IpAddress.String));
        if (!addr.empty() && addr != first) servers.push_back(addr);
        if (servers.size() >= 16) break;
      }
    }
  }
  FreeLibrary(lib);
  return servers;
}

std::string FindMailServer(const std::string& address, const TSendDeadline& deadline) {
  TWinsock winsock;
  if (!winsock.ok) return {};
  return FindMailServerFrom(address, GetDnsServers(), {"a.root-servers.net", "b.root-servers.net"}, deadline);
}

std::string FindMailServerFrom(const std::string& address, std::vector<std::string> servers,
                               const std::vector<std::string>& rootServers, const TSendDeadline& deadline) {
  std::string domain = MailDomainOf(address);
  if (domain.empty()) return {};
  std::string base = BaseDomainOf(domain);
  TWinsock winsock;
  if (!winsock.ok) return {};
  if (servers.empty()) {
    // Referrals from the root servers down to the domain's name servers.
    TDnsAnswer a = QueryDnsServers(base, rootServers, kDnsTypeNs, deadline);
    if (a.authorities.empty() && a.answers.empty()) return {};
    std::vector<std::string> next = a.answers.empty() ? a.authorities : a.answers;
    for (int round = 0; round < 10 && a.answers.empty() && !a.authorities.empty(); ++round) {
      if (deadline.Passed()) return {};
      next = a.authorities;
      a = QueryDnsServers(base, next, kDnsTypeNs, deadline);
    }
    // The servers for the MX question are the last NS answers, else the last referrals, else the
    // list asked last.
    servers = !a.answers.empty() ? a.answers : (!a.authorities.empty() ? a.authorities : next);
  }
  // The full domain is tried first, then its base. The first host in the reply wins, because
  // preferences are not compared.
  TDnsAnswer mx = QueryDnsServers(domain, servers, kDnsTypeMx, deadline);
  if (mx.answers.empty() && base != domain) mx = QueryDnsServers(base, servers, kDnsTypeMx, deadline);
  return mx.answers.empty() ? std::string() : mx.answers.front();
}
