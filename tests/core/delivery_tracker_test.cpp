// Texts of the bug tracker clients: the lenient element search on replies
// shaped like the trackers' (XML-RPC structs, SOAP items, FogBugz lists),
// the list mapping, and the request texts with their escaping.
#include "faxor/delivery/tracker_text.h"

#include <gtest/gtest.h>
#include "support/text.h"
#include "tests/core/bugzilla_products_fixture.h"

namespace {

using TList = std::vector<std::u16string>;

// A title made from a message: one line, within the tracker's limit.
TEST(TrackerTitle, OneLineWithinTheLimit) {
  const std::u16string pair = u"\U0001F3B5";  // one character, two code units
  // Line breaks and tabs become one space, runs of blanks collapse and ends are trimmed. An
  // over-long title keeps limit-3 code units plus "...", with blanks before the dots dropped. At
  // limit 10, "abcdefghijk" keeps 7 units, and "abcde     fghijk" keeps "abcde  " and trims it.
  // After "abcdef" the 7th unit would be half a pair, so only 6 stay. At limit 3 there is no room
  // for dots, so "ab"+pair is only cut, because 3 units would split the pair.
  const struct {
    std::u16string title;
    size_t limit;
    std::u16string expected;
  } cases[] = {
      {u"app.exe, Access violation.", 128, u"app.exe, Access violation."},
      {u"first\r\n.second\r\n\r\nthird", 128, u"first .second third"},
      {u"\r\n  tabs\tand ends  \r\n", 128, u"tabs and ends"},
      {u"line \r\nbreak", 128, u"line break"},
      {u"line\r\n break", 128, u"line break"},
      {u"ab" + pair, 3, u"ab"},
      {u"abcdefghij", 10, u"abcdefghij"},
      {u"abcdefghijk", 10, u"abcdefg..."},
      {u"abcde     fghijk", 10, u"abcde..."},
      {u"abcdef" + pair + u"xyz", 10, u"abcdef..."},  // the pair is not split
      {u"abcde" + pair + u"wxyz", 10, u"abcde" + pair + u"..."},
      {u"", 10, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrackerTitle(c.title, c.limit), c.expected) << TextToUtf8(c.title);
}

// The path lists one opening tag per level, separated by '|', and each level is searched inside
// the contents of the previous one. When collecting, twoR yields only "one" because the second <r>
// is never entered, while both top-level <a> of twoA are.
TEST(ExtractXml, LevelsAndNameCollection) {
  const std::string twoR = "<r><a><b>one</b></a></r><r><a><b>two</b></a></r>";
  TList names;
  ExtractXml(twoR, "<r>|<a>|<b>", 0, "", "", false, &names);
  EXPECT_EQ(names, (TList{u"one"}));
  const std::string twoA = "<a><b>one</b></a><a><b>two</b></a>";
  ExtractXml(twoA, "<a>|<b>", 0, "", "", false, &names);
  EXPECT_EQ(names, (TList{u"one", u"two"}));
  // A match value with no member name selects the last-level element whose text equals it.
  EXPECT_EQ(ExtractXml(twoA, "<a>|<b>", 0, "", "two"), "two");
  EXPECT_EQ(ExtractXml(twoA, "<a>|<b>"), "one");
  // A nonzero index returns the contents at that level of the path, here the first (<r>), instead
  // of the last.
  EXPECT_EQ(ExtractXml(twoR, "<r>|<a>", 1), "<a><b>one</b></a>");
  EXPECT_EQ(ExtractXml(twoA, "<a>|<c>"), "");
}

TEST(ExtractXml, ContentsNestingAndAttributes) {
  // Contents are trimmed of surrounding whitespace, and a CDATA wrapper is removed.
  EXPECT_EQ(ExtractXml("<x>\r\n  <![CDATA[a <b> c]]>\n</x>", "<x>"), "a <b> c");
  // Nested elements of the same name: the outermost is the candidate.
  EXPECT_EQ(ExtractXml("<v><v>in</v> out</v>", "<v>"), "<v>in</v> out");
  // A token without ">" matches elements with attributes.
  EXPECT_EQ(ExtractXml("<ns1:r><return xsi:type=\"xsd:string\">1.2.0</return></ns1:r>", "<return"),
            "1.2.0");
  EXPECT_EQ(ExtractXml("<case ixBug=\"12\"><sTitle>t</sTitle></case>", "<case"), "<sTitle>t</sTitle>");
  // Unclosed or truncated replies give nothing.
  for (const char* broken : {"<a><b>x", "<a><b>x</b>", "</a>", "<a", "", "<a>x</a"})
    EXPECT_EQ(ExtractXml(broken, "<a>|<b>"), "") << broken;
}

TEST(ExtractXml, XmlRpcMembers) {
  const std::string reply =
      "<struct><member><name>products</name><value><array><data>"
      "<value><struct><member><name>id</name><value><int>1</int></value></member>"
      "<member><name>name</name><value><string>Vontrell</string></value></member>"
      "<member><name>components</name><value><array><data><value><struct>"
      "<member><name>name</name><value><string>Core</string></value></member></struct></value>"
      "</data></array></value></member></struct></value>"
      "<value><struct><member><name>name</name><value><string>Other &amp; more</string></value></member>"
      "</struct></value></data></array></value></member></struct>";
  TList names;
  // With member name "name", a <member> counts only when its <name> child reads "name", and its
  // value text is collected; entities such as &amp; stay undecoded.
  ExtractXml(reply, "<struct>|<struct>|<member>", 0, "name", "", true, &names);
  // Only the products' own "name" members: the components' are a level deeper.
  EXPECT_EQ(names, (TList{u"Vontrell", u"Other &amp; more"}));
  // The member whose name is "components", as the product lists read it.
  std::string comp = ExtractXml(reply, "<struct>|<struct>|<member>", 0, "name", "components");
  EXPECT_NE(comp.find("<string>Core</string>"), std::string::npos);
  EXPECT_EQ(comp.find("Vontrell"), std::string::npos);
  // A fault's text.
  const std::string fault =
      "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>51</int></value>"
      "</member><member><name>faultString</name><value><string>No such product</string></value>"
      "</member></struct></value></fault></methodResponse>";
  // The member is returned whole, value included, so a second search can pick its <string> text.
  std::string member = ExtractXml(fault, "<fault>|<member>", 0, "name", "faultString");
  EXPECT_EQ(ExtractXml(member, "<string>"), "No such product");
}

// Matching ignores case. On success the value takes the list's spelling, or with ids the id at the
// same index. On failure it becomes the first list entry, and an empty list leaves it untouched.
TEST(TrackerLists, CheckValues) {
  TList list{u"Vontrell", u"Other"}, ids{u"7", u"9"};
  std::u16string v = u"other";
  EXPECT_TRUE(CheckListValue(v, list));
  EXPECT_EQ(v, u"Other");
  v = u"other";
  EXPECT_TRUE(CheckListValue(v, list, &ids));
  EXPECT_EQ(v, u"9");
  v = u"missing";
  EXPECT_FALSE(CheckListValue(v, list));
  EXPECT_EQ(v, u"Vontrell");
  v = u"kept";
  EXPECT_FALSE(CheckListValue(v, {}));
  EXPECT_EQ(v, u"kept");

  // areas and projects are parallel, and an area counts only where its project matches, also
  // ignoring case. "core" with "b" matches index 2, not index 0 whose project is A. An unmatched
  // area falls back to the project's first area, and an unknown project leaves it unchanged.
  TList areas{u"Core", u"UI", u"Core"}, projects{u"A", u"B", u"B"};
  std::u16string a = u"core";
  EXPECT_TRUE(CheckDoubleListValue(a, areas, u"b", projects));
  EXPECT_EQ(a, u"Core");
  a = u"Net";
  EXPECT_FALSE(CheckDoubleListValue(a, areas, u"B", projects));
  EXPECT_EQ(a, u"UI");  // the project's first entry
  a = u"Net";
  EXPECT_FALSE(CheckDoubleListValue(a, areas, u"C", projects));
  EXPECT_EQ(a, u"Net");
}

TEST(TrackerRequests, EscapingAndLengths) {
  // Values are XML-escaped so text cannot close its element. A member with an empty value is left
  // out, and the fourth field wraps the value in an array.
  std::string params = EncodeBugZillaParams({{"summary", "string", u"x </string><evil>"},
                                             {"empty", "string", u""},
                                             {"ids", "int", u"12", true}});
  EXPECT_EQ(params,
            "<member><name>summary</name><value><string>x &lt;/string&gt;&lt;evil&gt;</string></value></member>"
            "<member><name>ids</name><value><array><data><value><int>12</int></value></data></array></value></member>");
  // User and password are escaped into the head. extraDataSize counts what is still sent after the
  // head: file data, if any, and the tail.
  TXmlCallHead h = BugZillaCallHead("Bug.create", true, u"me&you", u"p<w", "", 0);
  EXPECT_NE(h.sendData.find("<string>me&amp;you</string>"), std::string::npos);
  EXPECT_NE(h.sendData.find("<string>p&lt;w</string>"), std::string::npos);
  EXPECT_EQ(h.extraDataSize, BugZillaCallTail(false).size());
  TXmlCallHead f = BugZillaCallHead("Bug.add_attachment", false, u"", u"", "", 10);
  // 10 file bytes count as 16, and for MantisCallHead 4 count as 8, i.e. four characters per
  // started group of three bytes. Whenever file bytes follow, the tail counted is the true
  // variant.
  EXPECT_EQ(f.extraDataSize, 16 + BugZillaCallTail(true).size());

  TXmlCallHead m = MantisCallHead("mc_version", false, u"", u"", "", "", 0);
  EXPECT_EQ(m.extraDataSize, MantisCallTail(false).size());
  TXmlCallHead mf = MantisCallHead("mc_issue_attachment_add", true, u"u", u"p", "<issue_id>1</issue_id>", "", 4);
  EXPECT_EQ(mf.extraDataSize, 8 + MantisCallTail(true).size());

  // Text fields are escaped, and the empty fields write no version or handler element.
  TMantisIssue issue{u"t<", u"d&", u"General", u"Windows", u"", "3", "", "30", ""};
  std::string data = MantisIssueData(issue);
  EXPECT_NE(data.find("<summary xsi:type=\"xsd:string\">t&lt;</summary>"), std::string::npos);
  EXPECT_NE(data.find("<priority href=\"#4\"/>"), std::string::npos);
  EXPECT_EQ(data.find("<version"), std::string::npos);
  EXPECT_EQ(data.find("handler"), std::string::npos);

  // Parameter values are percent-encoded from UTF-8, including '@' and '.', which MailtoEncode
  // leaves literal.
  EXPECT_EQ(FogBugzCallUrl("/api.asp", "logon", {"email", "password"}, {u"a@b.c", u"p w\u00e4"}),
            "/api.asp?cmd=logon&email=a%40b%2Ec&password=p%20w%C3%A4");
  // One checksum gets a "crc-" prefix; several are joined by '-', with '$' and the separators
  // removed.
  EXPECT_EQ(BugZillaAlias(u"$00000000"), "crc-00000000");
  EXPECT_EQ(BugZillaAlias(u"$0a1b2c3d, $00000000"), "0a1b2c3d-00000000");
}

TEST(TrackerText, BugZillaAliasesFitTheOldLimit) {
  // Three checksums are too long for BugZilla before 5.0: the alias keeps
  // the first and a checksum of all, the same for the same crash and
  // different when any checksum differs.
  const std::u16string crcs[] = {u"$0a1b2c3d, $00000000, $ffffffff", u"$0a1b2c3d, $00000000, $fffffffe",
                                 u"$0a1b2c3d, $10000000, $ffffffff", u"$99999999, $88888888, $77777777",
                                 u"will be calculated soon, and more"};
  // Every alias, even for the non-checksum text, must fit the limit, contain no blank or comma,
  // and not be all digits. It must also come out the same on a second call and differ from each
  // earlier one.
  std::vector<std::string> seen;
  for (const std::u16string& crc : crcs) {
    const std::string alias = BugZillaAlias(crc);
    EXPECT_LE(alias.size(), kBugZillaAliasMax) << alias;
    EXPECT_EQ(alias.find_first_of(" ,"), std::string::npos) << alias;
    EXPECT_NE(alias.find_first_not_of("0123456789"), std::string::npos) << alias;
    EXPECT_EQ(BugZillaAlias(crc), alias);
    for (const std::string& other : seen) EXPECT_NE(alias, other);
    seen.push_back(alias);
  }
  // The first checksum stays readable at the start of the alias.
  EXPECT_EQ(seen[0].substr(0, 9), "0a1b2c3d-");
}

// Besides the five special characters, control characters other than tab are removed.
// Noncharacters, lone surrogates and bytes of invalid UTF-8 become U+FFFD, one per bad byte in the
// five-byte case. Valid multibyte text and an existing U+FFFD pass unchanged.
TEST(TrackerText, XmlEscapeKeepsRequestsWellFormed) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"a<b>&\"'\x01\tz", "a&lt;b&gt;&amp;&quot;&apos;\tz"},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", fffd + "|" + fffd},            // U+FFFE, U+FFFF
      {TextToUtf8(u"x\xD800y\xDFFFz"), "x" + fffd + "y" + fffd + "z"},  // lone surrogates
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x90\x9B", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x90\x9B"},
      {TextToUtf8(u"\U0001F41B"), "\xF0\x9F\x90\x9B"},                 // a pair stays
      {"\xC0\xAF\xFF\xE2\x82", fffd + fffd + fffd + fffd + fffd},    // overlong, stray, cut off
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
  // Parameters built from UTF-16 text get the same replacement for U+FFFF.
  EXPECT_NE(EncodeBugZillaParams({{"summary", "string", u"bad \xFFFF end"}}).find("bad " + fffd + " end"),
            std::string::npos);
}


// TBugZillaProducts reads the reply once and must give the same names and per-product lists as the
// repeated element search. Product lookup ignores case, and a case-only duplicate resolves to the
// earlier product in both.
TEST(TrackerText, BugZillaProductsReadOnce) {
  // The same lists as the element search finds product by product.
  std::string reply = BugZillaProductsReply(40);
  // Names that differ in case only: the first one wins, as in the search.
  reply.insert(reply.rfind("</data></array></value></member></struct>"),
               "<value><struct><member><name>name</name><value><string>PRODUCT 3</string></value></member>"
               "<member><name>components</name><value><array><data><value><struct><member><name>name</name>"
               "<value><string>Shadow</string></value></member></struct></value></data></array></value>"
               "</member></struct></value>");
  const TBugZillaProducts products(reply);
  std::vector<std::u16string> names;
  ExtractXml(reply, "<struct>|<struct>|<member>", 0, "name", "", true, &names);
  EXPECT_EQ(products.Names(), names);
  // 40 fixture products plus the inserted duplicate.
  ASSERT_EQ(names.size(), 41u);
  for (const std::u16string& product : names)
    for (const char* member : {"components", "versions"}) {
      const std::string productStruct =
          ExtractXml(reply, "<struct>|<struct>|<member>", 2, "name", TextToUtf8(product), true);
      std::vector<std::u16string> expected;
      ExtractXml(ExtractXml(productStruct, "<member>", 0, "name", member), "<member>", 0, "name", "", true,
                 &expected);
      EXPECT_EQ(products.Values(product, member), expected) << TextToUtf8(product) << " " << member;
    }
  EXPECT_EQ(products.Values(u"product 7", "components"),
            (std::vector<std::u16string>{u"Product 7 Core", u"Product 7 UI"}));
  // Unknown products, and empty or unclosed replies, give empty lists.
  EXPECT_TRUE(products.Values(u"Product 99", "components").empty());
  EXPECT_TRUE(TBugZillaProducts("").Names().empty());
  EXPECT_TRUE(TBugZillaProducts("<struct><struct>").Names().empty());

  // 4,000 products (a reply of megabytes) are read in one pass.
  const TBugZillaProducts many(BugZillaProductsReply(4000));
  ASSERT_EQ(many.Names().size(), 4000u);
  EXPECT_EQ(many.Values(u"Product 3999", "versions"), (std::vector<std::u16string>{u"1.3999", u"unspecified"}));
}

}  // namespace
