// The call-frame tables against the GNU tools' reading of them: for the
// .eh_frame of DLLs that wine ships and of the Windows build's executable,
// the mingw objdump's interpreted frame rows (--dwarf=frames-interp) and our
// rows must agree for every FDE: the same pc range, and at the first and the
// last address of every row the same CFA rule, the same return-address rule
// and the same rules of the registers objdump shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faxor/analysis/call_frames.h"
#include "faxor/analysis/pe_image_buffer.h"

namespace {

const char* const kObjdump = "i686-w64-mingw32-objdump";
const char* const kWineDir = "/usr/lib/i386-linux-gnu/wine/i386-windows/";

// Collects all standard output of the shell command; a failed popen gives an empty string, and the
// exit status is never looked at.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// command -v prints the tool's path only when the shell finds the tool.
bool HaveObjdump() { return !Run(std::string("command -v ") + kObjdump + " 2>/dev/null").empty(); }

bool Exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

// The index is the DWARF i386 register number, which is also the index into row.Regs; 8 is the
// return address.
const char* RegName(unsigned r) {
  static const char* const names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};
  return r < 9 ? names[r] : "?";
}

// Our rules in objdump's notation.
std::string CfaText(const TCfiRule& rule) {
  if (rule.Kind == ckExpression) return "exp";
  if (rule.Kind != ckRegOffset) return "?";
  char b[32];
  std::snprintf(b, sizeof b, "%s%+d", RegName(rule.Reg), rule.Offset);
  return b;
}
// Unspecified and undefined both print "u"; a ckOffset of -4 prints "c-4" and a ckValOffset of 8
// prints "v+8".
std::string RuleText(const TCfiRule& rule) {
  char b[32];
  switch (rule.Kind) {
    case ckUnspecified:
    case ckUndefined: return "u";
    case ckSameValue: return "s";
    case ckOffset: std::snprintf(b, sizeof b, "c%+d", rule.Offset); return b;
    case ckValOffset: std::snprintf(b, sizeof b, "v%+d", rule.Offset); return b;
    case ckRegister: return RegName(rule.Reg);
    case ckExpression: return "exp";
    case ckValExpression: return "vexp";
    default: return "?";
  }
}
// The loop stops before eip, so only "ra" reaches that column; any other unknown head gives -1,
// and the caller skips it.
int ColumnOf(const std::string& name) {
  if (name == "ra") return crEip;
  for (unsigned r = 0; r < 8; ++r)
    if (name == RegName(r)) return int(r);
  return -1;
}

struct TPeerRow {
  TAddr Loc = 0;
  std::vector<std::string> Cells;  // CFA, then one per column
};
struct TPeerFde {
  TAddr Begin = 0, End = 0;
  std::vector<std::string> Columns;  // "CFA", register names, "ra"
  std::vector<TPeerRow> Rows;
};

// The FDEs of objdump's --dwarf=frames-interp text.
std::vector<TPeerFde> PeerFdes(const std::string& text) {
  // Reads line by line, with current as the FDE being filled: an FDE line opens one, a CIE or
  // terminator line closes it, the LOC line gives its column heads, and every other line inside it
  // is a row led by its hex address.
  std::vector<TPeerFde> fdes;
  std::istringstream in(text);
  std::string line;
  TPeerFde* current = nullptr;
  while (std::getline(in, line)) {
    unsigned begin = 0, end = 0;
    const size_t fde = line.find(" FDE cie=");
    const size_t pc = line.find("pc=");
    if (fde != std::string::npos && pc != std::string::npos &&
        std::sscanf(line.c_str() + pc, "pc=%x..%x", &begin, &end) == 2) {
      fdes.push_back({begin, end, {}, {}});
      // current is set again right after each push_back, so it never points into a reallocated
      // vector.
      current = &fdes.back();
      continue;
    }
    if (line.find(" CIE ") != std::string::npos || line.find("ZERO terminator") != std::string::npos) {
      current = nullptr;
      continue;
    }
    // Lines outside any FDE, such as the rows of a CIE, are skipped.
    if (!current) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    if (w[0] == "LOC") {
      current->Columns.assign(w.begin() + 1, w.end());
      continue;
    }
    TPeerRow row;
    // std::stoul throws if the first word of a row is not hex.
    row.Loc = TAddr(std::stoul(w[0], nullptr, 16));
    row.Cells.assign(w.begin() + 1, w.end());
    current->Rows.push_back(row);
  }
  return fdes;
}

// Lines of objdump -h begin with index, name, size and VMA; the function returns 0 when no
// .eh_frame is listed.
TAddr PeerSectionAddress(const std::string& path) {
  std::istringstream in(Run(std::string(kObjdump) + " -h '" + path + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string index, name, size, vma;
    if (words >> index >> name >> size >> vma && name == ".eh_frame") return TAddr(std::stoul(vma, nullptr, 16));
  }
  return 0;
}

struct TCounts {
  size_t fdes = 0, rows = 0, checks = 0;
};

void Compare(const std::string& path, TCounts& counts) {
  SCOPED_TRACE(path);
  TPeImageBuffer image;
  ASSERT_TRUE(image.LoadFile(path));
  TAddr address = 0;
  uint32_t size = 0;
  ASSERT_TRUE(FindEhFrameSection(image, image.Base, address, size));
  // Our section address must equal the VMA that objdump reports.
  EXPECT_EQ(address, PeerSectionAddress(path));
  TEhFrameTable table;
  ASSERT_TRUE(table.Load(image, address, size));
  EXPECT_FALSE(table.Damaged());

  std::vector<TPeerFde> peer = PeerFdes(Run(std::string(kObjdump) + " --dwarf=frames-interp '" + path + "'"));
  // FDEs with an empty pc range are removed before the counts are compared.
  std::erase_if(peer, [](const TPeerFde& f) { return f.Begin == f.End; });
  ASSERT_FALSE(peer.empty());
  EXPECT_EQ(table.Fdes().size(), peer.size());
  size_t failures = 0;
  for (const TPeerFde& f : peer) {
    const TEhFrameTable::TFde* ours = table.FindFde(f.Begin);
    // The FDE found for the begin address must have exactly objdump's bounds.
    if (!ours || ours->Begin != f.Begin || ours->End != f.End) {
      ADD_FAILURE() << std::hex << "FDE " << f.Begin << ".." << f.End << " missing";
      // Gives up on the file after 21 failures, which keeps the report short.
      if (++failures > 20) return;
      continue;
    }
    ++counts.fdes;
    for (size_t i = 0; i < f.Rows.size(); ++i) {
      const TPeerRow& p = f.Rows[i];
      // A row holds until the next row's address, and the last row holds until the FDE's end.
      const TAddr next = i + 1 < f.Rows.size() ? f.Rows[i + 1].Loc : f.End;
      ++counts.rows;
      for (TAddr at : {p.Loc, next - 1}) {
        // An empty row, whose successor starts at the same address, is skipped: Loc 0x1000 and
        // next 0x1000 give next - 1 = 0xfff, which is below Loc.
        if (at < p.Loc) continue;
        TCfiRow row;
        ASSERT_TRUE(table.RowAt(at, row)) << std::hex << at;
        ++counts.checks;
        std::string mismatch;
        // Compares only columns that appear both in the head and in this row's cells.
        for (size_t c = 0; c < f.Columns.size() && c < p.Cells.size(); ++c) {
          std::string mine;
          if (f.Columns[c] == "CFA") {
            mine = CfaText(row.Cfa);
          } else {
            const int col = ColumnOf(f.Columns[c]);
            if (col < 0) continue;
            mine = RuleText(row.Regs[col]);
          }
          if (mine != p.Cells[c]) mismatch += " " + f.Columns[c] + ": ours " + mine + ", objdump " + p.Cells[c];
        }
        if (!mismatch.empty()) {
          ADD_FAILURE() << std::hex << "at " << at << " (FDE " << f.Begin << ")" << mismatch;
          if (++failures > 20) return;
        }
      }
    }
  }
}

TEST(CallFramesAgainstObjdump, WineDllsAndTheExecutableHaveTheSameRowsEverywhere) {
  if (!HaveObjdump()) GTEST_SKIP() << kObjdump << " is not installed";
  std::vector<std::string> files;
  for (const char* dll : {"ntdll.dll", "kernelbase.dll", "kernel32.dll", "user32.dll", "msvcrt.dll", "gdi32.dll"})
    if (Exists(std::string(kWineDir) + dll)) files.push_back(std::string(kWineDir) + dll);
  // The executable is compared only when that file exists.
  if (Exists(VONTRELL_EXE)) files.push_back(VONTRELL_EXE);
  if (files.empty()) GTEST_SKIP() << "no modules to compare";
  TCounts counts;
  for (const std::string& f : files) Compare(f, counts);
  std::printf("call-frame tables: %zu files, %zu FDEs, %zu rows, %zu rule sets agree with objdump\n", files.size(),
              counts.fdes, counts.rows, counts.checks);
  // Across all files, more than 1000 FDEs must have matched.
  EXPECT_GT(counts.fdes, 1000u);
}

}  // namespace
