/*
 * Turns a report's header fields and sections into tab captions, page texts and list-view layouts,
 * and builds the HTML error page. ReportTabCaptions and ReportPageText fold sections the same way:
 * the first section and each following section whose name holds "$" share one tab. A leak report,
 * whose first header field is "allocation number", has no general tab. PrepareReportView picks a
 * layout from the page's leading text, tab index and kind. Most layouts run SplitLines,
 * FindColumnStops and FillItems in that order on one copy of the text, because the stop finder
 * blanks the separators it takes in that copy; a view with no columns is shown as plain text.
 */
#include "faxor/ui/report_views.h"

#include <algorithm>

#include "support/text.h"

namespace {

bool Contains(const std::u16string& text, std::u16string_view sub) { return text.find(sub) != std::u16string::npos; }

// A leak report is recognised only by its first header field; ReportTabCaptions tests the same
// name on the header names, so tabs and pages shift alike.
bool IsLeakReport(const TNamedTexts& header) {
  return !header.empty() && TextEquals(header[0].first, u"allocation number");
}

// Every separator cuts and empty parts are kept: "a||b" gives "a", "", "b", and an empty text
// gives one empty part, so SetColumnHeaders("") yields a single column.
std::vector<std::u16string> SplitAt(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::u16string::npos ? std::u16string::npos : at - start));
    if (at == std::u16string::npos) break;
    start = at + 1;
  }
  return parts;
}

// The lines of a text cut at CR (an LF after it skipped).
std::vector<std::u16string> TextLines(const std::u16string& text) {
  std::vector<std::u16string> lines;
  for (const TLineSpan& span : SplitLines(text)) {
    // The span's len is not used, so a ">>" line (len -1) keeps its full text; the CR is searched
    // again from the span's start.
    size_t end = text.find(u'\r', static_cast<size_t>(span.start));
    if (end == std::u16string::npos) end = text.size();
    lines.push_back(text.substr(static_cast<size_t>(span.start), end - static_cast<size_t>(span.start)));
  }
  return lines;
}

// Strips blanks and control characters from both ends but keeps TAB, so empty leading or trailing
// cells of a TAB-separated row keep their places; a no-break space is not stripped either.
std::u16string TrimBlanks(std::u16string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && ((text[a] < 32 && text[a] != u'\t') || text[a] == u' ')) ++a;
  while (b > a && ((text[b - 1] < 32 && text[b - 1] != u'\t') || text[b - 1] == u' ')) --b;
  return std::u16string(text.substr(a, b - a));
}

// The number of cells of a TAB-separated row.
int32_t CellCount(const std::u16string& captions) {
  return 1 + static_cast<int32_t>(std::count(captions.begin(), captions.end(), u'\t'));
}

}  // namespace

// ---- Tabs and pages --------------------------------------------------------------------------
std::vector<std::u16string> ReportTabCaptions(const std::vector<std::u16string>& headerNames,
                                              const std::vector<std::u16string>& sectionNames) {
  std::vector<std::u16string> tabs;
  // Mirrors ReportPageText: tab 0 is "general" except for a leak report, whose first tab is its
  // memory dump or its call stack.
  const bool leak = !headerNames.empty() && TextEquals(headerNames[0], u"allocation number");
  std::u16string first;
  if (!leak) {
    tabs.push_back(u"general");
    first = u"call stack";
  } else {
    first = !sectionNames.empty() && TextEquals(sectionNames[0], u"memory dump") ? u"memory dump" : u"call stack";
  }
  // A second section whose name holds "$" is folded into the first tab, so the caption becomes
  // plural, e.g. "call stacks".
  if (sectionNames.size() >= 2 && Contains(sectionNames[1], u"$")) first += u"s";
  tabs.push_back(first);
  // Skips the run of sections from index 1 whose names hold "$". Example: sections "call stack",
  // "thread $1", "thread $2", "modules" give the tabs "general", "call stacks", "modules".
  size_t i = 1;
  while (i < sectionNames.size() && Contains(sectionNames[i], u"$")) ++i;
  for (; i < sectionNames.size(); ++i) {
    std::u16string name = sectionNames[i];
    if (TextEquals(name, u"cpu registers")) name = u"cpu regs";
    else if (TextEquals(name, u"disassembling")) name = u"disasm";
    tabs.push_back(name);
  }
  return tabs;
}

TReportPage ReportPageText(int32_t tab, const TNamedTexts& header, const TNamedTexts& sections) {
  TReportPage page;
  if (tab < 0) return page;
  // A leak report has no general tab, so its index moves up by one and index 0 already names the
  // first section tab.
  if (IsLeakReport(header)) ++tab;
  page.tab = tab;
  // One "name TAB value" line per header field, which PrepareReportView shows in two columns as it
  // stands.
  if (tab == 0) {
    page.kind = u"general";
    for (size_t i = 0; i < header.size(); ++i) {
      if (i > 0) page.text += u"\r\n";
      page.text += header[i].first + u"\t" + header[i].second;
    }
    return page;
  }
  // k counts the sections on the call stack tab: the first one plus the run of following "$"
  // sections; with fewer than two sections it stays 1.
  size_t k = 1;
  if (sections.size() >= 2) {
    k = 1;
    while (k < sections.size() && Contains(sections[k].first, u"$")) ++k;
  }
  const bool memoryDump = !sections.empty() && TextEquals(sections[0].first, u"memory dump");
  // A memory dump as first section is shown as a section of its own below, without ">>" headings.
  if (tab == 1 && !memoryDump) {
    page.kind = u"call stack";
    for (size_t i = 0; i < k && i < sections.size(); ++i) {
      if (i > 0) page.text += u"\r\n\r\n";
      page.text += u">> " + sections[i].first + u"\r\n" + sections[i].second;
    }
    return page;
  }
  // Tab 2 maps to section k, the first after the folded run, and each later tab to the next
  // section. Example: k = 3 and tab 4 give index 5. An index out of range leaves text and kind
  // empty while tab is set.
  const int64_t index = static_cast<int64_t>(tab) + static_cast<int64_t>(k) - 2;
  if (index >= 0 && index < static_cast<int64_t>(sections.size())) {
    page.kind = sections[static_cast<size_t>(index)].first;
    page.text = sections[static_cast<size_t>(index)].second;
  }
  return page;
}

// ---- Lines, stops and rows ------------------------------------------------------------------------
std::vector<TLineSpan> SplitLines(const std::u16string& text) {
  // Lines end at CR only; an LF right after a CR is skipped, a lone LF stays inside its line. An
  // empty text gives one span of length 0, and a trailing CR a final empty span.
  std::vector<TLineSpan> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(u'\r', start);
    const size_t stop = end == std::u16string::npos ? text.size() : end;
    TLineSpan span;
    span.start = static_cast<int32_t>(start);
    span.len = static_cast<int32_t>(stop - start);
    // Marking a ">>" line with len -1 keeps it out of the column finder's measuring and checks.
    if (text.compare(start, 2, u">>") == 0) span.len = -1;
    lines.push_back(span);
    if (end == std::u16string::npos) break;
    start = end + 1;
    if (start < text.size() && text[start] == u'\n') ++start;
  }
  return lines;
}

// The stops come from the longest measured line, the first of equal ones: a position there holding
// a blank, "=", "|" or ": " is a stop when every other line reaching that position has the same
// character.
std::vector<int32_t> FindColumnStops(std::u16string& text, const std::vector<TLineSpan>& lines, bool strict) {
  std::vector<int32_t> stops;
  int longest = -1;
  int measured = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].len < 0) continue;
    ++measured;
    if (longest < 0 || lines[i].len > lines[static_cast<size_t>(longest)].len) longest = static_cast<int>(i);
  }
  if (longest < 0) return stops;
  const TLineSpan& main = lines[static_cast<size_t>(longest)];
  // p is 1-based and line.start 0-based, hence the -1.
  auto at = [&](const TLineSpan& line, int32_t p) -> char16_t& { return text[static_cast<size_t>(line.start + p - 1)]; };
  int32_t previous = -10;
  // Position 1 and the last position of the longest line are never stops, so a leading "^" on the
  // first line survives.
  for (int32_t p = 2; p <= main.len - 1; ++p) {
    const char16_t c = at(main, p);
    // A colon counts only with a blank after it, so a value such as "12:30" is not cut.
    const bool candidate = c == u' ' || c == u'=' || c == u'|' || (c == u':' && at(main, p + 1) == u' ');
    if (!candidate) continue;
    bool same = true;
    int confirms = 0;
    for (size_t i = 0; i < lines.size() && same; ++i) {
      const TLineSpan& line = lines[i];
      // Lines shorter than p, including each ">>" line with its len of -1, neither confirm nor
      // veto the stop.
      if (static_cast<int>(i) == longest || line.len < p) continue;
      if (at(line, p) != c) {
        same = false;
        break;
      }
      // A blank confirms only where a non-blank follows it, i.e. where a cell starts; padding
      // inside a run of blanks does not count.
      if (c == u' ') {
        if (line.len > p && at(line, p + 1) != u' ') ++confirms;
      } else {
        ++confirms;
      }
    }
    if (!same) continue;
    // Strict mode needs at least two confirming lines unless just one line is measured; otherwise
    // agreement alone is enough.
    if (strict && !(measured == 1 || confirms > 1)) continue;
    // The separator is blanked in every line reaching p, so "|" or "=" does not show up inside a
    // cell.
    for (const TLineSpan& line : lines)
      if (line.len >= p) at(line, p) = u' ';
    // Adjacent stops merge into the rightmost one: blanks accepted at 5, 6 and 7 give the single
    // stop 7, and the padding falls into the cell on the left.
    if (previous == p - 1 && !stops.empty()) stops.back() = p;
    else stops.push_back(p);
    previous = p;
  }
  return stops;
}

// Each line becomes one row: the stops that fall within the line, at most count of them, turn into
// TABs, so a short line gets fewer cells and text past the last used stop stays in the final cell.
TItems FillItems(const std::u16string& text, const std::vector<int32_t>& stops, int32_t count) {
  TItems items;
  for (std::u16string line : TextLines(text)) {
    int32_t used = 0;
    for (int32_t stop : stops) {
      if (used >= count) break;
      if (stop >= 1 && stop <= static_cast<int32_t>(line.size())) {
        line[static_cast<size_t>(stop - 1)] = u'\t';
        ++used;
      }
    }
    TItem item;
    // Trimming removes the row's outer padding but keeps the TABs, so empty cells stay in place.
    item.captions = TrimBlanks(line);
    items.push_back(item);
  }
  return items;
}

// A leading "^" makes a column upper-cased and a blank after it right-aligned, in that order: "^
// rel." is an upper-cased, right-aligned "rel.", while " ^x" is a right-aligned "^x".
TColumns SetColumnHeaders(const std::u16string& header) {
  TColumns columns;
  for (std::u16string caption : SplitAt(header, u'|')) {
    TColumn column;
    if (!caption.empty() && caption[0] == u'^') {
      column.upperCase = true;
      caption.erase(0, 1);
    }
    if (!caption.empty() && caption[0] == u' ') {
      column.format = 1;
      caption.erase(0, 1);
    }
    column.caption = caption;
    columns.push_back(column);
  }
  return columns;
}

std::u16string ListCellText(std::u16string cell, bool upperCase) {
  cell = TrimBlanks(cell);
  std::u16string out;
  for (char16_t c : cell) {
    if (upperCase) {
      // Subtracting 32 upper-cases ASCII letters and ä, ö, ü; other characters keep their case.
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      else if (c == u'\u00e4' || c == u'\u00f6' || c == u'\u00fc') c = static_cast<char16_t>(c - 32);
    }
    out += c;
    if (c == u'&') out += u'&';
  }
  return out;
}

// ---- The prepared views ---------------------------------------------------------------------------
namespace {

// text is a copy: the stop finder blanks separators in it and FillItems reads that blanked copy.
// At most one stop fewer than the header's columns is used, so extra stops stay inside the last
// cell.
void StopsView(TReportView& view, std::u16string text, const std::u16string& header, bool strict) {
  const std::vector<TLineSpan> lines = SplitLines(text);
  const std::vector<int32_t> stops = FindColumnStops(text, lines, strict);
  view.columns = SetColumnHeaders(header);
  view.items = FillItems(text, stops, static_cast<int32_t>(view.columns.size()) - 1);
}

void HexDumpView(TReportView& view, const std::u16string& text) {
  view.fixedFont = true;
  view.columns = SetColumnHeaders(u"address|data - hexadecimal|data - chars");
  // A dump line has fixed positions: characters 10 and 61 become TABs, splitting address,
  // hexadecimal data and characters.
  view.items = FillItems(text, {10, 61}, 2);
}

void ProcessesView(TReportView& view, std::u16string text) {
  const std::vector<TLineSpan> lines = SplitLines(text);
  const std::vector<int32_t> stops = FindColumnStops(text, lines, true);
  const char16_t* header = nullptr;
  // The number of stops tells which optional columns the process list has; 3 to 6 stops match four
  // to seven captions.
  switch (stops.size()) {
    case 3: header = u"^id|file name|priority|path"; break;
    case 4: header = u"^id|file name|session|priority|path"; break;
    case 5: header = u"^id|file name|gdi objects|user objects|priority|path"; break;
    case 6: header = u"^id|file name|session|gdi objects|user objects|priority|path"; break;
    // Any other count leaves no columns and no rows, so PrepareReportView shows the plain text.
    default: return;  // the edit shows it
  }
  view.columns = SetColumnHeaders(header);
  view.items = FillItems(text, stops, static_cast<int32_t>(view.columns.size()) - 1);
}

void DisassemblyView(TReportView& view, std::u16string text) {
  view.fixedFont = true;
  const std::vector<TLineSpan> spans = SplitLines(text);
  // p becomes the 1-based position of the first ">" within the first 25 characters of a non-">>"
  // line, the current instruction's marker; 0 when there is none.
  int32_t p = 0;
  for (const TLineSpan& span : spans) {
    if (span.len < 0) continue;
    const std::u16string first = text.substr(static_cast<size_t>(span.start), static_cast<size_t>(std::min(span.len, 25)));
    const size_t at = first.find(u'>');
    if (at != std::u16string::npos) {
      p = static_cast<int32_t>(at) + 1;
      break;
    }
  }
  // Position 9 ends the address; a marker at position 11 or later leaves room for a line column
  // ending just before it, e.g. p = 14 adds stop 13.
  std::vector<int32_t> stops{9};
  std::u16string header = u"address|";
  if (p >= 11) {
    stops.push_back(p - 1);
    header += u"line|";
  }
  header += u"asm code|comments";
  // Comments form the last column.
  ReplaceText(text, u"; --", u"\x01\x02", true);
  // Each remaining ";" gets a TAB in front, so the comment becomes the last cell; "; --" was
  // masked beforehand and is restored afterwards, so it gets none.
  std::u16string swapped;
  for (char16_t c : text) {
    if (c == u';') swapped += u"\t;";
    else swapped += c;
  }
  ReplaceText(swapped, u"\x01\x02", u"; --", true);
  view.columns = SetColumnHeaders(header);
  for (std::u16string line : TextLines(swapped)) {
    TItem item;
    // A blank or ">" at the marker position becomes a no-break space, which TrimBlanks keeps; a
    // ">" row also gets a colour of its own.
    if (p > 0 && p <= static_cast<int32_t>(line.size()) &&
        (line[static_cast<size_t>(p - 1)] == u' ' || line[static_cast<size_t>(p - 1)] == u'>')) {
      if (line[static_cast<size_t>(p - 1)] == u'>') item.forceColor = 0xD0D0FF;
      line[static_cast<size_t>(p - 1)] = u'\u00a0';
    }
    int32_t used = 0;
    for (int32_t stop : stops)
      if (stop <= static_cast<int32_t>(line.size()) && used < static_cast<int32_t>(view.columns.size()) - 1) {
        line[static_cast<size_t>(stop - 1)] = u'\t';
        ++used;
      }
    const size_t dash = line.find(u"; --");
    // Of a "; --" comment, "; " stays and the next 28 characters are removed.
    if (dash != std::u16string::npos) line.erase(dash + 2, 28);
    item.captions = TrimBlanks(line);
    view.items.push_back(item);
  }
}

// Tells whether a column reads like unit names: case is ignored (Ä, Ö, Ü folded too), ".obj" is
// removed and dots and colons are dropped, so "System.Classes" and "unit1.pas" pass while "12ab"
// and "a-b" fail.
bool IsIdentifierCell(std::u16string cell) {
  cell = LowerText(TrimBlanks(cell));
  for (char16_t& c : cell)
    if (c == u'\u00c4' || c == u'\u00d6' || c == u'\u00dc') c = static_cast<char16_t>(c + 32);
  ReplaceText(cell, u".obj", u"", true);
  std::u16string clean;
  for (char16_t c : cell)
    if (c != u'.' && c != u':') clean += c;
  // An empty or all-blank cell passes, so frames without a unit do not rule the column out.
  if (clean.empty()) return true;
  if (TextStartsWithIgnoreCase(u"public%", clean) || TextStartsWithIgnoreCase(u"segment%", clean)) return true;
  auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c > 0x7f; };
  if (!letter(clean[0])) return false;
  for (char16_t c : clean)
    if (!letter(c) && !(c >= u'0' && c <= u'9')) return false;
  return true;
}

// One block of a call stack with its own column stops in cols; each column field is a 1-based
// index into cols, -1 when the block lacks that column.
struct TPiece {
  std::u16string str;
  std::vector<int32_t> cols;
  int32_t moduleCol = -1, relAddrCol = -1, unitCol = -1, lineCol = -1, relLineCol = -1, funcCol = -1;
};

// The cell of column k (1-based: from stop k to stop k + 1) of a line.
std::u16string CellOf(const std::u16string& line, const std::vector<int32_t>& cols, int32_t k) {
  // Column k starts after the stop character cols[k - 1] (a 1-based position used as a 0-based
  // index) and ends before the next stop; the last column runs to the line's end. Example: cols 9,
  // 20 and k = 1 give the ten characters at 0-based 9 to 18.
  if (k < 1 || k > static_cast<int32_t>(cols.size())) return u"";
  const int32_t from = cols[static_cast<size_t>(k - 1)];
  if (from > static_cast<int32_t>(line.size())) return u"";
  const int32_t to = k < static_cast<int32_t>(cols.size()) ? cols[static_cast<size_t>(k)] - 1
                                                          : static_cast<int32_t>(line.size());
  return line.substr(static_cast<size_t>(from), static_cast<size_t>(std::max(0, to - from)));
}

// Every cell of column k, of the lines that reach it, passes the test.
template <typename TTest>
bool EveryCell(const std::vector<std::u16string>& lines, const std::vector<int32_t>& cols, int32_t k, TTest test) {
  // Lines not reaching the column are skipped and a k outside cols never fails, so with no such
  // line the answer is true.
  for (const std::u16string& line : lines)
    if (k >= 1 && k <= static_cast<int32_t>(cols.size()) &&
        static_cast<int32_t>(line.size()) >= cols[static_cast<size_t>(k - 1)] && !test(CellOf(line, cols, k)))
      return false;
  return true;
}

// Blanks, then decimal digits (the line column); withPlus: a "+" may come
// before the digits (the relative line).
bool IsNumberCell(const std::u16string& cell, bool withPlus) {
  // Blanks may lead but not trail the digits; an empty or all-blank cell passes.
  size_t i = 0;
  while (i < cell.size() && cell[i] == u' ') ++i;
  if (withPlus && i < cell.size() && cell[i] == u'+') ++i;
  for (; i < cell.size(); ++i)
    if (cell[i] < u'0' || cell[i] > u'9') return false;
  return true;
}

// A stack line has a fixed layout: the address, the relative address
// ("+" and hexadecimal digits, when shown), the module, the unit, the line
// and the relative line (when known), and the procedure's name, each column
// padded to the widest entry of the trace except the name, which runs to
// the end of the line. The column stops come from the alignment; the name
// may hold blanks of its own ("(anonymous namespace)", "operator new",
// "TPair<int, char>"), so the kinds are taken from the layout from the left
// and every stop after the name's start is dropped.
void ClassifyPieceColumns(TPiece& piece) {
  // The stops are found on a copy: the finder blanks the separators it
  // takes, and a name may hold such a character ("operator=").
  std::u16string marked = piece.str;
  // Non-strict: a stop needs no confirming lines, so a block with few frames is still cut.
  piece.cols = FindColumnStops(marked, SplitLines(marked), false);
  const int32_t n = static_cast<int32_t>(piece.cols.size());
  piece.moduleCol = 1;
  // Empty and ">>" lines take no part in the column tests.
  std::vector<std::u16string> lines;
  for (const std::u16string& line : TextLines(piece.str))
    if (!line.empty() && line.compare(0, 2, u">>") != 0) lines.push_back(line);
  // Column 1 is the relative address only when each line reaching the second stop has "+" and
  // hexadecimal digits there and at least one line does; a leading blank fails.
  if (n >= 2) {
    bool rel = true;
    bool any = false;
    for (const std::u16string& line : lines) {
      if (static_cast<int32_t>(line.size()) < piece.cols[1]) continue;
      any = true;
      const std::u16string cell = line.substr(static_cast<size_t>(piece.cols[0]),
                                              static_cast<size_t>(piece.cols[1] - 1 - piece.cols[0]));
      bool ok = !cell.empty() && cell[0] == u'+';
      for (size_t i = 1; ok && i < cell.size(); ++i)
        ok = (cell[i] >= u'0' && cell[i] <= u'9') || (cell[i] >= u'a' && cell[i] <= u'f') || (cell[i] >= u'A' && cell[i] <= u'F');
      if (!ok) rel = false;
    }
    if (rel && any) {
      piece.relAddrCol = 1;
      piece.moduleCol = 2;
    }
  }
  // The line column: the first column after module and unit whose cells are numbers.
  for (int32_t k = piece.moduleCol + 2; k <= n && piece.lineCol < 0; ++k)
    if (EveryCell(lines, piece.cols, k, [](const std::u16string& cell) { return IsNumberCell(cell, false); }))
      piece.lineCol = k;
  // The unit is the column just before the line numbers; any columns between module and unit are
  // shown as part of the module, which CallStackView slices up to the unit.
  if (piece.lineCol > 0) {
    const int32_t k = piece.lineCol;
    piece.unitCol = k - 1;
    // With relative lines a second number column follows ("+5"); the name comes after the numbers.
    if (k + 2 <= n &&
        EveryCell(lines, piece.cols, k + 1, [](const std::u16string& cell) { return IsNumberCell(cell, true); })) {
      piece.relLineCol = k + 1;
      piece.funcCol = k + 2;
    } else if (k + 1 <= n) {
      piece.funcCol = k + 1;
    }
  } else {
    // Without lines: the unit (a name of a unit or file, when any entry has
    // one) and the procedure follow the module. A unit column of blanks
    // only merges into the module's padding, so the column after the module
    // is the unit only when something follows it and it reads like one.
    const int32_t next = piece.moduleCol + 1;
    // A unit needs a column after it for the name: with module 1 and three stops, column 2 is the
    // unit and column 3 the name only when column 2 passes IsIdentifierCell.
    if (next + 1 <= n && EveryCell(lines, piece.cols, next, IsIdentifierCell)) {
      piece.unitCol = next;
      piece.funcCol = next + 1;
    } else if (next <= n) {
      piece.funcCol = next;
    }
  }
  // With no stops at all there is no module column; cutting cols at funcCol below drops the stops
  // inside the name.
  if (piece.moduleCol > n) piece.moduleCol = -1;
  // The name runs to the end of the line.
  if (piece.funcCol > 0) piece.cols.resize(static_cast<size_t>(piece.funcCol));
}

std::vector<TPiece> CutCallStackPieces(std::u16string text) {
  std::vector<TPiece> pieces;
  for (;;) {
    // The spans are recomputed each round because the text was shortened.
    const std::vector<TLineSpan> spans = SplitLines(text);
    auto isGap = [&](const TLineSpan& s) { return s.len == 0 || s.len < 0; };
    int cut = -1;
    // From the last line backwards: a run of empty or ">>" lines right after an ordinary line.
    for (int i = static_cast<int>(spans.size()) - 1; i > 0 && cut < 0; --i) {
      // Only the first gap line of a run qualifies, since its predecessor must be an ordinary
      // line.
      if (!isGap(spans[static_cast<size_t>(i)]) || isGap(spans[static_cast<size_t>(i - 1)])) continue;
      const std::u16string head = text.substr(static_cast<size_t>(spans[static_cast<size_t>(i)].start), 10);
      if (TextStartsWithIgnoreCase(u">> created", head)) continue;
      cut = i;
    }
    if (cut < 0) break;
    const size_t at = static_cast<size_t>(spans[static_cast<size_t>(cut)].start);
    TPiece piece;
    piece.str = text.substr(at);
    pieces.insert(pieces.begin(), piece);
    // The line break before the piece goes with it (CR LF, or a lone CR).
    size_t end = at;
    // Removing that break keeps the remaining text from ending in an extra empty line.
    if (end >= 2 && text.compare(end - 2, 2, u"\r\n") == 0) end -= 2;
    else if (end >= 1 && text[end - 1] == u'\r') end -= 1;
    text.erase(end);
  }
  // What precedes the first cut is the first block; with no cut it is the whole text.
  TPiece last;
  last.str = text;
  pieces.insert(pieces.begin(), last);
  return pieces;
}

// Each block is classified on its own, since its frames are padded separately. The header lists
// every column any block has, and a row gets an empty cell where its block lacks one, so all rows
// line up under one header.
void CallStackView(TReportView& view, const std::u16string& text) {
  view.callStack = true;
  std::vector<TPiece> pieces = CutCallStackPieces(text);
  bool rel = false, module = false, unit = false, line = false, relLine = false, func = false;
  for (TPiece& piece : pieces) {
    ClassifyPieceColumns(piece);
    rel |= piece.relAddrCol > 0;
    module |= piece.moduleCol > 0;
    unit |= piece.unitCol > 0;
    line |= piece.lineCol > 0;
    relLine |= piece.relLineCol > 0;
    func |= piece.funcCol > 0;
  }
  // "^" upper-cases the address and relative address; a leading blank right-aligns the line number
  // and relative line columns.
  std::u16string header = u"^address";
  if (rel) header += u"|^ rel.";
  if (module) header += u"|module";
  if (unit) header += u"|unit";
  if (line) header += u"| line";
  if (relLine) header += u"| rel.";
  if (func) header += u"|function";
  view.columns = SetColumnHeaders(header);
  view.columnHeaders = true;
  bool previousEmpty = false;
  bool firstRow = true;
  // A text beginning with ">> internal error" gets no title on its first row.
  const bool internal = TextStartsWithIgnoreCase(u">> internal error", text);
  for (const TPiece& piece : pieces) {
    for (const std::u16string& raw : TextLines(piece.str)) {
      const std::u16string trimmed = TrimBlanks(raw);
      TItem item;
      // Empty and ">>" rows get a forced colour; a non-empty ">>" row is a title after an empty
      // row or as the very first row, which previousEmpty and firstRow track across all blocks.
      if (trimmed.empty() || trimmed.compare(0, 2, u">>") == 0) {
        item.captions = trimmed;
        item.forceColor = 0xFFFFFF;
        item.title = !trimmed.empty() && (previousEmpty || (firstRow && !internal));
        previousEmpty = trimmed.empty();
        firstRow = false;
        view.items.push_back(item);
        continue;
      }
      previousEmpty = false;
      firstRow = false;
      const std::vector<int32_t>& cols = piece.cols;
      auto from = [&](int32_t k) { return k >= 1 && k <= static_cast<int32_t>(cols.size()) ? cols[static_cast<size_t>(k - 1)] : -1; };
      auto slice = [&](int32_t k, int32_t untilCol) -> std::u16string {
        const int32_t a = from(k);
        if (a < 0 || a > static_cast<int32_t>(raw.size())) return u"";
        // A slice ends before the stop of untilCol when given, else before the next stop; the last
        // column, or a stop past the line's end, runs to the end of the line.
        int32_t b = untilCol > 0 ? from(untilCol) - 1 : (k < static_cast<int32_t>(cols.size()) ? from(k + 1) - 1 : -1);
        if (b < 0 || b > static_cast<int32_t>(raw.size())) b = static_cast<int32_t>(raw.size());
        return TrimBlanks(raw.substr(static_cast<size_t>(a), static_cast<size_t>(std::max(0, b - a))));
      };
      // The address is everything before the first stop character; a block without stops puts the
      // whole trimmed line there.
      const int32_t first = from(1);
      item.captions = TrimBlanks(first > 0 ? raw.substr(0, static_cast<size_t>(std::min<int32_t>(first - 1, static_cast<int32_t>(raw.size())))) : raw);
      // Each wanted column appends a TAB even when this block lacks it (col -1), keeping the cell
      // count the same for all rows.
      auto add = [&](bool wanted, int32_t col, int32_t until = 0) {
        if (!wanted) return;
        item.captions += u"\t";
        if (col > 0) item.captions += slice(col, until);
      };
      add(rel, piece.relAddrCol);
      add(module, piece.moduleCol, piece.unitCol > 0 ? piece.unitCol : 0);
      add(unit, piece.unitCol);
      add(line, piece.lineCol);
      add(relLine, piece.relLineCol);
      add(func, piece.funcCol);
      view.items.push_back(item);
    }
  }
}

// The text stays in the edit unless it has more than one line and fewer than a fifth of them are
// longer than 80 characters, or it starts with "^". Example: ten short lines and one long give 5 <
// 10, a list; with two long ones 10 < 10 fails.
void AutoFormatView(TReportView& view, std::u16string text) {
  const std::vector<std::u16string> lines = TextLines(text);
  int s = 0, l = 0;
  bool marked = !lines.empty();
  for (size_t i = 0; i < lines.size(); ++i) {
    (lines[i].size() < 81 ? s : l) += 1;
    const size_t at = lines[i].find_first_not_of(u' ');
    const char16_t c = at == std::u16string::npos ? 0 : lines[i][at];
    // The text is marked when each line's first non-blank is "+" or "-", or "!" at the very start
    // of the first line; any empty line clears it.
    if (!(c == u'+' || c == u'-' || (c == u'!' && i == 0 && at == 0))) marked = false;
  }
  const bool caret = !text.empty() && text[0] == u'^';
  if (!((s + l > 1 && 5 * l < s) || caret)) return;
  // A marked text becomes one fixed-font column of untrimmed lines; "+" lines and a leading "!"
  // line get their own colours, and that "!" is dropped.
  if (marked) {
    view.fixedFont = true;
    view.columns = SetColumnHeaders(u"");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::u16string line = lines[i];
      TItem item;
      if (!line.empty() && line[0] == u'+') item.forceColor = 0xFFF8F0;
      if (!line.empty() && line[0] == u'!') {
        item.forceColor = 0xF4F4FF;
        if (i == 0) line.erase(0, 1);
      }
      if (!line.empty() && line[0] == u' ') line[0] = u'\u00a0';
      item.captions = line;
      view.items.push_back(item);
    }
    return;
  }
  TItems rows;
  // Without TABs the columns come from the alignment in strict mode, every stop is used, and the
  // columns get empty captions.
  if (text.find(u'\t') == std::u16string::npos) {
    const std::vector<TLineSpan> spans = SplitLines(text);
    const std::vector<int32_t> stops = FindColumnStops(text, spans, true);
    rows = FillItems(text, stops, static_cast<int32_t>(stops.size()));
    view.columns.assign(stops.size() + 1, TColumn{});
  } else {
    // With TABs each line is a row as it stands, and the widest row sets the column count: rows
    // with 2 and 4 TABs give five columns.
    rows = FillItems(text, {}, 0);
    int32_t count = 1;
    for (const TItem& row : rows) count = std::max(count, CellCount(row.captions));
    view.columns.assign(static_cast<size_t>(count), TColumn{});
  }
  // With a leading "^" the first row is the header: its "^" is dropped and its TABs become "|", so
  // its cells may carry SetColumnHeaders' "^" and blank markers. The stop finder never touches
  // position 1, so that "^" is still there.
  if (caret && !rows.empty()) {
    std::u16string head = rows.front().captions.substr(1);
    ReplaceText(head, u"\t", u"|", true);
    view.columns = SetColumnHeaders(head);
    view.columnHeaders = true;
    rows.erase(rows.begin());
  }
  view.items = rows;
}

}  // namespace

// The checks run in order: a text beginning ">> will be" always goes to AutoFormatView and one
// beginning ">> internal" to the call stack view, whatever the tab; the memory dump test comes
// before tab 1 because a leak report's tab 1 may be its memory dump.
TReportView PrepareReportView(const TReportPage& page) {
  TReportView view;
  if (page.tab < 0) return view;
  const std::u16string& text = page.text;
  const std::u16string& kind = page.kind;
  if (TextStartsWithIgnoreCase(u">> will be", text)) AutoFormatView(view, text);
  else if (TextStartsWithIgnoreCase(u">> internal", text)) CallStackView(view, text);
  else if (page.tab == 0) {
    // The general page already has "name TAB value" lines, so no stops are needed.
    view.columns = SetColumnHeaders(u"description|value");
    view.items = FillItems(text, {}, 0);
  } else if (TextEquals(kind, u"memory dump")) HexDumpView(view, text);
  else if (page.tab == 1) CallStackView(view, text);
  else if (TextEquals(kind, u"modules")) StopsView(view, text, u"^handle|file name| version|path", true);
  else if (TextEquals(kind, u"cpu registers")) {
    view.fixedFont = true;
    StopsView(view, text, u"reg.|content", true);
  } else if (TextEquals(kind, u"stack dump")) HexDumpView(view, text);
  else if (TextEquals(kind, u"processes")) ProcessesView(view, text);
  else if (TextEquals(kind, u"disassembling")) DisassemblyView(view, text);
  else AutoFormatView(view, text);
  // A view without rows drops its columns, so the page falls back to the edit with the text.
  if (view.items.empty()) view.columns.clear();
  return view;
}

// ---- The HTML page ----------------------------------------------------------------------------------
std::u16string HtmlLineBreaks(std::u16string text) {
  // Runs after escaping (see HtmlMessage), so the "<br>" added here is not escaped again.
  ReplaceText(text, u"%LF%", u"<br>\r\n", true);
  return text;
}

std::u16string HtmlEscape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// A four-column table: the message across the top, then the continue button, a spacer, the show
// button or a no-break space, and a full-width cell keeping the buttons on the left; the bug
// report fills a read-only textarea below. The message goes in unescaped.
std::u16string BuildBugReportHtmlPage(const std::u16string& title, const std::u16string& message,
                                      const std::u16string& continueCaption, const std::u16string& showCaption,
                                      bool detailsOpen, const std::u16string& bugReport) {
  std::u16string page;
  page += u"<html><head><title>" + HtmlEscape(title) + u"</title></head><body>\r\n";
  page += u"<table border=\"0\" width=\"100%\" height=\"100%\">\r\n";
  page += u"<tr><td colspan=4 style=\"height:2pt;\"></td></tr>\r\n";
  page += u"<tr><td colspan=4 valign=\"top\"><p style=\"font-family:Tahoma,'MS Sans Serif';font-size:13pt;margin-left:4px;\">" +
          message + u"</p></td></tr>\r\n";
  page += u"<tr><td colspan=4 style=\"height:8pt;\"></td></tr>\r\n";
  // Continue goes back in the browser's history.
  page += u"<tr><td><button onClick=\"history.back();\" style=\"height:19.5pt;\">&nbsp;" + HtmlEscape(continueCaption) +
          u"&nbsp;</button></td>\r\n";
  page += u"<td><p>&nbsp;&nbsp;</p></td>\r\n";
  page += u"<td>";
  if (showCaption.empty()) {
    page += u"&nbsp;";
  } else {
    // The show button makes the textarea visible and hides itself.
    page += u"<button onClick=\"document.getElementById('bugReport').style.visibility='visible';this.style.visibility='hidden';\" style=\"height:19.5pt;\">&nbsp;" +
            HtmlEscape(showCaption) + u"&nbsp;</button>";
  }
  page += u"</td>\r\n";
  page += u"<td width=\"100%\"></td></tr>\r\n";
  page += u"<tr><td colspan=4 style=\"height:8pt;\"></td></tr>\r\n";
  page += u"<tr><td colspan=4 height=\"100%\">\r\n";
  page += u"<textarea id=\"bugReport\" readonly cols=\"80\" rows=\"20\" style=\"width:100%;height:100%;";
  // Closed details start with the textarea hidden; with an empty showCaption there is no button to
  // reveal it.
  if (!detailsOpen) page += u"visibility:hidden;";
  page += u"\">\r\n";
  page += HtmlEscape(bugReport) + u"</textarea></td></tr></table></body></html>";
  return page;
}
