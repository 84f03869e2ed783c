// Assistant forms as a program that carries them meets them (the build
// gives it form resources, settings and its own symbol tables):
//   form_probe handlers [SHOT.png]
//     shows HandlerForm, NamespaceForm and UnknownForm, whose OnAction
//     names procedures of this program; a thread presses Continue on every
//     form that comes up. Prints "handler N yes|no|none" (the form's handler
//     is the procedure named / another / none), each event the handlers
//     hear as "event FORM ACTION ITEM", each shown form as "shown FORM
//     MESSAGE", and "result R". SHOT keeps a picture of the first form.
//   form_probe language
//     prints "title" (the TitleBar text of its settings), "contact" and
//     "details" (the messages of ContactForm and DetailsForm loaded in this
//     order) and "reversed" (both messages loaded the other way round).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "faxor/settings/settings_win.h"
#include "faxor/ui/assistant_win.h"
#include "support/text.h"
#include "support/text_win.h"

void HandleProbeForm(INVForm* form, TNVAction action, int32_t item, IFaxorInterface* exception);
namespace probe_handlers {
void SkipWhenShown(INVForm* form, TNVAction action, int32_t item, IFaxorInterface* exception);
}

namespace {

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Event(INVForm* form, TNVAction action, int32_t item) {
  Print("event " + TextToUtf8(form->Name()) + " " + std::to_string(action) + " " + std::to_string(item));
}

std::u16string shotPath;

// The person at the screen: presses Continue on each form that comes up.
DWORD WINAPI PressContinue(void*) {
  HWND last = nullptr;
  for (int round = 0; round < 3000; ++round) {
    HWND form = FindWindowW(kAssistantClass, nullptr);
    if (form != nullptr && form != last && IsWindowVisible(form)) {
      Sleep(150);
      wchar_t title[256] = {};
      GetWindowTextW(form, title, 256);
      if (last == nullptr && !shotPath.empty()) {
        if (TNVBitmapPtr shot = TakeScreenShot(true)) shot->SavePng(shotPath, pf256Colors);
      }
      last = form;
      PostMessageW(form, WM_COMMAND, MAKEWPARAM(kFirstItemId, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(form, kFirstItemId)));
    }
    Sleep(10);
  }
  return 0;
}

int Handlers() {
  TNVAssistantPtr assistant =
      LoadAssistantForms(nullptr, u"Form probe", {u"HandlerForm", u"NamespaceForm", u"UnknownForm"}, nullptr);
  if (!assistant) return 3;
  const TNVActionHandler expected[] = {HandleProbeForm, probe_handlers::SkipWhenShown, nullptr};
  for (int32_t i = 0; i < assistant->FormCount(); ++i) {
    const TNVActionHandler handler = assistant->Form(i)->ActionHandler();
    Print("handler " + std::to_string(i) + " " +
          (handler == nullptr ? "none" : handler == expected[i] ? "yes" : "no"));
  }
  HANDLE driver = CreateThread(nullptr, 0, PressContinue, nullptr, 0, nullptr);
  const TNVModalResult result = assistant->ShowModal(nullptr);
  Print("result " + std::to_string(result));
  TerminateThread(driver, 0);
  CloseHandle(driver);
  return 0;
}

int Language() {
  TFaxorPtr<IFaxorModuleSettings> settings = GetModuleSettings(nullptr);
  Print("title " + TextToUtf8(settings ? settings->GetTitleBar() : u"?"));
  TNVAssistantPtr forward = LoadAssistantForms(nullptr, u"Probe", {u"ContactForm", u"DetailsForm"}, nullptr);
  TNVAssistantPtr reversed = LoadAssistantForms(nullptr, u"Probe", {u"DetailsForm", u"ContactForm"}, nullptr);
  if (!forward || !reversed) return 3;
  Print("contact " + TextToUtf8(forward->Form(0)->Message()));
  Print("details " + TextToUtf8(forward->Form(1)->Message()));
  Print("reversed " + TextToUtf8(reversed->Form(0)->Message()) + " / " + TextToUtf8(reversed->Form(1)->Message()));
  return 0;
}

}  // namespace

// The handlers the forms name: plain procedures of the program.
void HandleProbeForm(INVForm* form, TNVAction action, int32_t item, IFaxorInterface*) {
  Event(form, action, item);
  if (action == nvaFormShow) form->SetMessage(u"Message set by the handler");
  if (action == nvaFormClose) Print("shown " + TextToUtf8(form->Name()) + " " + TextToUtf8(form->Message()));
}

namespace probe_handlers {
void SkipWhenShown(INVForm* form, TNVAction action, int32_t item, IFaxorInterface*) {
  Event(form, action, item);
  if (action == nvaFormShow) form->Skip();
}
}  // namespace probe_handlers

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::u16string mode = argc > 1 ? FromWide(argv[1]) : u"";
  if (argc > 2) shotPath = FromWide(argv[2]);
  if (mode == u"handlers") return Handlers();
  if (mode == u"language") return Language();
  Print("usage: form_probe handlers [SHOT.png] | language");
  return 2;
}
