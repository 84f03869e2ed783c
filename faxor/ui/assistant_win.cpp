// Assistant forms as raw Win32 windows.
#include "faxor/ui/assistant_win.h"

#include <windowsx.h>

#include <algorithm>
#include <memory>

#include "faxor/debuginfo/symbol_lookup_win.h"
#include "faxor/handling/faxor_message.h"
#include "faxor/handling/handling_progress_win.h"
#include "support/resource_module_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// The two built-in action handlers: slot 0 serves TFormHandler::Contact and slot 1 serves
// TFormHandler::Screenshot. SetBuiltInFormHandler fills them. Each form copies its slot when it is
// constructed, so a handler set later never reaches forms that already exist.
TNVActionHandler builtInHandlers[2] = {nullptr, nullptr};

// Adds delta to each of the three channels and clamps each to 0..255, so a negative delta darkens.
// Example: RGB(250, 100, 5) shifted by 8 becomes RGB(255, 108, 13).
COLORREF Shift(COLORREF c, int delta) {
  auto ch = [&](int v) { return static_cast<BYTE>(std::clamp(v + delta, 0, 255)); };
  return RGB(ch(GetRValue(c)), ch(GetGValue(c)), ch(GetBValue(c)));
}

// The mean of each channel, using integer division. Example: RGB(240, 240, 240) halfway to white
// is RGB(247, 247, 247), since (240 + 255) / 2 = 247.
COLORREF Halfway(COLORREF a, COLORREF b) {
  return RGB((GetRValue(a) + GetRValue(b)) / 2, (GetGValue(a) + GetGValue(b)) / 2, (GetBValue(a) + GetBValue(b)) / 2);
}

// Each call creates its own brush and deletes it before returning, so no GDI object outlives the
// call.
void FillColour(HDC dc, const RECT& r, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// Draws width one-pixel frames, each one pixel further in. r is taken by value, so the caller's
// rectangle is unchanged. Example: width 2 on {8, 25, 100, 80} frames that rectangle and then {9,
// 26, 99, 79}.
void FrameColour(HDC dc, RECT r, COLORREF colour, int width) {
  HBRUSH brush = CreateSolidBrush(colour);
  for (int i = 0; i < width; ++i) {
    FrameRect(dc, &r, brush);
    InflateRect(&r, -1, -1);
  }
  DeleteObject(brush);
}

// A negative height asks GDI for the character height rather than the cell height. When the named
// face cannot be created, "MS Sans Serif" is tried instead; the result can still be null.
HFONT MakeFont(int height, bool bold, const char* face) {
  HFONT font = CreateFontA(-height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
  if (font == nullptr)
    font = CreateFontA(-height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
  return font;
}

// Measures with DT_CALCRECT, so nothing is drawn. A positive wrapWidth wraps at word breaks and
// the height grows with the number of lines; otherwise the text is one line inside a 10000-pixel
// width. Empty text is measured as a space, so its height is one line's height, but its width is
// reported as 0.
SIZE TextSize(HDC dc, HFONT font, const std::u16string& text, int wrapWidth = 0) {
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, wrapWidth > 0 ? wrapWidth : 10000, 0};
  DrawTextW(dc, WideText(text.empty() ? u" " : text), -1, &r,
            DT_CALCRECT | (wrapWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE));
  SelectObject(dc, old);
  SIZE s{r.right - r.left, r.bottom - r.top};
  if (text.empty()) s.cx = 0;
  return s;
}

// Another handler than the built-ins: the procedure of that name in the
// module's symbol table (none when the module has no table or the table
// does not know the name).
TNVActionHandler HandlerByName(HMODULE module, const std::u16string& name) {
  // FindFormHandler yields 0 for an unknown name, and that maps to no handler. Any other 32-bit
  // address is used directly as the procedure.
  const std::shared_ptr<const TMapFile> table = MapFileOfAddress(module);
  const uint32_t address = FindFormHandler(*table, name);
  return address != 0 ? reinterpret_cast<TNVActionHandler>(static_cast<uintptr_t>(address)) : nullptr;
}

class TNVAssistant;

// One step of an assistant. FDesc holds the parsed items, and FControls, FRects and FBitmaps run
// in parallel with FDesc.items, sharing its indexes. Items 0, 1 and 2 are the main buttons;
// CloseWith maps them to ok, skip and cancel. The window and the fonts exist only during
// ShowModal.
class TNVForm : public TFaxorRefCounted, public INVForm {
 public:
  TNVForm(TNVAssistant* parent, const std::u16string& title, int32_t step, int32_t steps, IFaxorInterface* exception,
          const std::string& resource, HMODULE module);
  ~TNVForm() override;

  INVAssistant* Assistant() override;
  std::u16string Name() override { return FDesc.name; }
  std::u16string Title() override { return FTitle; }
  void SetTitle(const std::u16string& title) override {
    FTitle = title;
    // While the form is not shown, only FTitle changes; ShowModal uses it as the caption of the
    // next window.
    if (FHandle) SetWindowTextW(FHandle, WideText(title));
  }
  std::u16string Message() override { return FDesc.message; }
  void SetMessage(const std::u16string& message) override {
    FDesc.message = message;
    // Erasing is requested as well, because the message is drawn by PaintBackground from
    // WM_ERASEBKGND.
    if (FHandle) InvalidateRect(FHandle, nullptr, TRUE);
  }
  int32_t ItemCount() override { return static_cast<int32_t>(FDesc.items.size()); }
  TFormItem* Item(int32_t index) override { return Valid(index) ? &FDesc.items[static_cast<size_t>(index)] : nullptr; }
  // Null when the form is not shown, for image items, which have no control, and for edits after
  // an ok close.
  HWND ItemWindow(int32_t index) override { return Valid(index) ? FControls[static_cast<size_t>(index)] : nullptr; }
  // Returns the first match; FormByName on the assistant returns the last one instead.
  int32_t ItemByName(const std::u16string& name) override {
    for (size_t i = 0; i < FDesc.items.size(); ++i)
      if (TextEquals(FDesc.items[i].name, name)) return static_cast<int32_t>(i);
    return -1;
  }
  std::u16string EditText(int32_t index) override;
  void SetEditText(int32_t index, const std::u16string& text) override;
  void SetEditValid(int32_t index, bool valid) override;
  void SetChecked(int32_t index, bool checked) override;
  void SetItemEnabled(int32_t index, bool enabled) override;
  void SetCaption(int32_t index, const std::u16string& caption) override;
  TNVBitmapPtr Bitmap(int32_t index) override { return Valid(index) ? FBitmaps[static_cast<size_t>(index)] : nullptr; }
  void SetBitmap(int32_t index, TNVBitmapPtr bitmap) override {
    // An index out of range is ignored, but the window is still invalidated. Before layout the
    // picture is stored as given, and Layout scales it later.
    if (Valid(index)) FBitmaps[static_cast<size_t>(index)] = FitToImageArea(index, bitmap);
    if (FHandle) InvalidateRect(FHandle, nullptr, TRUE);
  }
  std::u16string ActiveControl() override { return FDesc.activeControl; }
  void SetActiveControl(const std::u16string& name) override { FDesc.activeControl = name; }
  int32_t Timer() override { return FDesc.timer; }
  HWND WindowHandle() override { return FHandle; }
  TNVModalResult ModalResult() override { return FModalResult; }
  TNVActionHandler ActionHandler() override { return FOnAction; }
  void SetActionHandler(TNVActionHandler handler) override { FOnAction = handler; }
  // ShowModal checks this flag before it creates the window and again after the nvaFormShow
  // handlers have run. A show handler can therefore skip the form before it ever appears.
  void Skip() override { FSkip = true; }
  TNVModalResult ShowModal(HWND owner) override;
  IFaxorInterface* Exception() override { return FException; }
  void SetException(IFaxorInterface* exception) override { FException = exception; }
  void* Data() override { return FData; }
  void SetData(void* data) override { FData = data; }

  // Called by the assistant's destructor, so a form that outlives its assistant returns null from
  // Assistant() and Fire no longer calls the assistant's handler.
  void Detach() { FParent = nullptr; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
  bool Valid(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < FDesc.items.size(); }
  void Fire(TNVAction action, int32_t item);
  void Layout();
  void CreateControls();
  void CheckValidity();
  bool Focusable(size_t index) const;
  void MoveFocus(bool forward, int32_t from);
  int32_t IndexOfWindow(HWND window) const;
  void Command(int32_t index, int code);
  void CloseWith(TNVModalResult result);
  void PaintBackground(HDC dc);
  void PaintItems(HDC dc);
  void DrawButton(const DRAWITEMSTRUCT& item, int32_t index);
  void DrawCheckBox(const DRAWITEMSTRUCT& item, int32_t index);
  int32_t ImageAt(POINT p) const;
  void FreeFonts();

  TNVAssistant* FParent;
  TFormDescription FDesc;
  std::u16string FTitle;
  // The 1-based position of this form and the number of forms; they decide where the step marker
  // and the step numbers are painted.
  int32_t FStep, FSteps;
  TNVActionHandler FOnAction = nullptr;
  HWND FHandle = nullptr;
  // The client size computed by Layout.
  int32_t FWidth = 0, FHeight = 0;
  HFONT FFont = nullptr, FButtonFont = nullptr, FBoldFont = nullptr, FMarlett = nullptr;
  HWND FLastFocus = nullptr;
  // Index of the clickable image pressed with the mouse captured; -1 when there is none.
  int32_t FCap = -1;
  TNVModalResult FModalResult = nvmInvalid;
  IFaxorInterface* FException;
  void* FData = nullptr;
  bool FSkip = false;
  std::vector<HWND> FControls;
  std::vector<RECT> FRects;
  // A picture given to an image item of a laid-out form, scaled to the
  // item's area (as the layout scales the first one).
  TNVBitmapPtr FitToImageArea(int32_t index, TNVBitmapPtr bitmap) const;
  std::vector<TNVBitmapPtr> FBitmaps;
  // Indexed by k = item index - 3. True when a label fits on one line at the wrap width; GapAfter
  // uses it for spacing.
  std::vector<bool> FOneLine;
};

// Owns its forms in order and shows them one after another. The forms keep a raw pointer back to
// it, which its destructor clears.
class TNVAssistant : public TFaxorRefCounted, public INVAssistant {
 public:
  TNVAssistant(const std::u16string& title, IFaxorInterface* exception) : FTitle(title), FException(exception) {}
  ~TNVAssistant() override {
    for (auto& form : FForms) static_cast<TNVForm*>(form.get())->Detach();
  }
  std::u16string Title() override { return FTitle; }
  void SetTitle(const std::u16string& title) override { FTitle = title; }
  int32_t FormCount() override { return static_cast<int32_t>(FForms.size()); }
  INVForm* Form(int32_t index) override {
    return index >= 0 && static_cast<size_t>(index) < FForms.size() ? FForms[static_cast<size_t>(index)].get()
                                                                     : nullptr;
  }
  // The scan does not stop at a match, so the last form with that name wins.
  INVForm* FormByName(const std::u16string& name) override {
    INVForm* found = nullptr;
    for (auto& form : FForms)
      if (TextEquals(form->Name(), name)) found = form.get();
    return found;
  }
  // The owner is disabled once for the whole run. Each form then finds it already disabled and
  // leaves it alone between forms. The result is nvmOk unless a form returns nvmCancel, which ends
  // the run; skips and invalid results do not. Example: with three forms and the second cancelled,
  // the third is never shown and the result is nvmCancel.
  TNVModalResult ShowModal(HWND owner) override {
    const bool disable = owner != nullptr && IsWindowEnabled(owner);
    if (disable) EnableWindow(owner, FALSE);
    FModalResult = nvmOk;
    for (auto& form : FForms) {
      if (form->ShowModal(owner) == nvmCancel) {
        FModalResult = nvmCancel;
        break;
      }
    }
    if (disable) EnableWindow(owner, TRUE);
    return FModalResult;
  }
  IFaxorInterface* Exception() override { return FException; }
  void SetException(IFaxorInterface* exception) override { FException = exception; }
  TNVActionHandler ActionHandler() override { return FOnAction; }
  void SetActionHandler(TNVActionHandler handler) override { FOnAction = handler; }
  void* Data() override { return FData; }
  void SetData(void* data) override { FData = data; }

  // Public so that NewAssistant can fill the forms and TNVForm::Fire can read the handler.
  std::vector<TNVFormPtr> FForms;
  TNVActionHandler FOnAction = nullptr;

 private:
  std::u16string FTitle;
  TNVModalResult FModalResult = nvmInvalid;
  IFaxorInterface* FException;
  void* FData = nullptr;
};

// Optimised for size, GCC 12 keeps a copy of constructor and destructor
// besides the one it calls and then warns that the copy goes unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
TNVForm::TNVForm(TNVAssistant* parent, const std::u16string& title, int32_t step, int32_t steps,
                 IFaxorInterface* exception, const std::string& resource, HMODULE module)
    : FParent(parent), FDesc(NewFormDescription()), FTitle(title), FStep(step), FSteps(steps), FException(exception) {
  // A resource of the wrong type is reported in a message box, but construction carries on with
  // whatever FDesc holds.
  const TFormReadResult read =
      ReadFormResource(std::span(reinterpret_cast<const uint8_t*>(resource.data()), resource.size()), FDesc);
  if (read.invalidType) ShowFaxorMessage("Faxor", TextToUtf8(InvalidAssistantResourceText(read.type)));
  // The handler is chosen once, from the onAction text of the resource.
  switch (FormHandlerOf(FDesc.onAction)) {
    case TFormHandler::Contact: FOnAction = builtInHandlers[0]; break;
    case TFormHandler::Screenshot: FOnAction = builtInHandlers[1]; break;
    case TFormHandler::ByName: FOnAction = HandlerByName(module, FDesc.onAction); break;
    default: break;
  }
  // Sized to the items so that lookups by index stay in range even before the window exists.
  FControls.assign(FDesc.items.size(), nullptr);
  FRects.assign(FDesc.items.size(), RECT{});
  FBitmaps.assign(FDesc.items.size(), nullptr);
}

TNVForm::~TNVForm() {
  // A form released while its window is still open takes the window down with it.
  if (FHandle != nullptr) DestroyWindow(FHandle);
  FreeFonts();
}
#pragma GCC diagnostic pop

INVAssistant* TNVForm::Assistant() { return FParent; }

// Each handle is set to null after it is deleted. That lets ShowModal and the destructor both call
// this without deleting a font twice.
void TNVForm::FreeFonts() {
  for (HFONT* f : {&FFont, &FButtonFont, &FBoldFont, &FMarlett}) {
    if (*f != nullptr) DeleteObject(*f);
    *f = nullptr;
  }
}

// The form's own handler runs first, then the assistant's. Exceptions are swallowed, so an
// exception in the first handler also skips the second.
void TNVForm::Fire(TNVAction action, int32_t item) {
  try {
    if (FOnAction != nullptr) FOnAction(this, action, item, FException);
    if (FParent != nullptr && FParent->FOnAction != nullptr) FParent->FOnAction(this, action, item, FException);
  } catch (...) {
  }
}

// Reads the live control when there is one. Otherwise it returns the stored text, which is the
// resource text before the form is shown and the saved text after an ok close. The buffer holds
// one extra character for the terminator.
std::u16string TNVForm::EditText(int32_t index) {
  if (!Valid(index)) return {};
  HWND control = FControls[static_cast<size_t>(index)];
  if (control == nullptr) return FDesc.items[static_cast<size_t>(index)].text;
  const int length = GetWindowTextLengthW(control);
  std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(control, buffer.data(), length + 1);
  return FromWide(buffer.c_str());
}

void TNVForm::SetEditText(int32_t index, const std::u16string& text) {
  if (!Valid(index)) return;
  FDesc.items[static_cast<size_t>(index)].text = text;
  if (HWND control = FControls[static_cast<size_t>(index)]) SetWindowTextW(control, WideText(text));
  CheckValidity();
}

void TNVForm::SetEditValid(int32_t index, bool valid) {
  if (!Valid(index)) return;
  // The flag is stored inverted. The repaint lets WM_CTLCOLOREDIT recolour the text, and the
  // continue button is rechecked.
  FDesc.items[static_cast<size_t>(index)].nValid = !valid;
  if (HWND control = FControls[static_cast<size_t>(index)]) InvalidateRect(control, nullptr, TRUE);
  CheckValidity();
}

void TNVForm::SetChecked(int32_t index, bool checked) {
  if (!Valid(index)) return;
  FDesc.items[static_cast<size_t>(index)].checked = checked;
  if (HWND control = FControls[static_cast<size_t>(index)]) InvalidateRect(control, nullptr, TRUE);
}

void TNVForm::SetItemEnabled(int32_t index, bool enabled) {
  if (!Valid(index)) return;
  FDesc.items[static_cast<size_t>(index)].enabled = enabled;
  // The continue button goes through CheckValidity, so it stays disabled while the form is invalid
  // even when enabled is true. Other items enable their control directly.
  if (index == 0) {
    CheckValidity();
  } else if (HWND control = FControls[static_cast<size_t>(index)]) {
    EnableWindow(control, enabled);
  }
}

void TNVForm::SetCaption(int32_t index, const std::u16string& caption) {
  if (!Valid(index)) return;
  FDesc.items[static_cast<size_t>(index)].caption = caption;
  if (HWND control = FControls[static_cast<size_t>(index)]) SetWindowTextW(control, WideText(caption));
}

void TNVForm::CheckValidity() {
  // Works on a copy that carries the edits' current texts, so FDesc is not changed. When the form
  // is not shown, FControls[0] is null and nothing is enabled or disabled.
  TFormDescription live = FDesc;
  for (size_t i = 3; i < live.items.size(); ++i)
    if (live.items[i].kind == TNVItemKind::Edit) live.items[i].text = EditText(static_cast<int32_t>(i));
  const bool valid = FormIsValid(live);
  if (HWND button = FControls[0]) {
    // The button is enabled only when the form is valid and its own enabled flag is set.
    EnableWindow(button, valid && FDesc.items[0].enabled);
    InvalidateRect(button, nullptr, TRUE);
  }
}

bool TNVForm::Focusable(size_t index) const {
  HWND control = FControls[index];
  // An item takes the focus only when it has a control, a tab stop, and that control is visible
  // and enabled.
  return control != nullptr && FDesc.items[index].tabStop && IsWindowVisible(control) && IsWindowEnabled(control);
}

// From the item `from` (-1: the focused one) to the next focusable one in
// the ring of items.
void TNVForm::MoveFocus(bool forward, int32_t from) {
  const size_t n = FDesc.items.size();
  const int32_t current = from >= 0 ? from : IndexOfWindow(GetFocus());
  // When neither from nor the focused window is an item, the search starts at 2, so forward begins
  // at item 3 and backward at item 1. Example: with 6 items and the focus on item 5, forward moves
  // to item 0, the continue button.
  size_t i = current >= 0 ? static_cast<size_t>(current) : 2;
  // At most n tries, so the loop ends even when no item can take the focus.
  for (size_t step = 0; step < n; ++step) {
    i = forward ? (i + 1) % n : (i + n - 1) % n;
    if (Focusable(i)) {
      SetFocus(FControls[i]);
      return;
    }
  }
}

int32_t TNVForm::IndexOfWindow(HWND window) const {
  for (size_t i = 0; i < FControls.size(); ++i)
    if (FControls[i] != nullptr && FControls[i] == window) return static_cast<int32_t>(i);
  return -1;
}

// Layout runs in a memory DC and in stages. First it sizes the main buttons, with their rectangles
// at the origin so that right is the width and bottom the height. Then FormWidth sets the width,
// the other items are stacked, and finally the main buttons are placed along the bottom.
void TNVForm::Layout() {
  HDC dc = CreateCompatibleDC(nullptr);
  // Main buttons.
  for (size_t i = 0; i < 3; ++i) {
    TFormItem& b = FDesc.items[i];
    int w, h;
    if (b.noOwnerDraw) {
      w = TextSize(dc, FFont, b.caption).cx;
      // A plain button is 23 pixels high. A caption under 55 pixels gives a width of 75; a longer
      // one gives caption + 20, so a 60-pixel caption gives 80.
      w = w < 55 ? 75 : w + 20;
      h = 23;
    } else {
      w = TextSize(dc, FButtonFont, b.caption).cx;
      // An owner-drawn button is 32 pixels high and 85 wide, unless its caption is wider than 64
      // pixels, in which case it is caption + 20.
      w = w <= 64 ? 85 : w + 20;
      h = 32;
    }
    FRects[i] = RECT{0, 0, w, h};
  }
  // The widths are read from right because each rectangle still starts at 0.
  const int32_t widths[3] = {FRects[0].right, FRects[1].right, FRects[2].right};
  FWidth = FormWidth(FDesc, widths, TextSize(dc, FBoldFont, FDesc.message).cx, FSteps);

  // The other items top to bottom.
  std::vector<const TFormItem*> items;
  std::vector<size_t> indexes;
  for (size_t i = 3; i < FDesc.items.size(); ++i) {
    items.push_back(&FDesc.items[i]);
    indexes.push_back(i);
  }
  FOneLine.assign(items.size(), true);
  // The height of one line in the form font, which the label test and the edit heights use.
  const int lineHeight = TextSize(dc, FFont, u"Gg").cy;
  for (size_t k = 0; k < items.size(); ++k)
    if (items[k]->kind == TNVItemKind::Label)
      FOneLine[k] = TextSize(dc, FFont, items[k]->caption, FWidth - 46).cy <= lineHeight;
  // Stacking starts 40 pixels down, below the title strip, with a left margin of 21.
  int y = 40;
  const int x = 21;
  for (size_t k = 0; k < items.size(); ++k) {
    const size_t i = indexes[k];
    TFormItem& item = FDesc.items[i];
    RECT& r = FRects[i];
    switch (item.kind) {
      case TNVItemKind::Label: {
        // Labels are pulled up 2 pixels.
        y -= 2;
        const SIZE s = TextSize(dc, FFont, item.caption, FWidth - 46);
        r = RECT{x, y, x + s.cx, y + s.cy};
        break;
      }
      case TNVItemKind::Edit: {
        // Edit height: the line height times the number of lines (at least 1), plus 2. Example:
        // line height 13 and 3 lines give h = 41, so the rectangle, frame included, is 45 high.
        const int h = lineHeight * std::max(item.lines, 1) + 2;
        // The painted frame: 2 pixels on every side.
        r = RECT{x, y, x + FWidth - 46 + 4, y + h + 4};
        break;
      }
      case TNVItemKind::CheckBox: {
        const SIZE s = TextSize(dc, FFont, item.caption);
        // Width: the caption plus the system check-mark width plus 8. Height: the larger of the
        // caption and the check mark.
        const int w = s.cx + GetSystemMetrics(SM_CXMENUCHECK) + 8;
        const int h = std::max<int>(s.cy, GetSystemMetrics(SM_CYMENUCHECK));
        r = RECT{x, y, x + w, y + h};
        break;
      }
      case TNVItemKind::Image: {
        // Margins: 6 for a clickable image (a 2-pixel frame and a 1-pixel gap on each side) and 2
        // for a border (1 pixel on each side), matching how PaintItems insets the area.
        const int m = (item.clickable ? 6 : 0) + (item.border ? 2 : 0);
        TNVBitmapPtr& bitmap = FBitmaps[i];
        if (!bitmap && !item.file.empty()) bitmap = LoadBitmapFile(item.file);
        // The wanted size is used only when both values are positive. Otherwise the picture's own
        // size is used, or 32 by 32 when there is no picture.
        int w = item.wantedWidth, h = item.wantedHeight;
        if (w <= 0 || h <= 0) {
          w = bitmap ? bitmap->GetWidth() : 32;
          h = bitmap ? bitmap->GetHeight() : 32;
        }
        // The width is capped to the form's inner width less the margins, and the height to a
        // third of the screen height.
        w = std::min(w, FWidth - m - 42);
        h = std::min(h, GetSystemMetrics(SM_CYSCREEN) / 3);
        if (bitmap && (bitmap->GetWidth() != w || bitmap->GetHeight() != h)) {
          // When Zoom fails, the picture keeps its own size while the rectangle uses the capped
          // size; the clipping in PaintItems keeps the picture inside.
          if (TNVBitmapPtr zoomed = bitmap->Zoom(w, h)) {
            bitmap = zoomed;
            w = bitmap->GetWidth();
            h = bitmap->GetHeight();
          }
        }
        r = RECT{x, y, x + w + m, y + h + m};
        break;
      }
      case TNVItemKind::Button: {
        const SIZE s = TextSize(dc, FFont, item.caption);
        // At least 70 wide, the caption + 32, and minWidth, whichever is largest; the height is
        // the caption + 10.
        const int w = std::max({static_cast<int>(s.cx) + 32, 70, item.minWidth});
        r = RECT{x, y, x + w, y + s.cy + 10};
        break;
      }
    }
    y = r.bottom + GapAfter(items, FOneLine, k);
  }
  // FRects[0].bottom is still the continue button's height. Example: y = 200 with an owner-drawn
  // button of 32 gives FHeight = 265.
  FHeight = FRects[0].bottom + y + 33;
  const TMainButtonPlaces places = PlaceMainButtons(FDesc, FWidth, widths);
  for (size_t i = 0; i < 3; ++i) {
    const int h = FRects[i].bottom;
    const int w = FRects[i].right;
    // Each main button sits 9 pixels above the bottom. Example: FHeight 265 and height 32 give top
    // 224 and bottom 256.
    FRects[i] = RECT{places.x[i], FHeight - h - 9, places.x[i] + w, FHeight - 9};
  }
  DeleteDC(dc);
}

void TNVForm::CreateControls() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  for (size_t i = 0; i < FDesc.items.size(); ++i) {
    TFormItem& item = FDesc.items[i];
    const RECT& r = FRects[i];
    // Each control's id is kFirstItemId plus its item index.
    const HMENU id = reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstItemId + i));
    HWND control = nullptr;
    HFONT font = FFont;
    switch (item.kind) {
      case TNVItemKind::Button: {
        DWORD style = WS_CHILD | WS_TABSTOP | BS_NOTIFY;
        if (!item.invisible) style |= WS_VISIBLE;
        // Main buttons are owner-drawn with the button font unless noOwnerDraw is set. Every other
        // button is a plain push button with the form font. Only buttons honour the invisible
        // flag.
        if (i < 3 && !item.noOwnerDraw) {
          style |= BS_OWNERDRAW;
          font = FButtonFont;
        }
        control = CreateWindowExW(0, L"Button", WideText(item.caption), style, r.left, r.top, r.right - r.left,
                                  r.bottom - r.top, FHandle, id, instance, nullptr);
        break;
      }
      case TNVItemKind::Label:
        control = CreateWindowExW(0, L"Static", WideText(item.caption), WS_CHILD | WS_VISIBLE, r.left, r.top,
                                  r.right - r.left, r.bottom - r.top, FHandle, id, instance, nullptr);
        break;
      case TNVItemKind::Edit: {
        DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
        // A multi-line edit wraps instead of scrolling sideways, scrolls up and down, and keeps
        // Enter. ShowModal passes Enter through only to these edits.
        if (item.lines > 1) style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | WS_VSCROLL | ES_AUTOVSCROLL | ES_WANTRETURN;
        // Inset by 2 pixels on every side, leaving room for the frame that PaintItems draws.
        control = CreateWindowExW(0, L"Edit", WideText(item.text), style, r.left + 2, r.top + 2, r.right - r.left - 4,
                                  r.bottom - r.top - 4, FHandle, id, instance, nullptr);
        break;
      }
      case TNVItemKind::CheckBox:
        control = CreateWindowExW(0, L"Button", WideText(item.caption), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW | BS_NOTIFY,
                                  r.left, r.top, r.right - r.left, r.bottom - r.top, FHandle, id, instance, nullptr);
        break;
      case TNVItemKind::Image:
        break;  // painted by the form
    }
    FControls[i] = control;
    if (control != nullptr) {
      // The fonts belong to the form and are freed only after the window is gone, at the end of
      // ShowModal.
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
      if (!item.enabled) EnableWindow(control, FALSE);
    }
  }
}

void TNVForm::CloseWith(TNVModalResult result) {
  // The timer is killed first, so no timer event reaches the handlers once closing has begun.
  KillTimer(FHandle, kFormTimerId);
  FModalResult = result;
  // Only an ok close saves the edits' text. After a skip or cancel, the stored texts stay as they
  // were before the form was shown.
  if (result == nvmOk) {
    // The edits keep their last text and forget their controls.
    for (size_t i = 3; i < FDesc.items.size(); ++i) {
      if (FDesc.items[i].kind != TNVItemKind::Edit) continue;
      FDesc.items[i].text = EditText(static_cast<int32_t>(i));
      // With the control forgotten, EditText returns the saved text from now on.
      FControls[i] = nullptr;
    }
  }
  Fire(nvaFormClose, -1);
  // WM_DESTROY clears FHandle, and that ends the message loop in ShowModal.
  if (FHandle != nullptr) DestroyWindow(FHandle);
}

void TNVForm::Command(int32_t index, int code) {
  // Edits fire on every change and recheck validity. A focus change repaints the edit's rectangle
  // grown by 1, which takes in the outer frame that PaintItems draws outside it.
  const TFormItem& item = FDesc.items[static_cast<size_t>(index)];
  if (item.kind == TNVItemKind::Edit) {
    if (code == EN_CHANGE) {
      Fire(nvaItemEvent, index);
      CheckValidity();
    } else if (code == EN_SETFOCUS || code == EN_KILLFOCUS) {
      RECT r = FRects[static_cast<size_t>(index)];
      InflateRect(&r, 1, 1);
      InvalidateRect(FHandle, &r, TRUE);
    }
    return;
  }
  // Only buttons and check boxes go on from here; labels and images are ignored.
  if (item.kind != TNVItemKind::Button && item.kind != TNVItemKind::CheckBox) return;
  if (code == BN_SETFOCUS) {
    // A plain button with the focus becomes the default button.
    if (item.kind == TNVItemKind::Button && !(index < 3 && !item.noOwnerDraw)) {
      for (size_t i = 0; i < FDesc.items.size(); ++i) {
        HWND other = FControls[i];
        if (other == nullptr || FDesc.items[i].kind != TNVItemKind::Button || (i < 3 && !FDesc.items[i].noOwnerDraw))
          continue;
        SendMessageW(other, BM_SETSTYLE,
                     (static_cast<int32_t>(i) == index ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | BS_NOTIFY, TRUE);
      }
    }
    return;
  }
  if (code != BN_CLICKED) return;
  // An owner-drawn check box keeps its state only in FDesc, so the click toggles it there and
  // repaints it; the handler hears the event after the toggle.
  if (item.kind == TNVItemKind::CheckBox) {
    FDesc.items[static_cast<size_t>(index)].checked = !item.checked;
    InvalidateRect(FControls[static_cast<size_t>(index)], nullptr, TRUE);
  }
  Fire(nvaItemEvent, index);
  // A main button closes the form after the item event: 0 with ok, 1 with skip, 2 with cancel.
  if (index < 3) CloseWith(index == 0 ? nvmOk : index == 1 ? nvmSkip : nvmCancel);
}

void TNVForm::PaintBackground(HDC dc) {
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  RECT all{0, 0, FWidth, FHeight};
  // The whole client area is painted 8 steps lighter than the button face. The panel runs from y
  // 25 to 10 pixels above the main buttons and has a 2-pixel darker frame.
  FillColour(dc, all, Shift(face, 8));
  RECT panel{8, 25, FWidth - 9, FRects[0].top - 10};
  FillColour(dc, panel, face);
  FrameColour(dc, panel, Shift(face, -16), 2);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ old = SelectObject(dc, FBoldFont);
  SetTextColor(dc, GetSysColor(COLOR_3DDKSHADOW));
  TextOutW(dc, 11, 6, WideText(FDesc.message), static_cast<int>(FDesc.message.size()));
  // The step marker and the step numbers.
  const int boxX = FWidth - (FSteps - FStep) * 19 - 29;
  RECT box{boxX, 2, boxX + 20, 22};
  FillColour(dc, box, GetSysColor(COLOR_BTNSHADOW));
  COLORREF inner = GetSysColor(COLOR_WINDOW);
  // Rows 3 to 20 are filled in the window colour, and every row after row 11 is 2 steps darker
  // than the one above.
  for (int line = 3; line < 21; ++line) {
    RECT row{boxX + 1, line, boxX + 19, line + 1};
    if (line > 11) inner = Shift(inner, -2);
    FillColour(dc, row, inner);
  }
  for (int n = 1; n <= FSteps; ++n) {
    const std::u16string number = DecText(n);
    // The current step is drawn bold in the text colour; the other steps use the button font in
    // the shadow colour.
    SelectObject(dc, n == FStep ? FBoldFont : FButtonFont);
    SetTextColor(dc, GetSysColor(n == FStep ? COLOR_WINDOWTEXT : COLOR_BTNSHADOW));
    RECT cell{FWidth - FSteps * 19 - 3 + (n - 1) * 19 - 8, 4, FWidth - FSteps * 19 - 3 + (n - 1) * 19 + 12, 22};
    DrawTextW(dc, WideText(number), -1, &cell, DT_CENTER | DT_SINGLELINE | DT_TOP);
  }
  SelectObject(dc, old);
}

// Only the edits' frames and the images are painted here; every control paints itself.
void TNVForm::PaintItems(HDC dc) {
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  const COLORREF light = Halfway(face, RGB(255, 255, 255));
  for (size_t i = 3; i < FDesc.items.size(); ++i) {
    const TFormItem& item = FDesc.items[i];
    const RECT& r = FRects[i];
    if (item.kind == TNVItemKind::Edit) {
      // The middle ring is the shadow colour when the edit has the focus and the lighter tone when
      // it does not; the inner ring uses the opposite pairing.
      const bool focused = FControls[i] != nullptr && GetFocus() == FControls[i];
      RECT outer = r;
      InflateRect(&outer, 1, 1);
      FrameColour(dc, outer, face, 1);
      FrameColour(dc, r, focused ? GetSysColor(COLOR_BTNSHADOW) : light, 1);
      RECT inner = r;
      InflateRect(&inner, -1, -1);
      FrameColour(dc, inner, focused ? light : GetSysColor(COLOR_WINDOW), 1);
    } else if (item.kind == TNVItemKind::Image) {
      RECT area = r;
      // The insets match the margins that Layout reserved: 3 pixels per side for a clickable image
      // and 1 for a border.
      if (item.clickable) {
        FrameColour(dc, area, light, 2);
        InflateRect(&area, -3, -3);
      }
      if (item.border) {
        FrameColour(dc, area, GetSysColor(COLOR_WINDOWTEXT), 1);
        InflateRect(&area, -1, -1);
      }
      // The face colour shows wherever the picture is smaller than the area.
      FillColour(dc, area, face);
      if (const TNVBitmapPtr& bitmap = FBitmaps[i]) {
        // Never beyond the item's area, whatever size the picture has.
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, area.left, area.top, area.right, area.bottom);
        bitmap->Draw(dc, area.left, area.top);
        RestoreDC(dc, saved);
      }
    }
  }
}

// Returns the picture unchanged when it is null, when the form is not laid out, when the area is
// empty or when the picture already fits. When Zoom fails, the original is kept. Example: a
// clickable, bordered image with a 108 by 58 rectangle gets a 100 by 50 picture.
TNVBitmapPtr TNVForm::FitToImageArea(int32_t index, TNVBitmapPtr bitmap) const {
  if (!bitmap || static_cast<size_t>(index) >= FRects.size()) return bitmap;
  const TFormItem& item = FDesc.items[static_cast<size_t>(index)];
  const RECT& r = FRects[static_cast<size_t>(index)];
  if (item.kind != TNVItemKind::Image || r.right <= r.left) return bitmap;  // not laid out yet
  const int m = (item.clickable ? 6 : 0) + (item.border ? 2 : 0);
  const int w = r.right - r.left - m, h = r.bottom - r.top - m;
  if (w <= 0 || h <= 0 || (bitmap->GetWidth() == w && bitmap->GetHeight() == h)) return bitmap;
  TNVBitmapPtr zoomed = bitmap->Zoom(w, h);
  return zoomed ? zoomed : bitmap;
}

void TNVForm::DrawButton(const DRAWITEMSTRUCT& d, int32_t index) {
  const TFormItem& item = FDesc.items[static_cast<size_t>(index)];
  HDC dc = d.hDC;
  RECT r = d.rcItem;
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  int tint = 0x020201;
  COLORREF frame = RGB(0xA0, 0x80, 0x80);  // COLORREF is 0x00BBGGRR: 0x8080A0 -> red 0xA0
  // Button 0, button 1 and every other owner-drawn button each get their own tint and frame
  // colour.
  if (index == 0) {
    tint = 0x020102;
    frame = RGB(0x80, 0xA0, 0x80);
  } else if (index == 1) {
    tint = 0x010202;
    frame = RGB(0x80, 0x80, 0xA0);
  }
  auto tinted = [&](COLORREF c, int times) {
    // The tint is split into per-channel steps, with the low byte for red, and times multiplies
    // them. Example: tint 0x020102 with times -3 lowers red by 6, green by 3 and blue by 6.
    const int t[3] = {tint & 0xFF, (tint >> 8) & 0xFF, (tint >> 16) & 0xFF};
    return RGB(std::clamp(GetRValue(c) + times * t[0], 0, 255), std::clamp(GetGValue(c) + times * t[1], 0, 255),
               std::clamp(GetBValue(c) + times * t[2], 0, 255));
  };
  COLORREF text;
  HGDIOBJ old = SelectObject(dc, FButtonFont);
  // Three looks. Disabled: a flat face with a lighter inside. Focused: a dark fill with rows that
  // lighten from the bottom up, inside a coloured frame. Normal: a shadow outline with white rows,
  // tinted every second row, and a bold caption.
  if (d.itemState & ODS_DISABLED) {
    FillColour(dc, r, face);
    RECT inner = r;
    InflateRect(&inner, -2, -2);
    FillColour(dc, inner, Shift(face, 16));
    text = Shift(face, -20);
  } else if (d.itemState & ODS_FOCUS) {
    FillColour(dc, r, GetSysColor(COLOR_WINDOWTEXT));
    COLORREF line = GetSysColor(COLOR_WINDOWTEXT);
    for (int y = r.bottom - 2; y > r.top; --y) {
      RECT row{r.left + 1, y, r.right - 1, y + 1};
      FillColour(dc, row, line);
      // Each row going up is made 6 steps lighter and then tinted by -3.
      line = tinted(Shift(line, 6), -3);
    }
    FrameColour(dc, r, frame, 1);
    text = GetSysColor(COLOR_WINDOW);
  } else {
    FillColour(dc, r, GetSysColor(COLOR_BTNSHADOW));
    COLORREF line = RGB(255, 255, 255);
    for (int y = r.top + 1; y < r.bottom - 1; ++y) {
      RECT row{r.left + 1, y, r.right - 1, y + 1};
      FillColour(dc, row, line);
      if ((y - r.top) % 2 == 0) line = tinted(line, -1);
    }
    SelectObject(dc, FBoldFont);
    text = GetSysColor(COLOR_WINDOWTEXT);
  }
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, text);
  DrawTextW(dc, WideText(item.caption), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, old);
}

void TNVForm::DrawCheckBox(const DRAWITEMSTRUCT& d, int32_t index) {
  const TFormItem& item = FDesc.items[static_cast<size_t>(index)];
  HDC dc = d.hDC;
  const RECT& r = d.rcItem;
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  FillColour(dc, r, face);
  // The box is a square whose side equals the control's height.
  const int side = r.bottom - r.top;
  RECT box{r.left, r.top, r.left + side, r.top + side};
  const bool disabled = (d.itemState & ODS_DISABLED) != 0;
  FillColour(dc, box, disabled || (d.itemState & ODS_SELECTED) ? face : GetSysColor(COLOR_WINDOW));
  FrameColour(dc, box, Halfway(face, RGB(128, 128, 128)), 1);
  SetBkMode(dc, TRANSPARENT);
  if (item.checked) {
    // When checked, the mark is a glyph of the Marlett symbol font, greyed while the box is
    // disabled.
    HGDIOBJ old = SelectObject(dc, FMarlett);
    SetTextColor(dc, GetSysColor(disabled ? COLOR_BTNSHADOW : COLOR_WINDOWTEXT));
    DrawTextW(dc, L"a", 1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, old);
  }
  RECT caption{box.right + 4, r.top, r.right, r.bottom};
  HGDIOBJ old = SelectObject(dc, FFont);
  // A disabled caption is drawn twice: a window-coloured copy one pixel down and right, then the
  // shadow colour on top.
  if (disabled) {
    RECT shifted = caption;
    OffsetRect(&shifted, 1, 1);
    SetTextColor(dc, GetSysColor(COLOR_WINDOW));
    DrawTextW(dc, WideText(item.caption), -1, &shifted, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    SetTextColor(dc, GetSysColor(COLOR_BTNSHADOW));
  } else {
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  }
  DrawTextW(dc, WideText(item.caption), -1, &caption, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  // The focus rectangle is fitted to the caption text, centred vertically and widened by one pixel
  // on each side.
  if (d.itemState & ODS_FOCUS) {
    RECT focus = caption;
    DrawTextW(dc, WideText(item.caption), -1, &focus, DT_CALCRECT | DT_SINGLELINE);
    OffsetRect(&focus, 0, (caption.bottom - caption.top - (focus.bottom - focus.top)) / 2);
    InflateRect(&focus, 1, 0);
    DrawFocusRect(dc, &focus);
  }
  SelectObject(dc, old);
}

int32_t TNVForm::ImageAt(POINT p) const {
  // Only clickable images count; the first one containing the point is returned.
  for (size_t i = 3; i < FDesc.items.size(); ++i)
    if (FDesc.items[i].kind == TNVItemKind::Image && FDesc.items[i].clickable && PtInRect(&FRects[i], p))
      return static_cast<int32_t>(i);
  return -1;
}

LRESULT CALLBACK TNVForm::WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TNVForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages that arrive before the user data is set, or after WM_DESTROY has cleared FHandle, go
  // to the default procedure.
  if (self == nullptr || self->FHandle != window) return DefWindowProcW(window, msg, wParam, lParam);
  try {
    return self->Handle(msg, wParam, lParam);
  } catch (...) {
    return 0;  // the form stays usable
  }
}

LRESULT TNVForm::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ERASEBKGND:
      PaintBackground(reinterpret_cast<HDC>(wParam));
      // Returning 1 tells Windows the background has been erased, so it does not fill it again.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(FHandle, &ps);
      PaintItems(dc);
      EndPaint(FHandle, &ps);
      return 0;
    }
    case WM_DRAWITEM: {
      const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      const int32_t index = IndexOfWindow(d->hwndItem);
      // A window that is not one of the form's items gets default handling.
      if (index < 0) break;
      if (FDesc.items[static_cast<size_t>(index)].kind == TNVItemKind::CheckBox) DrawCheckBox(*d, index);
      else DrawButton(*d, index);
      return TRUE;
    }
    case WM_CTLCOLOREDIT: {
      const int32_t index = IndexOfWindow(reinterpret_cast<HWND>(lParam));
      HDC dc = reinterpret_cast<HDC>(wParam);
      COLORREF colour = RGB(0, 0, 0);
      if (index >= 0) {
        const TFormItem& item = FDesc.items[static_cast<size_t>(index)];
        // Valid means not flagged invalid and either optional or not empty. Valid text is green
        // and invalid text dark red, unless nColored keeps it black.
        const bool valid = !item.nValid && (item.optional || !EditText(index).empty());
        if (!item.nColored) colour = valid ? RGB(0, 0x80, 0) : RGB(0x80, 0, 0);
      }
      SetTextColor(dc, colour);
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      // A system colour brush, so nothing is created here that would need deleting.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      // Labels get the face colour, to match the panel they sit on.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_COMMAND: {
      // Commands that do not come from an item control give -1 and are ignored.
      const int32_t index = IndexOfWindow(reinterpret_cast<HWND>(lParam));
      if (index >= 0) Command(index, HIWORD(wParam));
      return 0;
    }
    case WM_TIMER:
      // Each tick reaches the handlers as an item event with item -1.
      if (wParam == kFormTimerId) Fire(nvaItemEvent, -1);
      return 0;
    case WM_LBUTTONDOWN: {
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // Captures the mouse only when the press is on a clickable image.
      FCap = ImageAt(p);
      if (FCap >= 0) SetCapture(FHandle);
      return 0;
    }
    case WM_LBUTTONUP: {
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const int32_t was = FCap;
      FCap = -1;
      if (was >= 0) {
        ReleaseCapture();
        // The click fires only when the button is released over the same image. Example: pressing
        // on image 5 and releasing over image 6 fires nothing.
        if (ImageAt(p) == was) Fire(nvaItemEvent, was);
      }
      return 0;
    }
    case WM_SETCURSOR: {
      POINT p;
      GetCursorPos(&p);
      ScreenToClient(FHandle, &p);
      // A hand cursor only over clickable images in the form's own client area, and only while the
      // form is enabled; everything else gets default handling.
      if (reinterpret_cast<HWND>(wParam) == FHandle && ImageAt(p) >= 0 && IsWindowEnabled(FHandle)) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    }
    case WM_CLOSE:
      // Closing from the system menu or the title bar counts as cancel.
      CloseWith(nvmCancel);
      return 0;
    case WM_DESTROY:
      // Clearing the handles makes EditText fall back to stored text and ends the modal loop.
      for (HWND& control : FControls) control = nullptr;
      FHandle = nullptr;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(FHandle, msg, wParam, lParam);
}

TNVModalResult TNVForm::ShowModal(HWND owner) {
  try {
    // A skipped form returns nvmSkip without creating a window. A second call while the window is
    // open returns nvmInvalid.
    if (FSkip) return FModalResult = nvmSkip;
    if (FHandle != nullptr) return nvmInvalid;
    // The stall watch hears the form's beat while it is open.
    THandlingBeat beat;
    // The owner is disabled only when it is enabled, so inside an assistant the owner that the
    // assistant already disabled is left to it.
    const bool disable = owner != nullptr && IsWindowEnabled(owner);
    if (disable) EnableWindow(owner, FALSE);
    FModalResult = nvmInvalid;

    WNDCLASSW wc{};
    wc.style = CS_CLASSDC | CS_PARENTDC;
    // Registered under the executable's handle by whichever copy of the
    // framework comes first, so with the system's procedure (a copy's own
    // would outlive a library that unloads); the window gets this copy's
    // procedure after creation.
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kAssistantClass;
    // Registering again fails once the class exists; the result is not checked, and the existing
    // class is used.
    RegisterClassW(&wc);
    FFont = MakeFont(11, false, "Tahoma");
    FButtonFont = MakeFont(15, false, "Arial");
    FBoldFont = MakeFont(15, true, "Arial");
    // A 13-pixel symbol font used only for the check-box mark.
    FMarlett = CreateFontA(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, SYMBOL_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, DEFAULT_PITCH, "Marlett");
    const DWORD style = WS_CAPTION | WS_SYSMENU, exStyle = WS_EX_DLGMODALFRAME;
    // The window is created at a placeholder size and resized once Layout has computed the client
    // size.
    FHandle = CreateWindowExW(exStyle, kAssistantClass, WideText(FTitle), style, 0, 0, 100, 100, owner, nullptr,
                              wc.hInstance, nullptr);
    if (FHandle == nullptr) {
      // On failure the owner is enabled again and the fonts are freed, so nothing from this
      // attempt is left behind.
      if (disable) EnableWindow(owner, TRUE);
      FreeFonts();
      return nvmCancel;
    }
    // The user data is set before the procedure is replaced, so the first message WindowProc sees
    // already finds the form.
    SetWindowLongPtrW(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TNVForm::WindowProc));
    // Resizing and minimising are removed from the system menu, since the layout is fixed.
    if (HMENU menu = GetSystemMenu(FHandle, FALSE))
      for (UINT command : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE}) RemoveMenu(menu, command, MF_BYCOMMAND);

    // Rebuilt on every show, while FBitmaps is kept so pictures set earlier survive.
    FControls.assign(FDesc.items.size(), nullptr);
    FRects.assign(FDesc.items.size(), RECT{});
    // The order matters: Layout needs the fonts, CreateControls needs the rectangles and FHandle,
    // and CheckValidity needs control 0.
    Layout();
    CreateControls();
    CheckValidity();
    // Initial focus goes to activeControl when it can take the focus. Otherwise it goes to the
    // first item that can, starting at item 3 and wrapping round to the main buttons. Example:
    // with 5 items the order tried is 3, 4, 0, 1, 2.
    int32_t focus = ItemByName(FDesc.activeControl);
    if (focus < 0 || !Focusable(static_cast<size_t>(focus))) {
      focus = -1;
      for (size_t step = 1; step <= FDesc.items.size(); ++step) {
        const size_t i = (2 + step) % FDesc.items.size();
        if (Focusable(i)) {
          focus = static_cast<int32_t>(i);
          break;
        }
      }
    }
    RECT frame{0, 0, FWidth, FHeight};
    // Turns the client size into a window size; the window is then centred on the screen.
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    SetWindowPos(FHandle, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                 w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    // The show handlers run before the window is visible, so they can still call Skip or change
    // items.
    Fire(nvaFormShow, -1);
    bool quit = false;
    WPARAM quitCode = 0;
    if (FSkip) {
      FModalResult = nvmSkip;
      DestroyWindow(FHandle);
    } else {
      ShowWindow(FHandle, SW_SHOWNORMAL);
      BringWindowToTop(FHandle);
      SetForegroundWindow(FHandle);
      if (focus >= 0) SetFocus(FControls[static_cast<size_t>(focus)]);
      // The timer's period is taken from the form, in milliseconds.
      if (FDesc.timer > 0) SetTimer(FHandle, kFormTimerId, static_cast<UINT>(FDesc.timer), nullptr);
      MSG m;
      while (FHandle != nullptr) {
        // GetMessageW returns 0 for WM_QUIT and -1 on failure; either one ends the loop.
        const BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got == 0) {
          // A quit request belongs to the program's own loop: close the
          // form and hand the request on after this loop.
          quit = true;
          quitCode = m.wParam;
          // WM_CLOSE leads to CloseWith(nvmCancel).
          if (FHandle != nullptr) SendMessageW(FHandle, WM_CLOSE, 0, 0);
          break;
        }
        if (got < 0) break;
        // Keys for the form and its children are handled here, before any dispatch.
        if (m.message == WM_KEYDOWN && FHandle != nullptr && (m.hwnd == FHandle || IsChild(FHandle, m.hwnd))) {
          const int32_t index = IndexOfWindow(m.hwnd);
          if (m.wParam == VK_ESCAPE) {
            // Escape cancels only while the cancel button is enabled; otherwise the key is
            // swallowed.
            if (FControls[2] != nullptr && IsWindowEnabled(FControls[2])) {
              FModalResult = nvmCancel;
              PostMessageW(FHandle, WM_CLOSE, 0, 0);
            }
            continue;
          }
          if (m.wParam == VK_TAB) {
            // GetKeyState is negative while Shift is held, so Shift+Tab moves backward. index is
            // -1 when the key is not for an item, and MoveFocus then starts from the focused
            // control.
            MoveFocus(GetKeyState(VK_SHIFT) >= 0, index);
            continue;
          }
          if (m.wParam == VK_RETURN && index >= 0) {
            const TFormItem& item = FDesc.items[static_cast<size_t>(index)];
            if (item.kind == TNVItemKind::Button) {
              // Enter clicks any button, so a main button closes the form. On any other item
              // except a multi-line edit, Enter moves the focus forward.
              Command(index, BN_CLICKED);
              continue;
            }
            if (!(item.kind == TNVItemKind::Edit && item.lines > 1)) {
              MoveFocus(true, index);
              continue;
            }
          }
        }
        // Tab and Escape characters meant for the form's controls are dropped, since those keys
        // are handled above.
        if (m.message == WM_CHAR && (m.wParam == u'\t' || m.wParam == 27) && IsChild(FHandle, m.hwnd)) continue;
        // Remaining dialog-style keyboard handling goes to the form.
        if (FHandle != nullptr && IsDialogMessageW(FHandle, &m)) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
    if (disable) {
      EnableWindow(owner, TRUE);
      // The owner is enabled again and activated, so the focus returns to it.
      SetActiveWindow(owner);
    }
    FreeFonts();
    // The quit request is posted again only after cleanup, so the caller's own loop ends too.
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
    return FModalResult;
  } catch (...) {
    return nvmCancel;
  }
}

}  // namespace

// A null module means the executable. Each resource string becomes one form, with step i + 1 of
// steps. Any exception gives a null result.
TNVAssistantPtr NewAssistant(const std::u16string& title, IFaxorInterface* exception,
                             const std::vector<std::string>& forms, HMODULE module) {
  try {
    if (module == nullptr) module = GetModuleHandleW(nullptr);
    TFaxorPtr<TNVAssistant> assistant(new TNVAssistant(title, exception));
    const auto steps = static_cast<int32_t>(forms.size());
    for (int32_t i = 0; i < steps; ++i) {
      TFaxorPtr<TNVForm> form(
          new TNVForm(assistant.get(), title, i + 1, steps, exception, forms[static_cast<size_t>(i)], module));
      assistant->FForms.push_back(form);
    }
    // The handlers hear the creation once every form exists.
    for (auto& form : assistant->FForms) {
      if (TNVActionHandler h = form->ActionHandler()) h(form.get(), nvaFormCreate, -1, exception);
    }
    return assistant;
  } catch (...) {
    return nullptr;
  }
}

TNVAssistantPtr LoadAssistantForms(HMODULE module, const std::u16string& title,
                                   const std::vector<std::u16string>& formNames, IFaxorInterface* exception) {
  try {
    if (module == nullptr) module = GetModuleHandleW(nullptr);
    // The module's language resource module holds every form when it holds
    // the first; otherwise all come from the module itself.
    HMODULE from = module;
    // The language module is chosen only when it has the first form's resource; after that, every
    // name is looked up in the same module.
    if (HMODULE language = ResourceModuleOf(module); language != nullptr && !formNames.empty()) {
      if (FindResourceW(language, WideText(FormResourceName(formNames[0])), MAKEINTRESOURCEW(10)) != nullptr)
        from = language;
    }
    std::vector<std::string> forms;
    for (const std::u16string& name : formNames) {
      std::string bytes;
      const std::u16string resource = FormResourceName(name);
      // A missing resource leaves its bytes empty, and the form is still created from that empty
      // input.
      if (HRSRC info = FindResourceW(from, WideText(resource), MAKEINTRESOURCEW(10))) {  // RT_RCDATA
        if (HGLOBAL data = LoadResource(from, info)) {
          const void* p = LockResource(data);
          // The resource bytes are copied into the string, and NewAssistant parses that copy.
          if (p != nullptr) bytes.assign(static_cast<const char*>(p), SizeofResource(from, info));
        }
      }
      forms.push_back(std::move(bytes));
    }
    return NewAssistant(title, exception, forms, module);
  } catch (...) {
    return nullptr;
  }
}

// Any other value is ignored, and only forms constructed after this call pick up the new handler.
void SetBuiltInFormHandler(TFormHandler which, TNVActionHandler handler) {
  if (which == TFormHandler::Contact) builtInHandlers[0] = handler;
  if (which == TFormHandler::Screenshot) builtInHandlers[1] = handler;
}

TNVActionHandler BuiltInFormHandler(TFormHandler which) {
  if (which == TFormHandler::Contact) return builtInHandlers[0];
  if (which == TFormHandler::Screenshot) return builtInHandlers[1];
  return nullptr;
}

// ---- The form cache's view ----

TFormItemKind TNVFormCacheView::TItem::Kind() {
  // Maps the form's item kinds onto the cache's kinds; everything that is not an edit or a check
  // box becomes Other.
  switch (form_.Item(index_)->kind) {
    case TNVItemKind::Edit: return TFormItemKind::Edit;
    case TNVItemKind::CheckBox: return TFormItemKind::CheckBox;
    default: return TFormItemKind::Other;
  }
}

TNVFormCacheView::TForm::TForm(INVForm& form) : form_(form) {
  // The item count is read once, so the view covers the items the form has when the view is made.
  for (int32_t i = 0; i < form.ItemCount(); ++i) items_.emplace_back(form, i);
}

IFormCacheItem* TNVFormCacheView::TForm::Item(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < items_.size() ? &items_[static_cast<size_t>(index)] : nullptr;
}

bool TNVFormCacheView::TForm::ContinueButtonEnabled() {
  // While the form is shown, the real button's enabled state is the answer.
  if (HWND button = form_.ItemWindow(0)) return IsWindowEnabled(button) != FALSE;
  // Otherwise the same rule as CheckValidity is applied to the stored items and texts. An empty
  // form counts as enabled.
  TFormDescription live;
  for (int32_t i = 0; i < form_.ItemCount(); ++i) {
    live.items.push_back(*form_.Item(i));
    live.items.back().text = form_.EditText(i);
  }
  return live.items.empty() || (live.items[0].enabled && FormIsValid(live));
}

TNVFormCacheView::TNVFormCacheView(INVAssistant& assistant) {
  // One form view per assistant form, in order, made when this view is constructed.
  for (int32_t i = 0; i < assistant.FormCount(); ++i) forms_.emplace_back(*assistant.Form(i));
}

IFormCacheForm* TNVFormCacheView::Form(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < forms_.size() ? &forms_[static_cast<size_t>(index)] : nullptr;
}
