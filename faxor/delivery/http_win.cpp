/*
 * Talks HTTP through WinHTTP loaded at run time, for form posts and the bug tracker calls. A
 * TWinHttp keeps one session, one connection and one current request. A call goes OpenRequest,
 * AddHeaderData, SendRequest (which also writes the head), SendData or SendFile for the rest, then
 * ReceiveResponse; Get and InternalPost repeat this for up to four rounds while ReceiveResponse
 * sets FRetrySend. Each blocking call is cut to the time left in FDeadline through ArmTimeouts and
 * THandlingWait. Proxy discovery and the server authentication scheme are settled once inside
 * these calls and kept for the object's life.
 */
#include "faxor/delivery/http_win.h"

#include <winhttp.h>
#include <shellapi.h>

#include "faxor/delivery/http_text.h"
#include "faxor/delivery/mail_text.h"
#include "faxor/handling/handling_progress_win.h"
#include "support/coding.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// The WinHTTP entry points, looked up once per process.
struct TWinHttpApi {
  // True only when every entry fetched through get was found. The two proxy entries may be null
  // without clearing it, and only AutoConfigProxy calls them, after checking.
  bool ok = false;
  decltype(&::WinHttpOpen) Open;
  decltype(&::WinHttpConnect) Connect;
  decltype(&::WinHttpOpenRequest) OpenRequest;
  decltype(&::WinHttpAddRequestHeaders) AddRequestHeaders;
  decltype(&::WinHttpSendRequest) SendRequest;
  decltype(&::WinHttpSetOption) SetOption;
  decltype(&::WinHttpSetTimeouts) SetTimeouts;
  decltype(&::WinHttpWriteData) WriteData;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse;
  decltype(&::WinHttpQueryHeaders) QueryHeaders;
  decltype(&::WinHttpQueryAuthSchemes) QueryAuthSchemes;
  decltype(&::WinHttpSetCredentials) SetCredentials;
  decltype(&::WinHttpQueryDataAvailable) QueryDataAvailable;
  decltype(&::WinHttpReadData) ReadData;
  decltype(&::WinHttpCloseHandle) CloseHandle;
  // Proxy discovery (optional: without them no proxy is looked for).
  decltype(&::WinHttpGetIEProxyConfigForCurrentUser) GetIEProxyConfig;
  decltype(&::WinHttpGetProxyForUrl) GetProxyForUrl;
};

// A WinHTTP call that talks to the server ends within its time-outs (name
// resolution, connection, sending, receiving: kHttpTimeout each). While it
// runs the stall watch counts the handling as alive; its return is progress.
constexpr DWORD kHttpCallBound = 4 * kHttpTimeout;

const TWinHttpApi& Api() {
  // A function-local static, so the library is loaded and looked up once, on the first call (the
  // constructor makes it), and stays loaded. On a failed load every entry stays null and ok stays
  // false.
  static const TWinHttpApi api = [] {
    TWinHttpApi a{};
    HMODULE lib = LoadLibraryW(L"winhttp.dll");
    if (lib == nullptr) return a;
    bool all = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
      all = all && fn != nullptr;
    };
    get(a.Open, "WinHttpOpen");
    get(a.Connect, "WinHttpConnect");
    get(a.OpenRequest, "WinHttpOpenRequest");
    get(a.AddRequestHeaders, "WinHttpAddRequestHeaders");
    get(a.SendRequest, "WinHttpSendRequest");
    get(a.SetOption, "WinHttpSetOption");
    get(a.SetTimeouts, "WinHttpSetTimeouts");
    get(a.WriteData, "WinHttpWriteData");
    get(a.ReceiveResponse, "WinHttpReceiveResponse");
    get(a.QueryHeaders, "WinHttpQueryHeaders");
    get(a.QueryAuthSchemes, "WinHttpQueryAuthSchemes");
    get(a.SetCredentials, "WinHttpSetCredentials");
    get(a.QueryDataAvailable, "WinHttpQueryDataAvailable");
    get(a.ReadData, "WinHttpReadData");
    get(a.CloseHandle, "WinHttpCloseHandle");
    a.GetIEProxyConfig = reinterpret_cast<decltype(a.GetIEProxyConfig)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "WinHttpGetIEProxyConfigForCurrentUser")));
    a.GetProxyForUrl = reinterpret_cast<decltype(a.GetProxyForUrl)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "WinHttpGetProxyForUrl")));
    a.ok = all;
    return a;
  }();
  return api;
}

std::u16string Wide(std::string_view text) { return TextOfAnsi(text); }

}  // namespace

TWinHttp::TWinHttp(const std::string& url, bool ssl, uint16_t port, bool ignoreRedirect,
                   const std::u16string& httpAuthUser, const std::u16string& httpAuthPassword,
                   const std::u16string& bugTrackerUser, const std::u16string& bugTrackerPassword,
                   IProgressAlert* pa, const TMailProgressTexts& texts)
    : FSslFlags(ssl ? WINHTTP_FLAG_SECURE : 0),
      FPort(port),
      FIgnoreRedirect(ignoreRedirect),
      FBugTrackerUser(bugTrackerUser),
      FBugTrackerPassword(bugTrackerPassword),
      FHttpAuthUser(httpAuthUser),
      FHttpAuthPassword(httpAuthPassword),
      FPA(pa),
      FTexts(texts) {
  // FServer is the host with any port written in the address. FUrl is the base path that Post and
  // the tracker calls build on.
  THttpTarget target = SplitHttpUrl(url);
  FServer = target.server;
  FUrl = target.url;
  Api();
}

TWinHttp::~TWinHttp() {
  const TWinHttpApi& api = Api();
  if (api.ok) {
    // Closed request first, then connection, then session, the reverse of their creation; handles
    // can exist only when ok is true.
    if (FRequest != nullptr) api.CloseHandle(FRequest);
    if (FConnect != nullptr) api.CloseHandle(FConnect);
    if (FSession != nullptr) api.CloseHandle(FSession);
  }
  if (FPA != nullptr) FPA->Close();
}

bool TWinHttp::ArmTimeouts() {
  const DWORD left = FDeadline.Left();
  if (left == 0) {
    FLastErrorNo = ERROR_WINHTTP_TIMEOUT;
    FLastErrorStr = u"Send deadline passed";
    return false;
  }
  // Sending a request resolves, connects and sends one after the other:
  // together they keep within what is left.
  const int step = static_cast<int>(std::min<DWORD>(kHttpTimeout, std::max<DWORD>(left / 3, 1)));
  const int receive = static_cast<int>(std::min<DWORD>(kHttpTimeout, left));
  if (FRequest != nullptr) Api().SetTimeouts(FRequest, step, step, step, receive);
  return true;
}

void TWinHttp::SetLastErrorNo() {
  // Reads the thread's last error, so it must follow the failing call with no other API call in
  // between.
  FLastErrorNo = GetLastError();
  FLastErrorStr = ErrorText(FLastErrorNo);
}

void TWinHttp::SetProgress(int32_t progress) {
  if (FPA != nullptr) FPA->SetPosition(progress);
}

bool TWinHttp::Connect() {
  const TWinHttpApi& api = Api();
  // The session and connection are made once per object; a failed connection is not tried again by
  // later calls.
  if (FSession != nullptr) return FConnect != nullptr;
  if (!api.ok || !ArmTimeouts()) return false;
  FSession = api.Open(L"Faxor/4.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
  if (FSession == nullptr) {
    SetLastErrorNo();
    return false;
  }
  // Session time-outs are fixed at creation to what the deadline then allows; each request gets
  // its own from ArmTimeouts.
  const int wait = static_cast<int>(FDeadline.Bound(kHttpTimeout));
  api.SetTimeouts(FSession, wait, wait, wait, wait);
  FConnect = api.Connect(FSession, WideText(Wide(FServer)), FPort, 0);
  if (FConnect == nullptr) SetLastErrorNo();
  return FConnect != nullptr;
}

bool TWinHttp::OpenRequest(const std::string& url, const std::string& verb) {
  const TWinHttpApi& api = Api();
  if (!Connect()) return false;
  if (FRequest != nullptr) {
    api.CloseHandle(FRequest);
    FRequest = nullptr;
  }
  FRequest = api.OpenRequest(FConnect, WideText(Wide(verb)), WideText(Wide(url)), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, FSslFlags);
  if (FRequest == nullptr) {
    SetLastErrorNo();
    return false;
  }
  // WinHTTP's own redirect following is off; certificate checks stay on.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  // With redirects off, a 3xx reaches ReceiveResponse, which decides whether to follow it, show it
  // or fail.
  api.SetOption(FRequest, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  // A scheme chosen on an earlier 401 is applied to every later request of the object, such as a
  // Get that follows a redirect.
  if (FServerAuthScheme != 0)
    api.SetCredentials(FRequest, WINHTTP_AUTH_TARGET_SERVER, FServerAuthScheme,
                       WideText(FHttpAuthUser), WideText(FHttpAuthPassword), nullptr);
  SetProxyOption();
  return ArmTimeouts();
}

void TWinHttp::SetProxyOption() {
  if (FRequest == nullptr || FProxy.empty()) return;
  // Only a named proxy found by AutoConfigProxy is set; an empty bypass list is passed as null.
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, const_cast<wchar_t*>(WideText(FProxy)),
                          FProxyBypass.empty() ? nullptr : const_cast<wchar_t*>(WideText(FProxyBypass))};
  Api().SetOption(FRequest, WINHTTP_OPTION_PROXY, &info, sizeof info);
}

bool TWinHttp::AutoConfigProxy() {
  const TWinHttpApi& api = Api();
  if (FSession == nullptr || FRequest == nullptr || api.GetIEProxyConfig == nullptr) return false;
  // Takes a string WinHTTP returned, frees it with GlobalFree and nulls the pointer. All three
  // user strings are taken before any branch, so each is freed on every path.
  auto take = [](wchar_t*& text) {
    std::u16string value = text != nullptr ? FromWide(text) : std::u16string();
    if (text != nullptr) GlobalFree(text);
    text = nullptr;
    return value;
  };
  // Any exception during discovery is swallowed; the proxy then stays as it was, and the option
  // set below and the return value reflect that.
  try {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    const bool haveUser = api.GetIEProxyConfig(&user) != FALSE;
    const std::u16string userProxy = take(user.lpszProxy), userBypass = take(user.lpszProxyBypass),
                         script = take(user.lpszAutoConfigUrl);
    // An explicit proxy in the user's settings wins. Otherwise automatic detection over DHCP and
    // DNS runs, with the user's configuration script address added when one is set.
    if (haveUser && !userProxy.empty()) {
      FProxy = userProxy;
      FProxyBypass = userBypass;
    } else if (api.GetProxyForUrl != nullptr) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      if (haveUser && !script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = WideText(script);
      }
      // Never the user's logon to whoever answers the discovery.
      options.fAutoLogonIfChallenged = FALSE;
      // The address asked about is the base address FServer + FUrl, not the path of the current
      // request.
      const std::u16string url = (FSslFlags != 0 ? u"https://" : u"http://") + Wide(FServer) + Wide(FUrl);
      WINHTTP_PROXY_INFO found{};
      bool got = false;
      // Discovery is skipped once the deadline has passed; otherwise it counts as alive for at
      // most what the deadline allows.
      if (!FDeadline.Passed()) {
        THandlingWait bounded(FDeadline.Bound(kHttpCallBound));
        got = api.GetProxyForUrl(FSession, WideText(url), &options, &found) != FALSE;
      }
      if (got) {
        const std::u16string proxy = take(found.lpszProxy), bypass = take(found.lpszProxyBypass);
        if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty()) {
          FProxy = proxy;
          FProxyBypass = bypass;
        }
      }
    }
  } catch (...) {
  }
  SetProxyOption();
  return !FProxy.empty();
}

bool TWinHttp::AddHeaderData(const std::string& headerData) {
  if (FRequest == nullptr) return false;
  if (!Api().AddRequestHeaders(FRequest, WideText(Wide(headerData)), static_cast<DWORD>(-1),
                               WINHTTP_ADDREQ_FLAG_ADD)) {
    SetLastErrorNo();
    return false;
  }
  return true;
}

bool TWinHttp::SendRequest(const std::string& sendData, uint32_t sizeOfAttachments) {
  // Cleared first, so a retry is decided only by what this round's ReceiveResponse reports.
  FRetrySend = false;
  if (FRequest == nullptr || !ArmTimeouts()) return false;
  const TWinHttpApi& api = Api();
  // The declared length covers the head and everything SendData and SendFile write later;
  // InternalPost keeps that sum within 32 bits.
  const DWORD total = static_cast<DWORD>(sendData.size() + sizeOfAttachments);
  bool ok;
  {
    THandlingWait bounded(FDeadline.Bound(kHttpCallBound));
    ok = api.SendRequest(FRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, 0);
  }
  // The first failed send without a proxy looks for one (once per object).
  if (!ok && !FProxyDone && FProxy.empty()) {
    // The first error is kept so that, when discovery finds nothing, the error reported is the
    // send's own and not one left by discovery.
    const DWORD error = GetLastError();
    FProxyDone = true;
    if (AutoConfigProxy() && ArmTimeouts()) {
      THandlingWait bounded(FDeadline.Bound(kHttpCallBound));
      ok = api.SendRequest(FRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, 0);
    } else {
      SetLastError(error);
    }
  }
  // The head is written right after the request is sent; empty data, as in a Get, writes nothing.
  if (ok && !sendData.empty()) ok = SendData(sendData);
  else if (!ok) SetLastErrorNo();
  return ok;
}

bool TWinHttp::SendData(std::string_view data) {
  DWORD written = 0;
  if (!ArmTimeouts()) return false;
  bool ok;
  {
    THandlingWait bounded(FDeadline.Bound(kHttpCallBound));
    ok = Api().WriteData(FRequest, data.data(), static_cast<DWORD>(data.size()), &written) != FALSE;
  }
  if (!ok || written != data.size()) {
    SetLastErrorNo();
    return false;
  }
  return true;
}

bool TWinHttp::ReceiveResponse(std::string& reply, bool redirectIsSuccess) {
  const TWinHttpApi& api = Api();
  // Both are cleared first, so on every return they describe only this answer.
  reply.clear();
  FLastRedirect.clear();
  if (FRequest == nullptr || !ArmTimeouts()) return false;
  bool received;
  {
    THandlingWait bounded(FDeadline.Bound(kHttpCallBound));
    received = api.ReceiveResponse(FRequest, nullptr) != FALSE;
  }
  if (!received) {
    // A resend request is retried only while no server authentication scheme is in use.
    FRetrySend = FServerAuthScheme == 0 && GetLastError() == ERROR_WINHTTP_RESEND_REQUEST;
    SetLastErrorNo();
    return false;
  }
  DWORD status = 0, size = sizeof status;
  if (!api.QueryHeaders(FRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return false;
  switch (JudgeHttpStatus(status)) {
    case THttpVerdict::hvSuccess:
      // After a 401 asked for credentials, a success marks them as accepted.
      FAuthAccepted = FAuthRequested;
      break;
    case THttpVerdict::hvRedirect: {
      DWORD length = 0;
      // The first query, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER and give the
      // size in bytes. A missing header, an empty one or one over 64 KiB fails the call.
      api.QueryHeaders(FRequest, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &length,
                       WINHTTP_NO_HEADER_INDEX);
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0 || length > 64 * 1024) return false;
      std::u16string target(length / 2 + 1, u'\0');
      if (!api.QueryHeaders(FRequest, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, target.data(),
                            &length, WINHTTP_NO_HEADER_INDEX))
        return false;
      // The second query reports the bytes written without the terminator, so half of that is the
      // count of UTF-16 units kept.
      target.resize(length / 2);
      FLastRedirect = NarrowText(target);
      // When redirects are not success, FLastRedirect is left for the caller to follow and the
      // call fails.
      if (!redirectIsSuccess) return false;
      // The target is opened in the shell only when redirects are not ignored and
      // IsOpenableRedirect passes it. The reply stays empty.
      if (!FIgnoreRedirect && IsOpenableRedirect(FLastRedirect))
        ShellExecuteA(nullptr, nullptr, FLastRedirect.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      FAuthAccepted = FAuthRequested;
      return true;  // the script's answer is only the redirect
    }
    case THttpVerdict::hvServerAuth: {
      // A second 401 after credentials were asked for means they were refused.
      if (FAuthRequested) FAuthAccepted = false;
      else FAuthRequested = true;
      // The scheme is picked once per object and only when there is a user name. FRetrySend tells
      // Get and InternalPost to send again with the credentials set.
      if (!FServerAuthDone && !FHttpAuthUser.empty()) {
        DWORD supported = 0, first = 0, target = 0;
        if (api.QueryAuthSchemes(FRequest, &supported, &first, &target)) {
          FServerAuthDone = true;
          FServerAuthScheme = PickAuthScheme(supported);
          if (FServerAuthScheme != 0)
            FRetrySend = api.SetCredentials(FRequest, WINHTTP_AUTH_TARGET_SERVER, FServerAuthScheme,
                                            WideText(FHttpAuthUser), WideText(FHttpAuthPassword), nullptr);
        }
      }
      return false;
    }
    default:
      return false;  // proxy authentication is never configured; other statuses fail
  }
  // The body, up to the cap and within the deadline.
  DWORD start = GetTickCount();
  for (;;) {
    DWORD available = 0;
    // Each read is re-armed against the deadline; a passed deadline drops what was read.
    if (!ArmTimeouts()) {
      reply.clear();
      return false;
    }
    THandlingWait bounded(FDeadline.Bound(kHttpCallBound));
    if (!api.QueryDataAvailable(FRequest, &available) || available == 0) break;
    // Size and total time are checked before each read. A reply that would pass kHttpReplyMaxBytes
    // or outlast kHttpReplyDeadline is dropped; the unsigned tick difference stays right across a
    // wrap of GetTickCount.
    if (reply.size() + available > kHttpReplyMaxBytes || GetTickCount() - start > kHttpReplyDeadline) {
      reply.clear();
      FLastErrorStr = u"Reply too long";
      return false;
    }
    size_t at = reply.size();
    reply.resize(at + available);
    DWORD read = 0;
    if (!api.ReadData(FRequest, reply.data() + at, available, &read)) {
      reply.resize(at);
      break;
    }
    reply.resize(at + read);
    if (read < available) break;
  }
  // Entities are decoded over the whole body before callers such as FogBugzCall extract elements
  // from it.
  DecodeReplyEntities(reply);
  return true;
}

bool TWinHttp::SendAttachmentCall(HANDLE file, uint32_t fileSize, const std::string& sendData, uint32_t extra,
                                  const std::function<bool()>& finish) {
  // The progress area and position are remembered so every round starts its display from the same
  // point.
  const int32_t area0 = FPA != nullptr ? FPA->GetCurrentArea() : 0;
  const int32_t pos0 = FPA != nullptr ? FPA->GetPosition() : 0;
  bool sent = false;
  for (int round = 0; round < 4; ++round) {
    if (FPA != nullptr) {
      FPA->SetCurrentArea(area0);
      FPA->SetPosition(pos0);
    }
    // The first round sends straight away, so the caller must already have sent the request with
    // sendData and extra. Later rounds send the request again themselves, and only when FRetrySend
    // is set.
    sent = SendFile(file, fileSize, true) && finish();
    if (sent || !FRetrySend || !SendRequest(sendData, extra)) break;
  }
  if (FPA != nullptr) FPA->AreaDone();
  return sent;
}

bool TWinHttp::ScanFile(HANDLE file, uint32_t fileSize, TBoundaryScan& scan) {
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  // Starts a new part, so the file's first bytes are not joined to the end of the part before.
  scan.BeginPart();
  std::string buf(64 * 1024, '\0');
  for (uint32_t remaining = fileSize; remaining > 0;) {
    const DWORD want = std::min<DWORD>(static_cast<DWORD>(buf.size()), remaining);
    DWORD got = 0;
    if (!ReadFile(file, buf.data(), want, &got, nullptr) || got != want) return false;
    scan.Feed(std::string_view(buf.data(), got));
    remaining -= got;
  }
  return true;
}

bool TWinHttp::SendFile(HANDLE file, uint32_t fileSize, bool base64) {
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  // 24576 is a multiple of 3, so no block's Base64 is padded and the pieces join into the encoding
  // of the whole file. Raw blocks are 32768 bytes. The file is rewound first because ScanFile and
  // earlier rounds have read it.
  const DWORD block = base64 ? 1536 * 16 : 2048 * 16;  // multiples of 3 join into one Base64 text
  std::string buf(block, '\0');
  uint32_t remaining = fileSize;
  while (remaining > 0) {
    DWORD want = std::min<DWORD>(block, remaining), got = 0;
    if (!ReadFile(file, buf.data(), want, &got, nullptr) || got != want) return false;
    std::string_view piece(buf.data(), got);
    // The Base64 text is a temporary that lives until the end of the full expression, after
    // SendData returns.
    if (!SendData(base64 ? std::string_view(Base64Encode(piece)) : piece)) return false;
    remaining -= got;
    // Per mille of the file: 32768 of 100000 bytes sent gives 327. An empty file skips the loop,
    // so there is no division by zero.
    SetProgress(static_cast<int32_t>(static_cast<uint64_t>(fileSize - remaining) * 1000 / fileSize));
  }
  return true;
}

std::string TWinHttp::Get(const std::string& url) {
  std::string result;
  if (!OpenRequest(url, "GET")) return result;
  // Up to four rounds on one request, repeated only when ReceiveResponse set FRetrySend. An empty
  // result stands for failure and for an empty body alike.
  for (int round = 0; round < 4; ++round) {
    if (!SendRequest({}, 0)) break;
    if (ReceiveResponse(result) || !FRetrySend) break;
  }
  return result;
}

bool TWinHttp::InternalPost(const std::string& url, const std::u16string& mailFrom,
                            const TAttachmentFiles& files, const std::vector<std::u16string>& fileSendAs,
                            const std::vector<std::u16string>& fileFields, IFaxorFields* fields,
                            std::string& reply, bool followRedirect) {
  std::vector<TFormField> formFields;
  if (fields != nullptr)
    for (int32_t i = 0; i < fields->GetItemCount(); ++i) {
      std::u16string name = fields->GetItem(i);
      formFields.push_back(FormField(name, fields->GetContent(name)));
    }
  // The files go out as they are: the boundary must be one none of them
  // holds (each is read through once for it).
  TBoundaryScan scan;
  for (const TFormField& field : formFields) {
    scan.BeginPart();
    scan.Feed(field.body);
  }
  for (size_t i = 0; i < files.handles.size(); ++i)
    if (files.handles[i] != INVALID_HANDLE_VALUE && !ScanFile(files.handles[i], files.sizes[i], scan)) return false;
  const std::string boundary = scan.Choose();
  std::string head;
  for (const TFormField& field : formFields) head += MultipartFieldPart(field, boundary);
  std::vector<std::string> partHeads(files.handles.size());
  uint64_t total = 0;
  for (size_t i = 0; i < files.handles.size(); ++i) {
    if (files.handles[i] == INVALID_HANDLE_VALUE) continue;
    // A missing field name or send-as name is taken as empty.
    partHeads[i] = MultipartFilePartHead(i < fileFields.size() ? fileFields[i] : u"",
                                         i < fileSendAs.size() ? fileSendAs[i] : u"", boundary);
    total += partHeads[i].size() + files.sizes[i];
  }
  const std::string closing = MultipartClosing(boundary);
  total += closing.size();
  // total counts the file parts and the closing; SendRequest adds the head's size, and the sum
  // must fit the 32-bit length WinHTTP is given.
  if (total + head.size() > 0xFFFFFFFFull) return false;
  if (!OpenRequest(url, "POST")) return false;
  AddHeaderData("Content-Type: multipart/form-data; boundary=" + boundary);
  if (!mailFrom.empty()) AddHeaderData("From: " + FormatMailAddress(mailFrom, true));
  int32_t area = FPA != nullptr ? FPA->GetCurrentArea() : 0;
  int32_t position = FPA != nullptr ? FPA->GetPosition() : 0;
  // Each round resets the progress display, sends the request and head again and rewrites every
  // file from its start.
  for (int round = 0; round < 4; ++round) {
    if (FPA != nullptr) {
      FPA->SetCurrentArea(area);
      FPA->SetPosition(position);
    }
    if (!SendRequest(head, static_cast<uint32_t>(total))) return false;
    for (size_t i = 0; i < files.handles.size(); ++i) {
      if (files.handles[i] == INVALID_HANDLE_VALUE) continue;
      if (!SendData(partHeads[i]) || !SendFile(files.handles[i], files.sizes[i], false)) return false;
      if (FPA != nullptr) FPA->AreaDone();
    }
    if (!SendData(closing)) return false;
    // When following redirects, a 3xx is not success here, which leaves FLastRedirect set for the
    // branch below; otherwise a redirect counts as the answer.
    if (ReceiveResponse(reply, !followRedirect)) return true;
    if (followRedirect && !FLastRedirect.empty()) {
      // The request was taken; its answer is where the redirect points.
      for (int hop = 0; hop < 4; ++hop) {
        // At most four hops, each only to a path on the same server; a target elsewhere fails. Get
        // leaves FLastRedirect set when it meets another redirect.
        const std::string path = SameServerPath(FLastRedirect, FServer);
        if (path.empty()) return false;
        reply = Get(path);
        // The chain ends at the first answer that is not a redirect, and it succeeds only with a
        // non-empty body.
        if (FLastRedirect.empty()) return !reply.empty();
      }
      return false;
    }
    if (!FRetrySend) return false;
  }
  return false;
}

bool TWinHttp::Post(const std::u16string& mailFrom, IFaxorFields* fields,
                    const std::vector<std::u16string>& attachFiles,
                    const std::vector<std::u16string>& attachSendAs,
                    const std::vector<std::u16string>& attachFields) {
  TAttachmentFiles files;
  if (!OpenFiles(attachFiles, files)) return false;
  std::string reply;
  // The post goes to the base path FUrl. Each opened file is marked sent only when the whole post
  // succeeded.
  bool ok = InternalPost(FUrl, mailFrom, files, attachSendAs, attachFields, fields, reply);
  if (ok)
    for (size_t i = 0; i < files.handles.size(); ++i) NoteSent(files, i);
  CloseAttachmentFiles(files);
  return ok;
}

bool TWinHttp::OpenFiles(const std::vector<std::u16string>& attachFiles, TAttachmentFiles& files) {
  // One flag per requested file, all false, reset on every post; NoteSent sets them.
  FSentFiles.assign(attachFiles.size(), false);
  if (!OpenAttachmentFiles(FPA, FTexts, attachFiles, false, false, files)) {
    // A failed open closes whatever was opened, so callers return without closing.
    CloseAttachmentFiles(files);
    return false;
  }
  if (FPA != nullptr) FPA->AreaDone();
  return true;
}

void TWinHttp::NoteSent(const TAttachmentFiles& files, size_t index) {
  // Marks only an index inside both lists whose file was opened.
  if (index < FSentFiles.size() && index < files.handles.size() && files.handles[index] != INVALID_HANDLE_VALUE)
    FSentFiles[index] = true;
}
