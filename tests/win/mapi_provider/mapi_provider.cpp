// A stand-in Simple MAPI mail program for the tests of SendByMapi. The
// system's mapi32.dll hands MAPISendMail to the DLL that the registry names
// for the default mail client (Software\Clients\Mail); this one writes what
// it got to the file named by FAXOR_TEST_MAPI_LOG (appending, UTF-8 as
// given: the texts are the caller's 8-bit ones) and answers the number in
// FAXOR_TEST_MAPI_ANSWER (0 success, 1 the user cancelled, others errors).
#include <windows.h>
#include <mapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Env(const char* name) {
  char value[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

std::string Text(const char* text) { return text == nullptr ? "(null)" : text; }

}  // namespace

extern "C" __declspec(dllexport) ULONG __stdcall MAPISendMail(LHANDLE session, ULONG_PTR uiParam,
                                                               lpMapiMessage message, FLAGS flags,
                                                               ULONG reserved) {
  std::string log = "call\nflags=" + std::to_string(flags) + "\nparent=" + std::to_string(uiParam) + "\n";
  if (message != nullptr) {
    log += "subject=" + Text(message->lpszSubject) + "\nbody=" + Text(message->lpszNoteText) + "\n";
    for (ULONG i = 0; i < message->nRecipCount; ++i) {
      const MapiRecipDesc& r = message->lpRecips[i];
      log += "recip=" + std::to_string(r.ulRecipClass) + "|" + Text(r.lpszName) + "|" + Text(r.lpszAddress) + "\n";
    }
    for (ULONG i = 0; i < message->nFileCount; ++i) {
      const MapiFileDesc& f = message->lpFiles[i];
      const DWORD attributes = f.lpszPathName ? GetFileAttributesA(f.lpszPathName) : INVALID_FILE_ATTRIBUTES;
      log += "file=" + Text(f.lpszPathName) + "|" + Text(f.lpszFileName) + "|" +
             (attributes != INVALID_FILE_ATTRIBUTES ? "exists" : "missing") + "\n";
    }
  }
  const std::string path = Env("FAXOR_TEST_MAPI_LOG");
  if (!path.empty()) {
    if (FILE* out = std::fopen(path.c_str(), "ab")) {
      std::fwrite(log.data(), 1, log.size(), out);
      std::fclose(out);
    }
  }
  const std::string answer = Env("FAXOR_TEST_MAPI_ANSWER");
  return answer.empty() ? SUCCESS_SUCCESS : static_cast<ULONG>(std::strtoul(answer.c_str(), nullptr, 10));
}
