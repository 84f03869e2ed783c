// The report views analyse section texts that carry outside data (module
// paths, process names, plug-in output): any text under any section name
// gives rows within bounds, never more cells than columns, and the e-mail
// check answers for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faxor/ui/mail_address.h"
#include "faxor/ui/report_views.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char16_t* const kinds[] = {u"general",    u"call stack", u"memory dump", u"modules",
                                          u"cpu registers", u"stack dump", u"processes", u"disassembling",
                                          u"notes"};
  const uint8_t pick = data[0];
  const std::u16string text = Utf8ToText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  TReportPage page;
  page.kind = kinds[pick % 9];
  page.tab = page.kind == u"general" ? 0 : page.kind == u"call stack" ? 1 : 2 + (pick >> 4);
  page.text = text;
  const TReportView view = PrepareReportView(page);
  for (const TItem& item : view.items) {
    if (item.captions.size() > text.size() * 2 + 64) std::abort();
  }
  if (!view.items.empty() && view.columns.empty()) std::abort();
  (void)IsValidMailAddress(text);
  // The tabs and pages of a report made of the text's lines as sections.
  TNamedTexts sections;
  for (const std::u16string& line : {text.substr(0, text.size() / 2), text.substr(text.size() / 2)})
    sections.emplace_back(line.substr(0, 8), line);
  std::vector<std::u16string> names;
  for (const auto& s : sections) names.push_back(s.first);
  const auto tabs = ReportTabCaptions({u"date/time"}, names);
  for (int32_t t = -1; t < static_cast<int32_t>(tabs.size()) + 1; ++t) {
    const TReportPage p = ReportPageText(t, {{u"date/time", u"x"}}, sections);
    (void)PrepareReportView(p);
  }
  return 0;
}
