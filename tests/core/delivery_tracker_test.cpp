// Texts of the bug tracker clients: the lenient element search on replies
// shaped like the trackers' (XML-RPC structs, SOAP items, FogBugz lists),
// the list mapping, and the request texts with their escaping.
#include "faxor/delivery/tracker_text.h"

#include <gtest/gtest.h>

namespace {

using TList = std::vector<std::u16string>;

TEST(ExtractXml, LevelsAndNameCollection) {
  const std::string twoR = "<r><a><b>one</b></a></r><r><a><b>two</b></a></r>";
  TList names;
  ExtractXml(twoR, "<r>|<a>|<b>", 0, "", "", false, &names);
  EXPECT_EQ(names, (TList{u"one"}));
  const std::string twoA = "<a><b>one</b></a><a><b>two</b></a>";
  ExtractXml(twoA, "<a>|<b>", 0, "", "", false, &names);
  EXPECT_EQ(names, (TList{u"one", u"two"}));
  EXPECT_EQ(ExtractXml(twoA, "<a>|<b>", 0, "", "two"), "two");
  EXPECT_EQ(ExtractXml(twoA, "<a>|<b>"), "one");
  EXPECT_EQ(ExtractXml(twoR, "<r>|<a>", 1), "<a><b>one</b></a>");
  EXPECT_EQ(ExtractXml(twoA, "<a>|<c>"), "");
}

TEST(ExtractXml, ContentsNestingAndAttributes) {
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
  std::string member = ExtractXml(fault, "<fault>|<member>", 0, "name", "faultString");
  EXPECT_EQ(ExtractXml(member, "<string>"), "No such product");
}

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
  EXPECT_EQ(XmlEscape("a<b>&\"'\x01\tz"), "a&lt;b&gt;&amp;&quot;&apos;\tz");
  std::string params = EncodeBugZillaParams({{"summary", "string", u"x </string><evil>"},
                                             {"empty", "string", u""},
                                             {"ids", "int", u"12", true}});
  EXPECT_EQ(params,
            "<member><name>summary</name><value><string>x &lt;/string&gt;&lt;evil&gt;</string></value></member>"
            "<member><name>ids</name><value><array><data><value><int>12</int></value></data></array></value></member>");
  TXmlCallHead h = BugZillaCallHead("Bug.create", true, u"me&you", u"p<w", "", 0);
  EXPECT_NE(h.sendData.find("<string>me&amp;you</string>"), std::string::npos);
  EXPECT_NE(h.sendData.find("<string>p&lt;w</string>"), std::string::npos);
  EXPECT_EQ(h.extraDataSize, BugZillaCallTail(false).size());
  TXmlCallHead f = BugZillaCallHead("Bug.add_attachment", false, u"", u"", "", 10);
  EXPECT_EQ(f.extraDataSize, 16 + BugZillaCallTail(true).size());

  TXmlCallHead m = MantisCallHead("mc_version", false, u"", u"", "", "", 0);
  EXPECT_EQ(m.extraDataSize, MantisCallTail(false).size());
  TXmlCallHead mf = MantisCallHead("mc_issue_attachment_add", true, u"u", u"p", "<issue_id>1</issue_id>", "", 4);
  EXPECT_EQ(mf.extraDataSize, 8 + MantisCallTail(true).size());

  TMantisIssue issue{u"t<", u"d&", u"General", u"Windows", u"", "3", "", "30", ""};
  std::string data = MantisIssueData(issue);
  EXPECT_NE(data.find("<summary xsi:type=\"xsd:string\">t&lt;</summary>"), std::string::npos);
  EXPECT_NE(data.find("<priority href=\"#4\"/>"), std::string::npos);
  EXPECT_EQ(data.find("<version"), std::string::npos);
  EXPECT_EQ(data.find("handler"), std::string::npos);

  EXPECT_EQ(FogBugzCallUrl("/api.asp", "logon", {"email", "password"}, {u"a@b.c", u"p w\u00e4"}),
            "/api.asp?cmd=logon&email=a%40b%2Ec&password=p%20w%C3%A4");
  EXPECT_EQ(BugZillaAlias(u"$0a1b2c3d, $00000000, $ffffffff"), "0a1b2c3d-00000000-ffffffff");
  EXPECT_EQ(BugZillaAlias(u"$00000000"), "crc-00000000");
}

}  // namespace
