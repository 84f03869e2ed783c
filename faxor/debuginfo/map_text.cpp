/*
 * Reads the linker's detailed map text into a TMapFile and writes such text from one. ParseMapText
 * walks the lines once and picks each section by its heading. The segment list must come first,
 * because the other sections resolve their four-digit segment numbers against the segments it
 * collected and rebased. MapTextOf puts everything under segment 0001, in the columns ParseMapText
 * checks.
 */
#include "faxor/debuginfo/map_text.h"

#include <algorithm>
#include <map>
#include <vector>

#include "faxor/debuginfo/debug_sources.h"
#include "support/text.h"

namespace {

struct TSegment {
  int32_t seg = 0;
  uint32_t start = 0;
  uint32_t size = 0;
  std::string name;
  bool code = false;
};

// A final newline adds no empty line, but blank lines stay as empty views, and those end a block
// in ParseMapText.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

std::string_view SkipLeadingSpaces(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

// A field that runs past the line's end gives 0 instead of a read beyond it; Dec does the same.
int32_t Hex(std::string_view line, size_t at, size_t count) {
  if (at + count > line.size()) return 0;
  return DigitsToInt(true, line.data() + at, static_cast<int>(count));
}

int32_t Dec(std::string_view line, size_t at, size_t count) {
  if (at + count > line.size()) return 0;
  return DigitsToInt(false, line.data() + at, static_cast<int>(count));
}

bool At(std::string_view line, size_t at, char c) { return at < line.size() && line[at] == c; }

}  // namespace

bool ParseMapText(TMapFile& table, std::string_view text) {
  const std::vector<std::string_view> lines = SplitLines(text);
  std::vector<TSegment> segments;
  // Segment numbers outside 1..count, as in any row read before the segment list, give null and
  // the row is skipped.
  const auto segmentOf = [&](std::string_view line) -> const TSegment* {
    const int32_t seg = Dec(line, 0, 4);
    if (seg < 1 || static_cast<size_t>(seg) > segments.size()) return nullptr;
    return &segments[static_cast<size_t>(seg) - 1];
  };
  // block leaves i on the empty line that ends a section, so the outer loop's ++i resumes after
  // it.
  size_t i = 0;
  // Skips empty lines, then hands each line up to the next empty line on.
  const auto block = [&](auto&& each) {
    while (i < lines.size() && SkipLeadingSpaces(lines[i]).empty()) ++i;
    for (; i < lines.size(); ++i) {
      const std::string_view line = SkipLeadingSpaces(lines[i]);
      if (line.empty()) break;
      each(line);
    }
  };
  for (; i < lines.size(); ++i) {
    const std::string_view raw = lines[i];
    if (raw.find("Start         Length     Name                   Class") != std::string_view::npos) {
      ++i;
      for (; i < lines.size(); ++i) {
        const std::string_view line = SkipLeadingSpaces(lines[i]);
        if (line.empty()) break;
        // Rows look like '0001:00401000 0004A000H .text CODE': segment in columns 0-3, ':' at 4,
        // start at 5-12, a blank at 13, length at 14-21, 'H' at 22, and the name from 24.
        if (!At(line, 4, ':') || !At(line, 13, ' ') || !At(line, 22, 'H')) continue;
        TSegment s;
        s.seg = Dec(line, 0, 4);
        s.start = static_cast<uint32_t>(Hex(line, 5, 8));
        s.size = static_cast<uint32_t>(Hex(line, 14, 8));
        if (line.size() > 24) s.name = TrimText(line.substr(24, 23));
        // Only rows numbered 1, 2, 3 in order are kept, so segmentOf can index by number minus
        // one.
        if (s.seg != static_cast<int32_t>(segments.size()) + 1) continue;
        segments.push_back(std::move(s));
      }
      // Code starts become relative to the first segment, and from the first segment whose name
      // contains 'data' on, relative to that one. For example, .text at 401000, .itext at 44A000
      // and .data at 44C000 give 0, 49000 and 0. A start below the current base cuts the list
      // there.
      if (!segments.empty()) {
        uint32_t base = segments[0].start;
        bool code = true;
        for (size_t n = 0; n < segments.size(); ++n) {
          if (segments[n].start < base) {
            segments.resize(n);
            break;
          }
          if (code && TextPosIgnoreCase("data", segments[n].name) > 0) {
            code = false;
            base = segments[n].start;
          }
          segments[n].code = code;
          segments[n].start -= base;
        }
      }
    } else if (raw.find("Detailed map of segments") != std::string_view::npos) {
      ++i;
      block([&](std::string_view line) {
        if (line.size() <= 72 || !At(line, 4, ':') || !At(line, 13, ' ') || !At(line, 22, ' ') ||
            !At(line, 23, 'C') || !At(line, 24, '='))
          return;
        const TSegment* s = segmentOf(line);
        if (!s) return;
        // The unit is the text before the trailing ACBP word, after its last '=', '\' or '|'. For
        // example, '... M=Main    ACBP=A9' gives Main.
        std::string_view rest = line;
        const size_t lastSpace = rest.find_last_of(' ');
        rest = rest.substr(0, lastSpace);
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        const size_t cut = rest.find_last_of("=\\|");
        const std::string_view unit = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        table.AppendSegment(s->code, true, false, false, Utf8ToText(unit),
                            static_cast<uint32_t>(Hex(line, 14, 8)),
                            static_cast<uint32_t>(Hex(line, 5, 8)) + s->start);
      });
      table.SortSegmentTable();
    } else if (raw.find("Publics by Value") != std::string_view::npos) {
      ++i;
      block([&](std::string_view line) {
        if (line.size() <= 13 || !At(line, 4, ':')) return;
        const TSegment* s = segmentOf(line);
        if (!s) return;
        std::string_view rest = line;
        if (rest.back() == ')') {
          const size_t open = rest.find_last_of('(');
          // The '(' must lie past column 13, so the cut never reaches the address.
          if (open != std::string_view::npos && open > 13) rest = rest.substr(0, open);
        }
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        // The name follows the address and the spaces after it. Linker maps
        // have no blanks in names; the tool's own map text may ("operator
        // new", "(anonymous namespace).f"), and an empty name there ends
        // the procedure before it.
        if (!At(line, 13, ' ')) return;
        size_t from = 13;
        while (from < rest.size() && rest[from] == ' ') ++from;
        std::string name(rest.substr(std::min(from, rest.size())));
        const uint32_t address = static_cast<uint32_t>(Hex(line, 5, 8)) + s->start;
        // Uses the segments the detailed map appended. A name that is longer than its unit and
        // begins with it loses the unit and the next character, so 'Utils.Format' in unit Utils
        // becomes 'Format'.
        if (s->code) {
          const TMfSegment* g = table.BuildingSegmentAt(true, table.BaseOfCode() + address);
          const std::string unit8 = g ? TextToUtf8(g->Unit_) : std::string();
          if (!unit8.empty() && unit8.size() < name.size() && TextStartsWithIgnoreCase(unit8, name))
            name.erase(0, std::min(name.size(), unit8.size() + 1));
        }
        table.AppendPublic(s->code, Utf8ToText(name), false, address);
      });
    } else if (raw.find("Line numbers for ") != std::string_view::npos) {
      const size_t open = raw.find('(', raw.find("Line numbers for ") + 17);
      // Without a '(' after the 17-character prefix and a ')' after it, the rows are not read as
      // line numbers.
      if (open == std::string_view::npos || raw.find(')', open) == std::string_view::npos) continue;
      ++i;
      bool first = true;
      block([&](std::string_view line) {
        size_t at = 0;
        for (;;) {
          while (at < line.size() && line[at] == ' ') ++at;
          const size_t colon = line.find(':', at);
          // The number, a space, four digits of segment, the colon, eight digits.
          if (colon == std::string_view::npos || colon < at + 6 || line.size() - colon < 9 ||
              line[colon - 5] != ' ')
            break;
          // For '123 0001:00000ABC', colon is 8: the segment comes from 4-7, the offset from 9-16,
          // and the number is the 3 characters before the blank.
          const int32_t seg = Dec(line, colon - 4, 4);
          const int32_t offset = Hex(line, colon + 1, 8);
          const int32_t number = Dec(line, at, colon - 5 - at);
          // Only code segments count. first turns false at the first kept pair, so only that pair
          // is appended with false.
          if (seg >= 1 && static_cast<size_t>(seg) <= segments.size() &&
              segments[static_cast<size_t>(seg) - 1].code) {
            table.AppendLine(number,
                             table.BaseOfCode() + static_cast<uint32_t>(offset) +
                                 segments[static_cast<size_t>(seg) - 1].start,
                             !first);
            first = false;
          }
          // Moves past the eight offset digits to the next pair on the row.
          at = colon + 9;
        }
      });
    } else if (raw.find("Program entry point at ") != std::string_view::npos) {
      const std::string_view line = SkipLeadingSpaces(raw);
      // The prefix fills columns 0-22, the segment 23-26, ':' sits at 27 and the offset starts at
      // 28; no segment start is added.
      if (line.size() >= 35 && At(line, 27, ':'))
        table.SetEntryPoint(table.BaseOfCode() + static_cast<uint32_t>(Hex(line, 28, 8)));
    }
  }
  table.SortPublicTable();
  return true;
}

// Uses CR LF line ends; entries whose Code is false are left out.
std::string MapTextOf(const TMapFile& table, const TMapTextModule& module) {
  std::string out;
  const auto line = [&out](const std::string& text) { out += text + "\r\n"; };
  const auto hex8 = [](uint32_t v) { return HexTextAOf(v, 8, '0').substr(1); };
  line("");
  line(" Start         Length     Name                   Class");
  line(" 0001:" + hex8(module.codeStart) + " " + hex8(module.codeLength) + "H .text                   CODE");
  line("");
  line("Detailed map of segments");
  line("");
  for (const TMfSegment& s : table.Segments()) {
    if (!s.Code) continue;
    std::string text = " 0001:" + hex8(s.StartAddress) + " " + hex8(s.Length) +
                       " C=CODE     S=.text    G=(none)   M=" + TextToUtf8(s.Unit_);
    // Padding to column 80, with at least one blank, keeps ACBP=A9 the last word, which the reader
    // drops before taking the unit after M=.
    text += std::string(std::max<size_t>(1, 80 - std::min<size_t>(80, text.size())), ' ');
    line(text + "ACBP=A9");
  }
  line("");
  line("  Address         Publics by Value");
  line("");
  for (const TMfPublic& p : table.Publics()) {
    if (!p.Code) continue;
    std::string name = TextToUtf8(p.Name);
    // The reader cuts a unit that begins a name, with the character after
    // it: such a name goes with its unit and a dot in front.
    const TMfSegment* g = table.BuildingSegmentAt(true, p.Address);
    const std::string unit = g ? TextToUtf8(g->Unit_) : std::string();
    if (!unit.empty() && unit.size() < name.size() && TextStartsWithIgnoreCase(unit, name))
      name = unit + "." + name;
    // It also cuts a group in parentheses at the end: an empty one goes
    // after a name that ends in one.
    if (!name.empty() && name.back() == ')') name += " ()";
    // Seven blanks keep column 13 blank, as the reader needs before a name.
    line(" 0001:" + hex8(p.Address) + "       " + name);
  }
  line("");
  // The lines of each unit, in address order; lines outside every unit
  // come under their own heading.
  std::map<std::u16string, std::vector<TMfLine>> byUnit;
  // order keeps units in the order their first line appears, which the map alone would not.
  std::vector<std::u16string> order;
  for (const TMfLine& l : table.Lines()) {
    const TMfSegment* g = table.BuildingSegmentAt(true, l.Address);
    const std::u16string unit = g ? g->Unit_ : u"(none)";
    if (!byUnit.count(unit)) order.push_back(unit);
    byUnit[unit].push_back(l);
  }
  for (const std::u16string& unit : order) {
    const std::string name = TextToUtf8(unit);
    line("");
    line("Line numbers for " + name + "(" + name + ") segment .text");
    line("");
    std::string text;
    int n = 0;
    for (const TMfLine& l : byUnit[unit]) {
      // Writes four pairs to a row; a partial last row is written after the loop.
      text += PadText(DecTextA(l.Line), 6, ' ') + " 0001:" + hex8(l.Address);
      if (++n % 4 == 0) {
        line(text);
        text.clear();
      }
    }
    if (!text.empty()) line(text);
  }
  line("");
  line("Program entry point at 0001:" + hex8(module.entryPoint));
  return out;
}
