// The HTTP client on WinHTTP (loaded at run time): requests with server
// and proxy authentication, bodies of a fixed announced length streamed
// from files, and the multipart upload of a report's fields and files
// (`Post`). Certificates are checked by WinHTTP as always; every wait is
// bounded and a reply is read up to a size cap within a deadline; a
// redirect counts as success only for the upload script, and its target is
// shown only when it is an http or https address. Nothing here raises.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "faxor/ui/progress_alert_win.h"
#include "faxor/delivery/smtp_win.h"
#include "faxor/handling/sends_win.h"
#include "faxor/delivery/http_text.h"
#include "faxor/report/fields.h"

// Waits of WinHTTP (resolve, connect, send, receive) in milliseconds, and
// the time a whole reply body may take. Above them the object's whole send
// (every request of an upload or a tracker's calls) has one deadline
// (SendDeadline, from the object's creation): each wait is cut to what is
// left of it, and no request starts after it. (Under wine a call already
// waiting for its answer keeps its full wait: the send may then end up to
// one wait after its deadline.)
inline constexpr int kHttpTimeout = 15000;
inline constexpr uint32_t kHttpReplyDeadline = 60000;

class TWinHttp {
 public:
  TWinHttp(const std::string& url, bool ssl, uint16_t port, bool ignoreRedirect,
           const std::u16string& httpAuthUser, const std::u16string& httpAuthPassword,
           const std::u16string& bugTrackerUser, const std::u16string& bugTrackerPassword,
           IProgressAlert* pa, const TMailProgressTexts& texts = {});
  ~TWinHttp();
  TWinHttp(const TWinHttp&) = delete;
  TWinHttp& operator=(const TWinHttp&) = delete;

  bool Connect();
  bool OpenRequest(const std::string& url, const std::string& verb);
  bool AddHeaderData(const std::string& headerData);
  // After the first failed send without a proxy the proxy is looked for
  // (the user's proxy settings, else automatic discovery) and the request
  // sent once more through it.
  bool SendRequest(const std::string& sendData, uint32_t sizeOfAttachments);
  bool AutoConfigProxy();
  // The proxy found ("host:port"; empty: none).
  const std::u16string& Proxy() const { return FProxy; }
  bool SendData(std::string_view data);
  // Receives and judges the answer; a redirect counts as success only when
  // redirectIsSuccess (the upload script's way of answering).
  bool ReceiveResponse(std::string& reply, bool redirectIsSuccess = false);
  bool SendFile(HANDLE file, uint32_t fileSize, bool base64);
  // Feeds the file's bytes to the scan as a part of its own; false when it
  // cannot be read (it could not be sent either).
  static bool ScanFile(HANDLE file, uint32_t fileSize, TBoundaryScan& scan);
  // A tracker's attachment call: the file in Base64 and finish() reading
  // the answer, resent (progress rewound) while the server asks for it.
  bool SendAttachmentCall(HANDLE file, uint32_t fileSize, const std::string& sendData, uint32_t extra,
                          const std::function<bool()>& finish);
  std::string Get(const std::string& url);
  // One multipart POST. A redirect answer counts as success (the upload
  // script's way of answering); with followRedirect (a tracker's filing
  // request) it is followed instead: the target on the same server is read
  // with GET (up to four redirects) and its reply is the answer.
  bool InternalPost(const std::string& url, const std::u16string& mailFrom, const TAttachmentFiles& files,
                    const std::vector<std::u16string>& fileSendAs,
                    const std::vector<std::u16string>& fileFields, IFaxorFields* fields,
                    std::string& reply, bool followRedirect = false);
  // The plain upload to the script of the address given at creation.
  bool Post(const std::u16string& mailFrom, IFaxorFields* fields,
            const std::vector<std::u16string>& attachFiles,
            const std::vector<std::u16string>& attachSendAs,
            const std::vector<std::u16string>& attachFields);

  // ---- BugZilla (XML-RPC) ----
  bool StartBugZillaCall(const std::string& command, bool logon, const std::string& params, uint32_t fileSize,
                         std::string& sendData, uint32_t& extraDataSize);
  bool FinishBugZillaCall(std::string& reply);
  bool BugZillaCall(const std::string& command, std::string& reply, bool logon, const std::string& params);
  bool InitBugZilla();
  // Files a bug with the attachments; the alias is made from the call-stack
  // checksums in a form BugZilla accepts.
  bool UploadBugToBugZilla(std::u16string title, std::u16string description, std::u16string project,
                           std::u16string area, std::u16string assignTo, std::u16string version,
                           std::u16string os, std::u16string crc,
                           const std::vector<std::u16string>& attachFiles,
                           const std::vector<std::u16string>& attachSendAs,
                           const std::vector<std::u16string>& attachFields);
  // ---- FogBugz (query-string XML API) ----
  bool FogBugzCall(const std::string& command, std::string& reply, const std::vector<std::string>& names,
                   const std::vector<std::u16string>& values);
  bool InitFogBugz();
  bool UploadBugToFogBugz(std::u16string title, std::u16string description, std::u16string project,
                          std::u16string area, std::u16string assignTo, std::u16string version,
                          std::u16string computer, std::u16string email, std::u16string crc, IFaxorFields* fields,
                          const std::vector<std::u16string>& attachFiles,
                          const std::vector<std::u16string>& attachSendAs,
                          const std::vector<std::u16string>& attachFields);

  // ---- Mantis (SOAP) ----
  bool StartMantisCall(const std::string& command, bool logon, const std::string& paramsNs1,
                       const std::string& paramsNs2, uint32_t fileSize, std::string& sendData,
                       uint32_t& extraDataSize);
  bool FinishMantisCall(std::string& reply);
  bool MantisCall(const std::string& command, std::string& reply, bool logon, const std::string& paramsNs1 = {},
                  const std::string& paramsNs2 = {});
  bool InitMantis();
  bool UploadBugToMantis(std::u16string title, std::u16string description, std::u16string project,
                         std::u16string area, std::u16string assignTo, std::u16string version, std::u16string os,
                         std::u16string crc, const std::vector<std::u16string>& attachFiles,
                         const std::vector<std::u16string>& attachSendAs,
                         const std::vector<std::u16string>& attachFields);

  const std::u16string& Version() const { return FVersion; }
  const std::vector<std::u16string>& Projects() const { return FProjects; }

  uint32_t LastErrorNo() const { return FLastErrorNo; }
  const std::u16string& LastErrorStr() const { return FLastErrorStr; }
  const std::string& Server() const { return FServer; }
  const std::string& Url() const { return FUrl; }
  // The redirect target the last answer named (shown or not).
  const std::string& LastRedirect() const { return FLastRedirect; }
  // Which of the last upload's attachment files reached the server (in the
  // order given; files that could not be opened never do).
  const std::vector<bool>& SentFiles() const { return FSentFiles; }

 private:
  void SetLastErrorNo();
  // Cuts the request's waits to what is left of the deadline; false (and
  // the error text) when it has passed.
  bool ArmTimeouts();
  void SetProgress(int32_t progress);
  void SetProxyOption();
  bool OpenFiles(const std::vector<std::u16string>& attachFiles, TAttachmentFiles& files);
  void NoteSent(const TAttachmentFiles& files, size_t index);

  TSendDeadline FDeadline;
  std::string FServer, FUrl;
  uint32_t FSslFlags = 0;
  uint16_t FPort = 0;
  bool FIgnoreRedirect = false;
  std::u16string FBugTrackerUser, FBugTrackerPassword, FHttpAuthUser, FHttpAuthPassword;
  void* FSession = nullptr;
  void* FConnect = nullptr;
  void* FRequest = nullptr;
  uint32_t FLastErrorNo = 0;
  std::u16string FLastErrorStr;
  IProgressAlert* FPA = nullptr;
  TMailProgressTexts FTexts;  // the step texts of the sending window
  std::vector<bool> FSentFiles;
  bool FRetrySend = false;
  // No proxy is configured; discovery may find one, tried once.
  std::u16string FProxy, FProxyBypass;
  bool FProxyDone = false;
  bool FServerAuthDone = false;
  uint32_t FServerAuthScheme = 0;
  bool FAuthRequested = false, FAuthAccepted = false;
  std::string FLastRedirect;
  // Tracker state.
  std::string FScript;
  bool FServerOk = false, FLogonOk = false, FSendingFile = false;
  std::u16string FVersion;
  std::vector<std::u16string> FCategories, FUsers, FUserIds, FUserProjects, FProjectIds, FPriorityIds,
      FSeverityIds;
  std::vector<std::u16string> FProjects, FAreas, FAreaProjects, FPriorities, FSeverities, FOss, FPlatforms,
      FVersions, FVersionProjects;
};
