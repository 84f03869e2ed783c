// TD32 data built by hand: names, a module with its segments, source lines
// and publics, in both formats, and damaged data; .tds files beside a module
// that is not loaded, as plain data and in PE form.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "faxor/debuginfo/debug_sources.h"

namespace {

struct TWriter {
  std::string b;
  size_t U16(uint32_t v) { b.push_back(char(v)); b.push_back(char(v >> 8)); return b.size() - 2; }
  size_t U32(uint32_t v) { U16(v & 0xFFFF); U16(v >> 16); return b.size() - 4; }
  void Put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i)); }
  void Pad(size_t n) { b.append(n, '\0'); }
};

// The source-line subsection of one module, laid out by hand as the format
// defines it (offsets from the subsection's start): one file contributing
// lines 10, 11, 14 at offsets $100, $110, $120 of segment lineSegment.
std::string SrcModule(uint16_t lineSegment) {
  std::string b = std::string(
      "\x01\x00"          // 00 file count 1
      "\x01\x00"          // 02 segment count 1
      "\x14\x00\x00\x00"  // 04 file block at $14
      "\x00\x01\x00\x00"  // 08 the module's range in its segment: $100 ..
      "\x20\x01\x00\x00"  // 0C .. $120
      "\x01\x00\x00\x00"  // 10 its segment index 1, a pad word
      "\x01\x00"          // 14 file block: one range
      "\x01\x00\x00\x00"  // 16 the file's name index 1
      "\x28\x00\x00\x00"  // 1A line block at $28
      "\x00\x01\x00\x00"  // 1E the file's range: $100 ..
      "\x20\x01\x00\x00"  // 22 .. $120
      "\x00\x00"          // 26 pad
      "\x01\x00"          // 28 line block: segment (patched below)
      "\x03\x00"          // 2A three pairs
      "\x00\x01\x00\x00"  // 2C offsets $100,
      "\x10\x01\x00\x00"  // 30 $110,
      "\x20\x01\x00\x00"  // 34 $120
      "\x0A\x00\x0B\x00"  // 38 lines 10, 11,
      "\x0E\x00\x00\x00", // 3C 14, pad
      0x40);
  b[0x28] = static_cast<char>(lineSegment);
  return b;
}

// Names: 1 "C:\src\Unit1.cpp", then longName when given (so that the names
// after it show whether it was read to its end), "Form1Click", "gCounter".
// The line block is in code segment lineSegment.
// srcModule, when given, replaces the source-line subsection.
std::string Td32(const char* signature, uint16_t lineSegment = 1, const std::string& longName = {},
                 const std::string& srcModule = {}) {
  TWriter w;
  w.b = signature;
  const size_t dirAt = w.U32(0);
  struct TSub { uint16_t type; size_t at, size; };
  std::vector<TSub> subs;
  const auto begin = [&](uint16_t type) { subs.push_back({type, w.b.size(), 0}); };
  const auto end = [&] { subs.back().size = w.b.size() - subs.back().at; };

  std::vector<std::string> names{"C:\\src\\Unit1.cpp", "Form1Click", "gCounter"};
  if (!longName.empty()) names.insert(names.begin() + 1, longName);
  const uint32_t form1Click = longName.empty() ? 2 : 3;
  begin(0x130);
  w.U32(static_cast<uint32_t>(names.size()));
  for (const std::string& n : names) {
    w.b.push_back(char(n.size()));  // the low 8 bits of the length
    w.b += n;
    w.b.push_back('\0');
  }
  end();

  begin(0x120);
  w.Pad(4);
  w.U16(3);  // segments
  w.Pad(2);
  w.U32(1);  // name index
  w.Pad(28 - 12);
  for (auto [seg, offset, size] : {std::tuple{1u, 0x100u, 0x80u}, {2u, 0x10u, 0x20u}, {3u, 0x40u, 0x10u}}) {
    w.Pad(2);
    w.U16(seg);
    w.U32(offset);
    w.U32(size);
  }
  end();

  while (w.b.size() % 4) w.b.push_back('\0');
  begin(0x127);
  w.b += srcModule.empty() ? SrcModule(lineSegment) : srcModule;
  end();

  const bool old = std::string(signature) == "FB09";
  begin(old ? 0x125 : 0x129);
  w.Pad(old ? 4 : 32);
  // A code public (0x205, length 44): address at 28, name index at 40.
  const size_t code = w.b.size();
  w.U16(44);
  w.U16(0x205);
  w.Pad(46 - 4);
  w.Put32(code + 28, 0x110);
  w.Put32(code + 40, form1Click);
  // A data public (0x201, length 20): address at 4, name index at 16.
  const size_t data = w.b.size();
  w.U16(20);
  w.U16(0x201);
  w.Pad(22 - 4);
  w.Put32(data + 4, 0x10);
  w.Put32(data + 16, form1Click + 1);
  w.U16(0);
  end();

  w.Put32(dirAt, static_cast<uint32_t>(w.b.size()));
  w.U16(16);
  w.U16(12);
  w.U32(static_cast<uint32_t>(subs.size()));
  w.U32(0);
  w.Pad(4);
  for (const TSub& s : subs) {
    w.U16(s.type);
    w.U16(1);
    w.U32(static_cast<uint32_t>(s.at));
    w.U32(static_cast<uint32_t>(s.size));
  }
  return w.b;
}

TMapFile Loaded(bool codeOnly) {
  TMapFile t(u"C:\\x\\app.exe", 0x400000, codeOnly);
  t.SetRanges({0x401000, 0x402000, 0x410000, 0x411000});
  return t;
}

TEST(Td32, ReadsModulesLinesAndPublics) {
  for (const char* signature : {"FB0A", "FB09"}) {
    TMapFile t = Loaded(false);
    ASSERT_TRUE(ReadTd32Data(t, Td32(signature), false, 2, 0)) << signature;
    t.SortLineTable();
    t.SetValid(true);
    EXPECT_EQ(t.FindSegment(true, 0x401120u).Unit_, u"Unit1.cpp") << signature;
    EXPECT_EQ(t.FindLine(0x401115u), 11);
    EXPECT_EQ(t.FindLine(0x401120u), 14);
    EXPECT_EQ(ProcNameIn(t, 0x401110), u"Unit1.cpp.Form1Click");
    // One data segment per module: segment 2 is used, segment 3 not.
    EXPECT_EQ(t.FindSegment(false, 0x410015u).Unit_, u"Unit1.cpp");
    EXPECT_FALSE(t.FindSegment(false, 0x410045u).IsValid);
    ASSERT_EQ(t.Publics().size(), 2u);
    EXPECT_EQ(t.Publics()[1].Name, u"gCounter");
    EXPECT_FALSE(t.Publics()[1].Code);
    EXPECT_EQ(t.Publics()[1].Address, 0x410010u);
  }
  TMapFile t = Loaded(true);
  EXPECT_FALSE(ReadTd32Data(t, Td32("FB09"), true, 2, 0));  // the old form refused
  EXPECT_FALSE(ReadTd32Data(t, "FB0B", false, 2, 0));
}

TEST(Td32, DamagedDataEndsTheWalk) {
  const std::string good = Td32("FB0A");
  for (size_t cut : {size_t{4}, size_t{8}, good.size() / 2, good.size() - 1}) {
    TMapFile t = Loaded(true);
    ReadTd32Data(t, good.substr(0, cut), false, 2, 0);
  }
  std::string looped = good;
  // The directory's next pointer at itself.
  const uint32_t dir = static_cast<uint8_t>(good[4]) | static_cast<uint8_t>(good[5]) << 8;
  for (int i = 0; i < 4; ++i) looped[dir + 8 + i] = char(dir >> (8 * i));
  TMapFile t = Loaded(true);
  EXPECT_TRUE(ReadTd32Data(t, looped, false, 2, 0));
}

TEST(Td32, NamesEndAtTheirZero) {
  // A name of 300 bytes has 44 in its length byte: the names after it are
  // found all the same, and the name itself is whole.
  std::string longName = "@Unit1@" + std::string(293, 'x');
  TMapFile t = Loaded(false);
  ASSERT_TRUE(ReadTd32Data(t, Td32("FB0A", 1, longName), false, 2, 0));
  ASSERT_EQ(t.Publics().size(), 2u);
  EXPECT_EQ(t.Publics()[0].Name, u"Form1Click");
  EXPECT_EQ(t.Publics()[1].Name, u"gCounter");
  EXPECT_EQ(t.Segments()[0].Unit_, u"Unit1.cpp");
}

// A source-line subsection whose blocks point at each other: files files
// all at one file block, which has ranges ranges; with overlap false they
// all point at one line block of pairs pairs, with overlap true at pairs
// line blocks 4 bytes apart, each a valid block of pairs pairs within the
// same bytes.
std::string Amplifying(uint16_t files, uint16_t ranges, uint16_t pairs, bool overlap) {
  TWriter w;
  w.U16(files);
  w.U16(0);
  const size_t fileBlock = 4 + 4 * size_t{files};
  for (uint16_t f = 0; f < files; ++f) w.U32(static_cast<uint32_t>(fileBlock));
  w.U16(ranges);
  w.U32(1);
  const size_t lineBlocks = fileBlock + 6 + 4 * size_t{ranges};
  for (uint16_t r = 0; r < ranges; ++r) w.U32(static_cast<uint32_t>(lineBlocks + (overlap ? 4 * size_t{r} : 0)));
  // Segment 1, the pair count, repeated: every 4-byte step starts a block.
  const size_t blocks = overlap ? ranges : 1;
  for (size_t k = 0; k < blocks + (6 * size_t{pairs}) / 4 + 1; ++k) {
    w.U16(1);
    w.U16(pairs);
  }
  return w.b;
}

TEST(Td32, BlocksPointingAtEachOtherAreBoundedByTheData) {
  // Read as often as they are named, these would make 4 x 4000 x 1000 =
  // 16 million line entries from 22 KB.
  const std::string repeated = Td32("FB0A", 1, {}, Amplifying(4, 4000, 1000, false));
  TMapFile once = Loaded(false);
  ASSERT_TRUE(ReadTd32Data(once, repeated, false, 2, 0));
  EXPECT_EQ(once.Lines().size(), 1000u);  // the one line block, once

  // Distinct blocks over the same bytes: 3000 x 4000 entries from 48 KB;
  // refused once the entries outgrow what data of this size can hold.
  const std::string overlapping = Td32("FB0A", 1, {}, Amplifying(1, 3000, 4000, true));
  TMapFile refused = Loaded(false);
  EXPECT_FALSE(ReadTd32Data(refused, overlapping, false, 2, 0));
  EXPECT_LE(refused.Lines().size(), overlapping.size() * 8) << overlapping.size();
}

// A .tds file in PE form: the headers, a code section at RVA $1000 (and a
// second one at RVA $3000 when asked), then the section that holds the debug
// directory, followed in the file by the TD32 data it points to. With
// debugLast false one more section follows the debug directory's.
std::string TdsImage(const std::string& td32, bool secondCode = false, bool debugLast = true) {
  TWriter w;
  w.b.assign(0x400, '\0');
  const auto put16 = [&](size_t at, uint32_t v) { w.b[at] = char(v); w.b[at + 1] = char(v >> 8); };
  w.b[0] = 'M';
  w.b[1] = 'Z';
  w.Put32(0x3C, 0x40);
  w.Put32(0x40, 0x00004550);
  put16(0x44, 0x14C);
  struct TSection { const char* name; uint32_t va, raw, size, flags; };
  std::vector<TSection> sections{{".text", 0x1000, 0x200, 0x200, 0x60000020}};
  if (secondCode) sections.push_back({".text2", 0x3000, 0x200, 0x200, 0x60000020});
  const uint32_t debugVa = 0x5000, debugRaw = 0x400;
  sections.push_back({".debug", debugVa, debugRaw, static_cast<uint32_t>(28 + td32.size()), 0x42000040});
  if (!debugLast) sections.push_back({".reloc", 0x7000, 0x200, 0x200, 0x42000040});
  put16(0x46, static_cast<uint32_t>(sections.size()));
  put16(0x54, 224);
  const size_t o = 0x58;
  put16(o, 0x10B);
  w.Put32(o + 4, 0x200);   // SizeOfCode
  w.Put32(o + 20, 0x1000); // BaseOfCode
  w.Put32(o + 24, 0x5000); // BaseOfData
  w.Put32(o + 56, 0x8000); // SizeOfImage
  w.Put32(o + 92, 16);
  w.Put32(o + 96 + 8 * 6, debugVa);  // the debug directory: one entry
  w.Put32(o + 96 + 8 * 6 + 4, 28);
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t at = o + 224 + 40 * i;
    const TSection& sec = sections[i];
    std::copy(sec.name, sec.name + std::string(sec.name).size(), w.b.begin() + static_cast<std::ptrdiff_t>(at));
    w.Put32(at + 8, sec.size);
    w.Put32(at + 12, sec.va);
    w.Put32(at + 16, sec.size);
    w.Put32(at + 20, sec.raw);
    w.Put32(at + 36, sec.flags);
  }
  // IMAGE_DEBUG_DIRECTORY: SizeOfData at 16, AddressOfRawData at 20,
  // PointerToRawData at 24.
  w.Pad(28);
  w.Put32(debugRaw + 12, 9);
  w.Put32(debugRaw + 16, static_cast<uint32_t>(td32.size()));
  w.Put32(debugRaw + 24, debugRaw + 28);
  w.b += td32;
  return w.b;
}

// The files beside a module that is not loaded, with their days.
class TFilesBeside : public IDebugSources {
 public:
  std::map<std::u16string, std::pair<std::string, int64_t>> files;
  std::string ResourceBytes(const TResourceKey&, const TResourceKey&) override { return {}; }
  bool LoadFileBytes(const std::u16string& path, std::string& bytes) override {
    const auto it = files.find(path);
    if (it == files.end() || it->second.first.empty()) return false;
    bytes = it->second.first;
    return true;
  }
  bool FileDay(const std::u16string& path, int64_t& day) override {
    const auto it = files.find(path);
    if (it == files.end()) return false;
    day = it->second.second;
    return true;
  }
  const IImageBytes* LoadedImage() override { return nullptr; }
};

TEST(Td32, TdsFileBesideTheModule) {
  struct TCase {
    const char* what;
    std::string tds;
    bool found;
    uint32_t lineAddress;  // of line 11 (code-relative, as the module is not loaded)
  };
  const TCase cases[] = {
      {"plain data", Td32("FB0A"), true, 0x110},
      {"PE form", TdsImage(Td32("FB0A")), true, 0x110},
      {"PE form, old format (read after the other files)", TdsImage(Td32("FB09")), true, 0x110},
      // The second code section's lines lie at its distance from the first:
      // the section count comes from the .tds image, not from the module.
      {"PE form, lines in a second code section", TdsImage(Td32("FB0A", 2), true), true, 0x2110},
      {"PE form, the debug directory not in the last section", TdsImage(Td32("FB0A"), false, false),
       false, 0},
      {"PE form, data cut short", TdsImage(Td32("FB0A")).substr(0, 0x410), false, 0},
  };
  for (const TCase& c : cases) {
    TFilesBeside sources;
    sources.files[u"C:\\x\\app.tds"] = {c.tds, 5};
    const auto t = CreateMapFile(true, {}, u"C:\\x\\app.exe", 0, false, false, &sources);
    ASSERT_EQ(t->IsValid(), c.found) << c.what;
    if (!c.found) continue;
    EXPECT_EQ(t->FindLine(c.lineAddress), 11) << c.what;
    EXPECT_EQ(t->FindSegment(true, c.lineAddress).Unit_, u"Unit1.cpp") << c.what;
    EXPECT_EQ(ProcNameIn(*t, 0x110), u"Unit1.cpp.Form1Click") << c.what;
  }
}

TEST(Td32, TdsFileOlderThanTheMapIsIgnored) {
  for (int64_t mapDay : {5, 6}) {
    TFilesBeside sources;
    sources.files[u"C:\\x\\app.tds"] = {TdsImage(Td32("FB0A")), 5};
    sources.files[u"C:\\x\\app.map"] = {"no segments here\r\n", mapDay};
    const auto t = CreateMapFile(true, {}, u"C:\\x\\app.exe", 0, false, false, &sources);
    ASSERT_TRUE(t->IsValid());
    // Same day: the .tds is read; a day older: the .map's (empty) table.
    EXPECT_EQ(t->Publics().size(), mapDay == 6 ? 0u : 2u) << mapDay;
  }
}

}  // namespace

namespace {

// FB0A data of two names and a publics subsection of count code publics
// (type $20, 28 bytes each) whose names alternate between two units: each
// one a segment of its own, at falling addresses placed before all the
// others, at rising ones after them.
std::string ManyPublics(uint32_t count, bool falling) {
  TWriter w;
  w.b = "FB0A";
  const size_t dirAt = w.U32(0);
  const size_t namesAt = w.b.size();
  w.U32(2);
  for (const std::string n : {"@A@f", "@B@f"}) {
    w.b.push_back(char(n.size()));
    w.b += n;
    w.b.push_back('\0');
  }
  const size_t namesSize = w.b.size() - namesAt;
  const size_t publicsAt = w.b.size();
  w.Pad(32);
  for (uint32_t i = 0; i < count; ++i) {
    w.U16(26);
    w.U16(0x20);
    w.Pad(8);
    w.U32(1 + i % 2);        // +12 name index
    w.Pad(4);
    w.U32(16 * (falling ? count - i : i + 1));  // +20 address
    w.Pad(4);
  }
  const size_t publicsSize = w.b.size() - publicsAt;
  w.Put32(dirAt, static_cast<uint32_t>(w.b.size()));
  w.U16(16);
  w.U16(12);
  w.U32(2);
  w.U32(0);
  w.Pad(4);
  w.U16(0x130); w.Pad(2); w.U32(static_cast<uint32_t>(namesAt)); w.U32(static_cast<uint32_t>(namesSize));
  w.U16(0x129); w.Pad(2); w.U32(static_cast<uint32_t>(publicsAt)); w.U32(static_cast<uint32_t>(publicsSize));
  return w.b;
}

}  // namespace

TEST(Td32, PublicsMakingSegmentsOutOfOrderAreBoundedByTheData) {
  // In order, each segment goes at the end: all of them are read.
  TMapFile rising = Loaded(false);
  ASSERT_TRUE(ReadTd32Data(rising, ManyPublics(40000, false), false, 2, 0));
  EXPECT_EQ(rising.Publics().size(), 40000u);
  EXPECT_EQ(rising.Segments().size(), 40000u);

  // Falling, each one moves all the others (800 million moves from 1.1 MB,
  // 20 seconds): refused once the moves outgrow the budget.
  const std::string data = ManyPublics(40000, true);
  TMapFile falling = Loaded(false);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadTd32Data(falling, data, false, 2, 0));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu bytes, %zu publics read before refusal: %.2f s\n", data.size(), falling.Publics().size(),
              seconds);
  EXPECT_LT(seconds, 5.0);
}
