// The bug report file's text logic: reading a header field or a section
// back out of a rendered report, inserting a header line, the duplicate
// key, and the folding and size cut of the file's contents before a new
// report is appended. No file access here (report_file_win.h does that).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "faxor/settings/settings.h"

// The value of a header line: CR LF + label (exact case) from the start,
// up to the line end, after the first ':', trimmed. Empty when absent.
std::u16string ExtractBugReportHeaderField(std::u16string_view report, std::u16string_view label);
// The content of a section: after CR LF CR LF + name + ':' up to the next
// CR LF CR LF (it begins with the CR LF ending the title). Empty when absent.
std::u16string ExtractBugReportSection(std::u16string_view report, std::u16string_view name);
// Inserts "label: content" after the line of afterLabel, the label padded
// so that its ':' stands in that line's colon column. Nothing happens when
// afterLabel, its line end or its colon is missing.
void AddHeaderInfo(std::u16string& report, std::u16string_view label, std::u16string_view afterLabel,
                   std::u16string_view content);
// Both reports have the same value for the label (two missing ones count equal).
bool CompareHeaderInfo(std::u16string_view report1, std::u16string_view report2, std::u16string_view label);

// The rules a save applies to an existing file.
struct TBugReportFileRules {
  bool noDupExcepts = false;
  TFaxorDupDef dupExceptDef = ddCrashStackIdentical;
  bool noDupFreezes = false;
  TFaxorDupDef dupFreezeDef = ddAllStacksIdentical;
  uint32_t sizeLimit = 0;  // BugRepFileSize; 0: no limit
};

// The duplicate key of a report ("callstack crc" value cut by the rules),
// empty when the report is never folded.
std::u16string BugReportDuplicateKey(std::u16string_view report, const TBugReportFileRules& rules);

// What folding made of a file.
struct TBugReportFold {
  std::string kept;        // the contents that stay before the new report (UTF-8)
  bool changed = false;    // kept differs from the file's contents
  int32_t count = 0;       // the count line given to the new report (0: none)
};

// Folds the file's contents (UTF-8) for a new report: cuts out the latest
// earlier copy of the same incident (giving the new report its count line)
// and, when the file exceeds the size limit, the oldest reports.
TBugReportFold FoldBugReportFile(std::string_view contents, std::u16string& report,
                                 const TBugReportFileRules& rules);
