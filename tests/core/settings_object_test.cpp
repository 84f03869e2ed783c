// The settings objects over module tables: lookups and their fallbacks,
// setters, the accessors with logic of their own, the form cache.
#include <gtest/gtest.h>

#include <array>

#include "faxor/settings/settings.h"
#include "settings_test_support.h"
#include "support/text.h"

namespace {

// Module bases serve as keys of tables.resources; kBare is never given a stream.
constexpr uintptr_t kExe = 0x400000;
constexpr uintptr_t kLibrary = 0x10000000;
constexpr uintptr_t kBare = 0x20000000;  // no resource

class SettingsObject : public ::testing::Test {
 protected:
  SettingsObject() {
    // The executable's stream repeats SmtpPort (25, then 0) so the tests can see that the first of
    // a name wins.
    tables.resources[kExe] = StreamBuilder::Settings()
                                 .Bool("Enabled", true).Bool("NoSettings", false)
                                 .Int32("SmtpPort", 25).Int32("SmtpPort", 0)
                                 .LString("MailAddr", "bugs@example.com")
                                 .LString("Plugins", "modules|processes|hardware")
                                 .LString("BugRepFile", "bugreport.txt")
                                 .End().data;
    // The library holds only NoSettings and Enabled, so the fallback test can tell its own values
    // from the main module's.
    tables.resources[kLibrary] = StreamBuilder::Settings().Bool("NoSettings", true).Bool("Enabled", true).End().data;
  }
  // Clearing the main settings keeps one test's SetMainSettings from reaching the next.
  ~SettingsObject() override { SetMainSettings(nullptr); }

  TFaxorPtr<TIFaxorSettings> Open(uintptr_t module) { return TFaxorPtr<TIFaxorSettings>(new TIFaxorSettings(&tables, module, true)); }
  TFaxorPtr<TIFaxorSettings> OpenWith(const std::vector<uint8_t>& stream) {
    // Objects of a module share one record while any of them lives, so the new stream is read only
    // if no kExe object is alive.
    tables.resources[kExe] = stream;
    return Open(kExe);
  }

  TestTables tables;
};

TEST_F(SettingsObject, SignatureOnlyStreamGivesTheBuiltInDefaults) {
  auto s = OpenWith(StreamBuilder::Settings().End().data);
  // A stream holding only its signature is valid, and the getters fall back to the built-in
  // defaults.
  EXPECT_TRUE(s->IsValid());
  EXPECT_FALSE(s->Enabled());
  EXPECT_FALSE(s->LinkInSettings());  // NoSettings true
  EXPECT_EQ(s->GetBugReportFile(), u"bugreport.fxr");
  EXPECT_EQ(s->FreezeTimeout(), 60000u);
  EXPECT_EQ(s->GetAutoDelay(), 60u);
  EXPECT_EQ(s->GetDupFreezeDef(), ddAllStacksIdentical);
  EXPECT_EQ(s->GetPrepareAttachMsg(), u"Prepare attachments...");
  EXPECT_EQ(s->GetBugTrackerDescription(), u"error details: \r\n%errorDetails%");
  EXPECT_EQ(s->GetBitFaultMsg(), u"The file \"%modname%\" seems to be corrupt!");
  // Not in the default table: false, 0, empty.
  EXPECT_FALSE(s->CrashOnOverrun());
  // LinkInMapFile is true although it is not in the table; here and in OptionsWithLogicOfTheirOwn
  // it is the opposite of LinkInSettings.
  EXPECT_TRUE(s->LinkInMapFile());
  EXPECT_FALSE(s->GetPropBool("NoSuchOption"));
  EXPECT_EQ(s->GetPropInt("NoSuchOption"), 0);
  EXPECT_EQ(s->GetPropStr("Assistant1"), u"");
}

TEST_F(SettingsObject, ReadsTheFirstOfRepeatedNamesWithTheirCase) {
  auto s = Open(kExe);
  // Lookups are by exact name: the first SmtpPort gives 25, and smtpport is an unknown name that
  // reads as 0.
  EXPECT_EQ(s->GetSmtpPort(), 25u);
  EXPECT_EQ(s->GetPropInt("smtpport"), 0);  // another name, not in the defaults
  EXPECT_EQ(s->GetBugReportFile(), u"bugreport.txt");
}

TEST_F(SettingsObject, SettersCheckTheStoredType) {
  auto s = Open(kExe);
  // A setter fails when the name is stored with another type and leaves the value as it was.
  // Reading a boolean as an integer gives 0.
  EXPECT_FALSE(s->SetPropInt("Enabled", 5));  // stored as a boolean
  EXPECT_TRUE(s->Enabled());
  EXPECT_EQ(s->GetPropInt("Enabled"), 0);
  EXPECT_FALSE(s->SetPropStr("SmtpPort", u"x"));
  EXPECT_TRUE(s->SetSmtpPort(587));
  EXPECT_EQ(s->GetSmtpPort(), 587u);
  // A missing name is appended with the setter's kind.
  const int32_t before = s->SettingsRecord()->propCount;
  EXPECT_TRUE(s->SetPropStr("MailFrom", u"me@example.com"));
  EXPECT_EQ(s->SettingsRecord()->propCount, before + 1);
  EXPECT_EQ(s->GetMailFrom(), u"me@example.com");
  EXPECT_TRUE(s->SetMailFrom(u""));
  EXPECT_EQ(s->GetMailFrom(), u"");  // stored empty, no fallback to the default
  EXPECT_TRUE(s->SetAutoDelay(5));
  // AutoDelay was just appended as an integer, so a boolean write to it fails.
  EXPECT_FALSE(s->SetPropBool("AutoDelay", true));
  EXPECT_TRUE(s->SetSmtpServer("mail.example.com"));
  EXPECT_EQ(s->GetSmtpServer(), "mail.example.com");
  // Text outside Latin-1 survives the store and the read unchanged.
  EXPECT_TRUE(s->SetHttpPassword(u"p\u00e4ss \u65e5"));
  EXPECT_EQ(s->GetHttpPassword(), u"p\u00e4ss \u65e5");
}

TEST_F(SettingsObject, AnObjectWithoutResourceStoresNothing) {
  // Without a resource the object is invalid and reports module 0. Setters fail, and getters give
  // the defaults.
  auto s = Open(kBare);
  EXPECT_FALSE(s->IsValid());
  EXPECT_EQ(s->Module(), 0u);
  EXPECT_FALSE(s->SetAutoSave(false));
  EXPECT_FALSE(s->SetPropStr("MailFrom", u"x"));
  EXPECT_TRUE(s->GetAutoSave());  // the default
}

TEST_F(SettingsObject, SettingsShareTheTableOfTheirModule) {
  auto a = Open(kExe);
  auto b = Open(kExe);
  // Objects of one module share a single record, counted by refCount, so a write through a is seen
  // through b.
  EXPECT_EQ(a->SettingsRecord(), b->SettingsRecord());
  EXPECT_EQ(a->SettingsRecord()->refCount, 2);
  a->SetSmtpPort(2525);
  EXPECT_EQ(b->GetSmtpPort(), 2525u);
  b->Reload();  // every value set since is gone
  EXPECT_EQ(a->GetSmtpPort(), 25u);
  a->SetSmtpPort(1);
  a.reset();
  // Releasing both objects frees the record. A new object reads the stream again and gets 25, so
  // SetSmtpPort(1) was never written to the stream.
  b.reset();
  EXPECT_EQ(tables.first, nullptr);  // the last object freed the table
  EXPECT_EQ(Open(kExe)->GetSmtpPort(), 25u);
}

TEST_F(SettingsObject, AnotherModuleFallsBackToTheMainSettings) {
  // The executable's object becomes the main settings that other modules fall back to.
  SetMainSettings(TFaxorPtr<IFaxorModuleSettings>(Open(kExe).get()));
  auto library = Open(kLibrary);
  // MailAddr and SmtpPort are missing from the library's stream, so they come from the main
  // settings rather than the built-in defaults.
  EXPECT_EQ(library->GetMailAddr(), u"bugs@example.com");  // not the built-in empty text
  EXPECT_EQ(library->GetSmtpPort(), 25u);
  EXPECT_TRUE(library->Enabled());                       // its own value
  EXPECT_FALSE(library->LinkInSettings());
  EXPECT_EQ(library->GetAutoDelay(), 60u);               // the executable's default
  // The main module's own object is local: its defaults apply directly.
  EXPECT_EQ(Open(kExe)->GetAutoDelay(), 60u);
  // Writes land in the library's own table only.
  EXPECT_TRUE(library->SetMailAddr(u"lib@example.com"));
  EXPECT_EQ(library->GetMailAddr(), u"lib@example.com");
  EXPECT_EQ(MainSettings()->GetMailAddr(), u"bugs@example.com");
}

TEST_F(SettingsObject, OptionsWithLogicOfTheirOwn) {
  // The stream sets CrashOnBuffer and CrashOnUnderrun; the getters below combine options rather
  // than read just one.
  auto s = OpenWith(StreamBuilder::Settings()
                        .Bool("NoSettings", false).Bool("CrashOnBuffer", true).Bool("CrashOnUnderrun", true)
                        .LString("MinDebugInfo", "$00001000, $00000002, $00000003")
                        .Int32("VersionVar", 0x1234).End().data);
  EXPECT_TRUE(s->LinkInSettings());
  EXPECT_FALSE(s->LinkInMapFile());
  EXPECT_TRUE(s->CrashOnUnderrun());
  // CrashOnOverrun is false while CrashOnUnderrun is set and turns true once it is cleared, with
  // CrashOnBuffer staying true.
  EXPECT_FALSE(s->CrashOnOverrun());
  EXPECT_TRUE(s->SetPropBool("CrashOnUnderrun", false));
  EXPECT_TRUE(s->CrashOnOverrun());
  EXPECT_EQ(s->VersionVar(), u"1.2.3");
}

TEST_F(SettingsObject, PluginsAreWholeElementsWithoutRegardToCase) {
  // An element matches only as a whole and without regard to case: Modules is in the list, module
  // is not, and neither is the empty name.
  auto s = Open(kExe);
  const std::pair<const char16_t*, bool> cases[] = {
      {u"Modules", true}, {u"module", false}, {u"HARDWARE", true}, {u"", false}};
  for (const auto& [name, enabled] : cases) EXPECT_EQ(s->GetPluginEnabled(name), enabled) << TextToUtf8(name);
}

// Disabling removes every occurrence in any case, along with its separators. Enabling appends the
// name as given unless it is already there in some case, which leaves the list unchanged.
TEST_F(SettingsObject, SwitchingPluginsEditsTheList) {
  const struct {
    const char* plugins;
    const char16_t* name;
    bool value;
    const char16_t* after;
  } cases[] = {
      {"modules|processes|hardware", u"Processes", false, u"modules|hardware"},
      {"modules|processes|hardware", u"MODULES", false, u"processes|hardware"},
      {"modules|processes|hardware", u"hardware", false, u"modules|processes"},
      {"a|x|X|b|x", u"x", false, u"a|b"},  // adjacent repeats go too
      {"x", u"x", false, u""},
      {"modules", u"threads", true, u"modules|threads"},
      {"", u"threads", true, u"threads"},
      {"modules|hardware", u"Hardware", true, u"modules|hardware"},  // member already
  };
  for (const auto& c : cases) {
    auto s = OpenWith(StreamBuilder::Settings().LString("Plugins", c.plugins).End().data);
    // The setter returns true in every case here, including when nothing changes.
    EXPECT_TRUE(s->SetPluginEnabled(c.name, c.value)) << c.plugins;
    EXPECT_EQ(s->GetPropStr("Plugins"), c.after) << c.plugins;
    EXPECT_EQ(s->GetPluginEnabled(c.name), c.value) << c.plugins;
  }
}

TEST(SettingsLists, AttachmentsSplitIntoFourParts) {
  using Parts = std::vector<std::array<std::u16string, 4>>;
  // Entries are split at '|' and parts at '>': file, send-as name, zip and field. A fifth part is
  // dropped, an empty entry between two '|' is skipped, and missing parts are empty.
  const std::pair<const char16_t*, Parts> cases[] = {
      {u"C:\\logs\\app.log", {{u"C:\\logs\\app.log", u"", u"", u""}}},  // only the file: the rest empty
      {u"a.txt>b.txt>c.zip>f>extra||x.log>>z.zip", {{u"a.txt", u"b.txt", u"c.zip", u"f"}, {u"x.log", u"", u"z.zip", u""}}},
      {u"", {}},
  };
  for (const auto& [text, expected] : cases) {
    Parts parts;
    for (const TAttachmentSpec& a : ParseAdditionalAttachments(text)) parts.push_back({a.originalFile, a.sendAs, a.zip, a.field});
    EXPECT_EQ(parts, expected) << TextToUtf8(text);
  }
}

TEST(SettingsLists, AFieldsValueIsAllAfterTheFirstEqualSign) {
  // The name is everything before the first =, and the value is everything after it. c without =
  // gets an empty value, and =e gets an empty name.
  const auto fields = ParseAdditionalFields(u"a=1|url=http://x/?a=b&c==|c|d=|=e");
  using Field = std::pair<std::u16string, std::u16string>;
  EXPECT_EQ(fields, (std::vector<Field>{{u"a", u"1"}, {u"url", u"http://x/?a=b&c=="}, {u"c", u""}, {u"d", u""},
                                        {u"", u"e"}}));
}

TEST_F(SettingsObject, AdditionalListsComeFromTheirOptionsAndWriteThemBack) {
  auto s = OpenWith(StreamBuilder::Settings()
                        .LString("AddAttachs", "C:\\logs\\app.log|x.txt>report>r.zip>f")
                        .LString("AddFields", "a=1|b=2=kept").End().data);
  auto attachments = s->GetAdditionalAttachments();
  // The list is built once, and the same object comes back on the next call.
  EXPECT_EQ(attachments, s->GetAdditionalAttachments());  // built once
  ASSERT_EQ(attachments->GetItemCount(), 2);
  std::u16string file, sendAs, zip, field;
  ASSERT_TRUE(attachments->GetItem(0, file, sendAs, zip, field));
  EXPECT_EQ(file, u"C:\\logs\\app.log");
  // An entry given as only a file gets the file's name as its send-as name, and that name without
  // its extension as its field.
  EXPECT_EQ(sendAs, u"app.log");  // the list's own defaults
  EXPECT_EQ(field, u"app");
  // Building the list did not write the option; a change does.
  EXPECT_EQ(s->GetPropStr("AddAttachs"), u"C:\\logs\\app.log|x.txt>report>r.zip>f");
  // Deleting matches the file name without regard to case. The option is then rewritten from the
  // remaining entry, with its defaults filled in.
  EXPECT_TRUE(attachments->Delete(u"X.TXT"));
  EXPECT_EQ(s->GetPropStr("AddAttachs"), u"C:\\logs\\app.log>app.log>>app");

  auto fields = s->GetAdditionalFields();
  // Field names match without regard to case, and the value keeps the = inside it.
  EXPECT_EQ(fields->GetContent(u"A"), u"1");
  EXPECT_EQ(fields->GetContent(u"b"), u"2=kept");
  EXPECT_EQ(s->GetPropStr("AddFields"), u"a=1|b=2=kept");
  fields->SetContent(u"c", u"3");
  // A new field is appended to the option text.
  EXPECT_EQ(s->GetPropStr("AddFields"), u"a=1|b=2=kept|c=3");

  s.reset();  // the lists outlive their owner, detached
  // After the owner is gone the lists still take edits: the fields now count a, b, c and d.
  fields->SetContent(u"d", u"4");
  attachments->Clear();
  EXPECT_EQ(fields->GetItemCount(), 4);
}

TEST_F(SettingsObject, AssistantsAreFoundByNameAndLoseTheScreenshotFormWithoutScreenshots) {
  // Assistants are read from Assistant1 on as name|title|forms. The search ends at the first
  // missing number, so Assistant4 is never reached.
  const auto stream = [](int depth) {
    return StreamBuilder::Settings()
        .LString("Assistant1", "SendAssistant|Send Assistant|ContactForm|DetailsForm|ScrShotForm")
        .LString("Assistant2", "SaveAssistant|Save Assistant|ContactForm|DetailsForm")
        .LString("Assistant4", "Unreached|Never")
        .Int32("ScrShotDepth", depth).End().data;
  };
  auto s = OpenWith(stream(8));
  // The name is matched without regard to case.
  auto send = s->GetAssistantDefinition(u"sendassistant");
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->name, u"SendAssistant");
  EXPECT_EQ(send->title, u"Send Assistant");
  EXPECT_EQ(send->forms, (std::vector<std::u16string>{u"ContactForm", u"DetailsForm", u"ScrShotForm"}));
  EXPECT_EQ(s->GetAssistantDefinition(u"SaveAssistant")->forms.size(), 2u);
  EXPECT_FALSE(s->GetAssistantDefinition(u"Unreached").has_value());  // the search stops at Assistant3
  // A screenshot depth of 0 or below drops ScrShotForm. The old object is released first so that
  // the new stream is read instead of the shared record.
  for (const int depth : {0, -1}) {
    s.reset();
    s = OpenWith(stream(depth));
    EXPECT_EQ(s->GetAssistantDefinition(u"SendAssistant")->forms,
              (std::vector<std::u16string>{u"ContactForm", u"DetailsForm"}));
  }
}

// Holds the module handed to the last expansion, which is then checked against the object's own
// module.
uintptr_t gExpandedModule = 0;

std::u16string MarkExpanded(uintptr_t module, const std::u16string& text,
                            const TPlaceholderValues& values) {
  // The exception message value handed to the expander is its placeholder text, unexpanded.
  EXPECT_EQ(values.exceptMsg, u"%exceptMsg%");
  gExpandedModule = module;
  // The brackets show in the result that a text went through the expander.
  return u"[" + text + u"]";
}

TEST_F(SettingsObject, TextsPassThroughPlaceholderExpansionExceptTheFrozenMessage) {
  SetPlaceholderExpander(MarkExpanded);
  auto s = Open(kExe);
  // The default title bar text goes through the expander with the object's module.
  EXPECT_EQ(s->GetTitleBar(), u"[%appname%]");
  EXPECT_EQ(gExpandedModule, s->Module());
  EXPECT_EQ(s->GetExceptMsg(), u"[An error occurred in the application.]");
  // The frozen message skips the expander and comes back plain.
  EXPECT_EQ(s->GetFrozenMsg(), u"The application seems to be frozen.");
  // GetPropRawStr reads the stored text without expansion.
  EXPECT_EQ(s->GetPropRawStr("TitleBar"), u"%appname%");
  SetPlaceholderExpander(nullptr);
  // With no expander set, the text comes back as stored.
  EXPECT_EQ(s->GetTitleBar(), u"%appname%");
}

// A form of edits and check boxes for the form cache.
struct TestItem : IFormCacheItem {
  TestItem(TFormItemKind k, std::u16string n, std::u16string t = u"", bool c = false)
      : kind(k), name(std::move(n)), text(std::move(t)), checked(c) {}
  TFormItemKind Kind() override { return kind; }
  std::u16string Name() override { return name; }
  std::u16string Text() override { return text; }
  void SetText(const std::u16string& t) override { text = t; }
  bool Checked() override { return checked; }
  void SetChecked(bool c) override { checked = c; }
  TFormItemKind kind;
  std::u16string name, text;
  bool checked;
};
// Records in continueActive whether ActivateContinueButton was called.
struct TestForm : IFormCacheForm {
  int32_t ModalResult() override { return modalResult; }
  int32_t ItemCount() override { return static_cast<int32_t>(items.size()); }
  IFormCacheItem* Item(int32_t i) override { return &items[i]; }
  bool ContinueButtonEnabled() override { return continueEnabled; }
  void ActivateContinueButton() override { continueActive = true; }
  std::vector<TestItem> items;
  int32_t modalResult = 0;
  bool continueEnabled = true;
  bool continueActive = false;
};
struct TestAssistant : IFormCacheAssistant {
  int32_t FormCount() override { return static_cast<int32_t>(forms.size()); }
  IFormCacheForm* Form(int32_t i) override { return &forms[i]; }
  std::vector<TestForm> forms;
};

TEST_F(SettingsObject, FormCacheRemembersCompletedFormsAndActivatesContinue) {
  auto s = Open(kExe);
  TestAssistant filled;
  filled.forms.resize(2);
  // Only a form with a nonzero modal result is stored; the second form's result stays 0.
  filled.forms[0].modalResult = 1;
  filled.forms[0].items = {{TFormItemKind::Edit, u"Name", u"  Ann  "}, {TFormItemKind::CheckBox, u"Copy", u"", true},
                           {TFormItemKind::Other, u"Label"}};
  filled.forms[1].items = {{TFormItemKind::Edit, u"Details", u"never stored"}};  // not completed
  s->FillFormCache(filled);
  // Two items are cached, the edit and the check box of the first form; the Other item is skipped.
  EXPECT_EQ(s->FormCache()->GetItemCount(), 2);

  TestAssistant next;
  next.forms.resize(3);
  // Reading matches item names without regard to case, and the cached edit text comes back
  // trimmed.
  next.forms[0].items = {{TFormItemKind::Edit, u"NAME"}, {TFormItemKind::CheckBox, u"copy"}};
  next.forms[1].items = {{TFormItemKind::Edit, u"Name"}, {TFormItemKind::Edit, u"Details", u"typed"}};
  next.forms[2].items = {{TFormItemKind::Edit, u"Name"}};
  next.forms[2].continueEnabled = false;
  s->ReadFormCache(next);
  EXPECT_EQ(next.forms[0].items[0].text, u"Ann");
  EXPECT_TRUE(next.forms[0].items[1].checked);
  EXPECT_TRUE(next.forms[0].continueActive);   // everything came from the cache
  // An item the cache lacks keeps the text the form already holds.
  EXPECT_EQ(next.forms[1].items[1].text, u"typed");
  EXPECT_FALSE(next.forms[1].continueActive);  // Details was not cached
  EXPECT_FALSE(next.forms[2].continueActive);  // continue is disabled
}

}  // namespace
