// The symbol table: building, sorting and merging, the three lookups and
// the descriptions built on them, and the process-wide cache.
#include "faxor/debuginfo/map_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "faxor/debuginfo/table_cache.h"
#include "support/text.h"

namespace {

// A table of two units with procedures and lines, code at 0x1000..0x1100.
TMapFile SampleTable(uint32_t topOfCode = 0) {
  TMapFile t(u"C:\\x\\app.exe", 0, true);
  t.SetRanges({0, topOfCode, 0, 0});
  t.AppendSegment(true, false, false, false, u"Main.PAS", 0x80, 0x1000);
  t.AppendSegment(true, false, false, false, u"util.cpp", 0x80, 0x1080);
  t.AppendPublic(true, u"Start", false, 0x1000);
  t.AppendPublic(true, u"Helper", false, 0x1040);
  t.AppendPublic(true, u"Twice", false, 0x1080);
  for (auto [line, address] : {std::pair{10, 0x1000}, {11, 0x1008}, {20, 0x1040}, {5, 0x1080}})
    t.AppendLine(line, static_cast<uint32_t>(address), false);
  t.SortSegmentTable();
  t.SortPublicTable();
  t.SortLineTable();
  t.SetValid(true);
  return t;
}

// Lookups search keys kept beside the arrays: a change after the table was
// made valid is seen, through the building operations and the arrays alike.
TEST(MapFile, LookupsFollowChangesAfterTheTableIsValid) {
  TMapFile t = SampleTable();
  ASSERT_EQ(ProcNameIn(t, 0x1040), u"Main.Helper");
  t.AppendPublic(true, u"Late", false, 0x10C0);
  t.AppendLine(30, 0x10C0, false);
  EXPECT_EQ(ProcNameIn(t, 0x10C0), u"util.cpp.Late");
  EXPECT_EQ(t.FindLine(0x10C4), 30);
  t.MutablePublics()[1].Address = 0x1050;
  t.MutableLines()[2].Address = 0x1050;
  EXPECT_EQ(ProcNameIn(t, 0x1050), u"Main.Helper");
  EXPECT_EQ(t.FindLine(0x1048), 11);
  EXPECT_EQ(t.FindLine(0x1050), 20);
  t.MutableSegments()[1].StartAddress = 0x1090;
  EXPECT_FALSE(t.SegmentAt(true, 0x1088));
  t.AppendSegment(true, false, false, false, u"data.cpp", 0x10, 0x2000);
  EXPECT_EQ(t.FindSegment(true, 0x2008).Unit_, u"data.cpp");
  // Sorted or made valid again: the same answers.
  t.SortSegmentTable();
  t.SortPublicTable();
  t.SortLineTable();
  t.SetValid(true);
  EXPECT_EQ(ProcNameIn(t, 0x1050), u"Main.Helper");
  EXPECT_EQ(t.FindLine(0x10C4), 30);
  EXPECT_FALSE(t.SegmentAt(true, 0x1088));
  EXPECT_EQ(t.FindSegment(true, 0x2008).Unit_, u"data.cpp");
  t.ClearTables();
  EXPECT_FALSE(t.PublicAt(0x1050));
  EXPECT_EQ(t.FindLine(0x1050), 0);
}

// Large tables search by stretches of their keys: every address answers as
// a plain search over the entries would, gaps, equal addresses and the ends
// of the range included.
TEST(MapFile, LargeTablesAnswerAsAPlainSearch) {
  TMapFile t(u"C:\\x\\app.exe", 0, true);
  t.AppendSegment(true, false, false, false, u"all.cpp", 0x40000, 0x10000);
  uint32_t address = 0x10010, seed = 7;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int i = 0; i < 3000; ++i) {
    // Mostly small steps, now and then a wide gap or an alias at the same address.
    const uint32_t r = next();
    address += r % 50 == 0 ? 0x2000 + r % 0x800 : r % 7 == 0 ? 0 : 1 + r % 40;
    t.AppendPublic(true, u"p" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)), false, address);
    t.AppendLine(i + 1, address + next() % 8, false);
  }
  t.SortPublicTable();
  t.SortLineTable();
  t.SetValid(true);
  const auto plainPublic = [&](uint32_t a) -> const TMfPublic* {
    const TMfPublic* found = nullptr;
    for (const TMfPublic& p : t.Publics())
      if (p.Address <= a) found = &p;
    return found;
  };
  const auto plainLine = [&](uint32_t a) {
    int32_t line = 0;
    for (const TMfLine& l : t.Lines())
      if (l.Address <= a) line = l.Line;
    return line;
  };
  for (uint32_t a = 0xFF00; a < address + 0x100; a += 1 + next() % 23) {
    ASSERT_EQ(t.PublicAt(a), plainPublic(a)) << std::hex << a;
    ASSERT_EQ(t.FindLine(a), a < 0x10000 || a >= 0x50000 ? 0 : plainLine(a)) << std::hex << a;
  }

  // Entries out of order (a reader that did not sort) answer nothing
  // sensible, but every search stays inside the arrays.
  TMapFile unsorted(u"C:\\x\\app.exe", 0, true);
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t at = i % 3 == 0 ? 0x1000 + 0x10 * (200 - i) : 0x1000 + 0x10 * i;
    unsorted.AppendPublic(true, u"p", false, at);
    unsorted.AppendLine(static_cast<int32_t>(i + 1), at, false);
  }
  unsorted.AppendPublic(true, u"last", false, 0x3000);  // above the first: stretches are made
  unsorted.AppendLine(999, 0x3000, false);
  unsorted.AppendSegment(true, false, false, false, u"all.cpp", 0x2000, 0x1000);
  unsorted.SetValid(true);
  for (uint32_t a = 0x800; a < 0x3100; a += 7) {
    unsorted.PublicAt(a);
    unsorted.FindLine(a);
  }
}

TEST(MapFile, UnitNamesLoseOnlyTheirPascalEndings) {
  TMapFile t;
  for (const char16_t* unit : {u"Main.PAS", u"Prog.dpr", u"Main.inc", u"x.pasx", u"pas"})
    t.AppendSegment(true, false, false, false, unit, 1, 0);
  std::vector<std::u16string> units;
  for (const auto& s : t.Segments()) units.push_back(s.Unit_);
  EXPECT_EQ(units, (std::vector<std::u16string>{u"Main", u"Prog", u"Main.inc", u"x.pasx", u"pas"}));
}

TEST(MapFile, AppendSegmentMergesNeighboursAndKeepsTheLargerEnd) {
  TMapFile t;
  t.AppendSegment(true, false, true, true, u"A", 0x10, 0x100);
  t.AppendSegment(true, false, true, true, u"A", 0x10, 0x112);  // within 2 bytes: merged
  ASSERT_EQ(t.Segments().size(), 1u);
  EXPECT_EQ(t.Segments()[0].Length, 0x22u);
  t.AppendSegment(true, false, true, true, u"A", 0x4, 0x104);  // inside: the end stays
  ASSERT_EQ(t.Segments().size(), 1u);
  EXPECT_EQ(t.Segments()[0].Length, 0x22u);
  t.AppendSegment(true, false, true, true, u"A", 0x10, 0x125);  // 3 bytes away: new entry
  t.AppendSegment(true, false, true, true, u"B", 0x10, 0x50);   // sorted insertion
  ASSERT_EQ(t.Segments().size(), 3u);
  EXPECT_EQ(t.Segments()[0].Unit_, u"B");
  EXPECT_EQ(t.Segments()[2].StartAddress, 0x125u);
}

TEST(MapFile, CodeOnlyTablesDropData) {
  TMapFile t(u"m", 0, true);
  t.AppendSegment(false, false, false, false, u"D", 4, 0);
  t.AppendPublic(false, u"v", false, 0);
  EXPECT_TRUE(t.Segments().empty());
  EXPECT_TRUE(t.Publics().empty());
}

TEST(MapFile, MergeSegmentsStretchesAndAbsorbs) {
  TMapFile t;
  t.AppendSegment(true, false, false, false, u"A", 0x10, 0x100);
  t.AppendSegment(true, false, false, false, u"A", 0x10, 0x200);
  t.AppendSegment(true, false, false, false, u"B", 0x10, 0x300);
  t.AppendSegment(true, false, false, false, u"B", 0x100, 0x300);  // same start
  t.AppendSegment(false, false, false, false, u"D", 0x10, 0x100);
  t.SortSegmentTable();
  t.MergeSegments(false);
  ASSERT_EQ(t.Segments().size(), 3u);
  EXPECT_EQ(t.Segments()[0].Unit_, u"A");
  EXPECT_EQ(t.Segments()[0].Length, 0x200u);  // absorbed the second A, stretched up to B
  EXPECT_EQ(t.Segments()[1].Unit_, u"B");
  EXPECT_EQ(t.Segments()[1].Length, 0x10u);  // the later entry of one start wins
  EXPECT_FALSE(t.Segments()[2].Code);

  TMapFile touching;
  touching.AppendSegment(true, false, false, false, u"A", 0x10, 0x100);
  touching.AppendSegment(true, false, false, false, u"A", 0x10, 0x200);
  touching.MergeSegments(true);
  EXPECT_EQ(touching.Segments().size(), 2u);  // a gap stays a gap
}

TEST(MapFile, PublicsTakeTheirUnitApart) {
  TMapFile t;
  t.AppendSegment(true, false, false, false, u"Unit1", 0x100, 0x1000);
  t.SetValid(true);
  t.AppendPublic(true, u"Unit1.TForm1.Click", false, 0x1000);
  t.AppendPublic(true, u"Unit1", false, 0x1010);
  t.AppendPublic(true, u"@Other@Proc$qqrv", false, 0x1020);
  t.AppendPublic(true, u"@$xp$5Thing", false, 0x1030);  // type information: dropped
  ASSERT_EQ(t.Publics().size(), 3u);
  EXPECT_EQ(t.Publics()[0].Name, u"TForm1.Click");
  EXPECT_EQ(t.Publics()[1].Name, u"initialization");
  EXPECT_EQ(t.Publics()[2].Name, u"Other.Proc");
}

TEST(MapFile, PublicsMakeSegmentsForReadersWithout) {
  TMapFile t;
  t.AppendPublic(true, u"@A@f$qv", true, 0x100);
  t.AppendPublic(true, u"@A@g$qv", true, 0x180);
  t.AppendPublic(true, u"@B@h$qv", true, 0x200);
  ASSERT_EQ(t.Segments().size(), 2u);
  EXPECT_EQ(t.Segments()[0].Unit_, u"A");
  EXPECT_EQ(t.Segments()[0].Length, 0x100u);  // stretched up to B
  EXPECT_EQ(t.Segments()[1].Unit_, u"B");
}

TEST(MapFile, FindPublicHonoursTheTopOfCode) {
  const TMapFile open = SampleTable(0);
  EXPECT_EQ(open.FindPublic(0x5000u).Name, u"Twice");
  const TMapFile closed = SampleTable(0x1100);
  EXPECT_EQ(closed.FindPublic(0x10FFu).Name, u"Twice");
  EXPECT_FALSE(closed.FindPublic(0x1100u).IsValid);
  EXPECT_FALSE(closed.FindPublic(0xFFFu).IsValid);
  EXPECT_EQ(closed.FindPublic(0x1041u).Name, u"Helper");
  EXPECT_FALSE(TMapFile().FindPublic(0x1000u).IsValid);
}

TEST(MapFile, FindSegmentAndLine) {
  const TMapFile t = SampleTable(0x1100);
  EXPECT_EQ(t.FindSegment(true, 0x107Fu).Unit_, u"Main");
  EXPECT_EQ(t.FindSegment(true, 0x1080u).Unit_, u"util.cpp");
  EXPECT_FALSE(t.FindSegment(true, 0x1100u).IsValid);
  EXPECT_FALSE(t.FindSegment(false, 0x1000u).IsValid);
  EXPECT_FALSE(t.FindSegment(-1).IsValid);
  EXPECT_EQ(t.FindSegment(1).Unit_, u"util.cpp");
  uint32_t next = 0;
  EXPECT_EQ(t.FindLine(0x1009u, next), 11);
  EXPECT_EQ(next, 0x1040u);
  EXPECT_EQ(t.FindLine(0x10F0u, next), 5);
  EXPECT_EQ(next, 0x1100u);
  EXPECT_EQ(t.FindLine(0xFFFu), 0);
  EXPECT_EQ(t.FindLine(0x1200u), 0);  // outside every segment
}

TEST(MapFile, OneEntryLineTableAnswersItsLine) {
  TMapFile t;
  t.AppendSegment(true, false, false, false, u"U", 0x10, 0x100);
  t.AppendLine(42, 0x100, false);
  t.SetValid(true);
  EXPECT_EQ(t.FindLine(0x100u), 42);
  EXPECT_EQ(t.FindLine(0x10Fu), 42);
  EXPECT_EQ(t.FindLine(0xFFu), 0);
}

TEST(MapFile, LineEntryOutsideTheAddressSegmentIsNotAnswer) {
  TMapFile t;
  t.AppendSegment(true, false, false, false, u"A", 0x10, 0x100);
  t.AppendSegment(true, false, false, false, u"B", 0x10, 0x200);
  t.AppendLine(7, 0x100, false);
  t.SetValid(true);
  EXPECT_EQ(t.FindLine(0x205u), 0);
}

TEST(MapFile, NameLookupsTryTheCppEndings) {
  TMapFile t;
  t.AppendSegment(true, false, false, false, u"Foo.h", 0x10, 0x100);
  t.AppendSegment(true, false, false, false, u"Foo.c", 0x10, 0x200);
  t.AppendSegment(true, false, false, false, u"Bar.pas", 0x10, 0x300);
  t.AppendPublic(true, u"f", false, 0x100);
  t.AppendPublic(true, u"f", false, 0x200);
  t.AppendPublic(true, u"g", false, 0x300);
  t.SetValid(true);
  EXPECT_EQ(t.FindPublic(true, u"Foo", u"f", false), 0x100u);  // .cpp missing, .h before .c
  EXPECT_EQ(t.FindPublic(true, u"foo.c", u"F", false), 0x200u);
  EXPECT_EQ(t.FindPublic(true, u"foo.c", u"F", true), 0u);
  EXPECT_EQ(t.FindPublic(true, u"Bar", u"g", false), 0x300u);   // Bar.pas is stored as Bar
  EXPECT_EQ(t.FindPublic(true, u"Bar.pas", u"g", false), 0u);  // no retry with a dot
  EXPECT_EQ(t.FindAddress(u"FOO.H", u"F"), 0x100u);
  EXPECT_EQ(t.FindAddress(u"Foo", u"f"), 0u);
}

TEST(MapFile, DescriptionsOfAddresses) {
  const TMapFile t = SampleTable(0x1100);
  TAddressInfo info;
  ASSERT_TRUE(DescribeAddressIn(t, 0x1044, info));
  EXPECT_EQ(info.moduleName, u"C:\\x\\app.exe");
  EXPECT_EQ(info.unitName, u"Main");
  EXPECT_EQ(info.publicName, u"Helper");
  EXPECT_EQ(info.publicAddr, 0x1040u);
  EXPECT_EQ(info.line, 20);
  // Address 0 describes nothing.
  EXPECT_FALSE(DescribeAddressIn(t, 0, info));
  EXPECT_TRUE(info.publicName.empty() && info.moduleName.empty());
  EXPECT_FALSE(DescribeAddressIn(TMapFile(), 0x1044, info));

  TAddressRef ref;
  ASSERT_TRUE(DescribeAddressRef(t, 0x1044, ref));
  ASSERT_TRUE(ref.segment && ref.public_);
  EXPECT_EQ(ref.segment->Unit_, u"Main");
  EXPECT_EQ(ref.public_->Name, u"Helper");
  EXPECT_EQ(ref.line, 20);
  EXPECT_FALSE(DescribeAddressRef(t, 0, ref));
  EXPECT_FALSE(ref.segment || ref.public_);

  EXPECT_EQ(ProcNameIn(t, 0x1040), u"Main.Helper");
  EXPECT_EQ(ProcNameIn(t, 0x1041), u"");

  int32_t line = 0;
  uint32_t from = 0, to = 0;
  LineOfAddressIn(t, 0x1009, line, from, to);
  EXPECT_EQ(line, 11);
  EXPECT_EQ(from, 0x1009u);
  EXPECT_EQ(to, 0x1040u);
  line = 99;  // the caller's answer holds inside its range
  LineOfAddressIn(t, 0x1010, line, from, to);
  EXPECT_EQ(line, 99);
  LineOfAddressIn(t, 0x1040, line, from, to);
  EXPECT_EQ(line, 20);
  LineOfAddressIn(t, 0, line, from, to);
  EXPECT_EQ(line, 20);
}

TEST(MapFile, ParameterListsAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"ns::f(int, char const*)", "ns::f"},
      {"A::operator()(int) const", "A::operator()"},
      {"(anonymous namespace)::g()", "(anonymous namespace)::g"},
      {"h<int>(std::vector<int> const&) &&", "h<int>"},
      {"plain", "plain"},
      {"(weird)", "(weird)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithoutParameterList(in), out) << in;
}

// Code of Twice copied into Helper (0x1050..0x1060), and within it code of
// Clamp (0x1054..0x1058); Twice copied into Start as well (0x1010..0x1018).
TMfInlines SampleInlines() {
  TMfInlines in;
  in.Texts = {u"Twice", u"Clamp", u"Main", u"util.cpp"};
  in.Sites = {{0, 2, 21, 4, -1}, {1, 3, 6, 1, 0}, {0, 2, 12, 4, -1}};
  in.Pieces = {{0x1054, 1, 3, 2}, {0x1058, 0, 3, 6}, {0x1050, 0, 3, 5}, {0x1060, -1, 0, 0},
               {0x1010, 2, 3, 5}, {0x1018, -1, 0, 0}};
  return in;
}

std::vector<std::string> FramesAt(const TMapFile& t, uint32_t address) {
  std::vector<std::string> out;
  for (const TInlineFrame& f : t.InlineFrames(address))
    out.push_back(TextToUtf8(std::u16string(f.Name)) + " " + TextToUtf8(std::u16string(f.Unit)) + ":" +
                  std::to_string(f.Line) + " from " + std::to_string(f.DeclLine));
  return out;
}

// The inlined procedures at an address, innermost first, each with the
// line the address has in it; the procedure that holds them keeps the line
// of the outermost call (the table's own line).
TEST(MapFile, InlinedCodeTellsItsProceduresInnermostFirst) {
  TMapFile t = SampleTable();
  t.SetInlines(SampleInlines());
  using F = std::vector<std::string>;
  const std::pair<uint32_t, F> cases[] = {
      {0x104F, {}},
      {0x1050, {"Twice util.cpp:5 from 4"}},
      {0x1055, {"Clamp util.cpp:2 from 1", "Twice util.cpp:6 from 4"}},
      {0x105F, {"Twice util.cpp:6 from 4"}},
      {0x1060, {}},
      {0x1012, {"Twice util.cpp:5 from 4"}},
      {0x0FFF, {}},
  };
  for (const auto& [address, frames] : cases) EXPECT_EQ(FramesAt(t, address), frames) << std::hex << address;
  // The pieces were sorted; nothing is told by an invalid table.
  EXPECT_EQ(t.Inlines().Pieces.front().Address, 0x1010u);
  t.SetValid(false);
  EXPECT_TRUE(t.InlineFrames(0x1055).empty());
}

// Indexes that lead outside the table, or a parent that is not an earlier
// site (a chain that could go round), drop the inlined code's table.
TEST(MapFile, InconsistentInlinedCodeIsDropped) {
  const std::pair<const char*, void (*)(TMfInlines&)> cases[] = {
      {"name", [](TMfInlines& in) { in.Sites[1].Name = 4; }},
      {"call unit", [](TMfInlines& in) { in.Sites[0].CallUnit = 9; }},
      {"own parent", [](TMfInlines& in) { in.Sites[1].Parent = 1; }},
      {"later parent", [](TMfInlines& in) { in.Sites[0].Parent = 2; }},
      {"parent below -1", [](TMfInlines& in) { in.Sites[0].Parent = -2; }},
      {"piece site", [](TMfInlines& in) { in.Pieces[0].Site = 3; }},
      {"piece unit", [](TMfInlines& in) { in.Pieces[0].Unit = 4; }},
  };
  for (const auto& [what, spoil] : cases) {
    TMfInlines in = SampleInlines();
    spoil(in);
    TMapFile t = SampleTable();
    t.SetInlines(in);
    EXPECT_TRUE(t.Inlines().Empty()) << what;
    EXPECT_TRUE(t.InlineFrames(0x1055).empty()) << what;
  }
}

// However deep the chain, one address tells at most kMaxInlineFrames.
TEST(MapFile, DeepInlinedCodeIsToldUpToTheLimit) {
  TMfInlines in;
  in.Texts = {u"f", u"u.cpp"};
  for (int32_t i = 0; i < 1000; ++i) in.Sites.push_back({0, 1, i + 1, 0, i - 1});
  in.Pieces = {{0x1000, 999, 1, 7}, {0x1001, -1, 0, 0}};
  TMapFile t = SampleTable();
  t.SetInlines(in);
  const std::vector<TInlineFrame> frames = t.InlineFrames(0x1000);
  ASSERT_EQ(frames.size(), kMaxInlineFrames);
  EXPECT_EQ(frames[0].Line, 7);
  EXPECT_EQ(frames[1].Line, 1000);  // the call of the innermost site
}

TEST(TableCache, KeysByModuleAndRetiresChangedModules) {
  TTableCache cache;
  auto table = std::make_shared<TMapFile>(SampleTable());
  const TModuleKey key{0x400000, 0x10000, 1234};
  EXPECT_EQ(cache.Add(key, table), table);
  EXPECT_EQ(cache.Find(key), table);
  // An invalid table is not cached.
  EXPECT_FALSE(cache.Add({0x500000, 1, 1}, std::make_shared<TMapFile>())->IsValid());
  EXPECT_EQ(cache.Count(), 1u);
  // Same handle, another image: the old table is retired, still readable.
  std::weak_ptr<const TMapFile> weak = table;
  table.reset();
  EXPECT_EQ(cache.Find({0x400000, 0x10000, 999}), nullptr);
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(cache.RetiredCount(), 1u);
  EXPECT_FALSE(weak.expired());
  cache.Clear();
  EXPECT_TRUE(weak.expired());
}

TEST(TableCache, ThreadsShareOneTablePerModule) {
  TTableCache cache;
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const TMapFile>> answers(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        answers[static_cast<size_t>(i)] = cache.FindOrBuild({0x400000, 1, 2}, [&] {
          ++builds;
          return std::make_shared<const TMapFile>(SampleTable());
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_GE(builds.load(), 1);
  EXPECT_EQ(cache.Count(), 1u);
}

}  // namespace
