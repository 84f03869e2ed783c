/*
 * Reads and edits rendered bug reports as plain text. A header field is a line that starts right
 * after a CR LF with its label, a section is a block that follows a blank line, and a new header
 * line is inserted with its colon lined up to an existing one. FoldBugReportFile builds on these.
 * It takes a duplicate key from the new report's "callstack crc" value and searches the UTF-8 file
 * contents backwards for the newest earlier report carrying that key. If that report's identifying
 * fields agree, it removes it and gives the new report a count line. When the size limit is
 * exceeded, it then drops the oldest reports at "date/time" boundaries. Nothing is shared between
 * calls.
 */
#include "faxor/report/report_file.h"

#include "support/text.h"

namespace {

constexpr std::u16string_view kCrLf = u"\r\n";
constexpr std::string_view kDateLabelA = "date/time";
// Each report in the file starts with a "date/time" line, so a boundary is that label after a CR
// LF, and the report itself begins 2 bytes past the boundary's start.
constexpr std::string_view kBoundaryA = "\r\ndate/time";

// Serves the file's first report, which has no CR LF in front of its date/time label.
bool DateTimeAt(std::string_view text, size_t pos) { return text.substr(pos, kDateLabelA.size()) == kDateLabelA; }

}  // namespace

// The needle starts with CR LF, so a label matches only at the start of a line, and a field on the
// report's very first line is never found. Example: "\r\nversion   : 1.2 \r\n" with label
// "version" gives "1.2".
std::u16string ExtractBugReportHeaderField(std::u16string_view report, std::u16string_view label) {
  if (label.empty()) return {};
  std::u16string needle(kCrLf);
  needle += label;
  const size_t found = report.find(needle);
  if (found == std::u16string_view::npos) return {};
  const size_t start = found + needle.size();
  size_t end = report.find(kCrLf, start);
  if (end == std::u16string_view::npos) end = report.size();
  std::u16string_view value = report.substr(start, end - start);
  const size_t colon = value.find(u':');
  // Only the label's colon is cut off, so a value that holds colons itself (a time such as 12:30)
  // keeps them. A line without a colon yields the trimmed rest after the label.
  if (colon != std::u16string_view::npos) value.remove_prefix(colon + 1);
  return TrimText(value);
}

// The result is not trimmed. It runs from after the title's colon up to the next blank line, or to
// the end of the report.
std::u16string ExtractBugReportSection(std::u16string_view report, std::u16string_view name) {
  std::u16string needle(u"\r\n\r\n");
  needle += name;
  needle += u':';
  const size_t found = report.find(needle);
  if (found == std::u16string_view::npos) return {};
  const size_t start = found + needle.size();
  size_t end = report.find(u"\r\n\r\n", start);
  if (end == std::u16string_view::npos) end = report.size();
  return std::u16string(report.substr(start, end - start));
}

void AddHeaderInfo(std::u16string& report, std::u16string_view label, std::u16string_view afterLabel,
                   std::u16string_view content) {
  std::u16string needle(kCrLf);
  needle += afterLabel;
  const size_t found = report.find(needle);
  if (found == std::u16string::npos) return;
  // Skips the CR LF of the needle, so lineStart is the first character of afterLabel's line.
  const size_t lineStart = found + 2;
  const size_t lineEnd = report.find(kCrLf, lineStart);
  if (lineEnd == std::u16string::npos) return;
  // The search starts past afterLabel itself and must stay on the same line, so the colon found is
  // the field separator of afterLabel's line.
  const size_t colon = report.find(u':', lineStart + afterLabel.size());
  if (colon == std::u16string::npos || colon > lineEnd) return;
  std::u16string line(kCrLf);
  line += label;
  // Example: if afterLabel's colon is at column 17, "count" (5 chars) gets 12 blanks. A label
  // longer than the column gets no padding, and its colon stands further right.
  const size_t column = colon - lineStart;
  if (label.size() < column) line.append(column - label.size(), u' ');
  line += u": ";
  line += content;
  // Inserted before the CR LF that ends afterLabel's line. Because the new text begins with its
  // own CR LF, it becomes the following line.
  report.insert(lineEnd, line);
}

bool CompareHeaderInfo(std::u16string_view report1, std::u16string_view report2, std::u16string_view label) {
  return ExtractBugReportHeaderField(report1, label) == ExtractBugReportHeaderField(report2, label);
}

std::u16string BugReportDuplicateKey(std::u16string_view report, const TBugReportFileRules& rules) {
  const std::u16string crc = ExtractBugReportHeaderField(report, u"callstack crc");
  // Only a crc value of exactly 31 characters yields a key. Any other length means the report is
  // never folded.
  if (crc.size() != 31) return {};
  // A report without an exception class is handled under the freeze rules.
  const bool freeze = ExtractBugReportHeaderField(report, u"exception class").empty();
  if (!(freeze ? rules.noDupFreezes : rules.noDupExcepts)) return {};
  // The key is a prefix of the crc: 9, 20 or all 31 characters. An unlisted enum value falls
  // through to an empty key.
  switch (freeze ? rules.dupFreezeDef : rules.dupExceptDef) {
    case ddExceptAddrIdentical: return crc.substr(0, 9);
    case ddCrashStackIdentical: return crc.substr(0, 20);
    case ddAllStacksIdentical: return crc;
  }
  return {};
}

TBugReportFold FoldBugReportFile(std::string_view contents, std::u16string& report,
                                 const TBugReportFileRules& rules) {
  TBugReportFold fold;
  fold.kept.assign(contents);
  // An empty file is returned as is, with changed false.
  if (contents.empty()) return fold;
  const std::u16string key = BugReportDuplicateKey(report, rules);
  // Measured on the original contents, before any duplicate is cut out.
  const bool tooBig = rules.sizeLimit != 0 && rules.sizeLimit < contents.size();
  if (!key.empty()) {
    // Because the key can be a prefix, any earlier report whose value begins with the key is a
    // candidate.
    const std::string needle = ": " + TextToUtf8(key);
    std::string& text = fold.kept;
    size_t searchFrom = text.size();
    while (searchFrom > 0) {
      // searchFrom is an exclusive upper bound that moves down to each hit, so the newest (last)
      // copy is tried first.
      const size_t hit = text.rfind(needle, searchFrom - 1);
      if (hit == std::string::npos) break;
      searchFrom = hit;
      size_t start;
      // The enclosing report starts 2 bytes past the last boundary before the hit. A hit with no
      // boundary before it counts only when the file itself starts with date/time; otherwise it
      // lies outside any report and is skipped.
      const size_t before = hit == 0 ? std::string::npos : text.rfind(kBoundaryA, hit - 1);
      if (before != std::string::npos) {
        start = before + 2;
      } else if (DateTimeAt(text, 0)) {
        start = 0;
      } else {
        continue;
      }
      const size_t after = text.find(kBoundaryA, hit);
      // The erased range includes the CR LF before the next report's date/time line. The text
      // before start already ends with a CR LF, so the boundaries stay well formed.
      const size_t end = after == std::string::npos ? text.size() : after + 2;
      const std::u16string earlier = Utf8ToText(std::string_view(text).substr(start, end - start));
      bool same = CompareHeaderInfo(earlier, report, u"executable") &&
                  CompareHeaderInfo(earlier, report, u"current module") &&
                  CompareHeaderInfo(earlier, report, u"exception class") &&
                  CompareHeaderInfo(earlier, report, u"version");
      // A version value is enough to tell builds apart. When the earlier report has none (and so
      // neither does the new one), both date/time fields must match too.
      same = same && (!ExtractBugReportHeaderField(earlier, u"version").empty() ||
                      (CompareHeaderInfo(earlier, report, u"exec. date/time") &&
                       CompareHeaderInfo(earlier, report, u"module date/time")));
      if (!same) continue;
      // A missing or unreadable count means the earlier report was the first occurrence. Example:
      // "7" gives the new report 8. A non-digit, or a value above 100000000 before the next digit,
      // falls back to 1.
      int64_t count = 1;
      const std::u16string countText = ExtractBugReportHeaderField(earlier, u"count");
      if (!countText.empty()) {
        int64_t value = 0;
        bool digits = true;
        for (char16_t c : countText) {
          if (c < u'0' || c > u'9' || value > 100000000) { digits = false; break; }
          value = value * 10 + (c - u'0');
        }
        if (digits) count = value;
      }
      // Only this one newest copy is removed; the loop stops here.
      fold.count = static_cast<int32_t>(count + 1);
      AddHeaderInfo(report, u"count", u"callstack crc", DecText(fold.count));
      text.erase(start, end - start);
      fold.changed = true;
      break;
    }
  }
  // Drops everything before the first boundary after which less than three quarters of the limit
  // remains. Example: with limit 1000, the kept text must be under 750 bytes. When no boundary
  // qualifies, nothing is cut.
  if (tooBig) {
    const std::string& text = fold.kept;
    const uint64_t limit = rules.sizeLimit;
    size_t pos = 0;
    while ((pos = text.find(kBoundaryA, pos)) != std::string::npos) {
      const size_t boundary = pos + 2;
      if (text.size() - boundary < limit - limit / 4) {
        fold.kept.erase(0, boundary);
        fold.changed = true;
        break;
      }
      pos = boundary;
    }
  }
  return fold;
}
