// Assistants: sequences of small dialog pages ("forms") built at run time
// from form resources (form_resource.h) into plain Win32 windows: a title
// strip with the form's message and step numbers, a panel with the items
// laid out top to bottom, and the main buttons Continue, Skip and Cancel.
// Each form runs its own modal loop; a handler procedure hears the form's
// events (create, show, item events, close). Nothing here raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faxor/settings/faxor_interface.h"
#include "faxor/settings/settings.h"
#include "faxor/ui/form_resource.h"
#include "faxor/ui/nv_bitmap_win.h"

class INVForm;
class INVAssistant;

// A form's event: item is the item's index, -1 for none; exception is the
// report or settings interface the assistant was made for.
using TNVActionHandler = void (*)(INVForm* form, TNVAction action, int32_t item, IFaxorInterface* exception);

class INVForm : public virtual IFaxorInterface {
 public:
  virtual INVAssistant* Assistant() = 0;
  virtual std::u16string Name() = 0;
  virtual std::u16string Title() = 0;
  virtual void SetTitle(const std::u16string& title) = 0;
  virtual std::u16string Message() = 0;
  virtual void SetMessage(const std::u16string& message) = 0;
  virtual int32_t ItemCount() = 0;
  // The item's description and state (texts of shown edits are read from
  // their controls by EditText).
  virtual TFormItem* Item(int32_t index) = 0;
  virtual HWND ItemWindow(int32_t index) = 0;
  // The index of the item of that name (case-insensitive), -1 for none.
  virtual int32_t ItemByName(const std::u16string& name) = 0;
  virtual std::u16string EditText(int32_t index) = 0;
  virtual void SetEditText(int32_t index, const std::u16string& text) = 0;
  virtual void SetEditValid(int32_t index, bool valid) = 0;
  virtual void SetChecked(int32_t index, bool checked) = 0;
  virtual void SetItemEnabled(int32_t index, bool enabled) = 0;
  virtual void SetCaption(int32_t index, const std::u16string& caption) = 0;
  virtual TNVBitmapPtr Bitmap(int32_t index) = 0;
  virtual void SetBitmap(int32_t index, TNVBitmapPtr bitmap) = 0;
  virtual std::u16string ActiveControl() = 0;
  virtual void SetActiveControl(const std::u16string& name) = 0;
  virtual int32_t Timer() = 0;
  virtual HWND WindowHandle() = 0;
  virtual TNVModalResult ModalResult() = 0;
  virtual TNVActionHandler ActionHandler() = 0;
  virtual void SetActionHandler(TNVActionHandler handler) = 0;
  // Do not show this form (counts as passed).
  virtual void Skip() = 0;
  virtual TNVModalResult ShowModal(HWND owner) = 0;
  virtual IFaxorInterface* Exception() = 0;
  virtual void SetException(IFaxorInterface* exception) = 0;
  virtual void* Data() = 0;
  virtual void SetData(void* data) = 0;
};

using TNVFormPtr = TFaxorPtr<INVForm>;

class INVAssistant : public virtual IFaxorInterface {
 public:
  virtual std::u16string Title() = 0;
  virtual void SetTitle(const std::u16string& title) = 0;
  virtual int32_t FormCount() = 0;
  virtual INVForm* Form(int32_t index) = 0;
  // Case-insensitive; the last match wins.
  virtual INVForm* FormByName(const std::u16string& name) = 0;
  // The forms in order: nvmCancel when one is cancelled, else nvmOk.
  virtual TNVModalResult ShowModal(HWND owner) = 0;
  virtual IFaxorInterface* Exception() = 0;
  virtual void SetException(IFaxorInterface* exception) = 0;
  virtual TNVActionHandler ActionHandler() = 0;
  virtual void SetActionHandler(TNVActionHandler handler) = 0;
  virtual void* Data() = 0;
  virtual void SetData(void* data) = 0;
};

using TNVAssistantPtr = TFaxorPtr<INVAssistant>;

// The window class of the forms and the timer's id.
inline constexpr wchar_t kAssistantClass[] = L"zelNVAssistantWnd";
inline constexpr UINT_PTR kFormTimerId = 777;
// Control ids of items: kFirstItemId + the item's index.
inline constexpr int kFirstItemId = 100;

// An assistant of one form per resource byte string (empty: a form with
// only the main buttons). Invalid value types show the framework's message
// "Internal error: Invalid assistant resource ($xx)." once per form. A
// form's OnAction other than the built-in names is looked up in the symbol
// table of module (nullptr: the executable); see FindFormHandler.
TNVAssistantPtr NewAssistant(const std::u16string& title, IFaxorInterface* exception,
                             const std::vector<std::string>& forms, HMODULE module = nullptr);

// Reads the forms' resources ("TFAXOR" + name upper-cased, RT_RCDATA) of
// the module and makes the assistant. When the module's language resource
// module (resource_module_win.h) has the first form, every form comes from
// there; otherwise all come from the module.
TNVAssistantPtr LoadAssistantForms(HMODULE module, const std::u16string& title,
                                   const std::vector<std::u16string>& formNames, IFaxorInterface* exception);

// The handlers the two built-in names select ("Faxor.HandleContactForm",
// "Faxor.HandleScreenshotForm"); none until set.
void SetBuiltInFormHandler(TFormHandler which, TNVActionHandler handler);
TNVActionHandler BuiltInFormHandler(TFormHandler which);

// The assistant as the settings' form cache sees it (FillFormCache,
// ReadFormCache): items by name with their texts and check states, the
// forms' results and Continue buttons. Lives no longer than the assistant.
class TNVFormCacheView : public IFormCacheAssistant {
 public:
  explicit TNVFormCacheView(INVAssistant& assistant);
  int32_t FormCount() override { return static_cast<int32_t>(forms_.size()); }
  IFormCacheForm* Form(int32_t index) override;

 private:
  class TItem : public IFormCacheItem {
   public:
    TItem(INVForm& form, int32_t index) : form_(form), index_(index) {}
    TFormItemKind Kind() override;
    std::u16string Name() override { return form_.Item(index_)->name; }
    std::u16string Text() override { return form_.EditText(index_); }
    void SetText(const std::u16string& text) override { form_.SetEditText(index_, text); }
    bool Checked() override { return form_.Item(index_)->checked; }
    void SetChecked(bool checked) override { form_.SetChecked(index_, checked); }

   private:
    INVForm& form_;
    int32_t index_;
  };
  class TForm : public IFormCacheForm {
   public:
    explicit TForm(INVForm& form);
    int32_t ModalResult() override { return form_.ModalResult(); }
    int32_t ItemCount() override { return static_cast<int32_t>(items_.size()); }
    IFormCacheItem* Item(int32_t index) override;
    bool ContinueButtonEnabled() override;
    void ActivateContinueButton() override { form_.SetActiveControl(kContinueBtn); }

   private:
    INVForm& form_;
    std::vector<TItem> items_;
  };
  std::vector<TForm> forms_;
};
