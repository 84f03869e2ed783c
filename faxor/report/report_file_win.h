// The bug report file on disk and on paper: the save routine (automatic
// saving, the save action, attachments), folder creation and printing.
// The text logic (folding, cutting, fields) is report_file.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class IFaxorSettings;
class TIFaxorException;

// Makes sure the folder of a file path exists (created with its parents).
// False for an empty path or when it cannot be created.
bool ForceDir(const std::u16string& path);

// The path an automatic save writes to: BugRepFile resolved against the
// executable's folder (empty settings: none).
std::u16string ResolvedBugReportFile(IFaxorSettings& settings);

// Saves a report into a file: the file name given, else BugRepFile
// (resolved when automatic, else through the save dialog). Appends with
// duplicate folding and the size cut when AppendBugReps is set. Another
// process holding the file is waited for (bounded, briefly). An automatic
// save of BugRepFile goes to the fallback file under the application-data
// folder (named like BugRepFile's file part) when the target stays held
// by another process, or when it cannot be created for its path or
// access rights and BugRepFile names no folder. savedTo (optional)
// receives the file written. True only when the report was written
// completely. Never throws.
bool SaveBugReportToFile(const std::u16string& fileName, const std::u16string& text, HWND parent,
                         IFaxorSettings* settings, bool automatic, std::u16string* savedTo = nullptr);

// Prints a report on the printer the print dialog chooses. Always 0.
int PrintBugReport(const std::u16string& text, HWND parent, IFaxorSettings* settings);

// The report object's saving and printing (its save, autoSave and print
// hooks).
bool SaveHook(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow);
bool AutoSaveHook(TIFaxorException& report, const std::u16string& text);
bool PrintHook(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow);

// What the save routine uses from outside, replaceable by tests.
struct TReportFileHooks {
  // Reads the whole open file (size bytes) into contents; false when the
  // file could not be mapped.
  bool (*readFile)(HANDLE file, uint32_t size, std::string& contents) = nullptr;
  // How long a file held by another process is waited for (a crash must
  // not wait long for an editor to let go of the file).
  DWORD busyWaitMs = 3000;
};
TReportFileHooks& ReportFileHooks();
