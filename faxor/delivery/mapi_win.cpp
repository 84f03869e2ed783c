/*
 * Hands a report to the user's mail program in one of two ways. SendByMapi loads the Simple MAPI
 * library at run time and turns recipients and files into narrow texts held in vectors for the
 * whole call. It fills MAPI's descriptor arrays with pointers into those texts and calls
 * MAPISendMail, with the compose window unless the send is hidden and has recipients. Around that
 * call it takes a topmost parent out of the topmost band, lets the main thread run and tells the
 * stall watch how long to wait. SendByMailtoHandler reads the registered mailto command, builds a
 * command line from it and starts that program without waiting.
 */
#include "faxor/delivery/mapi_win.h"

#include <mapi.h>

#include "faxor/delivery/mail_text.h"
#include "faxor/delivery/shell_mail.h"
#include "faxor/handling/handling_progress_win.h"
#include "faxor/handling/threads_win.h"
#include "support/process_blocked_win.h"
#include "support/system_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// The top bit of GetVersion is clear on the NT family; the mailto command line is built with this
// flag.
bool IsNtFamily() { return (GetVersion() & 0x80000000u) == 0; }

}  // namespace

int SendByMapi(const std::u16string& recipients, const std::u16string& subject, const std::u16string& body,
               bool hidden, HWND parent, const std::vector<std::u16string>& sendAs,
               const std::vector<std::u16string>& files) {
  // When ProcessIsBlocked reports true for 250, nothing is tried and 0 means not sent.
  if (ProcessIsBlocked(250)) return 0;
  HMODULE lib = LoadLibraryW(L"mapi32.dll");
  if (lib == nullptr) return 0;
  auto send = reinterpret_cast<LPMAPISENDMAIL>(reinterpret_cast<void*>(GetProcAddress(lib, "MAPISendMail")));
  if (send == nullptr) return 0;

  std::u16string list = recipients;
  int count = CountMailAddresses(list);
  // The texts live until MAPISendMail has returned.
  std::vector<std::string> names, addresses;
  // Items are counted from 1, and each address gets the SMTP address type prefix.
  for (int i = 1; i <= count; ++i) {
    TMapiRecipient r = SplitMapiRecipient(ItemOf(list, i, u','));
    names.push_back(NarrowText(r.name));
    addresses.push_back("SMTP:" + NarrowText(r.address));
  }
  // The descriptors are filled only after the text vectors are complete, since a later push_back
  // could move the buffers that the pointers refer to.
  std::vector<MapiRecipDesc> recips(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    recips[i].ulRecipClass = MAPI_TO;
    recips[i].lpszName = names[i].data();
    recips[i].lpszAddress = addresses[i].data();
  }
  std::vector<std::string> paths, shown;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = NarrowText(files[i]);
    // A path whose ANSI form does not read back as the same text, for example one with characters
    // outside the code page, is given by its short path instead.
    if (TextOfAnsi(path) != files[i]) path = NarrowText(ShortPathOf(files[i]));
    paths.push_back(path);
    shown.push_back(NarrowText(i < sendAs.size() ? sendAs[i] : std::u16string()));
  }
  std::vector<MapiFileDesc> fileDescs(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // A position of 0xFFFFFFFF tells MAPI not to place the attachment inside the body text.
    fileDescs[i].nPosition = 0xFFFFFFFF;
    fileDescs[i].lpszPathName = paths[i].data();
    fileDescs[i].lpszFileName = shown[i].data();
  }
  std::string subject8 = NarrowText(subject), body8 = NarrowText(body);
  MapiMessage message{};
  message.lpszSubject = subject8.data();
  message.lpszNoteText = body8.data();
  message.nRecipCount = static_cast<ULONG>(recips.size());
  message.lpRecips = recips.empty() ? nullptr : recips.data();
  message.nFileCount = static_cast<ULONG>(fileDescs.size());
  message.lpFiles = fileDescs.empty() ? nullptr : fileDescs.data();
  // The compose window is left out only for a hidden send with at least one recipient; a hidden
  // send to nobody still shows it.
  ULONG flags = hidden && count > 0 ? 0 : MAPI_LOGON_UI | MAPI_DIALOG;

  // A topmost parent is made not topmost for the call, so the mail program's window can come above
  // it, and is made topmost again afterwards.
  bool topMost = parent != nullptr && (GetWindowLongW(parent, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  if (topMost) SetWindowPos(parent, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  bool released = LetMainThreadRun();
  ULONG result;
  {
    // A mail program's dialog that runs its loop in this thread beats for
    // the stall watch while it is open; one that runs in the mail program's
    // own process cannot, and the user may write for as long as he likes:
    // with a dialog, the call counts as a wait of a day.
    THandlingBeat beat;
    constexpr DWORD kUserWritesMail = 24 * 60 * 60 * 1000;
    THandlingWait userWrites((flags & MAPI_DIALOG) ? kUserWritesMail : 0);
    result = send(0, reinterpret_cast<ULONG_PTR>(parent), &message, flags, 0);
  }
  if (released) HoldMainThread();
  if (topMost) SetWindowPos(parent, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // MAPI_USER_ABORT becomes 2, success becomes 1 and every other code becomes 0.
  return result == SUCCESS_SUCCESS ? 1 : result == MAPI_USER_ABORT ? 2 : 0;
}

bool SendByMailtoHandler(const std::u16string& recipients, const std::u16string& subject,
                         const std::u16string& body) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"mailto\\shell\\open\\command", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  wchar_t value[2048];
  // One wchar_t is kept free so the value can be terminated below, even when the registry stored
  // it without a terminator.
  DWORD size = sizeof value - sizeof(wchar_t), type = 0;
  LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  value[size / sizeof(wchar_t)] = 0;
  if (value[0] == 0) return false;
  wchar_t expanded[260];
  // ExpandEnvironmentStringsW returns the size it needs, so a result above 260 means the expanded
  // command did not fit.
  DWORD n = ExpandEnvironmentStringsW(value, expanded, 260);
  if (n == 0 || n > 260 || expanded[0] == 0) return false;
  std::u16string line = MailtoCommandLine(FromWide(expanded), recipients, subject, body, IsNtFamily());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, const_cast<wchar_t*>(WideText(line)), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return false;
  // The program is started and left to run; only the handles are closed.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}
