// Runs deliveries for the network tests (tests/delivery/smtp_check.py):
//   delivery_client JOBFILE
// The job file (UTF-8) holds jobs separated by empty lines, each of
// "key=value" lines: kind (smtp, deliver, direct, mx, dnsservers, trust, post, mailto,
// mapi, fogbugz, bugzilla), file, url, field, attachfield, sendas, log,
// answer, hidden, server, port, ssl, tls, user,
// password, from, to, subject, body ("\n" stands for a line break), attach
// (a file; repeated), deadline (of the send, in milliseconds). One line per
// job goes to standard output:
//   job=N ok=0|1 ms=ELAPSED error=TEXT   (mx: result=HOST; mapi: result=0|1|2;
//                                        post: also proxy=THE PROXY FOUND)
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faxor/delivery/dns_win.h"
#include "faxor/delivery/http_win.h"
#include "faxor/delivery/mapi_win.h"
#include "faxor/report/fields.h"
#include "faxor/delivery/smtp_win.h"
#include "faxor/handling/sends_win.h"
#include "support/text.h"

namespace {

// Holds one job. Single-valued keys go into values, where a later line with the same key
// overwrites the earlier one; the repeatable keys attach, attachfield, field and sendas are kept
// in file order.
struct TJob {
  std::map<std::string, std::string> values;
  std::vector<std::string> attach, attachFields, fields, sendAs;
  // Turns each backslash followed by n into CR LF, keeps other backslashes, and converts UTF-8 to
  // UTF-16. A literal "a\nb" becomes "a", CR LF, "b"; a missing key gives empty text.
  std::u16string Text(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return {};
    std::string v = it->second, out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
        out += "\r\n";
        ++i;
      } else {
        out += v[i];
      }
    }
    return Utf8ToText(out);
  }
  std::string Raw(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  // atoi yields 0 for a missing or non-numeric value, so port 0, ssl and tls off, and the default
  // deadline follow.
  int Int(const std::string& key) const { return std::atoi(Raw(key).c_str()); }
};

std::u16string BaseName(const std::u16string& path) {
  // Splits at the last backslash or slash: "C:\x/y.txt" gives "y.txt", and a path with neither is
  // returned whole.
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

void Run(int index, const TJob& job) {
  // Taken before any work, so ms covers opening files and setting up as well as the send.
  DWORD start = GetTickCount();
  // "deadline=MS": the deadline of each way of sending (else the default).
  SetSendDeadline(job.Int("deadline") > 0 ? static_cast<DWORD>(job.Int("deadline")) : 300000);
  std::string kind = job.Raw("kind"), line;
  if (kind == "trust") {
    // Adds a certificate (DER file) to the machine's trusted roots.
    std::ifstream f(job.Raw("file"), std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // CERT_STORE_ADD_REPLACE_EXISTING replaces a matching certificate that is already there, so
    // repeating the job does not fail on a duplicate.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    bool ok = store != nullptr &&
              CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                               reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (store != nullptr) CertCloseStore(store, 0);
    line = std::string("ok=") + (ok ? "1" : "0");
  } else if (kind == "dnsservers") {
    std::string list;
    // The servers are joined without a trailing comma: {"a","b"} gives "a,b".
    for (const std::string& server : GetDnsServers()) list += (list.empty() ? "" : ",") + server;
    line = "result=" + list;
  } else if (kind == "mx") {
    // roots=ADDRESS,...: no DNS server, the referrals from these roots.
    std::vector<std::string> roots;
    // "a,,b" gives "a", "", "b", but a trailing comma adds no empty entry, because the loop stops
    // when the rest is empty.
    for (std::string rest = job.Raw("roots"); !rest.empty();) {
      const size_t comma = rest.find(',');
      roots.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    }
    const TSendDeadline deadline;
    std::string host = roots.empty() ? FindMailServer(job.Raw("to"), deadline)
                                     : FindMailServerFrom(job.Raw("to"), {}, roots, deadline);
    line = "result=" + host;
  } else if (kind == "smtp") {
    bool ok = false;
    std::u16string error;
    {
      TSmtp smtp(job.Raw("server"), static_cast<uint16_t>(job.Int("port")), job.Int("ssl") != 0,
                 job.Int("tls") != 0, job.Text("user"), job.Text("password"));
      // Attachments are sent after SendMail and before Finalize, and each step runs only while ok
      // holds. After a failure, the attachment files are still opened and closed but no longer
      // sent.
      ok = smtp.SendMail(job.Text("from"), job.Text("to"), job.Text("subject"), job.Text("body"));
      for (size_t i = 0; i < job.attach.size(); ++i) {
        std::u16string path = Utf8ToText(job.attach[i]);
        HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // A file that cannot be opened is passed on as INVALID_HANDLE_VALUE with size 0.
        DWORD size = h == INVALID_HANDLE_VALUE ? 0 : GetFileSize(h, nullptr);
        // "sendas" names the attachments in order (else their file names).
        std::u16string name = i < job.sendAs.size() ? Utf8ToText(job.sendAs[i]) : BaseName(path);
        // "short=N": the file is announced N bytes longer than it is.
        if (ok) ok = smtp.SendFile(h, size + static_cast<DWORD>(job.Int("short")), nullptr, name);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      }
      if (ok) ok = smtp.Finalize();
      // The error text is copied out in every case, inside the block, because smtp ends with it.
      error = smtp.LastErrorStr();
    }
    line = std::string("ok=") + (ok ? "1" : "0") + " error=" + TextToUtf8(error);
  } else if (kind == "mailto") {
    bool ok = SendByMailtoHandler(job.Text("to"), job.Text("subject"), job.Text("body"));
    line = std::string("ok=") + (ok ? "1" : "0");
  } else if (kind == "mapi") {
    // The stand-in mail program (registered by the test) records into
    // "log" and answers "answer"; sendas names the attachments in order.
    SetEnvironmentVariableW(L"FAXOR_TEST_MAPI_LOG", reinterpret_cast<const wchar_t*>(job.Text("log").c_str()));
    SetEnvironmentVariableW(L"FAXOR_TEST_MAPI_ANSWER",
                            reinterpret_cast<const wchar_t*>(job.Text("answer").c_str()));
    std::vector<std::u16string> files, sendAs;
    for (const std::string& a : job.attach) files.push_back(Utf8ToText(a));
    for (const std::string& a : job.sendAs) sendAs.push_back(Utf8ToText(a));
    int result = SendByMapi(job.Text("to"), job.Text("subject"), job.Text("body"), job.Int("hidden") != 0, nullptr,
                            sendAs, files);
    line = "result=" + std::to_string(result);
  } else if (kind == "fogbugz") {
    std::vector<std::u16string> files, sendAs;
    // For fogbugz and bugzilla, sendas lines are not used; the attachments are always named by
    // their file names.
    for (const std::string& a : job.attach) {
      files.push_back(Utf8ToText(a));
      sendAs.push_back(BaseName(files.back()));
    }
    auto fields = TIFaxorFields::Create();
    fields->AcceptData();
    fields->Add(u"exception", u"access violation");
    TWinHttp http(job.Raw("url"), false, static_cast<uint16_t>(job.Int("port")), true, u"", u"",
                  job.Text("user"), job.Text("password"), nullptr);
    bool ok = http.UploadBugToFogBugz(job.Text("subject"), job.Text("body"), job.Text("project"),
                                      job.Text("area"), job.Text("assign"), job.Text("version"),
                                      job.Text("computer"), job.Text("from"), job.Text("crc"), fields.get(), files,
                                      sendAs, {});
    line = std::string("ok=") + (ok ? "1" : "0") + " error=" + TextToUtf8(http.LastErrorStr());
  } else if (kind == "bugzilla") {
    std::vector<std::u16string> files, sendAs;
    for (const std::string& a : job.attach) {
      files.push_back(Utf8ToText(a));
      sendAs.push_back(BaseName(files.back()));
    }
    TWinHttp http(job.Raw("url"), false, static_cast<uint16_t>(job.Int("port")), true, u"", u"",
                  job.Text("user"), job.Text("password"), nullptr);
    // tracker=mantis chooses Mantis; any other value, or none, chooses Bugzilla.
    bool mantis = job.Raw("tracker") == "mantis";
    bool ok = mantis ? http.UploadBugToMantis(job.Text("subject"), job.Text("body"), job.Text("project"),
                                              job.Text("area"), job.Text("assign"), job.Text("version"),
                                              job.Text("os"), job.Text("crc"), files, sendAs, {})
                     : http.UploadBugToBugZilla(job.Text("subject"), job.Text("body"), job.Text("project"),
                                                job.Text("area"), job.Text("assign"), job.Text("version"),
                                                job.Text("os"), job.Text("crc"), files, sendAs, {});
    line = std::string("ok=") + (ok ? "1" : "0") + " error=" + TextToUtf8(http.LastErrorStr());
  } else if (kind == "post") {
    // field=NAME:VALUE (repeated), attach with attachfield=NAME (repeated).
    auto fields = TIFaxorFields::Create();
    fields->AcceptData();
    // The text is split at the first colon, after a literal \n is turned into CR LF. "a:b:c" gives
    // the name "a" and the value "b:c"; text with no colon becomes a name with an empty value.
    for (const std::string& f : job.fields) {
      std::u16string text = Utf8ToText(f);
      ReplaceText(text, u"\\n", u"\r\n");
      size_t colon = text.find(u':');
      fields->Add(text.substr(0, colon), colon == std::u16string::npos ? u"" : text.substr(colon + 1));
    }
    std::vector<std::u16string> files, sendAs, names;
    for (size_t i = 0; i < job.attach.size(); ++i) {
      files.push_back(Utf8ToText(job.attach[i]));
      sendAs.push_back(i < job.sendAs.size() ? Utf8ToText(job.sendAs[i]) : BaseName(files.back()));
      // attachfield lines pair with the attachments by position. With three attachments and one
      // attachfield X, the names are X, file, file.
      names.push_back(i < job.attachFields.size() ? Utf8ToText(job.attachFields[i]) : u"file");
    }
    TWinHttp http(job.Raw("url"), job.Int("ssl") != 0, static_cast<uint16_t>(job.Int("port")),
                  job.Raw("ignoreredirect") != "0", job.Text("user"), job.Text("password"), u"", u"", nullptr);
    bool ok = http.Post(job.Text("from"), fields.get(), files, sendAs, names);
    line = std::string("ok=") + (ok ? "1" : "0") + " proxy=" + TextToUtf8(http.Proxy()) +
           " error=" + TextToUtf8(http.LastErrorStr());
  } else if (kind == "direct" || kind == "deliver") {
    TSmtpDelivery d;
    d.sender = job.Text("from");
    d.recipients = job.Text("to");
    d.subject = job.Text("subject");
    d.body = job.Text("body");
    // direct passes an empty server, and deliver passes the job's server.
    d.server = kind == "direct" ? std::string() : job.Raw("server");
    d.port = static_cast<uint16_t>(job.Int("port"));
    d.ssl = job.Int("ssl") != 0;
    d.tls = job.Int("tls") != 0;
    d.userName = job.Text("user");
    d.password = job.Text("password");
    for (const std::string& a : job.attach) {
      d.files.push_back(Utf8ToText(a));
      d.sendAs.push_back(BaseName(Utf8ToText(a)));
    }
    // A kind not handled here leaves line empty, so the output is "job=N  ms=T".
    line = std::string("ok=") + (DeliverBySmtp(d) ? "1" : "0");
  }
  // Flushed after each job so that a test reading the pipe sees each line as soon as the job is
  // done.
  std::printf("job=%d %s ms=%lu\n", index, line.c_str(), GetTickCount() - start);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // As the registered mail program: "record FILE ..." writes the whole
  // command line (UTF-8) to FILE.
  if (argc >= 3 && std::string(argv[1]) == "record") {
    // In this mode the whole command line is written, including the program as it was named.
    std::ofstream out(argv[2], std::ios::binary);
    out << TextToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
    return 0;
  }
  // Otherwise exactly one argument is required; with any other count the program exits with 2 and
  // prints nothing.
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string line;
  TJob job;
  int index = 0;
  // Runs the job only if it has at least one single-valued key, then resets it. index counts only
  // the jobs that ran, so a block of nothing but attach lines is dropped and numbers no job.
  auto flush = [&] {
    if (!job.values.empty()) Run(index++, job);
    job = {};
  };
  while (std::getline(in, line)) {
    // Removing CR lets job files with CR LF lines parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    size_t eq = line.find('=');
    // Lines without '=' are ignored. The split is at the first '=', so "body=a=b" gives the value
    // "a=b".
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "attach") job.attach.push_back(value);
    else if (key == "attachfield") job.attachFields.push_back(value);
    else if (key == "field") job.fields.push_back(value);
    else if (key == "sendas") job.sendAs.push_back(value);
    else job.values[key] = value;
  }
  // Runs the last job even when the file does not end with an empty line.
  flush();
  return 0;
}
