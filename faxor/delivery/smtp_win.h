// SMTP mail over Windows Sockets, with TLS (implicit or STARTTLS) through
// the system's Schannel package, AUTH LOGIN and the MIME message of
// mail_text.h; the delivery through a configured server or directly to the
// recipients' mail exchangers. Every wait is bounded (a wait of 7 seconds
// for each piece, 30 seconds for a whole reply, and one deadline for the
// whole delivery, name resolution included); a TLS server must present a
// chain the system trusts for its name, issued for server authentication.
// Nothing here raises.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faxor/handling/sends_win.h"
#include "faxor/ui/progress_alert_win.h"

// How long one wait of a session may take, in milliseconds.
inline constexpr DWORD kSmtpSocketTimeout = 7000;
// A whole reply.
inline constexpr DWORD kSmtpReplyTimeout = 30000;

class TSmtpConnection;

// One SMTP session: opened up to authentication by the constructor; one
// message through SendMail, SendFile for each attachment and Finalize.
class TSmtp {
 public:
  // The session ends by deadlineMs from now, whatever the server does.
  TSmtp(const std::string& server, uint16_t port, bool ssl, bool tls, const std::u16string& userName,
        const std::u16string& password, DWORD deadlineMs = SendDeadline());
  ~TSmtp();
  TSmtp(const TSmtp&) = delete;
  TSmtp& operator=(const TSmtp&) = delete;

  bool SendMail(const std::u16string& mailFrom, const std::u16string& rcptTo,
                const std::u16string& subject, const std::u16string& body);
  // One attachment, read from the file's start; progress 0-1000 of it.
  bool SendFile(HANDLE file, uint32_t fileSize, IProgressAlert* pa, const std::u16string& fileName);
  bool Finalize();

  const std::u16string& LastErrorStr() const { return FLastErrorStr; }
  bool ServerOk() const { return FServerOk; }
  bool SslOk() const { return FSslOk; }
  bool TlsOk() const { return FTlsOk; }
  bool AuthNeeded() const { return FAuthNeeded; }
  bool AuthOk() const { return FAuthOk; }

 private:
  bool Command(const std::string& text, const char* expect);
  bool Reply(const char* expect);
  std::string LastReplyLine() const;

  std::string FServer;
  std::unique_ptr<TSmtpConnection> FConnection;
  std::string FLastReply;
  bool FServerOk = false, FSslOk = false, FTlsSupported = false, FTlsNeeded = false, FTlsOk = false;
  bool FAuthNeeded = false, FAuthOk = false, FFinalNeeded = false, FFinalDone = false,
       FQuitDone = false, FAbandoned = false;
  std::u16string FLastErrorStr;
};

// Texts of the progress areas.
struct TMailProgressTexts {
  std::u16string prepAtt, mxLook, conn, sendMail, sendAtt, sendFinal;
};

// Attachment files opened for one delivery or upload; invalid handles for
// files that could not be opened.
struct TAttachmentFiles {
  std::vector<HANDLE> handles;
  std::vector<uint32_t> sizes;
  int opened = 0;
};
// Sets up the progress areas and opens the files (shared read and write);
// false when files were given and none could be opened.
bool OpenAttachmentFiles(IProgressAlert* pa, const TMailProgressTexts& texts,
                         const std::vector<std::u16string>& files, bool mxLookup, bool mailing,
                         TAttachmentFiles& out);
void CloseAttachmentFiles(TAttachmentFiles& files);

struct TSmtpDelivery {
  std::u16string sender, recipients, subject, body;
  bool tls = false, ssl = false;
  uint16_t port = 0;
  std::u16string userName, password;
  std::string server;  // empty: directly to each recipient's mail exchanger
  std::vector<std::u16string> files, sendAs;
  IProgressAlert* pa = nullptr;
  TMailProgressTexts texts;
  // Receives which files went out with an accepted mail (optional).
  std::vector<bool>* sent = nullptr;
  // The deadline of the whole delivery (0: SendDeadline()).
  DWORD deadlineMs = 0;
};
// The whole delivery: true when the mail (direct delivery: the mail to at
// least one recipient) was accepted.
bool DeliverBySmtp(const TSmtpDelivery& delivery);

// The local computer's name as sent in EHLO.
std::string SmtpHostName();
