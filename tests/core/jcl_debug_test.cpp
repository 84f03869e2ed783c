// JCL debug data built by hand: the header and its checksum, the three
// lists, both name encodings, and damaged data.
#include <gtest/gtest.h>

#include <chrono>

#include "faxor/debuginfo/debug_sources.h"
#include "support/text.h"
#include "tests/core/jcl_writer.h"

namespace {

TMapFile NewTable() {
  TMapFile table(u"C:\\m\\app.exe", 0x400000, false);
  table.SetRanges({0x401000, 0x405000, 0x406000, 0x407000});
  return table;
}

// Two units, three symbols (one qualified by its unit, one packed, one with
// a 0xAA byte in its UTF-8 text), lines going up and down.
TJclWriter Sample() {
  TJclWriter w;
  w.Source(0x000, w.Plain("C:\\src\\Main.pas"));
  w.Source(0x100, w.Packed("Util", false));
  w.Symbol(0x010, w.Plain("Main"), w.Plain("Start"));
  w.Symbol(0x120, w.Packed("Helper2", false), 0);
  w.Symbol(0x140, w.Plain("Z\xC3\xA4hle\xC2\xAA"), 0);
  w.Line(0x010, 12);
  w.Line(0x020, 14);
  w.Line(0x110, 5);
  return w;
}

TEST(JclDebug, ReadsUnitsSymbolsAndLines) {
  TMapFile table = NewTable();
  ASSERT_TRUE(ReadJclDebugData(table, Sample().Build(true, true)));
  table.SortLineTable();
  table.SetValid(true);

  ASSERT_EQ(table.Segments().size(), 2u);
  EXPECT_EQ(table.Segments()[0].Unit_, u"Main");
  EXPECT_EQ(table.Segments()[0].StartAddress, 0x401000u);
  EXPECT_EQ(table.Segments()[0].Length, 0x100u);
  EXPECT_EQ(table.Segments()[1].Unit_, u"Util");
  EXPECT_EQ(table.Segments()[1].Length, 0x405000u - 0x401100u);  // stretched to the end of code

  ASSERT_EQ(table.Publics().size(), 3u);
  EXPECT_EQ(table.Publics()[0].Name, u"Start");  // "Main." cut
  EXPECT_EQ(table.Publics()[0].Address, 0x401010u);
  EXPECT_EQ(table.Publics()[1].Name, u"Helper2");
  EXPECT_EQ(table.Publics()[2].Name, u"Z\u00e4hle\u00aa");

  TAddressInfo info;
  ASSERT_TRUE(DescribeAddressIn(table, 0x401024, info));
  EXPECT_EQ(info.unitName, u"Main");
  EXPECT_EQ(info.publicName, u"Start");
  EXPECT_EQ(info.line, 14);
  EXPECT_EQ(table.FindLine(0x401112), 5);
}

TEST(JclDebug, SymbolsLoseTheirUnitAndOneCharacter) {
  TJclWriter w;
  w.Source(0x000, w.Plain("C:\\src\\Main.pas"));
  w.Source(0x100, w.Packed("Util", false));
  struct TCase {
    uint32_t address;
    const char* stored;
    const char16_t* read;
  };
  const TCase cases[] = {
      {0x010, "Main_Start", u"Start"},       // any character after the unit
      {0x020, "MAIN_Stop", u"Stop"},         // the unit compared without case
      {0x110, "MainHelper", u"MainHelper"},  // another unit's code
      {0x120, "Util9", u""},                 // nothing left but the name's end
  };
  for (const TCase& c : cases) w.Symbol(c.address, w.Packed(c.stored, false), 0);
  TMapFile table = NewTable();
  ASSERT_TRUE(ReadJclDebugData(table, w.Build(false, false)));
  ASSERT_EQ(table.Publics().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(table.Publics()[i].Name, cases[i].read) << cases[i].stored;
}

TEST(JclDebug, PackedNameWithAtSign) {
  TJclWriter w;
  w.Source(0, w.Plain("Main.pas"));
  w.Symbol(0x10, w.Plain("Main"), w.Packed("abcXYZ_09", true));
  TMapFile table = NewTable();
  ASSERT_TRUE(ReadJclDebugData(table, w.Build(false, false)));
  ASSERT_EQ(table.Publics().size(), 1u);
  EXPECT_NE(table.Publics()[0].Name.find(u"abcXYZ_09"), std::u16string::npos);
}

// Names as the format stores them, worked out by hand from its definition:
// packed names hold four 6-bit codes (0 end, 1-10 '0'-'9', 11-36 'A'-'Z',
// 37-62 'a'-'z', 63 '_') in three bytes, low bits first; the escape byte 1
// starts a name that is not packable (UTF-8, every byte but 0xAA XORed with
// 0xAA, ended by 0), the escape byte 2 a packed name with an at sign.
struct TNameBytes {
  const char* name;
  std::string bytes;
  bool packed, atSign;
};
const TNameBytes kNameBytes[] = {
    // M=23 a=37 i=45 n=50 | U=31 n=50 i=45 t=56 | 0
    {"MainUnit", std::string("\x57\xD9\xCA\x9F\xDC\xE2\x00", 7), true, false},
    // F=16 o=51 o=51 0
    {"@Foo", std::string("\x02\xD0\x3C\x03", 4), true, true},
    // a=37 _=63 1=2 0
    {"a_1", std::string("\xE5\x2F\x00", 3), true, false},
    // Z=36 z=62 9=10 0: the last code of each range
    {"Zz9", std::string("\xA4\xAF\x00", 3), true, false},
    // A=11 0=1 a=37 0: the first code of each range
    {"A0a", std::string("\x4B\x50\x02", 3), true, false},
    {"Main.cpp", std::string("\x01\xE7\xCB\xC3\xC4\x84\xC9\xDA\xDA\x00", 10), false, false},
    // U+00AA as UTF-8 (C2 AA): the 0xAA byte stays as it is.
    {"\xC2\xAA", std::string("\x01\x68\xAA\x00", 4), false, false},
};

TEST(JclDebug, NamesReadTheFormatsWay) {
  for (const TNameBytes& c : kNameBytes) {
    // Two names in the area, so that the offsets count from 1: the second
    // name's offset is the first one's length + 1.
    TJclWriter w;
    const uint32_t first = w.Add(std::string("\x01\xE5\x00", 3));  // "O"
    const uint32_t second = w.Add(c.bytes);
    ASSERT_EQ(first, 1u);
    w.Source(0x000, first);
    w.Source(0x100, second);
    TMapFile table = NewTable();
    ASSERT_TRUE(ReadJclDebugData(table, w.Build(false, false))) << c.name;
    ASSERT_EQ(table.Segments().size(), 2u) << c.name;
    EXPECT_EQ(table.Segments()[0].Unit_, u"O");
    EXPECT_EQ(table.Segments()[1].Unit_, Utf8ToText(c.name)) << c.name;

    // The test writer stores them the same way.
    const std::string text = c.atSign ? std::string(c.name + 1) : std::string(c.name);
    EXPECT_EQ(c.packed ? TJclWriter::PackedBytes(text, c.atSign) : TJclWriter::PlainBytes(text), c.bytes)
        << c.name;
  }
}

TEST(JclDebug, PackedNamesAreCutAt255Characters) {
  TJclWriter w;
  w.Source(0x000, w.Packed(std::string(400, 'x'), false));
  TMapFile table = NewTable();
  ASSERT_TRUE(ReadJclDebugData(table, w.Build(false, false)));
  ASSERT_EQ(table.Segments().size(), 1u);
  EXPECT_EQ(table.Segments()[0].Unit_, std::u16string(255, u'x'));
}

TEST(JclDebug, RefusesDamagedData) {
  const std::string good = Sample().Build(true, true);
  struct TCase {
    const char* what;
    std::string bytes;
  };
  std::string badVersion = good;
  badVersion[4] = 2;
  std::string badSignature = good;
  badSignature[0] = 'X';
  std::string wordsOutside = good;
  wordsOutside[21] = wordsOutside[22] = wordsOutside[23] = '\x7F';
  std::string listOutside = good;
  listOutside[13] = listOutside[14] = '\x7F';
  std::string noEnd = Sample().Build(false, false, /*endLines=*/false);
  const TCase cases[] = {
      {"wrong checksum while flagged valid", Sample().Build(true, false)},
      {"version 2", badVersion},
      {"signature", badSignature},
      {"size not a multiple of 4", good + "x"},
      {"names area outside the file", wordsOutside},
      {"symbol list outside the file", listOutside},
      {"line list without its end", noEnd},
      {"empty", ""},
  };
  for (const TCase& c : cases) {
    TMapFile table = NewTable();
    EXPECT_FALSE(ReadJclDebugData(table, c.bytes)) << c.what;
  }
}

TEST(JclDebug, ChecksumOnlyCheckedWhenFlagged) {
  TMapFile table = NewTable();
  EXPECT_TRUE(ReadJclDebugData(table, Sample().Build(false, false)));
  TMapFile checked = NewTable();
  EXPECT_TRUE(ReadJclDebugData(checked, Sample().Build(true, true)));
}

TEST(JclDebug, SmallestFileWithEmptyLists) {
  // 36 bytes: header, three empty lists sharing one end marker, one name byte.
  TJclWriter w;
  std::string bytes = w.Build(false, false);
  ASSERT_EQ(bytes.size(), 36u) << "fixture";
  bytes[29] = '\x55';  // a checksum that does not match
  TMapFile table = NewTable();
  EXPECT_TRUE(ReadJclDebugData(table, bytes));
  EXPECT_TRUE(table.Segments().empty());
  bytes[33] = 1;
  TMapFile flagged = NewTable();
  EXPECT_FALSE(ReadJclDebugData(flagged, bytes));
  EXPECT_FALSE(ReadJclDebugData(flagged, bytes.substr(0, 32)));  // below 35 bytes
}

}  // namespace

namespace {

// Files beside a module that is not loaded.
class TJdbgOnly : public IDebugSources {
 public:
  std::string jdbg;
  std::string ResourceBytes(const TResourceKey&, const TResourceKey&) override { return {}; }
  bool LoadFileBytes(const std::u16string& path, std::string& bytes) override {
    if (path != u"C:\\m\\app.jdbg" || jdbg.empty()) return false;
    bytes = jdbg;
    return true;
  }
  bool FileDay(const std::u16string&, int64_t&) override { return false; }
  const IImageBytes* LoadedImage() override { return nullptr; }
};

TEST(JclDebug, IsFoundBesideTheModuleAndDamageFallsThrough) {
  TJdbgOnly sources;
  sources.jdbg = Sample().Build(true, true);
  const auto table = CreateMapFile(true, {}, u"C:\\m\\app.exe", 0, true, false, &sources);
  ASSERT_TRUE(table->IsValid());
  EXPECT_EQ(table->Publics().size(), 3u);

  sources.jdbg = Sample().Build(true, false);  // wrong checksum: nothing else is there
  const auto none = CreateMapFile(true, {}, u"C:\\m\\app.exe", 0, true, false, &sources);
  EXPECT_FALSE(none->IsValid());
  EXPECT_TRUE(none->Publics().empty());
}

}  // namespace

TEST(JclDebug, ManySymbolsAtOneLongNameAreBoundedByTheData) {
  // 60,000 symbols (some 3 bytes each) naming one plain name of 100,000
  // bytes (and once more as their second name): read as named, 12 billion
  // characters from 280 KB.
  TJclWriter w;
  const uint32_t longName = w.Plain(std::string(100000, 'n'));
  const uint32_t unit = w.Packed("U", false);
  w.Source(0, unit);
  for (uint32_t i = 0; i < 60000; ++i) w.Symbol(i, longName, longName);
  const std::string bytes = w.Build(false, false);
  TMapFile table = NewTable();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadJclDebugData(table, bytes));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 5.0);
  size_t characters = 0;
  for (const TMfPublic& p : table.Publics()) characters += p.Name.size();
  EXPECT_LE(characters, bytes.size() * 64 + (1u << 20)) << bytes.size();

  // A name shared by many symbols is fine while the table stays in
  // proportion to the data: a class name and a method name of 40
  // characters each for 60,000 symbols.
  TJclWriter shared;
  const uint32_t cls = shared.Plain("TSomeRatherLongClassNameWithGenerics<int>"),
                 method = shared.Packed("ARatherLongMethodNameForThisClassOfOurs", false);
  shared.Source(0, shared.Packed("U", false));
  for (uint32_t i = 0; i < 60000; ++i) shared.Symbol(i * 4, cls, method);
  TMapFile fine = NewTable();
  ASSERT_TRUE(ReadJclDebugData(fine, shared.Build(false, false)));
  EXPECT_EQ(fine.Publics().size(), 60000u);
}
