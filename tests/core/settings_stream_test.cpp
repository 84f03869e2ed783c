// The property stream reader, PackedString and the settings stream parser.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "faxor/handling/faxor_message.h"
#include "faxor/settings/property_stream.h"
#include "faxor/settings/property_table.h"
#include "faxor/settings/settings_stream.h"
#include "settings_test_support.h"
#include "support/text.h"

namespace {

// Collects the framework's messages of one test instead of showing them.
class MessageCapture {
 public:
  // Installs Collect as the message sink with this capture as its context and keeps the route it
  // replaces; the destructor puts that route back, so messages after the test reach the earlier
  // sink again.
  MessageCapture() { previous_ = SetFaxorMessageSink(&Collect, this); }
  ~MessageCapture() { SetFaxorMessageSink(previous_.sink, previous_.context); }
  std::vector<std::string> texts;

 private:
  // Receives the context given at installation, checks that every message carries the caption
  // "Faxor", and keeps only the text in order of arrival.
  static void Collect(void* self, const std::string& caption, const std::string& text) {
    EXPECT_EQ(caption, "Faxor");
    static_cast<MessageCapture*>(self)->texts.push_back(text);
  }
  TFaxorMessageRoute previous_;
};

// A parsed settings stream, freed at the end of the test.
struct ParsedTable {
  // Parses in the constructor and frees the table in the destructor, so every table a test parses
  // is released when the object leaves scope.
  explicit ParsedTable(const std::vector<uint8_t>& data) { result = ParseSettingsStream(data, record); }
  ~ParsedTable() { FreeSettingsTable(record.propCap, record.propCount, record.props); }
  // Returns a pointer into record.props, or nullptr when FindSettingsProperty gives a negative
  // index; the pointer is valid only while this ParsedTable lives.
  const TFaxorProperty* Find(const char* name) const {
    const int32_t i = FindSettingsProperty(record.propCount, record.props, name);
    return i < 0 ? nullptr : &record.props[i];
  }
  TFaxorSettingsModule record{};
  TSettingsParseResult result;
};

// The Int8 value -1 is stored as the byte 0xFF and must come back sign-extended. The short String
// keeps its bytes as AnsiText, so 0xE9 is not widened, while Ident bytes are read as UTF-8 (C3 A9
// gives U+00E9).
TEST(PropertyStream, ReadsEveryValueType) {
  StreamBuilder b;
  b.Raw("TPF0").Short("TForm").Short("Main");
  b.Int8("i8", -1).Int16("i16", -32768).Int32("i32", -2).Int8("p8", 127);
  b.String("s", "\xE9t\xE9").Ident("id", "\xC3\xA9").Bool("f", false).Bool("t", true);
  b.LString("ls", "long").WString("ws", u"\u65e5\u672c").Utf8("u8", "\xE2\x82\xAC");
  b.End();
  // Each object is a class name, an object name, properties ended by a zero byte, then children
  // ended by another zero byte. The two Ends here close the child's property and child lists; the
  // next End closes Main's child list.
  b.Short("TEdit").Short("Name").Int32("Left", 10).End().End();  // one child
  b.End();
  TStreamObject object;
  TStreamError error;
  ASSERT_TRUE(ReadPropertyStream(b.data, object, error));
  EXPECT_EQ(object.className, "TForm");
  EXPECT_EQ(object.objectName, "Main");
  ASSERT_EQ(object.properties.size(), 11u);
  const auto& p = object.properties;
  EXPECT_EQ(p[0].value.integer, -1);
  EXPECT_EQ(p[1].value.integer, -32768);
  EXPECT_EQ(p[2].value.integer, -2);
  EXPECT_EQ(p[3].value.integer, 127);
  EXPECT_EQ(p[4].value.kind, TStreamValueKind::AnsiText);
  EXPECT_EQ(p[4].value.ansi, "\xE9t\xE9");
  EXPECT_EQ(p[5].value.text, u"\u00e9");
  EXPECT_FALSE(p[6].value.boolean);
  EXPECT_TRUE(p[7].value.boolean);
  EXPECT_EQ(p[8].value.ansi, "long");
  EXPECT_EQ(p[9].value.text, u"\u65e5\u672c");
  EXPECT_EQ(p[10].value.text, u"\u20ac");
  ASSERT_EQ(object.children.size(), 1u);
  EXPECT_EQ(object.children[0].className, "TEdit");
  EXPECT_EQ(object.children[0].properties[0].value.integer, 10);
}

// Each tail follows a complete object header and the good property "ok". typeKnown is false when
// the fault comes before a type byte is read, as with a name whose length byte of 9 exceeds the
// two bytes left. In "WString odd bytes", a count of 2 asks for four bytes but only three remain.
TEST(PropertyStream, StopsAtFaultsWithoutReadingPastTheEnd) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // after an object header and one good property
    TStreamFault fault;
    int type;  // -1: no type byte known
  };
  const Case cases[] = {
      {"invalid type 5", {1, 'x', 5, 0, 0}, TStreamFault::InvalidType, 5},
      {"invalid type 0", {1, 'x', 0}, TStreamFault::InvalidType, 0},
      {"invalid type 21", {1, 'x', 21}, TStreamFault::InvalidType, 21},
      {"name past the end", {9, 'x', 'y'}, TStreamFault::Truncated, -1},
      {"type byte missing", {1, 'x'}, TStreamFault::Truncated, -1},
      {"Int32 cut short", {1, 'x', 4, 1, 2}, TStreamFault::Truncated, 4},
      {"short string past the end", {1, 'x', 6, 200, 'a'}, TStreamFault::Truncated, 6},
      {"LString count past the end", {1, 'x', 12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, TStreamFault::Truncated, 12},
      {"WString odd bytes", {1, 'x', 18, 2, 0, 0, 0, 'a', 0, 'b'}, TStreamFault::Truncated, 18},
      {"list never ends", {}, TStreamFault::Truncated, -1},
  };
  for (const Case& c : cases) {
    StreamBuilder b;
    b.Raw("TPF0").Short("T").Short("O").Bool("ok", true);
    b.data.insert(b.data.end(), c.tail.begin(), c.tail.end());
    TStreamObject object;
    TStreamError error;
    EXPECT_FALSE(ReadPropertyStream(b.data, object, error)) << c.what;
    EXPECT_EQ(error.fault, c.fault) << c.what;
    EXPECT_EQ(error.typeKnown, c.type >= 0) << c.what;
    if (c.type >= 0) EXPECT_EQ(error.type, c.type) << c.what;
    // A fault does not discard properties that were already read.
    ASSERT_EQ(object.properties.size(), 1u) << c.what;  // what was read stays
    EXPECT_EQ(object.properties[0].name, "ok");
  }
}

// Each header followed by End closes only that object's property list, so the next header is read
// as its child. The loop nests kMaxObjectDepth + 1 objects, which must give TooDeep instead of
// Truncated.
TEST(PropertyStream, LimitsNesting) {
  StreamBuilder b;
  b.Raw("TPF0");
  for (int i = 0; i < kMaxObjectDepth + 1; ++i) b.Short("T").Short("O").End();
  TStreamObject object;
  TStreamError error;
  EXPECT_FALSE(ReadPropertyStream(b.data, object, error));
  EXPECT_EQ(error.fault, TStreamFault::TooDeep);
}

TEST(PackedString, KeepsTheWideFormOnlyWhenEightBitsLoseText) {
  const std::pair<std::u16string, bool> cases[] = {
      {u"bugreport.txt", false},
      {u"M\u00fcller", false},             // fits the (Latin-1) code page
      {u"\u65e5\u672c\u8a9e", true},       // above 255
      {u"x\u0100", true},
  };
  for (const auto& [text, wide] : cases) {
    const char* block = MakePackedString(text);
    ASSERT_NE(block, nullptr);
    const size_t size = SettingsBlockSize(block);
    const size_t ansi = std::strlen(block);
    EXPECT_EQ(size, wide ? std::max(ansi + 1 + (text.size() + 1) * 2, 3 * ansi + 1) : ansi + 1);
    EXPECT_EQ(PackedStringText(block), text);
    SettingsFree(block);
  }
  // Empty text gives no block at all, and a null block reads back as empty text.
  EXPECT_EQ(MakePackedString(u""), nullptr);
  EXPECT_EQ(PackedStringText(nullptr), u"");
}

// A double-byte code page that knows ASCII and one ideograph (two bytes);
// anything else becomes "?".
std::string DoubleByteAnsi(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) out += c == u'\u4e2d' ? "\x92\x86" : std::string(1, c < 128 ? char(c) : '?');
  return out;
}
// Scans for the two-byte pair at any offset and widens every other byte as it stands, so '?' stays
// '?'. Only text made of ASCII and U+4E2D survives the 8-bit form.
std::u16string DoubleByteText(std::string_view bytes) {
  std::u16string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.substr(i, 2) == "\x92\x86") {
      out += u'\u4e2d';
      ++i;
    } else {
      out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
    }
  }
  return out;
}

// The 8-bit part of a double-byte text is as long as its wide part: the
// block still reads back as the wide text.
TEST(PackedString, DoubleByteTextsReadBackWhole) {
  const TAnsiCodePage codePage{DoubleByteAnsi, DoubleByteText};
  for (const std::u16string text : {u"\u4e2d\u4e2d\u0416\u0416", u"\u4e2d\u4e2d\u0141", u"\u4e2d\u0141",
                                    u"x\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u0416", u"\u4e2d\u4e2d"}) {
    // Builds the block with the given code page, and the read gets the exact length so it cannot
    // look past the block.
    const std::string bytes = PackedStringBytes(text, codePage);
    EXPECT_EQ(ReadPackedString(bytes.data(), bytes.size(), codePage), text) << TextToUtf8(text);
  }
}

// With an explicit length, reading stops at that length even without a NUL. The wide part ends at
// its NUL or at the last whole UTF-16 unit. In the last case the block is 4 bytes and the 8-bit
// part 2, and the expected result is the 8-bit text.
TEST(PackedString, ReadsOnlyInsideTheBlock) {
  const struct {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {std::string("abc", 3), u"abc"},                        // no NUL at all
      {std::string("\0zzzz", 5), u""},                        // empty 8-bit part
      {std::string("?\0A\0B", 5), u"A"},                      // wide part without its NUL, odd end
      {std::string("?\0A\0\0\0C\0", 8), u"A"},                // stops at the wide NUL
      {std::string("ab\0Z", 4), u"ab"},                       // not larger than 3 x 2
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPackedString(c.bytes.data(), c.bytes.size()), c.text);
}

// Even a table with no entries is allocated, with room for 147 entries.
TEST(SettingsStream, SignatureOnlyGivesAnEmptyTable) {
  ParsedTable t(StreamBuilder::Settings().End().data);
  EXPECT_TRUE(t.result.hasSignature);
  EXPECT_EQ(t.record.propCap, 147);
  EXPECT_EQ(t.record.propCount, 0);
  EXPECT_NE(t.record.props, nullptr);
}

// Each stream differs in one point from "TPF0", "TFaxor", "Faxor": it is empty, has the wrong
// class, has the name in lower case, has the wrong signature, or ends inside the name. Each one
// gives no signature and a null table, and the name "faxor" shows that the comparison keeps case.
TEST(SettingsStream, WithoutTheExactSignatureThereIsNoTable) {
  const std::vector<std::vector<uint8_t>> streams = {
      {},
      StreamBuilder().Raw("TPF0").Short("TForm").Short("Faxor").End().data,
      StreamBuilder().Raw("TPF0").Short("TFaxor").Short("faxor").End().data,
      StreamBuilder().Raw("TPF1").Short("TFaxor").Short("Faxor").End().data,
      StreamBuilder().Raw("TPF0").Short("TFaxor").Short("Fax").data,
  };
  for (const auto& data : streams) {
    ParsedTable t(data);
    EXPECT_FALSE(t.result.hasSignature);
    EXPECT_EQ(t.record.props, nullptr);
  }
}

// Both SmtpPort entries are kept, which makes ten entries. Lookup returns the first one, 25. Every
// string kind (short, long, wide, UTF-8 and identifier) becomes a packed string in vStr.
TEST(SettingsStream, ConvertsValuesToEntries) {
  ParsedTable t(StreamBuilder::Settings()
                    .Bool("Enabled", true).Int8("A", -1).Int16("B", -32768).Int32("SmtpPort", 25)
                    .Int32("SmtpPort", 0).String("S", "x").LString("L", "bugreport.txt")
                    .WString("W", u"\u65e5").Utf8("U", "\xC3\xBC").Ident("I", "ok").End().data);
  ASSERT_EQ(t.record.propCount, 10);
  EXPECT_EQ(t.Find("Enabled")->typ, ptBoolean);
  EXPECT_EQ(t.Find("Enabled")->vBool, 1);
  EXPECT_EQ(t.Find("A")->vInt, -1);
  EXPECT_EQ(t.Find("B")->vInt, -32768);
  EXPECT_EQ(t.Find("SmtpPort")->vInt, 25);  // the first of two
  EXPECT_EQ(t.Find("smtpport"), nullptr);   // names keep their case
  EXPECT_EQ(t.Find("L")->typ, ptString);
  EXPECT_EQ(PackedStringText(t.Find("L")->vStr), u"bugreport.txt");
  EXPECT_EQ(PackedStringText(t.Find("W")->vStr), u"\u65e5");
  EXPECT_EQ(PackedStringText(t.Find("U")->vStr), u"\u00fc");
  EXPECT_EQ(PackedStringText(t.Find("I")->vStr), u"ok");
}

// The message shows the type byte in lowercase hex after '$' (12 gives "$c", 255 gives "$ff"), or
// "end of data" when the fault comes before a type is read. Parsing stops at the fault, so "Later"
// never becomes an entry. In the LString case, the count of 0x40 is larger than all the bytes that
// follow, including those of Later.
TEST(SettingsStream, FaultsShowOneMessageAndKeepWhatWasRead) {
  const struct {
    const char* what;
    std::vector<uint8_t> tail;
    const char* message;
  } cases[] = {
      {"type 5", {4, 'N', 'e', 'x', 't', 5, 0, 0, 0, 0}, "Internal error: Invalid settings resource ($5)."},
      {"type 255", {1, 'N', 0xFF}, "Internal error: Invalid settings resource ($ff)."},
      {"payload past the end", {1, 'N', 12, 0x40, 0, 0, 0, 'a'}, "Internal error: Invalid settings resource ($c)."},
      {"name past the end", {40, 'N'}, "Internal error: Invalid settings resource (end of data)."},
  };
  for (const auto& c : cases) {
    MessageCapture capture;
    StreamBuilder b = StreamBuilder::Settings();
    b.Bool("Enabled", true);
    b.data.insert(b.data.end(), c.tail.begin(), c.tail.end());
    b.Bool("Later", true).End();
    ParsedTable t(b.data);
    ASSERT_EQ(capture.texts.size(), 1u) << c.what;
    EXPECT_EQ(capture.texts[0], c.message) << c.what;
    EXPECT_EQ(t.record.propCount, 1) << c.what;
    EXPECT_EQ(t.Find("Enabled")->vBool, 1) << c.what;
  }
}

// Unlike ReadPropertyStream's "list never ends" fault, running out of data right after a whole
// property is not reported, and the entry is kept.
TEST(SettingsStream, DataEndingBetweenPropertiesEndsTheListQuietly) {
  MessageCapture capture;
  ParsedTable t(StreamBuilder::Settings().Bool("Enabled", true).data);
  EXPECT_TRUE(capture.texts.empty());
  EXPECT_EQ(t.record.propCount, 1);
}

// Capacity starts at 147 and grows by 20 at a time, so 150 entries need one step: 147 + 20 = 167.
TEST(SettingsStream, TableGrowsByTwentyEntries) {
  StreamBuilder b = StreamBuilder::Settings();
  for (int i = 0; i < 150; ++i) b.Int32("P" + std::to_string(i), i);
  ParsedTable t(b.End().data);
  EXPECT_EQ(t.record.propCount, 150);
  EXPECT_EQ(t.record.propCap, 167);
  EXPECT_EQ(t.Find("P149")->vInt, 149);
  EXPECT_EQ(t.Find("P0")->vInt, 0);
}

}  // namespace
