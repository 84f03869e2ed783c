// The compact stream, the table stream in full and minimal form, the
// container, and the source order over stand-in sources.
#include "faxor/debuginfo/packed_table.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "faxor/debuginfo/debug_sources.h"
#include "faxor/debuginfo/mini_stream.h"
#include "support/text.h"
#include "tests/core/pe_builder.h"

namespace {

std::string StreamBytes(TMiniStream& s) { return s.Bytes(); }

TEST(MiniStream, CompactIntegers) {
  const std::pair<int32_t, size_t> cases[] = {{0, 1},    {-127, 1}, {127, 1},        {-128, 5},
                                              {128, 5},  {-1, 1},   {INT32_MIN, 5}, {INT32_MAX, 5}};
  for (const auto& [value, size] : cases) {
    TMiniStream s;
    s.WriteCompactInt(value);
    EXPECT_EQ(s.Size(), static_cast<int32_t>(size)) << value;
    s.SetPosition(0);
    int32_t back = 0;
    ASSERT_TRUE(s.ReadCompactInt(back));
    EXPECT_EQ(back, value);
  }
  TMiniStream truncated(std::string("\x80\x01\x02", 3));
  int32_t v;
  EXPECT_FALSE(truncated.ReadCompactInt(v));
}

TEST(MiniStream, CompactTextsAreCutAtCharacterBoundaries) {
  // "é" is 2 UTF-8 bytes, "€" 3: 254 ASCII + "é" = 256 bytes must cut to 254.
  const std::u16string a254(254, u'a');
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u""},
      {std::u16string(255, u'x'), std::u16string(255, u'x')},
      {a254 + u"é", a254},
      {std::u16string(253, u'b') + u"é€", std::u16string(253, u'b') + u"é"},
      {std::u16string(196, u'€'), std::u16string(85, u'€')},  // 588 bytes -> 255
  };
  for (const auto& [text, expected] : cases) {
    TMiniStream s;
    s.WriteCompactText(text);
    s.SetPosition(0);
    std::u16string back;
    ASSERT_TRUE(s.ReadCompactText(back));
    EXPECT_EQ(back, expected) << text.size();
    EXPECT_EQ(s.Remaining(), 0);
  }
  // A length byte beyond the bytes left reads as empty and consumes only itself.
  TMiniStream s(std::string("\x05" "abc", 4));
  std::u16string back = u"x";
  ASSERT_TRUE(s.ReadCompactText(back));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(s.Position(), 1);
}

TEST(MiniStream, CapacityGrowsInSteps) {
  TMiniStream s;
  const std::string bytes(9000, 'z');
  EXPECT_EQ(s.Write(bytes.data(), 9000), 9000);
  EXPECT_EQ(s.Size(), 9000);
  EXPECT_TRUE(s.SetSize(0));
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(StreamBytes(s), "");
}

// A code-relative table as the build tool makes it.
TMapFile ToolTable() {
  TMapFile t(u"", 0, true);
  t.AppendSegment(true, false, false, false, u"main.cpp", 0x200, 0x0);
  t.AppendSegment(true, false, false, false, u"väter.cpp", 0x100, 0x200);
  t.AppendPublic(true, u"main", false, 0x10);
  t.AppendPublic(true, u"Fn" + std::u16string(300, u'ü'), false, 0x220);
  t.AppendPublic(true, u"far", false, 0x20000);
  for (auto [line, address] : {std::pair{3, 0x10}, {4, 0x18}, {900, 0x220}, {2, 0x2F0}})
    t.AppendLine(line, static_cast<uint32_t>(address), false);
  t.SetEntryPoint(0x10);
  t.SetValid(true);
  return t;
}

TMapFile LoadedAt(uint32_t baseOfCode) {
  TMapFile t(u"C:\\x\\app.exe", 0x400000, true);
  t.SetRanges({baseOfCode, 0, 0, 0});
  return t;
}

TEST(PackedTable, ContainerRoundTripAddsTheBase) {
  const TMapFile source = ToolTable();
  const std::string c = ExportTable(source, true, false, false);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.size() % 4, 0u);
  EXPECT_EQ(c.substr(0, 14), kPackedSignature);
  TMapFile t = LoadedAt(0x401000);
  ASSERT_TRUE(LoadPackedTable(t, c, nullptr));
  t.SetValid(true);
  ASSERT_EQ(t.Segments().size(), 2u);
  EXPECT_EQ(t.Segments()[1].Unit_, u"väter.cpp");
  EXPECT_EQ(t.Segments()[1].StartAddress, 0x401200u);
  ASSERT_EQ(t.Publics().size(), 3u);
  EXPECT_EQ(TextToUtf8(t.Publics()[1].Name).size(), 254u);  // cut at a character boundary
  EXPECT_EQ(t.Publics()[2].Address, 0x421000u);
  EXPECT_EQ(t.Lines().size(), 4u);
  EXPECT_EQ(t.FindLine(0x401221u), 900);
  EXPECT_EQ(t.FindLine(0x4012F0u), 2);
  EXPECT_EQ(t.EntryPoint(), 0x401010u);
  EXPECT_TRUE(t.MinDebugInfo().empty());
}

TEST(PackedTable, SmallAndEmptyTablesRoundTrip) {
  for (int entries : {0, 1}) {
    TMapFile s(u"", 0, true);
    if (entries) {
      s.AppendSegment(true, false, false, false, u"u", 4, 0);
      s.AppendPublic(true, u"p", false, 0);
      s.AppendLine(77, 0, false);
    }
    s.SetValid(true);
    for (bool newFormat : {true, false}) {
      TMapFile t = LoadedAt(0x1000);
      ASSERT_TRUE(LoadPackedTable(t, ExportTable(s, newFormat, false, false), nullptr));
      t.SetValid(true);
      EXPECT_EQ(t.Segments().size(), static_cast<size_t>(entries));
      EXPECT_EQ(t.Publics().size(), static_cast<size_t>(entries));
      EXPECT_EQ(t.FindLine(0x1002u), entries ? 77 : 0);
      EXPECT_EQ(ProcNameIn(t, 0x1000), entries ? u"u.p" : u"");
    }
  }
  EXPECT_TRUE(ExportTable(TMapFile(), true, false, false).empty());
}

TEST(PackedTable, HideUglyItemsBlanksPublicsWithoutLines) {
  TMapFile t = LoadedAt(0);
  const TMapFile source = ToolTable();
  ASSERT_TRUE(LoadPackedTable(t, ExportTable(source, true, false, true), nullptr));
  EXPECT_EQ(t.Publics()[0].Name, u"main");
  EXPECT_EQ(t.Publics()[2].Name, u"");  // 0x20000 has no line
}

TEST(PackedTable, MinimalTablesNameByIndex) {
  TMapFile s(u"", 0, true);
  for (uint32_t i = 0; i < 4; ++i)
    s.AppendSegment(true, false, false, false, u"u" + DecText(i), 0x100, i * 0x100);
  for (uint32_t i = 0; i < 16; ++i) s.AppendPublic(true, u"p", false, i * 0x20);
  s.AppendLine(5, 0x350, false);
  s.SetValid(true);
  const std::string c = ExportTable(s, true, true, false);
  TMapFile t = LoadedAt(0x401000);
  ASSERT_TRUE(LoadPackedTable(t, c, nullptr));
  t.SetValid(true);
  EXPECT_EQ(ProcNameIn(t, 0x401000 + 12 * 0x20), u"segment%1.public%12 (app.exe)");
  EXPECT_EQ(ProcNameIn(t, 0x401000 + 13 * 0x20 * 1), u"segment%1.public%13 (app.exe)");
  EXPECT_EQ(t.FindLine(0x401350u), -1);  // the full file has lines there
  EXPECT_EQ(t.FindLine(0x401050u), 0);
  TAddressInfo info;
  EXPECT_TRUE(DescribeAddressIn(t, 0x401350, info));
  EXPECT_EQ(info.line, 0);
}

TEST(PackedTable, ContainersThatAreRefused) {
  const std::string good = ExportTable(ToolTable(), true, false, false);
  const auto with = [&](size_t offset, uint32_t value) {
    std::string c = good;
    for (int i = 0; i < 4; ++i) c[offset + i] = static_cast<char>(value >> (8 * i));
    return c;
  };
  std::string badCipher = good;
  badCipher[40] ^= 0x55;
  std::string badSignature = good;
  badSignature[0] = 'f';
  const std::pair<const char*, std::string> cases[] = {
      {"22 bytes", good.substr(0, 22)},
      {"version 1", with(18, 1)},
      {"version 4", with(18, 4)},
      {"signature", badSignature},
      {"payload past the end", with(14, static_cast<uint32_t>(good.size()))},
      {"negative payload", with(14, 0xFFFFFFF0u)},
      {"version 3 header cut", good.substr(0, 30)},
      {"payload does not decode", badCipher},
      {"payload cut", good.substr(0, good.size() - 8)},
  };
  for (const auto& [what, c] : cases) {
    TMapFile t = LoadedAt(0x1000);
    EXPECT_FALSE(LoadPackedTable(t, c, nullptr)) << what;
    EXPECT_TRUE(t.Publics().empty()) << what;
  }
}

TEST(PackedTable, IdentityTiesAMinimalTableToItsFullFile) {
  const std::string c = ExportTable(ToolTable(), true, false, false, {0x5A21, 0x6B3C});
  const std::string identity = ContainerIdentity(c);
  EXPECT_EQ(identity.size(), 31u);
  EXPECT_EQ(identity.substr(0, 11), HexTextA(static_cast<uint32_t>(c.size()), 8) + ", ");
  EXPECT_EQ(identity.substr(11, 11), "$6b3c5a21, ");
  TMapFile t = LoadedAt(0);
  t.SetMinDebugInfo("$00000000, $00000000, $00000000");
  EXPECT_FALSE(LoadPackedTable(t, c, nullptr));
  t.SetMinDebugInfo(identity);
  EXPECT_TRUE(LoadPackedTable(t, c, nullptr));
  EXPECT_TRUE(t.MinDebugInfo().empty());
}

TEST(PackedTable, ForgedCountsAllocateNothingHuge) {
  // Segments claim 2^31 entries with 5 bytes behind them.
  std::string stream("\xFF\xFF\xFF\x7F" "abcde", 9);
  TMapFile t = LoadedAt(0);
  EXPECT_FALSE(ReadTableStream(t, stream, false));
  EXPECT_TRUE(t.Segments().empty());
  // Only entries actually read count.
  TMapFile full(u"", 0, true);
  full.AppendSegment(true, false, false, false, u"a", 1, 0);
  full.AppendSegment(true, false, false, false, u"b", 1, 8);
  full.SetValid(true);
  std::string two = WriteTableStream(full, false, false).substr(0, 4 + 2 * 10);
  two[0] = 3;
  EXPECT_FALSE(ReadTableStream(t, two, false));
  EXPECT_EQ(t.Segments().size(), 2u);
}

// ToolTable with code of two procedures copied into main: Twice at
// 0x20..0x30, inside it Clamp at 0x24..0x28.
TMapFile InlinedTable() {
  TMapFile t = ToolTable();
  TMfInlines in;
  in.Texts = {u"Twice", u"main.cpp", u"väter.cpp", u"Clamp"};
  in.Sites = {{0, 1, 4, 30, -1}, {3, 2, 31, 40, 0}};
  in.Pieces = {{0x20, 0, 2, 31}, {0x24, 1, 2, 41}, {0x28, 0, 2, 32}, {0x30, -1, 0, 0}};
  t.SetInlines(in);
  return t;
}

std::string FramesText(const TMapFile& t, uint32_t address) {
  std::string out;
  for (const TInlineFrame& f : t.InlineFrames(address))
    out += TextToUtf8(std::u16string(f.Name)) + "@" + TextToUtf8(std::u16string(f.Unit)) + ":" +
           std::to_string(f.Line) + "/" + std::to_string(f.DeclLine) + " ";
  return out;
}

// The inlined code's table travels in a full version-3 container (flag 4),
// addresses moved by the base like the others; minimal and version-2
// containers go without it.
TEST(PackedTable, InlinedCodeRoundTrips) {
  const TMapFile source = InlinedTable();
  const std::string c = ExportTable(source, true, false, false);
  EXPECT_EQ(c[30], static_cast<char>(kPackedFlagInlineBlock));
  EXPECT_EQ(c.size() % 4, 0u);
  TMapFile t = LoadedAt(0x401000);
  ASSERT_TRUE(LoadPackedTable(t, c, nullptr));
  t.SetValid(true);
  EXPECT_EQ(FramesText(t, 0x401020), "Twice@väter.cpp:31/30 ");
  EXPECT_EQ(FramesText(t, 0x401026), "Clamp@väter.cpp:41/40 Twice@väter.cpp:31/30 ");
  EXPECT_EQ(FramesText(t, 0x40102F), "Twice@väter.cpp:32/30 ");
  EXPECT_EQ(FramesText(t, 0x401030), "");
  EXPECT_EQ(FramesText(t, 0x40101F), "");
  EXPECT_EQ(t.EntryPoint(), 0x401010u);
  EXPECT_EQ(t.Lines().size(), 4u);

  for (const auto& [newFormat, minimal] : {std::pair{false, false}, {true, true}}) {
    const std::string other = ExportTable(source, newFormat, minimal, false);
    if (newFormat) EXPECT_EQ(other[30], static_cast<char>(kPackedFlagMinimal));
    TMapFile u = LoadedAt(0x401000);
    ASSERT_TRUE(LoadPackedTable(u, other, nullptr));
    EXPECT_FALSE(u.HasInlines());
    EXPECT_EQ(u.EntryPoint(), 0x401010u);
  }
}

// The payload of a container with inlined code is the stream without it,
// the block follows the payload: a reader that knows no such block reads
// the table and its entry point from the payload alone, as an older
// framework does. A container of the older form (flag 2: a block behind
// the entry point inside the stream) loads with its entry point and
// without inlined code.
TEST(PackedTable, TheInlinedCodeFollowsThePayload) {
  const TMapFile source = InlinedTable();
  const std::string stream = WriteTableStream(source, false, false);
  EXPECT_EQ(stream, WriteTableStream(ToolTable(), false, false));
  EXPECT_EQ(ExportTable(ToolTable(), true, false, false)[30], '\0');
  const std::string c = ExportTable(source, true, false, false);
  const std::string without = ExportTable(ToolTable(), true, false, false);
  ASSERT_GT(c.size(), without.size());
  // The same header but for the flags, the same payload.
  EXPECT_EQ(c.substr(0, 30), without.substr(0, 30));
  EXPECT_EQ(c.substr(34, without.size() - 34), without.substr(34));
  TMapFile t = LoadedAt(0);
  EXPECT_TRUE(ReadTableStream(t, stream, false));
  EXPECT_EQ(t.EntryPoint(), 0x10u);

  TMapFile u = LoadedAt(0);
  EXPECT_TRUE(ReadTableStream(u, stream + "older block", false, true));
  EXPECT_EQ(u.EntryPoint(), 0x10u);
  EXPECT_EQ(u.Lines().size(), 4u);
  EXPECT_FALSE(u.HasInlines());
}

// A container cut anywhere in the block, or a block whose bytes are
// spoilt, loads the rest of the table; a spoilt block tells nothing wrong:
// no frames, or the right ones where the spoilt byte is one they do not
// need. A spoilt index (sizes, counts, ranges, the parts' first addresses:
// 44 bytes here, its CRC-32 included) takes the whole block away.
TEST(PackedTable, DamagedInlinedCodeLeavesTheRestOfTheTable) {
  const std::string c = ExportTable(InlinedTable(), true, false, false);
  const size_t block = ExportTable(ToolTable(), true, false, false).size();
  const size_t end = block + (static_cast<uint8_t>(c[block]) | static_cast<uint8_t>(c[block + 1]) << 8);
  for (size_t size = block; size < end; ++size) {
    TMapFile t = LoadedAt(0);
    ASSERT_TRUE(LoadPackedTable(t, c.substr(0, size), nullptr)) << size;
    t.SetValid(true);
    EXPECT_EQ(FramesText(t, 0x26), "") << size;
    EXPECT_EQ(t.Lines().size(), 4u) << size;
    EXPECT_EQ(t.EntryPoint(), 0x10u) << size;
  }
  for (size_t at = block; at < c.size(); ++at) {
    std::string spoilt = c;
    spoilt[at] = static_cast<char>(spoilt[at] ^ 0x5A);
    TMapFile t = LoadedAt(0);
    ASSERT_TRUE(LoadPackedTable(t, spoilt, nullptr)) << at;
    t.SetValid(true);
    const std::string frames = FramesText(t, 0x26);
    EXPECT_TRUE(frames.empty() || frames == "Clamp@väter.cpp:41/40 Twice@väter.cpp:31/30 ") << at << " " << frames;
    EXPECT_EQ(t.Lines().size(), 4u) << at;
    if (at < block + 44) EXPECT_FALSE(t.HasInlines()) << at;
  }
}

// Tables of many procedures: parts of their own (a lookup decodes one), the
// names shared between them, every frame as it was given, also from
// several threads at once.
TEST(PackedTable, LargeInlinedCodeRoundTrips) {
  TMapFile source = ToolTable();
  TMfInlines in;
  in.Texts = {u"a.cpp", u"b.h"};
  for (int i = 0; i < 300; ++i) in.Texts.push_back(u"ns::Procedure<" + DecText(i) + u">");
  // Per procedure p at 0x1000 + 0x40 * p: a site of text p % 300 and within
  // it one of text (p * 7) % 300, then no inlined code from + 0x30.
  for (int32_t p = 0; p < 5000; ++p) {
    const auto site = static_cast<int32_t>(in.Sites.size());
    in.Sites.push_back({2 + static_cast<uint32_t>(p % 300), 0, 100 + p % 17, 10 + p % 300, -1});
    in.Sites.push_back({2 + static_cast<uint32_t>(p * 7 % 300), 1, 20 + p % 5, 0, site});
    const uint32_t at = 0x1000 + 0x40 * static_cast<uint32_t>(p);
    in.Pieces.push_back({at, site, 1, 11 + p % 300});
    in.Pieces.push_back({at + 0x10, site + 1, 0, 3 + p % 9});
    in.Pieces.push_back({at + 0x20, site, 1, 12 + p % 300});
    in.Pieces.push_back({at + 0x30, -1, 0, 0});
  }
  source.SetInlines(in);
  TMapFile t = LoadedAt(0x400000);
  ASSERT_TRUE(LoadPackedTable(t, ExportTable(source, true, false, false), nullptr));
  t.SetValid(true);
  const auto check = [&t](uint32_t first, uint32_t step) {
    for (uint32_t p = first; p < 5000; p += step) {
      const uint32_t at = 0x401000 + 0x40 * p;
      const std::string outer = "ns::Procedure<" + std::to_string(p % 300) + ">";
      const std::string inner = "ns::Procedure<" + std::to_string(p * 7 % 300) + ">";
      const std::string decl = std::to_string(10 + p % 300);
      EXPECT_EQ(FramesText(t, at + 4), outer + "@b.h:" + std::to_string(11 + p % 300) + "/" + decl + " ") << p;
      EXPECT_EQ(FramesText(t, at + 0x1F), inner + "@a.cpp:" + std::to_string(3 + p % 9) + "/0 " + outer +
                                              "@b.h:" + std::to_string(20 + p % 5) + "/" + decl + " ")
          << p;
      EXPECT_EQ(FramesText(t, at + 0x20), outer + "@b.h:" + std::to_string(12 + p % 300) + "/" + decl + " ") << p;
      EXPECT_EQ(FramesText(t, at + 0x3F), "") << p;
    }
  };
  std::thread other(check, 1, 2);
  check(0, 2);
  other.join();
  // Lookups that go round more parts than are kept decoded, and back.
  for (uint32_t round = 0; round < 3; ++round)
    for (uint32_t p = round; p < 5000; p += 700) check(p, 5000);
  // The whole of it decoded: every piece, in order.
  const TMfInlines all = t.Inlines();
  ASSERT_EQ(all.Pieces.size(), in.Pieces.size());
  EXPECT_EQ(all.Pieces.front().Address, 0x401000u);
  EXPECT_TRUE(all.Consistent());
}

// Stand-in sources: resources and files by name.
class TFakeSources : public IDebugSources {
 public:
  std::map<std::u16string, std::string> files;
  std::map<std::u16string, std::string> resources;  // "ZEL/FAXOR", "10/TFAXOR"
  std::string ResourceBytes(const TResourceKey& type, const TResourceKey& name) override {
    const std::u16string key = (type.name.empty() ? DecText(type.id) : type.name) + u"/" + name.name;
    const auto it = resources.find(key);
    return it == resources.end() ? std::string() : it->second;
  }
  bool LoadFileBytes(const std::u16string& path, std::string& bytes) override {
    ++reads[path];
    const auto it = files.find(path);
    if (it == files.end() || it->second.empty()) return false;
    bytes = it->second;
    return true;
  }
  bool FileDay(const std::u16string& path, int64_t& day) override {
    day = 1;
    return files.count(path) != 0;
  }
  const IImageBytes* LoadedImage() override { return nullptr; }
  std::map<std::u16string, int> reads;
};

TMapFile NamedTable(const char16_t* unit) {
  TMapFile t(u"", 0, true);
  t.AppendSegment(true, false, false, false, unit, 0x100, 0);
  t.AppendPublic(true, u"f", false, 0);
  t.SetValid(true);
  return t;
}

TEST(PackedTable, MinimalResourceLoadsTheFullFileBesideTheModule) {
  const std::string full = ExportTable(NamedTable(u"full.cpp"), true, false, false);
  const std::string minimal = ExportTable(NamedTable(u"x"), true, true, false);
  TFakeSources sources;
  sources.resources[u"10/TFAXOR"] =
      std::string("TPF0...\x0CMinDebugInfo\x0C\x1F\0\0\0", 25) + ContainerIdentity(full) + "...";
  sources.files[u"C:\\x\\app.zel"] = full;
  TMapFile t = LoadedAt(0x1000);
  ASSERT_TRUE(LoadPackedTable(t, minimal, &sources));
  t.SetValid(true);
  EXPECT_EQ(ProcNameIn(t, 0x1000), u"full.cpp.f");

  // A full file that does not belong: the minimal table stays, keeping its identity.
  sources.files[u"C:\\x\\app.zel"] = ExportTable(NamedTable(u"other.cpp"), true, false, false, {1, 2});
  TMapFile m = LoadedAt(0x1000);
  ASSERT_TRUE(LoadPackedTable(m, minimal, &sources));
  m.SetValid(true);
  EXPECT_EQ(ProcNameIn(m, 0x1000), u"segment%0.public%0 (app.exe)");
  EXPECT_EQ(m.MinDebugInfo(), ContainerIdentity(full));

  // Settings that name no identity: no file beside the module is taken,
  // not even looked for (a full file of another build gives wrong names).
  for (const char* settings : {"", "TPF0...no identity here..."}) {
    if (*settings)
      sources.resources[u"10/TFAXOR"] = settings;
    else
      sources.resources.erase(u"10/TFAXOR");
    sources.files[u"C:\\x\\app.zel"] = full;
    const int reads = sources.reads[u"C:\\x\\app.zel"];
    TMapFile unknown = LoadedAt(0x1000);
    ASSERT_TRUE(LoadPackedTable(unknown, minimal, &sources));
    unknown.SetValid(true);
    EXPECT_EQ(ProcNameIn(unknown, 0x1000), u"segment%0.public%0 (app.exe)") << settings;
    EXPECT_EQ(sources.reads[u"C:\\x\\app.zel"], reads) << settings;
  }

  // A minimal file beside a minimal module that names it does not load
  // itself for ever.
  sources.resources[u"10/TFAXOR"] =
      std::string("TPF0...\x0CMinDebugInfo\x0C\x1F\0\0\0", 25) + ContainerIdentity(minimal) + "...";
  sources.files[u"C:\\x\\app.zel"] = minimal;
  const int reads = sources.reads[u"C:\\x\\app.zel"];
  TMapFile loop = LoadedAt(0x1000);
  EXPECT_TRUE(LoadPackedTable(loop, minimal, &sources));
  EXPECT_EQ(sources.reads[u"C:\\x\\app.zel"], reads + 1);
}

TEST(PackedTable, NestedLoadsCheckTheIdentity) {
  // A load for the full file of a minimal table takes nothing without an
  // identity to compare with.
  const std::string full = ExportTable(NamedTable(u"full.cpp"), true, false, false);
  TMapFile t = LoadedAt(0x1000);
  EXPECT_FALSE(LoadPackedTable(t, full, nullptr, /*nested=*/true));
  t.SetMinDebugInfo(ContainerIdentity(full));
  EXPECT_TRUE(LoadPackedTable(t, full, nullptr, /*nested=*/true));
}

TEST(DebugSources, OrderOfTheFileSources) {
  TFakeSources sources;
  sources.files[u"C:\\x\\app.zel"] = ExportTable(NamedTable(u"zel.cpp"), true, false, false);
  sources.files[u"C:\\x\\app.map"] = "";  // empty: unreadable, the search goes on
  auto t = CreateMapFile(true, {}, u"C:\\x\\app.exe", 0, true, false, &sources);
  ASSERT_TRUE(t->IsValid());
  EXPECT_EQ(t->Segments()[0].Unit_, u"zel.cpp");
  EXPECT_EQ(sources.reads[u"C:\\x\\app.map"], 1);

  TFakeSources none;
  EXPECT_FALSE(CreateMapFile(true, {}, u"C:\\x\\app.exe", 0, true, false, &none)->IsValid());
  EXPECT_FALSE(CreateMapFile(false, {}, u"C:\\x\\app.exe", 0, true, false, &sources)->IsValid());
  // A given container is the only source.
  auto given = CreateMapFile(true, ExportTable(NamedTable(u"given.cpp"), true, false, false),
                             u"C:\\x\\app.exe", 0, true, false, &sources);
  ASSERT_TRUE(given->IsValid());
  EXPECT_EQ(given->Segments()[0].Unit_, u"given.cpp");
}

// A module that is not loaded, with its file and a PDB beside it: the PDB
// source sees the code range of the file's headers, counted from the start
// of code like the addresses it appends.
class TPdbBesideFile : public TFakeSources {
 public:
  uint32_t correctBase = 0, topOfCode = 0;
  bool ReadPdbFile(TMapFile& table, const std::u16string& path) override {
    if (path != u"C:\\x\\app.pdb") return false;
    correctBase = table.CorrectBase();
    topOfCode = table.TopOfCode();
    // What the debug-help reader appends for a procedure at RVA $1F00
    // (the file's code runs from RVA $1000 to $2000).
    table.AppendSegment(true, true, false, false, u"last.c", 0x2000 - 0x1F00, 0x1F00 - correctBase);
    table.AppendPublic(true, u"Last", false, 0x1F00 - correctBase);
    table.AppendLine(7, table.BaseOfCode() + 0x1F00 - correctBase, false);
    return true;
  }
};

TEST(DebugSources, PdbBesideAFileCountsTheEndOfCodeFromTheStartOfCode) {
  TPdbBesideFile sources;
  const std::vector<uint8_t> image = TTestModule().Build();
  sources.files[u"C:\\x\\app.exe"] = std::string(image.begin(), image.end());
  sources.files[u"C:\\x\\app.pdb"] = "pdb";
  const auto t = CreateMapFile(true, {}, u"C:\\x\\app.exe", 0, true, false, &sources);
  ASSERT_TRUE(t->IsValid());
  EXPECT_EQ(sources.correctBase, 0x1000u);
  EXPECT_EQ(sources.topOfCode, 0x1000u);  // the code's size, not its end RVA
  EXPECT_EQ(ProcNameIn(*t, 0xF00), u"last.c.Last");
  TAddressInfo info;
  ASSERT_TRUE(DescribeAddressIn(*t, 0xFFF, info));
  EXPECT_EQ(info.publicName, u"Last");
  EXPECT_EQ(info.line, 7);
  // Past the end of code (and below its end RVA) nothing is named.
  EXPECT_FALSE(t->PublicAt(0x1000));
  EXPECT_FALSE(t->PublicAt(0x1F00));
}

}  // namespace
