/*
 * Loads a report's named assistant from the report's module, or from the executable when the
 * report has none, and fills its forms from the form cache. It then shows the assistant modally,
 * copies accepted input into the report's header or sections, and stores the forms back into the
 * cache. FormCacheSettings uses the module settings' extended interface when available, else the
 * report itself.
 */
#include "faxor/ui/report_assistants_win.h"

#include <optional>

#include "faxor/report/exception_report.h"

TNVAssistantPtr LoadAssistant(const std::u16string& name, TIFaxorException& report) {
  const std::optional<TAssistantDefinition> definition = report.GetAssistantDefinition(name);
  if (!definition) return nullptr;
  HMODULE module = reinterpret_cast<HMODULE>(report.Module());
  if (module == nullptr) module = GetModuleHandleW(nullptr);
  IFaxorException* exception = &report;
  TNVAssistantPtr assistant = LoadAssistantForms(module, definition->title, definition->forms, exception);
  if (!assistant) return nullptr;
  TNVFormCacheView view(*assistant);
  FormCacheSettings(report).ReadFormCache(view);
  return assistant;
}

// Returns -1 for an empty name or an assistant that cannot be loaded, else the modal result. The
// report gets fields only on nvmOk, but the form cache is saved after any result.
int ShowAssistant(const std::u16string& name, HWND parent, TIFaxorException& report) {
  if (name.empty()) return -1;
  TNVAssistantPtr assistant = LoadAssistant(name, report);
  if (!assistant) return -1;
  // A top-most owner would hide the assistant's forms.
  const bool topmost = parent != nullptr && (GetWindowLongW(parent, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  if (topmost) SetWindowPos(parent, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const TNVModalResult result = assistant->ShowModal(parent);
  // Top-most is restored only when the parent had it.
  if (topmost) SetWindowPos(parent, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (result == nvmOk) PutAssistantIntoReport(*assistant, report);
  TNVFormCacheView view(*assistant);
  FormCacheSettings(report).FillFormCache(view);
  return result;
}

// Only forms closed with nvmOk count, and only items with an output name. Header and sections are
// fetched once, on first need. Multi-line edits marked for their own section go to the sections
// and other edits to the header. An empty edit writes nothing, so earlier content stays. A check
// box always writes yes or no.
void PutAssistantIntoReport(INVAssistant& assistant, TIFaxorException& report) {
  std::shared_ptr<IFaxorFields> header, sections;
  for (int32_t f = 0; f < assistant.FormCount(); ++f) {
    INVForm* form = assistant.Form(f);
    if (form == nullptr || form->ModalResult() != nvmOk) continue;
    for (int32_t i = 0; i < form->ItemCount(); ++i) {
      const TFormItem* item = form->Item(i);
      if (item == nullptr || item->outputName.empty()) continue;
      if (item->kind == TNVItemKind::Edit) {
        const std::u16string text = form->EditText(i);
        if (text.empty()) continue;
        if (item->outputType == otOwnSection && item->lines > 1) {
          if (!sections) sections = report.GetBugReportSections();
          if (sections) sections->SetContent(item->outputName, text);
        } else {
          if (!header) header = report.GetBugReportHeader();
          if (header) header->SetContent(item->outputName, text);
        }
      } else if (item->kind == TNVItemKind::CheckBox) {
        if (!header) header = report.GetBugReportHeader();
        if (header) header->SetContent(item->outputName, item->checked ? u"yes" : u"no");
      }
    }
  }
}

// Falls back to the report when there are no module settings or they lack the extended interface.
IFaxorSettingsEx& FormCacheSettings(TIFaxorException& report) {
  if (TFaxorPtr<IFaxorModuleSettings> settings = report.ModuleSettings())
    if (auto* ex = dynamic_cast<IFaxorSettingsEx*>(settings.get())) return *ex->GetSelf();
  return report;
}

