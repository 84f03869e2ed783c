// Assistant forms as a program carries them (form_probe): OnAction names of
// the program's own procedures found through its symbol tables, and the
// program's texts and forms from a language library beside it. In this
// process: a language library registered for a module.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "faxor/faxor.h"
#include "faxor/settings/settings_win.h"
#include "faxor/ui/assistant_win.h"
#include "process_runner.h"
#include "support/pe_image_win.h"
#include "support/resource_module_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

std::u16string Program(const char16_t* name) { return EnvironmentText(u"VONTRELL_BIN") + u"\\" + name; }

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool HaveScreen() { return GetSystemMetrics(SM_CXSCREEN) > 0; }

TEST(FormProgram, OnActionNamesProceduresOfTheProgram) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  std::vector<std::u16string> arguments{u"handlers"};
  const std::u16string shots = EnvironmentText(u"VONTRELL_SHOTS");
  if (!shots.empty()) {
    CreateDirectoryW(WideText(shots), nullptr);
    arguments.push_back(shots + u"\\assistant_program_handler.png");
  }
  const ProcessResult run = RunProcess(Program(u"form_probe.exe"), arguments, 60000);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  // The handlers hear the creation while the forms are loaded; the handler
  // of the first form then hears its showing, the Continue button and the
  // closing; the second form's handler skips it (never shown, counts as
  // passed); the third has no handler and is shown.
  const std::vector<std::string> expected{
      "event HandlerForm 0 -1",
      "event NamespaceForm 0 -1",
      "handler 0 yes",
      "handler 1 yes",
      "handler 2 none",
      "event HandlerForm 1 -1",
      "event HandlerForm 3 0",
      "event HandlerForm 2 -1",
      "shown HandlerForm Message set by the handler",
      "event NamespaceForm 1 -1",
      "result 1",
  };
  EXPECT_EQ(Lines(run.output), expected) << run.output;
}

// A copy of the probe in a folder of its own, with the language library
// beside it under the name given.
ProcessResult RunLanguageProbe(const TempFolder& folder, const std::u16string& libraryName) {
  EXPECT_TRUE(CopyFileTo(Program(u"form_probe.exe"), folder / u"form_probe.exe"));
  if (!libraryName.empty()) EXPECT_TRUE(CopyFileTo(Program(u"form_probe_language.dll"), folder / libraryName));
  return RunProcess(folder / u"form_probe.exe", {u"language"}, 60000);
}

TEST(FormProgram, LanguageLibraryBesideTheProgramGivesItsTextsAndForms) {
  const std::vector<std::u16string> languages = LanguageAbbreviations();
  ASSERT_FALSE(languages.empty());
  const std::u16string language = languages[0];
  ASSERT_GE(language.size(), 3u) << TextToUtf8(language);
  const std::vector<std::string> own{
      "title Probe application",
      "contact Contact information (probe)",
      "details Error details (probe)",
      "reversed Error details (probe) / Contact information (probe)",
  };
  // The library holds the contact form but no details form: loaded with
  // the contact form first, every form comes from the library (the details
  // form is empty there); loaded with the details form first, all come
  // from the program.
  const std::vector<std::string> translated{
      "title Anwendungsfehler",
      "contact Kontaktdaten",
      "details ",
      "reversed Error details (probe) / Contact information (probe)",
  };
  struct TCase {
    const char* what;
    std::u16string library;
    const std::vector<std::string>* lines;
  };
  const TCase cases[] = {
      {"no library", u"", &own},
      {"three-letter name", u"form_probe." + language, &translated},
      {"two-letter name", u"form_probe." + language.substr(0, 2), &translated},
      {"another language", language == u"XXX" ? u"form_probe.YYY" : u"form_probe.XXX", &own},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const ProcessResult run = RunLanguageProbe(folder, c.library);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(Lines(run.output), *c.lines) << run.output;
  }
}

// Waits for the form, keeps the caption of its first label (item 3) and a
// picture, and presses Cancel.
DWORD WINAPI CancelTranslatedForm(void* p) {
  auto* seen = static_cast<std::u16string*>(p);
  for (int i = 0; i < 500; ++i) {
    HWND form = FindWindowW(kAssistantClass, nullptr);
    if (form != nullptr && IsWindowVisible(form)) {
      Sleep(150);
      wchar_t text[128] = {};
      GetWindowTextW(GetDlgItem(form, kFirstItemId + 3), text, 128);
      *seen = FromWide(text);
      const std::u16string shots = EnvironmentText(u"VONTRELL_SHOTS");
      if (!shots.empty()) {
        if (TNVBitmapPtr shot = TakeScreenShot(true))
          shot->SavePng(shots + u"\\assistant-language-contact.png", pf256Colors);
      }
      PostMessageW(form, WM_COMMAND, MAKEWPARAM(kFirstItemId + 2, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(form, kFirstItemId + 2)));
      return 0;
    }
    Sleep(10);
  }
  return 0;
}

// Registered by the program: forms and settings of the module come from the
// library until it is taken back.
TEST(LanguageModule, RegisteredLibraryGivesFormsAndSettingsUntilTakenBack) {
  HMODULE exe = GetModuleHandleW(nullptr);
  HMODULE library =
      LoadLibraryExW(WideText(Program(u"form_probe_language.dll")), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(library, nullptr);
  TFaxorPtr<IFaxorModuleSettings> settings = GetModuleSettings(exe);
  ASSERT_TRUE(settings);
  const std::u16string title = settings->GetTitleBar();
  const std::string ownBytes = LoadResourceBytes(exe, MAKEINTRESOURCEW(10), L"TFAXOR");
  const std::string libraryBytes = LoadResourceBytes(library, MAKEINTRESOURCEW(10), L"TFAXOR");
  ASSERT_FALSE(ownBytes.empty());
  ASSERT_FALSE(libraryBytes.empty());
  const auto settingsBytes = [&] {
    const std::span<const uint8_t> bytes = SettingsResource(exe);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const auto messages = [&](std::vector<std::u16string> forms) {
    TNVAssistantPtr assistant = LoadAssistantForms(exe, u"Language", forms, nullptr);
    std::vector<std::u16string> result;
    for (int32_t i = 0; assistant && i < assistant->FormCount(); ++i) result.push_back(assistant->Form(i)->Message());
    return result;
  };
  using Texts = std::vector<std::u16string>;

  FaxorSetLanguageModule(exe, library);
  EXPECT_EQ(ResourceModuleOf(exe), library);
  EXPECT_EQ(settingsBytes(), libraryBytes);
  EXPECT_EQ(settings->GetTitleBar(), u"Anwendungsfehler") << "the settings are read again at once";
  EXPECT_EQ(messages({u"ContactForm", u"DetailsForm"}), (Texts{u"Kontaktdaten", u""}));
  EXPECT_EQ(messages({u"DetailsForm", u"ContactForm"}), (Texts{u"Error Details", u"Contact Information"}));
  TNVAssistantPtr translated = LoadAssistantForms(exe, u"Language", {u"ContactForm"}, nullptr);
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->Form(0)->ItemByName(u"NameEdit"), 4);
  EXPECT_EQ(translated->Form(0)->ActionHandler(), nullptr) << "the library's form names no handler";
  if (HaveScreen()) {
    // Shown as a person sees it; Cancel ends it.
    std::u16string label;
    HANDLE driver = CreateThread(nullptr, 0, CancelTranslatedForm, &label, 0, nullptr);
    EXPECT_EQ(translated->ShowModal(nullptr), nvmCancel);
    WaitForSingleObject(driver, 10000);
    CloseHandle(driver);
    EXPECT_EQ(label, u"Ihr Name:");
  }

  FaxorSetLanguageModule(exe, nullptr);
  EXPECT_EQ(ResourceModuleOf(exe), nullptr);
  EXPECT_EQ(settingsBytes(), ownBytes);
  EXPECT_EQ(settings->GetTitleBar(), title);
  EXPECT_EQ(messages({u"ContactForm", u"DetailsForm"}), (Texts{u"Contact Information", u"Error Details"}));
  FreeLibrary(library);
}

}  // namespace
