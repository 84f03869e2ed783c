// Form resources: the text form compiled by the settings compiler and read
// back as a form description; invalid value types; the layout rules.
#include "faxor/ui/form_resource.h"

#include <gtest/gtest.h>

#include "faxor/settings/property_text.h"
#include "support/text.h"

namespace {

// A failed compile is reported with its line and message, and the stream is returned as it is.
std::vector<uint8_t> Compile(std::string_view text) {
  std::vector<uint8_t> stream;
  TPropertyTextError error;
  EXPECT_TRUE(CompilePropertyText(text, stream, error)) << error.line << ": " << error.message;
  return stream;
}

// Returns the first item with exactly this name, or null if there is none.
const TFormItem* Find(const TFormDescription& form, std::u16string_view name) {
  for (const TFormItem& item : form.items)
    if (item.name == name) return &item;
  return nullptr;
}

// ContinueBtn, AbortBtn and SkipBtn set up the three main buttons. The other INV and TNV objects
// become items, and the TPanel is skipped. The Text value holds %LF% markers in both letter cases,
// and '#$e4' adds one character by its code.
constexpr std::string_view kContactForm = R"(object ContactForm: INVForm
  Message = 'Contact information'
  ActiveControl = 'NameEdit'
  MinWidth = 330
  Timer = 1500
  OnAction = 'Faxor.HandleContactForm'
  object ContinueBtn: INVButton
    Caption = 'Send'
    NoOwnerDraw = True
  end
  object AbortBtn: INVButton
    Caption = 'Stop'
  end
  object SkipBtn: INVButton
    Visible = False
  end
  object NameLabel: INVLabel
    Caption = 'Your name:'
  end
  object NameEdit: INVEdit
    OutputName = 'contact name'
    Colored = True
    Optional = 'yes'
  end
  object DetailsEdit: INVEdit
    Text = 'first%LF%second%lf%'
    Lines = 5
    Valid = False
    OutputType = otOwnSection
    OutputName = 'error details'
    Spacing = 20
  end
  object AttachBox: TNVCheckBox
    Text = 'attach a screenshot'
    Checked = 1
  end
  object Shot: INVImage
    File = 'screenShot.bmp'
    Width = 200
    Height: Int16 = 150
    Clickable = True
    Border = 'TRUE'
  end
  object MoreBtn: INVButton
    Caption = 'More '#$e4
    MinWidth = 90
    Enabled = False
  end
  object Ignored: TPanel
    Caption = 'not an item'
  end
end
)";

TEST(FormResource, ContactFormReadsIntoItems) {
  // A new description starts with three main-button items.
  TFormDescription form = NewFormDescription();
  const TFormReadResult result = ReadFormResource(Compile(kContactForm), form);
  EXPECT_TRUE(result.read);
  EXPECT_FALSE(result.invalidType);
  EXPECT_EQ(form.name, u"ContactForm");
  EXPECT_EQ(form.message, u"Contact information");
  EXPECT_EQ(form.activeControl, u"NameEdit");
  EXPECT_EQ(form.minWidth, 330);
  EXPECT_EQ(form.timer, 1500);
  EXPECT_EQ(FormHandlerOf(form.onAction), TFormHandler::Contact);

  // The six objects from NameLabel to MoreBtn come after the three buttons. Ignored adds none.
  ASSERT_EQ(form.items.size(), 3u + 6u);
  EXPECT_EQ(form.items[0].caption, u"Send");
  EXPECT_TRUE(form.items[0].noOwnerDraw);
  EXPECT_EQ(form.items[1].name, u"SkipBtn");
  EXPECT_TRUE(form.items[1].invisible);
  // Main buttons keep fixed places, not file order: Continue, then Skip, then Abort.
  EXPECT_EQ(form.items[2].caption, u"Stop") << "AbortBtn configures the Cancel button";

  const TFormItem* name = Find(form, u"NameEdit");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->kind, TNVItemKind::Edit);
  EXPECT_EQ(name->outputName, u"contact name");
  EXPECT_FALSE(name->nColored);
  // The string 'yes' is taken as true here.
  EXPECT_TRUE(name->optional);
  // tabStop is set on the edit although the text never names it.
  EXPECT_TRUE(name->tabStop);
  const TFormItem* details = Find(form, u"DetailsEdit");
  ASSERT_NE(details, nullptr);
  // %LF% in either letter case becomes CR LF.
  EXPECT_EQ(details->text, u"first\r\nsecond\r\n");
  EXPECT_EQ(details->lines, 5);
  EXPECT_TRUE(details->nValid);
  EXPECT_FALSE(details->nColored) << "coloured unless Colored = False";
  EXPECT_EQ(details->outputType, otOwnSection);
  EXPECT_EQ(details->spacing, 20);
  const TFormItem* box = Find(form, u"AttachBox");
  ASSERT_NE(box, nullptr);
  // For a check box, Text sets the caption and Checked = 1 counts as true.
  EXPECT_EQ(box->kind, TNVItemKind::CheckBox);
  EXPECT_EQ(box->caption, u"attach a screenshot");
  EXPECT_TRUE(box->checked);
  const TFormItem* shot = Find(form, u"Shot");
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->file, u"screenShot.bmp");
  EXPECT_EQ(shot->wantedWidth, 200);
  // A value given with the Int16 type is read like the others.
  EXPECT_EQ(shot->wantedHeight, 150);
  EXPECT_TRUE(shot->clickable);
  EXPECT_TRUE(shot->border);
  const TFormItem* more = Find(form, u"MoreBtn");
  ASSERT_NE(more, nullptr);
  // #$e4 becomes the character U+00E4.
  EXPECT_EQ(more->caption, u"More \u00e4");
  EXPECT_EQ(more->minWidth, 90);
  EXPECT_FALSE(more->enabled);
  EXPECT_EQ(Find(form, u"Ignored"), nullptr);
  EXPECT_FALSE(FormIsValid(form)) << "DetailsEdit is marked invalid";
}

TEST(FormResource, MissingOrBrokenResourcesKeepWhatWasRead) {
  TFormDescription empty = NewFormDescription();
  // An empty stream reads nothing, and the three default buttons keep their captions.
  EXPECT_FALSE(ReadFormResource({}, empty).read);
  EXPECT_EQ(empty.items.size(), 3u);
  EXPECT_EQ(empty.items[0].caption, u"Next >");
  EXPECT_EQ(empty.items[1].caption, u"Skip");
  EXPECT_EQ(empty.items[2].caption, u"Cancel");
  EXPECT_TRUE(FormIsValid(empty));

  // An unknown value type in the second item's properties: the first item
  // and the second's name stay, reading stops.
  std::vector<uint8_t> stream = Compile(R"(object F: TNVForm
  Message = 'm'
  object A: INVLabel
    Caption = 'a'
  end
  object B: INVLabel
    Caption = 'b'
  end
  object C: INVLabel
  end
end
)");
  // Finds B's compiled Caption property. at[8] is the byte after the length byte and the seven
  // letters of Caption.
  const std::string marker("\x07" "Caption\x0c\x01\x00\x00\x00" "b", 14);
  const auto at = std::search(stream.begin(), stream.end(), marker.begin(), marker.end());
  ASSERT_NE(at, stream.end());
  at[8] = 0x0E;  // a type the stream does not know
  TFormDescription form = NewFormDescription();
  const TFormReadResult result = ReadFormResource(stream, form);
  EXPECT_TRUE(result.invalidType);
  EXPECT_EQ(result.type, 0x0E);
  // The type is printed in lower-case hex without padding, so 0x0E gives "$e".
  EXPECT_EQ(InvalidAssistantResourceText(result.type), u"Internal error: Invalid assistant resource ($e).");
  // There are three defaults plus A and B. B has its name but no caption.
  ASSERT_EQ(form.items.size(), 5u);
  EXPECT_EQ(form.items[3].caption, u"a");
  EXPECT_EQ(form.items[4].name, u"B");
  EXPECT_EQ(form.items[4].caption, u"");
  EXPECT_EQ(form.message, u"m");

  // Cut short: what came before stays.
  std::vector<uint8_t> cut(stream.begin(), at);
  TFormDescription partial = NewFormDescription();
  EXPECT_FALSE(ReadFormResource(cut, partial).invalidType);
  EXPECT_EQ(partial.items.size(), 5u);
}

TEST(FormResource, NamesValuesAndHandlers) {
  // The name is upper-cased and put after "TFAXOR". ü, ä and ö are upper-cased, while ß stays.
  EXPECT_EQ(FormResourceName(u"ContactForm"), u"TFAXORCONTACTFORM");
  EXPECT_EQ(FormResourceName(u"Gr\u00fc\u00dfe\u00e4\u00f6"), u"TFAXORGR\u00dc\u00dfE\u00c4\u00d6");
  const std::pair<std::u16string_view, bool> booleans[] = {
      {u"yes", true}, {u"TRUE", true}, {u"1", true}, {u"0", false}, {u"no", false}, {u"", false}, {u"2", false}};
  // Only "yes", "TRUE" and "1" give true in these cases; "2" gives false.
  for (const auto& [text, value] : booleans) EXPECT_EQ(FormBoolean(text), value);
  EXPECT_EQ(FormInteger(u"-25"), -25);
  // Trailing letters and values that do not fit both give 0.
  EXPECT_EQ(FormInteger(u"12a"), 0);
  EXPECT_EQ(FormInteger(u"99999999999"), 0);
  // Built-in names match ignoring case, other non-empty names give ByName, and the empty name
  // gives None.
  EXPECT_EQ(FormHandlerOf(u"faxor.handlescreenshotform"), TFormHandler::Screenshot);
  EXPECT_EQ(FormHandlerOf(u"Unit1.MyHandler"), TFormHandler::ByName);
  EXPECT_EQ(FormHandlerOf(u""), TFormHandler::None);
}

// OnAction names of handlers other than the built-ins, looked up in a
// module's table: units are source files, namespaces come as dots.
TEST(FormResource, OnActionNamesFindTheirProcedure) {
  // Each code segment gives a unit its address range: forms.cpp covers 0x401000 to 0x4010FF, and
  // other.cpp starts at 0x401100.
  TMapFile table(u"C:\\app\\app.exe", 0x400000, true);
  table.AppendSegment(true, false, false, false, u"forms.cpp", 0x100, 0x401000);
  table.AppendSegment(true, false, false, false, u"other.cpp", 0x100, 0x401100);
  table.AppendSegment(true, false, false, false, u"Main.pas", 0x100, 0x401200);
  table.AppendSegment(false, false, false, false, u"forms.cpp", 0x100, 0x402000);
  table.AppendPublic(true, u"HandleMyForm", false, 0x401010);
  table.AppendPublic(true, u"ns.Handle", false, 0x401020);
  table.AppendPublic(true, u"HandleMyForm", false, 0x401110);  // the same name in another unit
  table.AppendPublic(true, u"OnlyHere", false, 0x401140);
  table.AppendPublic(true, u"TForm1.Handle", false, 0x401210);
  // DataOnly and the segment at 0x402000 are added with the first flag false, and the cases expect
  // 0 for them.
  table.AppendPublic(false, u"DataOnly", false, 0x402010);
  // The tables are sorted and marked valid before any lookup.
  table.SortSegmentTable();
  table.SortPublicTable();
  table.SetValid(true);
  // "other.OnlyHere" finds 0x401140, which lies in other.cpp's range. "forms.OnlyHere" gives 0
  // because the address is outside forms.cpp's range.
  const std::pair<std::u16string_view, uint32_t> cases[] = {
      {u"forms.HandleMyForm", 0x401010},      // the unit without its ending
      {u"forms.cpp.HandleMyForm", 0x401010},  // with it
      {u"other.HandleMyForm", 0x401110},
      {u"FORMS.handlemyform", 0x401010},      // case does not matter
      {u"forms.ns.Handle", 0x401020},         // a namespace's procedure
      {u"forms.cpp.ns.Handle", 0x401020},
      {u"Main.TForm1.Handle", 0x401210},
      {u"OnlyHere", 0x401140},                // a procedure alone
      {u"ns.Handle", 0x401020},
      {u"other.OnlyHere", 0x401140},
      {u"forms.OnlyHere", 0},                 // not in that unit
      {u"forms.DataOnly", 0},                 // data is no handler
      {u"DataOnly", 0},
      {u"forms.", 0},
      {u".HandleMyForm", 0},
      {u"Nowhere.Handle", 0},
      {u"", 0},
  };
  for (const auto& [name, address] : cases) {
    SCOPED_TRACE(TextToUtf8(name));
    EXPECT_EQ(FindFormHandler(table, name), address);
  }
  EXPECT_EQ(FindFormHandler(TMapFile(), u"OnlyHere"), 0u) << "an invalid table knows nothing";
}

TEST(FormLayout, ValidityGapsButtonsAndWidth) {
  TFormDescription form = NewFormDescription();
  TFormItem edit;
  edit.kind = TNVItemKind::Edit;
  // The edit becomes item 3, after the three buttons. Empty and not optional, it makes the form
  // invalid.
  form.items.push_back(edit);
  EXPECT_FALSE(FormIsValid(form)) << "empty and required";
  form.items[3].text = u"x";
  EXPECT_TRUE(FormIsValid(form));
  form.items[3].nValid = true;
  // nValid marks the item invalid, and optional then makes the form valid again.
  EXPECT_FALSE(FormIsValid(form));
  form.items[3].optional = true;
  EXPECT_TRUE(FormIsValid(form));

  auto item = [](TNVItemKind kind, std::u16string caption = u"") {
    TFormItem i;
    i.kind = kind;
    i.caption = std::move(caption);
    return i;
  };
  const TFormItem head = item(TNVItemKind::Label, u"Name:"), head2 = item(TNVItemKind::Label, u"Mail?");
  const TFormItem e = item(TNVItemKind::Edit), c = item(TNVItemKind::CheckBox), b = item(TNVItemKind::Button);
  const TFormItem plain = item(TNVItemKind::Label, u"Some words.");
  const std::vector<const TFormItem*> items{&head, &e, &head2, &e, &e, &c, &c, &b, &b, &plain, &e};
  const std::vector<bool> oneLine(items.size(), true);
  // The gaps by pair are: head label before edit 4, edit before head label 8, edit before edit 6,
  // edit before check box 12, check box before check box 8, check box before button 12, button
  // before button 4, button before plain label 12, plain label before edit 12, and 0 after the
  // last item.
  const int32_t want[] = {4, 8, 4, 6, 12, 8, 12, 4, 12, 12, 0};
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(GapAfter(items, oneLine, i), want[i]) << i;
  // A head label over two lines is an ordinary label.
  std::vector<bool> twoLines = oneLine;
  twoLines[0] = false;
  EXPECT_EQ(GapAfter(items, twoLines, 0), 12);
  TFormItem spaced = e;
  spaced.spacing = 30;
  const std::vector<const TFormItem*> last{&spaced};
  // Spacing on the last item gives 30 in place of 0.
  EXPECT_EQ(GapAfter(last, {true}, 0), 30);

  const int32_t widths[3] = {90, 70, 80};
  // x[0] = 8, x[1] = 8 + 90 + 8 = 106, and x[2] = 400 − 8 − 80 = 312.
  TMainButtonPlaces p = PlaceMainButtons(form, 400, widths);
  EXPECT_EQ(p.x[0], 8);
  EXPECT_EQ(p.x[1], 106);
  EXPECT_EQ(p.x[2], 312);
  form.items[0].noOwnerDraw = form.items[2].noOwnerDraw = true;
  form.items[1].invisible = true;
  // With items 0 and 2 set to noOwnerDraw and item 1 invisible, button 0 moves beside button 2 at
  // 312 − 8 − 90 = 214, while x[1] stays at 8.
  p = PlaceMainButtons(form, 400, widths);
  EXPECT_EQ(p.x[2], 312);
  EXPECT_EQ(p.x[0], 312 - 8 - 90);
  EXPECT_EQ(p.x[1], 8);

  EXPECT_EQ(FormWidth(form, widths, 100, 3), 315);
  form.minWidth = 350;
  // minWidth 350 replaces 315. With 300 as the third argument, the result 393 is above the minimum
  // and is kept.
  EXPECT_EQ(FormWidth(form, widths, 100, 3), 350);
  EXPECT_EQ(FormWidth(form, widths, 300, 3), 300 + 57 + 36);
}

}  // namespace
