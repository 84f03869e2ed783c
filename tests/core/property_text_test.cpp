// The text form of property streams and its compilation; the executable's
// own settings text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "faxor/settings/property_stream.h"
#include "faxor/settings/property_text.h"
#include "support/text.h"
#include "settings_test_support.h"
#include "vontrell_settings_expect.h"

namespace {

// A failed compile shows its line and message in the test output; the stream is returned either
// way.
std::vector<uint8_t> Compile(const std::string& text) {
  std::vector<uint8_t> stream;
  TPropertyTextError error;
  EXPECT_TRUE(CompilePropertyText(text, stream, error)) << error.line << ": " << error.message;
  return stream;
}

// Reading the compiled stream back lets the tests check the compiler through the stream's decoded
// form rather than its raw bytes.
TStreamObject CompileAndRead(const std::string& text) {
  TStreamObject object;
  TStreamError error;
  EXPECT_TRUE(ReadPropertyStream(Compile(text), object, error));
  return object;
}

// The source is UTF-8. Untyped integers become Int32, so $ffffffff reads as -1. Untyped quoted
// text becomes LString when every character fits in 8 bits, as in 'it''s' with its doubled quote,
// and WString otherwise. #13#10 and #$263A are character codes joined to the quoted parts. A bare
// word becomes Ident, and "Name: Type = value" forces the type, so 'é' is stored as an 8-bit
// LString.
TEST(PropertyText, WritesEachTypeItIsAskedFor) {
  const TStreamObject o = CompileAndRead(
      "// settings\n"
      "object Faxor: TFaxor\n"
      "  On = True\n  Off = False\n"
      "  I = -7\n  H = $ffffffff\n  B: Int8 = -1\n  W: Int16 = -32768\n  D: Int32 = 5\n"
      "  Ascii = 'it''s'\n  Wide = 'M\xC3\xBCller \xE6\x97\xA5'\n  Codes = 'a'#13#10'b'#$263A\n"
      "  S: String = 'short'\n  Id: Ident = 'x'\n  L: LString = '\xC3\xA9'\n"
      "  U: UTF8String = '\xE2\x82\xAC'\n  WS: WString = 'w'\n  Align = alClient\n"
      "  Empty = ''\n"
      "end\n");
  EXPECT_EQ(o.className, "TFaxor");
  EXPECT_EQ(o.objectName, "Faxor");
  const struct {
    uint8_t type;
    int32_t integer;
    std::u16string text;
  } expected[] = {
      {vtTrue, 0, u""}, {vtFalse, 0, u""}, {vtInt32, -7, u""}, {vtInt32, -1, u""}, {vtInt8, -1, u""},
      {vtInt16, -32768, u""}, {vtInt32, 5, u""}, {vtLString, 0, u"it's"}, {vtWString, 0, u"M\u00fcller \u65e5"},
      {vtWString, 0, u"a\r\nb\u263a"}, {vtString, 0, u"short"}, {vtIdent, 0, u"x"}, {vtLString, 0, u"\u00e9"},
      {vtUtf8String, 0, u"\u20ac"}, {vtWString, 0, u"w"}, {vtIdent, 0, u"alClient"}, {vtLString, 0, u""},
  };
  ASSERT_EQ(o.properties.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const TStreamValue& v = o.properties[i].value;
    EXPECT_EQ(v.type, expected[i].type) << o.properties[i].name;
    EXPECT_EQ(v.integer, expected[i].integer) << o.properties[i].name;
    // AnsiText values keep their bytes in v.ansi; these are widened as Latin-1 so that every value
    // can be compared as UTF-16.
    const std::u16string text = v.kind == TStreamValueKind::AnsiText ? WidenLatin1(v.ansi) : v.text;
    EXPECT_EQ(text, expected[i].text) << o.properties[i].name;
  }
}

// Nested object blocks become children in the order they appear, and a child's own nested block
// becomes a grandchild.
TEST(PropertyText, WritesChildObjectsAfterTheProperties) {
  const TStreamObject o = CompileAndRead(
      "object ContactForm: TNVForm\n  Caption = 'Contact'\n"
      "  object NameEdit: TNVEdit\n    Left = 8\n  end\n"
      "  object Panel: TNVPanel\n    object Check: TNVCheckBox\n    end\n  end\n"
      "end\n");
  ASSERT_EQ(o.children.size(), 2u);
  EXPECT_EQ(o.children[0].objectName, "NameEdit");
  EXPECT_EQ(o.children[0].properties[0].value.integer, 8);
  ASSERT_EQ(o.children[1].children.size(), 1u);
  EXPECT_EQ(o.children[1].children[0].className, "TNVCheckBox");
}

TEST(PropertyText, ReportsErrorsWithTheirLine) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"", 0},
      {"object Faxor: TFaxor\n  A = 1\n", 0},                       // no end
      {"object Faxor TFaxor\nend\n", 1},
      {"object Faxor: TFaxor\n  A 1\nend\n", 2},
      {"object Faxor: TFaxor\n  A = 'open\nend\n", 2},
      {"object Faxor: TFaxor\n  A: Int8 = 128\nend\n", 2},
      {"object Faxor: TFaxor\n  A: Int16 = 'x'\nend\n", 2},
      {"object Faxor: TFaxor\n  A: Float = 1\nend\n", 2},
      {"object Faxor: TFaxor\n  A: LString = '\xE6\x97\xA5'\nend\n", 2},  // not 8-bit
      {"object Faxor: TFaxor\n  A: LString = 5\nend\n", 2},
      {"object Faxor: TFaxor\n  A = 5 6\nend\n", 2},
      {"object Faxor: TFaxor\n  MailAddr: Password = 'x'\nend\n", 2},
      {"object Faxor: TFaxor\nend\nobject B: TB\nend\n", 3},
      {"object Faxor: TFaxor\n  object C: TC\n  end\n  A = 1\nend\n", 4},
      {"end\n", 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> stream;
    TPropertyTextError error;
    EXPECT_FALSE(CompilePropertyText(c.text, stream, error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(stream.empty());
  }
}

// The file is read relative to VONTRELL_SOURCE_DIR in binary mode, so CR LF pairs reach the
// compiler unchanged. A missing file yields an empty string, which the assertion below catches.
std::string ReadSourceFile(const std::string& path) {
  std::ifstream in(std::string(VONTRELL_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VontrellSettingsText, HoldsTheExecutablesValues) {
  const std::string text = ReadSourceFile("resources/vontrell_settings.txt");
  ASSERT_FALSE(text.empty());
  TestTables tables;
  // The compiled text is stored as resource 1 of the test tables, and the settings object below is
  // built from that resource number.
  tables.resources[1] = Compile(text);
  {
    // The inner block destroys the settings object while the tables it was given a pointer to
    // still exist.
    TFaxorPtr<TIFaxorSettings> s(new TIFaxorSettings(&tables, 1, true));
    ExpectVontrellSettings(*s);
    // Absent options are absent from the table; SmtpPort is there twice.
    const TFaxorSettingsModule& table = *s->SettingsRecord();
    // FindSettingsProperty returns a negative index for a name not in the table.
    for (const char* absent : {"MinDebugInfo", "VersionVar", "AutoDelay", "MailFrom", "AddFields", "Assistant4"})
      EXPECT_LT(FindSettingsProperty(table.propCount, table.props, absent), 0) << absent;
    int ports = 0;
    for (int32_t i = 0; i < table.propCount; ++i) ports += std::string_view(table.props[i].name) == "SmtpPort";
    EXPECT_EQ(ports, 2);
    // FindSettingsProperty returns the first match; the entry right after it must hold an integer
    // value of 0.
    EXPECT_EQ(table.props[FindSettingsProperty(table.propCount, table.props, "SmtpPort") + 1].vInt, 0);
  }
}

}  // namespace
