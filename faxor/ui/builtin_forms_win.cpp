/*
 * Handlers for two assistant forms, each called with a form, an action and an item index. The
 * contact form fills its name and address edits at creation from values kept under the current
 * user's registry key. It marks the address valid or invalid on each event of that edit. When it
 * closes with OK it stores or deletes those values and sets the report's sender. The screenshot
 * form shows the report's screenshot; a click on the image saves it to a working bitmap in the
 * framework's temp folder and opens it with the shell's edit verb. Later events with a negative
 * item reload that file whenever its write time changes, and closing frees the per-form state,
 * deletes the file and records the attach checkbox.
 */
#include "faxor/ui/builtin_forms_win.h"

#include <shellapi.h>

#include "faxor/handling/folders_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/ui/mail_address.h"
#include "support/text_win.h"

namespace {

constexpr wchar_t kContactKey[] = L"Software\\Ovrani\\ContactForm";

// Returns an empty string when the key or value is missing, the value is not a string type, or it
// does not fit the buffer. The size passed keeps one wchar_t back, so even a value that fills the
// buffer still ends in the zeroed terminator.
std::u16string ReadValue(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kContactKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"";
  wchar_t buffer[1024] = {};
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  std::u16string value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ))
    value = FromWide(buffer);
  RegCloseKey(key);
  return value;
}

// Creates the key if it is missing. The byte count includes the terminating null, e.g. a
// 5-character value stores 12 bytes. Failures are silent.
void WriteValue(const wchar_t* name, const std::u16string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kContactKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(WideText(value)),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// A missing key or value leaves nothing to do, and failures are silent.
void DeleteValue(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kContactKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

// Null both for a null interface and for one that is not an IFaxorException, so every caller
// checks the result before use.
IFaxorException* ReportOf(IFaxorInterface* exception) { return dynamic_cast<IFaxorException*>(exception); }

// A missing item (index -1 from ItemByName) reads as unchecked, so the caller needs no separate
// guard.
bool Checked(INVForm* form, int32_t index) { return index >= 0 && form->Item(index)->checked; }

// The screenshot form's working state.
struct TScreenshotData {
  // The working file's last-write time as last seen, compared on each timer event to detect the
  // editor's saves. editor is the running editor's process handle, or null when none is known to
  // run.
  FILETIME written{};
  WORD dosDate = 0, dosTime = 0;
  HANDLE editor = nullptr;
};

// Every screenshot form uses this same path, so there is only one working file at a time.
std::u16string WorkingFile() { return FrameworkTempFolder() + u"screenShot.bmp"; }

// The file's last-write time as DOS date and time, and whole.
bool FileDosTime(const std::u16string& file, WORD& date, WORD& time, FILETIME* written = nullptr) {
  // FindFirstFileW reads the time without opening the file. The result is false when the file is
  // missing or the conversion fails, but written is filled before the conversion is tried.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(WideText(file), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  if (written != nullptr) *written = data.ftLastWriteTime;
  return FileTimeToDosDateTime(&data.ftLastWriteTime, &date, &time) != FALSE;
}

TNVBitmapPtr Intrusive(const std::shared_ptr<INVBitmap>& bitmap) { return TNVBitmapPtr(bitmap.get()); }

// Takes an extra reference and releases it when the last shared_ptr copy goes, so the shared_ptr
// and the form's intrusive pointer can both own the object.
std::shared_ptr<INVBitmap> Shared(const TNVBitmapPtr& bitmap) {
  INVBitmap* raw = bitmap.get();
  if (raw == nullptr) return nullptr;
  raw->AddRef();
  return std::shared_ptr<INVBitmap>(raw, [](INVBitmap* p) { p->Release(); });
}

}  // namespace

void HandleContactForm(INVForm* form, TNVAction action, int32_t item, IFaxorInterface* exception) {
  if (form == nullptr) return;
  // Items are looked up by name on every call. A missing item gives -1, and each use below checks
  // for it.
  const int32_t name = form->ItemByName(u"NameEdit");
  const int32_t email = form->ItemByName(u"EmailEdit");
  const int32_t remember = form->ItemByName(u"MemCheck");
  switch (action) {
    case nvaFormCreate: {
      const std::u16string rememberedName = ReadValue(L"RememberName");
      const std::u16string rememberedEmail = ReadValue(L"RememberEmail");
      // Nothing remembered: the form keeps its designed contents and the checkbox stays as it is.
      if (rememberedName.empty() && rememberedEmail.empty()) break;
      if (name >= 0) form->SetEditText(name, rememberedName);
      if (email >= 0) {
        form->SetEditText(email, rememberedEmail);
        form->SetEditValid(email, IsValidMailAddress(rememberedEmail));
      }
      if (remember >= 0) form->SetChecked(remember, true);
      const int32_t cont = form->ItemByName(u"ContinueBtn");
      // The focus moves to Continue only when that button exists and is enabled.
      if (cont >= 0 && form->Item(cont)->enabled) form->SetActiveControl(u"ContinueBtn");
      break;
    }
    case nvaItemEvent:
      // Only events from the address edit revalidate it.
      if (item >= 0 && item == email) form->SetEditValid(email, IsValidMailAddress(form->EditText(email)));
      break;
    case nvaFormClose: {
      // The remembered values and the sender change only when the form closes with OK.
      if (form->ModalResult() != nvmOk) break;
      const std::u16string nameText = name >= 0 ? form->EditText(name) : u"";
      const std::u16string emailText = email >= 0 ? form->EditText(email) : u"";
      if (Checked(form, remember)) {
        WriteValue(L"RememberName", nameText);
        WriteValue(L"RememberEmail", emailText);
      } else {
        DeleteValue(L"RememberName");
        DeleteValue(L"RememberEmail");
      }
      if (IFaxorException* report = ReportOf(exception)) {
        // A name gives "name <address>" even when the address is empty; without a name the bare
        // address is used. With both empty the sender stays unchanged.
        if (!nameText.empty()) report->SetMailFrom(nameText + u" <" + emailText + u">");
        else if (!emailText.empty()) report->SetMailFrom(emailText);
      }
      break;
    }
    default:
      break;
  }
}

void HandleScreenshotForm(INVForm* form, TNVAction action, int32_t item, IFaxorInterface* exception) {
  IFaxorException* report = ReportOf(exception);
  // Both handling paths need the report, so without one the form is left alone.
  if (form == nullptr || report == nullptr) return;
  const int32_t image = form->ItemByName(u"ScrShotImg");
  // Null until the first click on the image creates the state, and freed again on close.
  auto* data = static_cast<TScreenshotData*>(form->Data());
  switch (action) {
    case nvaFormCreate:
      if (image >= 0) form->SetBitmap(image, Intrusive(report->GetScreenShot()));
      break;
    case nvaItemEvent:
      if (item >= 0 && item == image) {
        std::shared_ptr<INVBitmap> shot = report->GetScreenShot();
        if (!shot) break;
        const std::u16string file = WorkingFile();
        // On the first click the screenshot is saved once and its write time noted, so later timer
        // events react only to saves made by the editor.
        if (data == nullptr) {
          shot->SaveBmp(file);
          data = new TScreenshotData;
          FileDosTime(file, data->dosDate, data->dosTime, &data->written);
          form->SetData(data);
        }
        // Polls the editor with a zero timeout. The handle of a finished editor is closed so the
        // next click can start a new one, while a click during a running edit does not start a
        // second editor.
        if (data->editor != nullptr && WaitForSingleObject(data->editor, 0) == WAIT_OBJECT_0) {
          CloseHandle(data->editor);
          data->editor = nullptr;
        }
        if (data->editor == nullptr) {
          SHELLEXECUTEINFOW info{};
          info.cbSize = sizeof info;
          info.fMask = SEE_MASK_NOCLOSEPROCESS;
          info.hwnd = form->WindowHandle();
          info.lpVerb = L"edit";
          info.lpFile = WideText(file);
          info.nShow = SW_SHOWMAXIMIZED;
          // SEE_MASK_NOCLOSEPROCESS makes the call return the process handle. A failed call or a
          // missing handle gives a short beep instead.
          if (ShellExecuteExW(&info) && info.hProcess != nullptr) data->editor = info.hProcess;
          else Beep(60, 60);
        }
      } else if (item < 0 && data != nullptr) {
        // The timer: an edited picture comes back into the report.
        // DOS times step by two seconds: an editor that saves within the
        // same two seconds changes only the whole last-write time.
        WORD date = 0, time = 0;
        FILETIME written{};
        const std::u16string file = WorkingFile();
        if (FileDosTime(file, date, time, &written) &&
            (date != data->dosDate || time != data->dosTime || CompareFileTime(&written, &data->written) != 0)) {
          // The stored times change only after a successful load, so a file that cannot be loaded
          // yet is tried again on the next event.
          if (TNVBitmapPtr loaded = LoadBitmapFile(file)) {
            data->dosDate = date;
            data->dosTime = time;
            data->written = written;
            report->SetScreenShot(Shared(loaded));
            if (image >= 0) form->SetBitmap(image, loaded);
          }
        }
      }
      break;
    case nvaFormClose: {
      if (data != nullptr) {
        // The data is detached from the form before it is deleted, so no later call can reach
        // freed state.
        form->SetData(nullptr);
        if (data->editor != nullptr) CloseHandle(data->editor);
        delete data;
        // The working file is deleted only when a click created the state, which is also when the
        // file was saved.
        DeleteFileW(WideText(WorkingFile()));
      }
      const int32_t attach = form->ItemByName(u"AttachCheck");
      // The attach checkbox is read on every close, whatever the modal result.
      if (attach >= 0) report->SetAppendScreenShot(Checked(form, attach));
      break;
    }
    default:
      break;
  }
}

void InstallBuiltInForms() {
  // Both handlers go through the same registration with their form kinds.
  SetBuiltInFormHandler(TFormHandler::Contact, HandleContactForm);
  SetBuiltInFormHandler(TFormHandler::Screenshot, HandleScreenshotForm);
}
