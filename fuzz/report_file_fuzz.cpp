// A bug report file is whatever is on disk: folding a new report into any
// contents reads nothing outside them, keeps a suffix of the file (the cut)
// with at most one earlier report removed, and changes the new report only
// when it folded one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "faxor/report/report_file.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: rules; second: where the new report ends in the input.
  const uint8_t flags = data[0];
  const size_t split = 2 + (size - 2) * data[1] / 255;
  const std::string_view reportBytes(reinterpret_cast<const char*>(data + 2), split - 2);
  const std::string_view contents(reinterpret_cast<const char*>(data + split), size - split);
  TBugReportFileRules rules;
  rules.noDupExcepts = flags & 1;
  rules.noDupFreezes = flags & 2;
  rules.dupExceptDef = static_cast<TFaxorDupDef>((flags >> 2) % 3);
  rules.dupFreezeDef = static_cast<TFaxorDupDef>((flags >> 4) % 3);
  rules.sizeLimit = (flags & 0x40) ? static_cast<uint32_t>(contents.size() / 2) : 0;
  std::u16string report = Utf8ToText(reportBytes);
  const std::u16string before = report;
  const TBugReportFold fold = FoldBugReportFile(contents, report, rules);
  if (fold.kept.size() > contents.size()) std::abort();
  if (!fold.changed && fold.kept != contents) std::abort();
  if (fold.count == 0 && report != before) std::abort();
  if (fold.count != 0 && (!fold.changed || fold.kept.size() >= contents.size())) std::abort();
  (void)ExtractBugReportSection(report, u"cpu registers");
  return 0;
}
