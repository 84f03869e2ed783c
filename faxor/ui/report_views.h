// The report views' text work, without windows: which tabs a report gets,
// the text of each tab's page, and how a page's text becomes the columns
// and rows of a list view (column stops found from the alignment of the
// lines, or fixed per kind of section). Also the HTML error page of web
// applications. The exception box (exception_box_win.cpp) shows the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TColumn {
  std::u16string caption;
  int32_t format = 0;  // 0 left-aligned, 1 right-aligned
  bool upperCase = false;
};
struct TItem {
  std::u16string captions;  // cells separated by TAB
  uint32_t forceColor = 0;  // 0: the column colours apply (a COLORREF otherwise)
  bool title = false;
};
using TColumns = std::vector<TColumn>;
using TItems = std::vector<TItem>;

using TNamedTexts = std::vector<std::pair<std::u16string, std::u16string>>;

// The tab captions of a report from its header field names and its section
// names (in order).
std::vector<std::u16string> ReportTabCaptions(const std::vector<std::u16string>& headerNames,
                                              const std::vector<std::u16string>& sectionNames);

// The page of tab index tab (-1: none): its text and the name of what it
// shows ("general", "call stack" or the section's name).
struct TReportPage {
  int32_t tab = -1;
  std::u16string text;
  std::u16string kind;
};
TReportPage ReportPageText(int32_t tab, const TNamedTexts& header, const TNamedTexts& sections);

// What a page shows: a list view (columns and rows) or, with no columns,
// a read-only edit with the text.
struct TReportView {
  TColumns columns;
  TItems items;
  bool fixedFont = false;
  bool columnHeaders = false;
  bool callStack = false;
};
TReportView PrepareReportView(const TReportPage& page);

// The parts, for the tests.
struct TLineSpan {
  int32_t start = 0;  // 0-based index of the line in the text
  int32_t len = 0;    // up to the CR; -1 for a line that begins with ">>"
};
std::vector<TLineSpan> SplitLines(const std::u16string& text);
// 1-based positions of the separator characters within the lines; the
// separators become blanks in text.
std::vector<int32_t> FindColumnStops(std::u16string& text, const std::vector<TLineSpan>& lines, bool strict);
TItems FillItems(const std::u16string& text, const std::vector<int32_t>& stops, int32_t count);
TColumns SetColumnHeaders(const std::u16string& header);
// A cell as the list view shows it: trimmed, "&" doubled, upper-cased for
// an upperCase column.
std::u16string ListCellText(std::u16string cell, bool upperCase);

// The HTML page of a web application: the title bar, the message (HTML
// already: escaped text with line breaks, see HtmlMessage), the continue
// caption, the show-button caption (empty: no button), whether the details
// are open at once and the bug report. The texts are escaped here.
std::u16string BuildBugReportHtmlPage(const std::u16string& title, const std::u16string& message,
                                      const std::u16string& continueCaption, const std::u16string& showCaption,
                                      bool detailsOpen, const std::u16string& bugReport);
// Every "%LF%" (any case) becomes "<br>" CR LF.
std::u16string HtmlLineBreaks(std::u16string text);
// Text as HTML: "&", "<", ">" and the double quote as entities.
std::u16string HtmlEscape(std::u16string_view text);
// The page's message from a text with placeholders: the text escaped, its
// "%LF%" as line breaks; expand then fills in the placeholders, whose
// values it must escape itself (it gets the text with the breaks).
template <typename TExpand>
std::u16string HtmlMessage(const std::u16string& text, TExpand expand) {
  std::u16string message = HtmlLineBreaks(HtmlEscape(text));
  expand(message);
  return message;
}
