/*
 * Sends a mail with attachments over SMTP, either to each recipient's own mail server (found by
 * FindMailServer) or through a configured server with optional SSL, STARTTLS and AUTH LOGIN.
 * TSmtpConnection owns the socket and the Schannel context: Open, optionally StartTls, then Queue,
 * Flush and ReadReply, each socket wait bounded by the connection's deadline. TSmtp runs one
 * session: its constructor greets, upgrades and logs on; SendMail, SendFile per attachment and
 * Finalize follow in that order; its destructor drops an unfinished message or quits.
 * DeliverBySmtp opens the files once and runs one session per recipient or one for all.
 */
#include "faxor/delivery/smtp_win.h"

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>

#include "faxor/delivery/dns_win.h"
#include "faxor/delivery/mail_text.h"
#include "faxor/delivery/name_lookup_win.h"
#include "faxor/handling/handling_progress_win.h"
#include "support/coding.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {
using TDeadline = TSendDeadline;
}  // namespace

// The TCP connection of a session and its optional TLS layer. Sends are
// collected and written in large pieces (one TLS record each up to the
// record limit), so that a message is not split into many small writes.
class TSmtpConnection {
 public:
  // Winsock is started per connection; the destructor calls WSACleanup only when this start
  // succeeded, and Open fails at once otherwise.
  explicit TSmtpConnection(DWORD deadlineMs) : session_(deadlineMs) {
    WSADATA data;
    wsaOk_ = WSAStartup(MAKEWORD(1, 1), &data) == 0;
  }
  // CloseTls sends its close token over the socket, so it runs before closesocket and before the
  // context it uses is deleted.
  ~TSmtpConnection() {
    if (contextValid_) {
      CloseTls();
      sspi_->DeleteSecurityContext(&context_);
    }
    if (credsValid_) sspi_->FreeCredentialsHandle(&creds_);
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (wsaOk_) WSACleanup();
  }

  // Resolves and connects; a text for the failure.
  bool Open(const std::string& server, uint16_t port, std::u16string& error) {
    if (!wsaOk_) {
      error = u"Server not found (" + ErrorText(WSAGetLastError()) + u")";
      return false;
    }
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_addr accepts only a numeric address; a host name yields INADDR_NONE and goes to the
    // bounded name lookup, which is skipped once the session deadline has passed.
    addr.sin_addr.s_addr = inet_addr(server.c_str());
    if (addr.sin_addr.s_addr == INADDR_NONE) {
      DWORD lookupError = 0;
      if (session_.Passed() ||
          !LookUpBounded(server, session_.Bound(kNameLookupBound), addr.sin_addr, lookupError)) {
        error = u"Server not found (" + TrimText(ErrorText(lookupError)) + u")";
        return false;
      }
    }
    // Non-blocking, so connect returns at once with WSAEWOULDBLOCK and the wait is done by select
    // with a bound; every later send and receive also waits in select.
    u_long nonBlocking = 1;
    ioctlsocket(socket_, FIONBIO, &nonBlocking);
    BOOL noDelay = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      error = u"No connection to server";
      return false;
    }
    fd_set write, fail;
    FD_ZERO(&write);
    FD_ZERO(&fail);
    FD_SET(socket_, &write);
    FD_SET(socket_, &fail);
    const DWORD connectWait = session_.Bound(kSmtpSocketTimeout);
    timeval wait{static_cast<long>(connectWait / 1000), static_cast<long>(connectWait % 1000 * 1000)};
    int ready = 0;
    // With no time left the wait is skipped and ready stays 0, which counts as a failed connect.
    if (connectWait > 0) {
      THandlingWait bounded(connectWait);
      ready = select(0, nullptr, &write, &fail, &wait);
    }
    // A refused connect is reported in the fail set, not the write set, so the write bit must be
    // checked as well.
    if (ready != 1 || !FD_ISSET(socket_, &write)) {
      error = u"No connection to server";
      return false;
    }
    return true;
  }

  // ---- Sending ----------------------------------------------------------------
  void Queue(std::string_view text) { out_.append(text); }
  size_t Queued() const { return out_.size(); }

  // In TLS the queue goes out in records of at most cbMaximumMessage bytes: 40000 bytes with a
  // 16384 limit become 16384, 16384 and 7232. The queue is emptied even on failure.
  bool Flush() {
    size_t at = 0;
    bool ok = true;
    while (ok && at < out_.size()) {
      if (tls_) {
        size_t n = std::min<size_t>(out_.size() - at, sizes_.cbMaximumMessage);
        ok = SendRecord(std::string_view(out_).substr(at, n));
        at += n;
      } else {
        ok = SendRaw(out_.data() + at, out_.size() - at);
        at = out_.size();
      }
    }
    out_.clear();
    return ok;
  }

  // ---- Receiving --------------------------------------------------------------
  // Reads until the reply is complete, too long, or a wait runs out.
  bool ReadReply(TSmtpReply& reply) {
    // One deadline for the whole reply, the shorter of the reply time-out and what is left of the
    // session, shared by every Receive below.
    TDeadline deadline(std::min(kSmtpReplyTimeout, session_.Left()));
    reply.Clear();
    for (;;) {
      // Bytes already buffered, left over from the handshake or an earlier record, are decrypted
      // before waiting, since a complete reply may already be there.
      if (tls_) {
        bool closed = false;
        if (!DecryptPending(reply, closed)) return false;
        if (reply.State() == TSmtpReply::TState::rsComplete) return true;
        if (reply.State() == TSmtpReply::TState::rsTooLong) return false;
        // The server ended TLS: an incomplete reply still returns true, and Reply then fails the
        // command on its state.
        if (closed) return true;
      }
      char buf[16384];
      int n = Receive(buf, sizeof buf, deadline);
      if (n < 0) return false;
      // The server closed: a partial reply is handed over for Reply to reject as incomplete, while
      // nothing read at all is a failure.
      if (n == 0) return reply.Text().empty() ? false : reply.State() != TSmtpReply::TState::rsTooLong;
      if (tls_) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      TSmtpReply::TState s = reply.Add(std::string_view(buf, static_cast<size_t>(n)));
      if (s == TSmtpReply::TState::rsComplete) return true;
      if (s == TSmtpReply::TState::rsTooLong) return false;
    }
  }

  // ---- TLS ----------------------------------------------------------------------
  bool StartTls(const std::string& server) {
    if (!LoadSspi()) return false;
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    // No client certificate is chosen automatically, and Schannel skips its own check of the
    // server's certificate; VerifyServer does that after the handshake.
    cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    TimeStamp expiry;
    credsValid_ = sspi_->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                   SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                                   nullptr, &creds_, &expiry) == SEC_E_OK;
    if (!credsValid_) return false;
    target_ = TextOfAnsi(server);
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    SECURITY_STATUS s = sspi_->InitializeSecurityContextW(
        &creds_, nullptr, const_cast<wchar_t*>(WideText(target_)), kRequest, 0, 0, nullptr, 0,
        &context_, &outDesc, &attrs, &expiry);
    // The first call, without input, produces the opening token; contextValid_ is set only after
    // it, so the destructor deletes only a created context.
    if (s != SEC_I_CONTINUE_NEEDED) return false;
    contextValid_ = true;
    if (!SendToken(outBuf)) return false;
    if (!HandshakeLoop(true)) return false;
    // Stream sizes give the header, trailer and record limit that SendRecord and Flush use.
    if (sspi_->QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK)
      return false;
    if (!VerifyServer()) return false;
    // tls_ is set last: until the certificate has passed, Flush and ReadReply never switch to
    // records.
    tls_ = true;
    return true;
  }

  // tls_ is cleared first so no further records are sent; SCHANNEL_SHUTDOWN makes the next context
  // step produce the close token, which is then sent, and failures are ignored.
  void CloseTls() {
    if (!tls_) return;
    tls_ = false;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer in{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    if (sspi_->ApplyControlToken(&context_, &inDesc) != SEC_E_OK) return;
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    TimeStamp expiry;
    sspi_->InitializeSecurityContextW(&creds_, &context_, const_cast<wchar_t*>(WideText(target_)),
                                      kRequest, 0, 0, nullptr, 0, &context_, &outDesc, &attrs, &expiry);
    SendToken(outBuf);
  }

 private:
  // ALLOCATE_MEMORY lets Schannel allocate the output tokens, which SendToken frees;
  // MANUAL_CRED_VALIDATION matches the credential flag set in StartTls.
  static constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                    ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                    ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                    ISC_REQ_MANUAL_CRED_VALIDATION;

  bool LoadSspi() {
    if (sspi_ != nullptr) return true;
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&v);
#pragma GCC diagnostic pop
    // Major version 4 keeps the interface in security.dll, later systems in secur32.dll. The
    // library stays loaded, since sspi_ points into it.
    HMODULE lib = LoadLibraryW(v.dwMajorVersion == 4 ? L"security.dll" : L"secur32.dll");
    if (lib == nullptr) return false;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(GetProcAddress(lib, "InitSecurityInterfaceW")));
    if (init == nullptr) return false;
    sspi_ = init();
    return sspi_ != nullptr;
  }

  // A certificate that names its uses (an extended key usage extension)
  // must name server authentication among them.
  static bool IssuedForServers(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size))
      return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);  // no extension: any use
    std::string buffer(size, '\0');
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
    if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
      const std::string_view oid = usage->rgpszUsageIdentifier[i];
      if (oid == szOID_PKIX_KP_SERVER_AUTH || oid == "2.5.29.37.0") return true;  // or any purpose
    }
    return false;
  }

  // Builds the server's chain for server authentication and checks it with
  // the SSL policy for the name the session was opened with; the chain's
  // own trust status must be clean too, and the server's certificate
  // issued for servers (a client certificate of a trusted CA is refused).
  bool VerifyServer() {
    PCCERT_CONTEXT cert = nullptr;
    if (sspi_->QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        cert == nullptr)
      return false;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // The chain must be valid for server authentication (AND of one usage); cert->hCertStore
    // supplies the intermediate certificates the server sent.
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = false;
    if (IssuedForServers(cert) && CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain) &&
        chain != nullptr) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.pwszServerName = const_cast<wchar_t*>(WideText(target_));
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      // Three checks: the policy call itself, its status (0 when the name matches and the chain
      // passes the SSL policy), and the chain's own trust errors.
      ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
           status.dwError == 0 && chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(cert);
    return ok;
  }

  bool SendToken(SecBuffer& token) {
    bool ok = true;
    // The buffer is freed even when sending fails and then cleared, so a second call neither sends
    // nor frees; an empty token sends nothing.
    if (token.pvBuffer != nullptr) {
      if (token.cbBuffer > 0) ok = SendRaw(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
      sspi_->FreeContextBuffer(token.pvBuffer);
      token.pvBuffer = nullptr;
    }
    return ok;
  }

  // read true receives before the first step; false first works on bytes already in in_ (after
  // renegotiation or the client-certificate retry), receiving only when there are none.
  bool HandshakeLoop(bool read) {
    TDeadline deadline(std::min(kSmtpReplyTimeout, session_.Left()));
    for (;;) {
      if (read || in_.empty()) {
        char buf[16384];
        int n = Receive(buf, sizeof buf, deadline);
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        // A handshake whose input passes 256 KiB without completing is given up.
        if (in_.size() > 256 * 1024) return false;
      }
      read = true;
      // The second buffer comes back as SECBUFFER_EXTRA when in_ also holds bytes of the next
      // message.
      SecBuffer inBufs[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                             {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
      SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
      ULONG attrs = 0;
      TimeStamp expiry;
      SECURITY_STATUS s = sspi_->InitializeSecurityContextW(
          &creds_, &context_, const_cast<wchar_t*>(WideText(target_)), kRequest | extraFlags_, 0, 0,
          &inDesc, 0, nullptr, &outDesc, &attrs, &expiry);
      // More bytes are needed; read is already true, so the next round receives.
      if (s == SEC_E_INCOMPLETE_MESSAGE) continue;
      // Only once: the token is sent and the step repeated with ISC_REQ_USE_SUPPLIED_CREDS on the
      // same input.
      if (s == SEC_I_INCOMPLETE_CREDENTIALS && extraFlags_ == 0) {
        // A server asking for a client certificate gets none.
        SendToken(outBuf);
        extraFlags_ = ISC_REQ_USE_SUPPLIED_CREDS;
        read = false;
        continue;
      }
      if (!SendToken(outBuf)) return false;
      if (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK) {
        // Extra bytes sit at the end of in_: with 5000 bytes and 300 extra, the first 4700 are
        // erased. After SEC_E_OK they may be application data, kept for DecryptPending.
        if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0)
          in_.erase(0, in_.size() - inBufs[1].cbBuffer);
        else
          in_.clear();
        if (s == SEC_E_OK) return true;
        read = in_.empty();
        continue;
      }
      return false;
    }
  }

  bool SendRecord(std::string_view data) {
    // Header, data and trailer share one buffer; EncryptMessage works in place and may shrink the
    // trailer, so its returned sizes decide what is sent. data must fit cbMaximumMessage, which
    // Flush keeps.
    std::string record(sizes_.cbHeader + data.size() + sizes_.cbTrailer, '\0');
    memcpy(record.data() + sizes_.cbHeader, data.data(), data.size());
    SecBuffer bufs[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                         {static_cast<ULONG>(data.size()), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                         {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
                          record.data() + sizes_.cbHeader + data.size()},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    if (sspi_->EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return false;
    return SendRaw(record.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
  }

  // Decrypts what has arrived into the reply; closed when the server ended TLS.
  bool DecryptPending(TSmtpReply& reply, bool& closed) {
    // DecryptMessage decrypts in place inside in_, so the plaintext is added to the reply and the
    // extra bytes copied out before in_ is replaced.
    while (!in_.empty() && reply.State() == TSmtpReply::TState::rsMore) {
      SecBuffer bufs[4] = {{static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS s = sspi_->DecryptMessage(&context_, &desc, 0, nullptr);
      // A partial record stays buffered for ReadReply to complete, up to 256 KiB.
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        if (in_.size() > 256 * 1024) return false;
        return true;
      }
      if (s == SEC_I_CONTEXT_EXPIRED) {
        closed = true;
        in_.clear();
        return true;
      }
      if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) return false;
      std::string extra;
      for (const SecBuffer& b : bufs) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
          reply.Add(std::string_view(static_cast<const char*>(b.pvBuffer), b.cbBuffer));
        if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
          extra.assign(in_.data() + in_.size() - b.cbBuffer, b.cbBuffer);
      }
      in_ = std::move(extra);
      // Renegotiation continues the handshake on the bytes left in in_.
      if (s == SEC_I_RENEGOTIATE && !HandshakeLoop(false)) return false;
    }
    return true;
  }

  // Waits at most 7 seconds (and no longer than the deadline) for data:
  // bytes read, 0 when the server closed, -1 on time-out or error.
  int Receive(char* buf, int size, const TDeadline& deadline) {
    // The wait is the shortest of the socket time-out, the reply deadline and the session; with
    // none left it is a time-out without waiting.
    uint32_t wait = std::min({kSmtpSocketTimeout, deadline.Left(), session_.Left()});
    if (wait == 0) return -1;
    fd_set read;
    FD_ZERO(&read);
    FD_SET(socket_, &read);
    timeval tv{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000 * 1000)};
    // A server that answers slowly, but within the wait, keeps the
    // handling alive for the stall watch: the wait is bounded, and every
    // reply is progress.
    THandlingWait bounded(wait);
    if (select(0, &read, nullptr, nullptr, &tv) != 1) return -1;
    int n = recv(socket_, buf, size, 0);
    return n < 0 ? -1 : n;
  }

  // Each piece waits for writability within the socket time-out and the session and is at most 1
  // MiB; partial sends advance, and WSAEWOULDBLOCK waits again.
  bool SendRaw(const char* data, size_t size) {
    while (size > 0) {
      uint32_t wait = std::min(kSmtpSocketTimeout, session_.Left());
      if (wait == 0) return false;
      fd_set write;
      FD_ZERO(&write);
      FD_SET(socket_, &write);
      timeval tv{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000 * 1000)};
      THandlingWait bounded(wait);
      if (select(0, nullptr, &write, nullptr, &tv) != 1) return false;
      int n = send(socket_, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
      if (n <= 0) {
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool wsaOk_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  // The deadline of the whole connection, given at construction; every wait takes at most what it
  // has left.
  TDeadline session_;
  // out_ holds plaintext queued for Flush; in_ holds received ciphertext not yet decrypted.
  std::string out_, in_;
  bool tls_ = false;
  PSecurityFunctionTableW sspi_ = nullptr;
  CredHandle creds_{};
  bool credsValid_ = false;
  CtxtHandle context_{};
  bool contextValid_ = false;
  SecPkgContext_StreamSizes sizes_{};
  ULONG extraFlags_ = 0;
  std::u16string target_;
};

std::string SmtpHostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return "localhost";
  return NarrowText(FromWide(name, size));
}

// ---- TSmtp ---------------------------------------------------------------------------

TSmtp::TSmtp(const std::string& server, uint16_t port, bool ssl, bool tls,
             const std::u16string& userName, const std::u16string& password, DWORD deadlineMs)
    : FServer(server), FConnection(std::make_unique<TSmtpConnection>(deadlineMs)) {
  // Each failed step sets FLastErrorStr and returns, leaving the later flags as they were;
  // SmtpPortOf picks the port from port, ssl, tls and whether credentials are given.
  bool credentials = !userName.empty() || !password.empty();
  if (!FConnection->Open(server, SmtpPortOf(port, ssl, tls, !userName.empty() || !password.empty()),
                         FLastErrorStr))
    return;
  if (ssl) {
    if (!FConnection->StartTls(server)) {
      FLastErrorStr = u"SSL failed";
      return;
    }
    FSslOk = true;
  }
  std::string host = SmtpHostName();
  // HELO is tried only when EHLO is refused.
  if (!Reply("220") || !(Command("EHLO " + host, "250") || Command("HELO " + host, "250"))) {
    FLastErrorStr = u"HELO failed (" + TextOfAnsi(LastReplyLine()) + u")";
    return;
  }
  FServerOk = true;
  // The whole, possibly multi-line, EHLO reply is kept for the capability checks.
  std::string ehlo = FLastReply;
  FTlsSupported = !ssl && EhloOffersStartTls(ehlo);
  // STARTTLS is used when asked for, or when a user name is set but the plain greeting offers no
  // AUTH.
  FTlsNeeded = FTlsSupported && (tls || (!userName.empty() && !EhloOffersAuth(ehlo)));
  // STARTTLS asked for but not offered: the session stops rather than
  // going on (and logging on) in clear.
  if (tls && !ssl && !FTlsSupported) {
    FLastErrorStr = u"TLS failed";
    return;
  }
  if (FTlsNeeded) {
    if (!Command("STARTTLS", "220") || !FConnection->StartTls(server)) {
      FLastErrorStr = u"TLS failed";
      return;
    }
    FSslOk = true;
    if (!(Command("EHLO " + host, "250") || Command("HELO " + host, "250"))) {
      FLastErrorStr = u"2nd HELO failed (" + TextOfAnsi(LastReplyLine()) + u")";
      return;
    }
    ehlo = FLastReply;
  }
  FTlsOk = true;
  // Without AUTH LOGIN among the capabilities, or without credentials, the session goes on without
  // logging on.
  FAuthOk = true;
  if (EhloOffersAuthLogin(ehlo)) {
    FAuthNeeded = true;
    if (credentials) {
      // 334 asks for the user name, 334 again for the password, 235 accepts; both are sent as
      // Base64 of their UTF-8.
      FAuthOk = Command("AUTH LOGIN", "334") && Command(Base64Encode(TextToUtf8(userName)), "334") &&
                Command(Base64Encode(TextToUtf8(password)), "235");
      if (!FAuthOk) FLastErrorStr = u"Authentication failed (" + TextOfAnsi(LastReplyLine()) + u")";
    }
  }
}

TSmtp::~TSmtp() {
  if (FFinalNeeded && !FFinalDone) {
    // The message was not ended: the connection is dropped without the
    // final ".", so the server discards the incomplete mail.
    FConnection.reset();
    return;
  }
  if (FServerOk && !FQuitDone && !FAbandoned) {
    Command("RSET", "250");
    Command("QUIT", "221");
  }
}

std::string TSmtp::LastReplyLine() const {
  // First line, at most 200 characters; without "\r\n" find gives npos and min keeps 200.
  size_t end = std::min<size_t>(FLastReply.find("\r\n"), 200);
  return TrimText(std::string_view(FLastReply).substr(0, end));
}

bool TSmtp::Reply(const char* expect) {
  TSmtpReply reply;
  bool ok = FConnection->ReadReply(reply);
  FLastReply = reply.Text();
  if (!ok) {
    FAbandoned = true;  // a silent or runaway server gets no more commands
    return false;
  }
  return reply.State() == TSmtpReply::TState::rsComplete ? reply.Is(expect) : false;
}

bool TSmtp::Command(const std::string& text, const char* expect) {
  if (FAbandoned) return false;
  // Whatever SendMail and SendFile queued goes out in this flush, ahead of the command.
  FConnection->Queue(text);
  FConnection->Queue("\r\n");
  if (!FConnection->Flush()) {
    FAbandoned = true;
    return false;
  }
  return Reply(expect);
}

bool TSmtp::SendMail(const std::u16string& mailFrom, const std::u16string& rcptTo,
                     const std::u16string& subject, const std::u16string& body) {
  if (!FAuthOk || FAbandoned) return false;
  if (!Command("MAIL FROM:" + FormatMailAddress(mailFrom, false), "250")) return false;
  std::u16string list = rcptTo;
  int count = CountMailAddresses(list);
  int accepted = 0;
  // Recipients are numbered from 1; refused ones are skipped, and the mail goes on when any one is
  // accepted.
  for (int i = 1; i <= count; ++i)
    if (Command("RCPT TO:" + FormatMailAddress(ItemOf(list, i, u','), false), "250")) ++accepted;
  if (accepted == 0 || !Command("DATA", "354")) return false;
  // From here the server takes message text; the flag makes the destructor drop the connection
  // rather than quit.
  FFinalNeeded = true;
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME ft;
  SystemTimeToFileTime(&now, &ft);
  TMailHead head;
  head.to = ItemOf(list, 1, u',');
  head.from = mailFrom;
  head.subject = subject;
  head.date = MailDateText(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  // The current FILETIME as one 64-bit number seeds the message id.
  head.messageId = NewMessageId(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
  FConnection->Queue(MailMessageText(head, body));
  return true;  // goes out with the attachments or the end
}

bool TSmtp::SendFile(HANDLE file, uint32_t fileSize, IProgressAlert* pa, const std::u16string& fileName) {
  if (!FFinalNeeded || FFinalDone || FAbandoned) return false;
  FConnection->Queue(AttachmentPartHead(fileName));
  // Back to the start, since in direct mode the same handle is sent to each recipient.
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  // Large reads, encoded in pieces of 255 bytes (one line each).
  constexpr DWORD kRead = kAttachmentPiece * 256;
  std::string buf(kRead, '\0');
  uint32_t done = 0;
  // A zero-size file skips the loop, so the division below never sees zero.
  while (done < fileSize) {
    DWORD want = std::min<DWORD>(kRead, fileSize - done), got = 0;
    if (!ReadFile(file, buf.data(), want, &got, nullptr) || got != want) {
      FAbandoned = true;  // the mail is dropped, never ended shortened
      return false;
    }
    for (DWORD at = 0; at < got; at += kAttachmentPiece)
      FConnection->Queue(AttachmentLine(std::string_view(buf).substr(at, std::min<DWORD>(kAttachmentPiece, got - at))));
    done += got;
    if (FConnection->Queued() >= 64 * 1024 && !FConnection->Flush()) {
      FAbandoned = true;
      return false;
    }
    // Per mille: 30000 of 120000 bytes sets 250.
    if (pa != nullptr) pa->SetPosition(static_cast<int32_t>(static_cast<uint64_t>(done) * 1000 / fileSize));
  }
  if (pa != nullptr) pa->AreaDone();
  return true;
}

bool TSmtp::Finalize() {
  bool ok = true;
  if (FFinalNeeded && !FFinalDone) {
    if (FAbandoned) return false;
    // FFinalDone is set before sending, so the destructor never drops a message whose end went
    // out.
    FFinalDone = true;
    FConnection->Queue(MailClosing());
    // Command appends "\r\n", so the text ends in CRLF.CRLF; 250 means the server took the mail.
    ok = Command("\r\n.", "250");
  }
  if (FServerOk && !FQuitDone && !FAbandoned) {
    FQuitDone = true;
    // QUIT is sent even after a refused end unless the session was abandoned; the result needs
    // both.
    ok = Command("QUIT", "221") && ok;
  }
  return ok && !FAbandoned;
}

// ---- Attachments and the delivery ---------------------------------------------------------

bool OpenAttachmentFiles(IProgressAlert* pa, const TMailProgressTexts& texts,
                         const std::vector<std::u16string>& files, bool mxLookup, bool mailing,
                         TAttachmentFiles& out) {
  // Progress areas in the order the sessions finish them: preparing, MX lookup when direct,
  // connecting and the message when mailing (else connecting alone), one per opened file, then the
  // end.
  out = {};
  if (pa != nullptr) {
    pa->ClearAreas();
    pa->AddArea(500, texts.prepAtt);
    if (mxLookup) pa->AddArea(500, texts.mxLook);
    if (mailing) {
      pa->AddArea(500, texts.conn);
      pa->AddArea(100, texts.sendMail);
    } else {
      pa->AddArea(5000, texts.conn);
    }
  }
  for (const std::u16string& f : files) {
    // FILE_SHARE_WRITE lets a file open while another process still has it open for writing.
    HANDLE h = CreateFileW(WideText(f), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD size = 0;
    if (h != INVALID_HANDLE_VALUE) {
      size = GetFileSize(h, nullptr);
      if (size == INVALID_FILE_SIZE) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        size = 0;
      }
    }
    out.handles.push_back(h);
    out.sizes.push_back(size);
    if (h != INVALID_HANDLE_VALUE) {
      ++out.opened;
      // The area weighs the size / 16: 160000 bytes gives 10000.
      if (pa != nullptr) pa->AddArea(size / 16, texts.sendAtt);
    }
  }
  if (pa != nullptr) {
    pa->AddArea(1000, texts.sendFinal);
    pa->AreaDone();
  }
  // False only when files were given and none could be opened.
  return out.opened > 0 || files.empty();
}

void CloseAttachmentFiles(TAttachmentFiles& files) {
  for (HANDLE& h : files.handles)
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
}

namespace {

bool SmtpMailTo(const TSmtpDelivery& d, const std::u16string& recipients, bool direct,
                const TAttachmentFiles& files, const TDeadline& deadline) {
  IProgressAlert* pa = d.pa;
  std::string server = d.server;
  // Direct: the recipient's mail server on port 25, without SSL, STARTTLS or credentials, after a
  // lookup that finishes the MX area.
  if (direct) {
    if (deadline.Passed()) return false;
    server = FindMailServer(NarrowText(recipients), deadline);
    if (pa != nullptr) pa->AreaDone();
    if (server.empty()) return false;
  }
  if (deadline.Passed()) return false;
  TSmtp smtp(server, direct ? 25 : d.port, direct ? false : d.ssl, direct ? false : d.tls,
             direct ? std::u16string() : d.userName, direct ? std::u16string() : d.password, deadline.Left());
  // The connecting area is done here and the message area after SendMail; SendFile finishes each
  // file's area.
  if (pa != nullptr) pa->AreaDone();
  bool ok = smtp.SendMail(d.sender.empty() ? recipients : d.sender, recipients, d.subject, d.body);
  if (pa != nullptr) pa->AreaDone();
  for (size_t i = 0; ok && i < files.handles.size(); ++i)
    if (files.handles[i] != INVALID_HANDLE_VALUE)
      ok = smtp.SendFile(files.handles[i], files.sizes[i], pa, i < d.sendAs.size() ? d.sendAs[i] : u"");
  // Finalize runs only when every part went out; otherwise the TSmtp destructor drops or quits the
  // session.
  return ok && smtp.Finalize();
}

}  // namespace

bool DeliverBySmtp(const TSmtpDelivery& d) {
  // One deadline for the whole delivery, every recipient's session in it.
  const TDeadline deadline(d.deadlineMs != 0 ? d.deadlineMs : SendDeadline());
  bool direct = d.server.empty();
  TAttachmentFiles files;
  bool ok = false;
  if (OpenAttachmentFiles(d.pa, d.texts, d.files, direct, true, files)) {
    if (!direct) {
      ok = SmtpMailTo(d, d.recipients, false, files, deadline);
    } else {
      std::u16string list = d.recipients;
      int count = CountMailAddresses(list);
      // The first recipient's areas were added by OpenAttachmentFiles; each further one gets its
      // own lookup, connect, message, file and end areas.
      if (d.pa != nullptr)
        for (int i = 2; i <= count; ++i) {
          d.pa->AddArea(500, d.texts.mxLook);
          d.pa->AddArea(5000, d.texts.conn);
          d.pa->AddArea(100, d.texts.sendMail);
          for (size_t f = 0; f < files.handles.size(); ++f)
            if (files.handles[f] != INVALID_HANDLE_VALUE) d.pa->AddArea(files.sizes[f] / 16, d.texts.sendAtt);
          d.pa->AddArea(1000, d.texts.sendFinal);
        }
      for (int i = 1; i <= count; ++i) {
        // The delivery counts as done when any recipient's session succeeded.
        if (SmtpMailTo(d, ItemOf(list, i, u','), true, files, deadline)) ok = true;
        if (d.pa != nullptr) d.pa->SetCurrentArea(5 * i + 1);
      }
    }
  }
  if (d.sent != nullptr) {
    // One flag per given file: all false unless the delivery succeeded, then true for each file
    // that was opened.
    d.sent->assign(d.files.size(), false);
    for (size_t i = 0; ok && i < files.handles.size() && i < d.files.size(); ++i)
      (*d.sent)[i] = files.handles[i] != INVALID_HANDLE_VALUE;
  }
  if (d.pa != nullptr) d.pa->Close();
  CloseAttachmentFiles(files);
  return ok;
}
