/*
 * Writes bug reports to disk and prints them on Windows. SaveBugReportToFile picks the path (the
 * given name, the resolved configured file, or a save dialog) and opens it exclusively with
 * bounded retries. It switches to a fallback file when the target is held or its place fails, then
 * lets WriteReport write. WriteReport reads the whole file through ReportFileHooks().readFile only
 * when folding or cutting could apply. It then either rewrites the folded contents from offset 0
 * or appends at the end, and truncates in both cases. PrintBugReport draws the text line by line
 * with word wrap in a fixed-pitch font, with margins derived from the device's resolution.
 * ReportFileHooks holds the reader and busy wait that tests replace.
 */
#include "faxor/report/report_file_win.h"

#include <commdlg.h>
#include <shlobj.h>

#include "faxor/handling/folders_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/report_file.h"
#include "faxor/settings/settings.h"
#include "faxor/settings/settings_win.h"
#include "support/console_win.h"
#include "support/paths.h"
#include "support/text.h"

namespace {

// char16_t and wchar_t are both UTF-16 units here. The pointer is valid only while text lives
// unchanged.
const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Copies size bytes out of a read-only view before unmapping. An allocation failure during the
// copy is caught and reported as false.
bool MapWholeFile(HANDLE file, uint32_t size, std::string& contents) {
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  bool ok = false;
  if (view != nullptr) {
    try {
      contents.assign(static_cast<const char*>(view), size);
      ok = true;
    } catch (...) {
    }
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return ok;
}

// The only errors that OpenReportFile retries: another process has the file open or locked.
bool IsBusy(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Errors of the place itself: the fallback file may help with these.
bool IsPlaceError(DWORD error) {
  switch (error) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_WRITE_PROTECT:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
      return true;
    default:
      return false;
  }
}

// Opens the file for reading and writing, created when missing, without
// sharing. A file another process holds is retried until the bound.
HANDLE OpenReportFile(const std::u16string& path, DWORD& error) {
  // The result is ignored; a missing folder shows up as CreateFileW's error.
  ForceDir(path);
  THandlingWait bounded(ReportFileHooks().busyWaitMs);  // the retries are bounded
  const DWORD start = GetTickCount();
  // The first pause is 2 to 8 ms depending on the process id, so competing processes do not retry
  // in lockstep. It doubles while under 40 ms, then varies between 5 and 44 ms.
  DWORD pause = 2 + GetCurrentProcessId() % 7;
  while (true) {
    HANDLE file = CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = GetLastError();
    // The unsigned tick difference stays correct across tick-count wrap-around. error holds the
    // last failure's code, which the caller uses to choose the fallback.
    if (!IsBusy(error) || GetTickCount() - start >= ReportFileHooks().busyWaitMs) return INVALID_HANDLE_VALUE;
    Sleep(pause);
    pause = pause < 40 ? pause * 2 : 5 + (pause * 7 + GetCurrentProcessId()) % 40;
  }
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // Chunks of at most 1 MiB keep each length within a DWORD. A write of zero bytes ends the loop
    // as a failure instead of spinning.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

bool SeekTo(HANDLE file, uint32_t position) {
  // 0xFFFFFFFF is a legal offset that equals INVALID_SET_FILE_POINTER, so success is told apart by
  // the absence of an error.
  return SetFilePointer(file, static_cast<LONG>(position), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER ||
         GetLastError() == NO_ERROR;
}

// Writes the report into the open file: folded and cut when appending.
bool WriteReport(HANDLE file, std::u16string report, IFaxorSettings& settings) {
  std::string before;  // what goes ahead of the report when the file is rewritten
  uint32_t position = 0;
  if (settings.GetAppendBugReports()) {
    const DWORD size = GetFileSize(file, nullptr);
    if (size == INVALID_FILE_SIZE) return false;
    position = size;
    TBugReportFileRules rules;
    rules.noDupExcepts = settings.GetNoDupExcepts();
    rules.dupExceptDef = settings.GetDupExceptDef();
    rules.noDupFreezes = settings.GetNoDupFreezes();
    rules.dupFreezeDef = settings.GetDupFreezeDef();
    rules.sizeLimit = settings.GetBugReportFileSize();
    const bool tooBig = rules.sizeLimit != 0 && rules.sizeLimit < size;
    // The file is read only when something could change: it exceeds the limit, or the report has a
    // duplicate key. An empty file is never read.
    if (size != 0 && (tooBig || !BugReportDuplicateKey(report, rules).empty())) {
      std::string contents;
      auto read = ReportFileHooks().readFile ? ReportFileHooks().readFile : MapWholeFile;
      // A file that cannot be mapped is never cut: the report is appended
      // without folding.
      if (read(file, size, contents)) {
        TBugReportFold fold = FoldBugReportFile(contents, report, rules);
        // A changed fold rewrites the whole file from offset 0 (kept contents, then the report).
        // Otherwise the report is appended at the old end.
        if (fold.changed) {
          before = std::move(fold.kept);
          position = 0;
        }
      }
    }
  }
  std::string bytes = std::move(before);
  bytes += TextToUtf8(report);
  bytes += "\r\n\r\n";
  if (!SeekTo(file, position)) return false;
  if (!WriteAll(file, bytes)) return false;
  // Truncation removes the leftover tail when the rewritten file is shorter than before.
  return SetEndOfFile(file) != FALSE;
}

// The fallback is a folder named after the executable without its extension, inside the special
// folder, holding a file named like the configured file's name part.
std::u16string FallbackPath(const std::u16string& configured) {
  // (The configured name is filled in already: not again.)
  return SpecialFolder(0x1A, true) + WithoutExtension(FileNameOf(ModuleFileName(nullptr))) + u"\\" +
         FileNameOf(configured);
}

std::u16string AskForFileName(IFaxorSettings& settings, HWND parent) {
  // While ProcessIsBlocked(250) reports true, no dialog is shown: only a beep and an empty name.
  if (ProcessIsBlocked(250)) {
    MessageBeep(0);
    return {};
  }
  const std::u16string configured = settings.GetBugReportFile();
  std::u16string name = FileNameOf(configured);
  // The buffer gets at least MAX_PATH * 2 characters and always room for a terminator, since the
  // dialog writes the chosen path into it.
  name.resize(std::max<size_t>(name.size() + 1, MAX_PATH * 2), u'\0');
  // A configured name without a folder opens the dialog on the desktop folder.
  std::u16string folder = configured.find(u'\\') == std::u16string::npos
                              ? SpecialFolder(CSIDL_DESKTOPDIRECTORY, false)
                              : FolderOf(AbsolutePath(configured));
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  const std::u16string title = settings.GetSaveBtnCaption();
  static const wchar_t kFilter[] = L"*.txt\0*.txt\0\0";
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = parent;
  dialog.lpstrFilter = kFilter;
  dialog.lpstrFile = reinterpret_cast<wchar_t*>(name.data());
  dialog.nMaxFile = static_cast<DWORD>(name.size());
  dialog.lpstrInitialDir = W(folder);
  dialog.lpstrTitle = W(title);
  dialog.lpstrDefExt = L".txt";
  dialog.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN;
  bool chosen;
  {
    THandlingBeat beat;  // the stall watch hears the dialog while it is open
    chosen = GetSaveFileNameW(&dialog) != FALSE;
  }
  if (!chosen) return {};
  // Cuts the buffer back to the nul-terminated path the dialog wrote.
  name.resize(std::char_traits<char16_t>::length(name.c_str()));
  return name;
}

}  // namespace

// An empty file name with automatic false means the save dialog asks for the path. The report
// itself serves as the settings.
bool SaveHook(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow) {
  return SaveBugReportToFile(u"", text, reinterpret_cast<HWND>(parentWindow), &report, false);
}

bool AutoSaveHook(TIFaxorException& report, const std::u16string& text) {
  std::u16string savedTo;
  const bool saved = SaveBugReportToFile(u"", text, nullptr, &report, true, &savedTo);
  const std::u16string target = ResolvedBugReportFile(report);
  // Compares against the file the user expects. A fallback save is reported on the console in
  // console mode and always to the debugger output.
  if (saved && !TextEquals(savedTo, target)) {
    // The user looks for the report where it usually is: say where it went.
    const std::u16string note = u"The bug report file \"" + target + u"\" could not be written; the bug report was saved to \"" +
                                savedTo + u"\".";
    if (ConsoleMode()) ConsoleWriteLine(note);
    OutputDebugStringW(reinterpret_cast<const wchar_t*>(note.c_str()));
  }
  return saved;
}

bool PrintHook(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow) {
  PrintBugReport(text, reinterpret_cast<HWND>(parentWindow), &report);
  // Reports success whatever happened, since PrintBugReport gives no result.
  return true;
}

TReportFileHooks& ReportFileHooks() {
  // Created on first use with MapWholeFile as the reader and the default busy wait. Tests change
  // it through the returned reference.
  static TReportFileHooks hooks{MapWholeFile};
  return hooks;
}

bool ForceDir(const std::u16string& path) {
  try {
    std::u16string folder = FolderOf(path);
    while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    // A path with no folder part is accepted only as a bare file name without any backslash.
    if (folder.empty()) return !path.empty() && path.find(u'\\') == std::u16string::npos;
    const DWORD attributes = GetFileAttributesW(W(folder));
    // An existing entry counts only if it is a directory; a file of that name gives false.
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder.size() <= 2 && folder.back() == u':') return false;  // a drive that is not there
    ForceDir(folder);  // its parent (each step is shorter)
    // The parent's result is ignored: CreateDirectoryW decides. A folder made meanwhile by someone
    // else counts as success.
    return CreateDirectoryW(W(folder), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  } catch (...) {
    return false;
  }
}

std::u16string ResolvedBugReportFile(IFaxorSettings& settings) {
  const std::u16string configured = settings.GetBugReportFile();
  // An empty setting stays empty, which makes an automatic save return false at the path check.
  return configured.empty() ? std::u16string() : AbsolutePath(configured);
}

bool SaveBugReportToFile(const std::u16string& fileName, const std::u16string& text, HWND parent,
                         IFaxorSettings* settings, bool automatic, std::u16string* savedTo) {
  try {
    if (text.empty()) return false;
    TFaxorPtr<IFaxorModuleSettings> callerSettings;
    if (settings == nullptr) {
      // callerSettings keeps the caller's settings object for the rest of the call.
      callerSettings = GetCallerSettings();
      settings = callerSettings.get();
      if (settings == nullptr) return false;
    }
    const std::u16string configured = settings->GetBugReportFile();
    std::u16string path = fileName;
    if (path.empty()) path = automatic ? ResolvedBugReportFile(*settings) : AskForFileName(*settings, parent);
    if (path.empty()) return false;
    DWORD error = 0;
    HANDLE file = OpenReportFile(path, error);
    // The report is never lost to a file that another program keeps open
    // (an editor showing it): an automatic save goes to the fallback file.
    // The fallback stands in for the bug report file only: a save into a
    // named file (the copy a send attaches) fails where it fails, so that
    // its caller tries another name instead of finding no file.
    const bool held = IsBusy(error) && fileName.empty() && automatic;
    // The fallback applies only to the configured file, never to a named file. It is used when the
    // file stays held during an automatic save, or on a place error when the setting names no
    // folder.
    if (file == INVALID_HANDLE_VALUE && !configured.empty() && fileName.empty() &&
        (held || (IsPlaceError(error) && configured.find(u'\\') == std::u16string::npos))) {
      path = FallbackPath(configured);
      file = OpenReportFile(path, error);
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    // Set as soon as a file is open, so savedTo names it even when the write then fails.
    if (savedTo != nullptr) *savedTo = path;
    const bool written = WriteReport(file, text, *settings);
    CloseHandle(file);
    if (written && fileName.empty() && automatic) {
      // Only a settings object that is also a report is marked as saved, and only by an automatic
      // save of the configured file.
      if (auto* report = dynamic_cast<IFaxorExceptionEx*>(settings)) report->SetMailWasSaved(true);
    }
    return written;
  } catch (...) {
    return false;
  }
}

int PrintBugReport(const std::u16string& text, HWND parent, IFaxorSettings* settings) {
  try {
    TFaxorPtr<IFaxorModuleSettings> callerSettings;
    if (settings == nullptr) {
      callerSettings = GetCallerSettings();
      settings = callerSettings.get();
      if (settings == nullptr) return 0;
    }
    if (ProcessIsBlocked(250)) {
      MessageBeep(0);
      return 0;
    }
    PRINTDLGW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = parent;
    dialog.Flags = PD_NOSELECTION | PD_NOPAGENUMS | PD_NOWARNING | PD_RETURNDC | PD_USEDEVMODECOPIES |
                   PD_HIDEPRINTTOFILE | PD_NONETWORKBUTTON;
    bool chosen;
    {
      THandlingBeat beat;  // the stall watch hears the dialog while it is open
      chosen = PrintDlgW(&dialog) != FALSE;
    }
    // On cancel, or without a device context, the dialog's global blocks are still freed.
    if (!chosen || dialog.hDC == nullptr) {
      if (dialog.hDevMode) GlobalFree(dialog.hDevMode);
      if (dialog.hDevNames) GlobalFree(dialog.hDevNames);
      return 0;
    }
    HDC dc = dialog.hDC;
    SetMapMode(dc, MM_TEXT);
    // Device pixels per 10 mm, rounded. Example: 4960 pixels over 210 mm gives (49600 + 105) / 210
    // = 236.
    auto round10mm = [dc](int res, int size) {
      const int mm = GetDeviceCaps(dc, size);
      return mm > 0 ? (GetDeviceCaps(dc, res) * 10 + mm / 2) / mm : 0;
    };
    const int vert10 = round10mm(VERTRES, VERTSIZE), horz10 = round10mm(HORZRES, HORZSIZE);
    const int offsetY = GetDeviceCaps(dc, PHYSICALOFFSETY), offsetX = GetDeviceCaps(dc, PHYSICALOFFSETX);
    // The physical offsets are subtracted, so the 10 mm top and 20 mm left margins are measured
    // from the paper's edge. The bottom margin mirrors the top.
    const int top = vert10 - offsetY;
    const int left = horz10 * 2 - offsetX;
    const int height = GetDeviceCaps(dc, VERTRES) - 2 * top;
    const int width = GetDeviceCaps(dc, HORZRES) + offsetX - left - horz10;
    // A negative height asks for the character height: 8 points at the device's vertical
    // resolution. At 600 dpi that is 600 * 8 / 72 = 66 pixels.
    HFONT font = CreateFontA(-(GetDeviceCaps(dc, LOGPIXELSY) * 8 / 72), 0, 0, 0, FW_NORMAL, 0, 0, 0,
                             DEFAULT_CHARSET, 0, 0, 0, 0, "Courier New");
    HGDIOBJ oldFont = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    const std::u16string docName = settings->GetPrintBtnCaption();
    DOCINFOW doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = W(docName);
    if (StartDocW(dc, &doc) > 0) {
      StartPage(dc);
      int y = top;
      size_t start = 0;
      // Each CR LF line is wrapped to width. An empty line is drawn as a blank so it still takes
      // one line's height. A line that does not fit starts a new page. Text ending in CR LF yields
      // one last empty line.
      while (start <= text.size()) {
        size_t end = text.find(u"\r\n", start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        if (line.empty()) line = u" ";
        RECT rect{0, 0, width, 0};
        const UINT flags = DT_WORDBREAK | DT_EXTERNALLEADING;
        DrawTextW(dc, W(line), -1, &rect, flags | DT_CALCRECT);
        const int lineHeight = rect.bottom - rect.top;
        if (y + lineHeight > height) {
          EndPage(dc);
          StartPage(dc);
          y = top;
        }
        OffsetRect(&rect, left, y);
        DrawTextW(dc, W(line), -1, &rect, flags);
        y += lineHeight;
        if (end == text.size()) break;
        start = end + 2;
      }
      EndPage(dc);
      EndDoc(dc);
    }
    // The old font is put back before the new one is deleted.
    SelectObject(dc, oldFont);
    DeleteObject(font);
    DeleteDC(dc);
    if (dialog.hDevMode) GlobalFree(dialog.hDevMode);
    if (dialog.hDevNames) GlobalFree(dialog.hDevNames);
  } catch (...) {
  }
  return 0;
}

