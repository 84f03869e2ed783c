/*
 * Turns an assistant form's resource, a property stream, into a TFormDescription, and supplies the
 * form's layout arithmetic. ReadFormResource parses the bytes and hands the root object to
 * ApplyObject, which walks the object tree recursively. Objects of a known item class become
 * items, or configure one of the main buttons, while any other object's properties set form-level
 * fields. Each property value is first rendered as text by ValueText, then converted with
 * FormInteger or FormBoolean. The description must start from NewFormDescription: ApplyObject,
 * FormIsValid and PlaceMainButtons all expect Continue, Skip and Cancel at items 0, 1 and 2.
 */
#include "faxor/ui/form_resource.h"

#include <algorithm>

#include "faxor/settings/property_stream.h"
#include "support/text.h"

// Builds the three main buttons in the fixed order Continue, Skip, Cancel; the rest of this file
// finds them by those indices.
TFormDescription NewFormDescription() {
  TFormDescription form;
  const std::pair<const char16_t*, const char16_t*> buttons[] = {
      {kContinueBtn, u"Next >"}, {kSkipBtn, u"Skip"}, {kCancelBtn, u"Cancel"}};
  for (const auto& [name, caption] : buttons) {
    TFormItem button;
    button.kind = TNVItemKind::Button;
    button.name = name;
    button.caption = caption;
    button.tabStop = true;
    form.items.push_back(std::move(button));
  }
  return form;
}

// Any other text is false, including empty text, "on" and "2".
bool FormBoolean(std::u16string_view text) {
  return TextEquals(text, u"yes") || TextEquals(text, u"true") || text == u"1";
}

// Accepts only an optional sign followed by decimal digits; anything else yields 0, e.g. "12a" → 0
// and "-42" → -42.
int32_t FormInteger(std::u16string_view text) {
  if (text.empty()) return 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == u'-' || text[0] == u'+') {
    negative = text[0] == u'-';
    i = 1;
  }
  // A lone "+" or "-" has no digits and reads as 0.
  if (i >= text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return 0;
    value = value * 10 + (text[i] - u'0');
    // Checked after every digit, so the int64 never overflows. Because the check runs before
    // negation, "-2147483648" also reads as 0.
    if (value > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::u16string InvalidAssistantResourceText(uint8_t type) {
  return u"Internal error: Invalid assistant resource (" + HexText(type) + u").";
}

std::u16string FormResourceName(std::u16string_view formName) {
  std::u16string name = u"TFAXOR";
  for (char16_t c : formName) {
    // Only ASCII lower-case letters and ä, ö, ü are raised, so "Kontakt" becomes "TFAXORKONTAKT";
    // every other character is copied unchanged.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    else if (c == u'\u00e4') c = u'\u00c4';
    else if (c == u'\u00f6') c = u'\u00d6';
    else if (c == u'\u00fc') c = u'\u00dc';
    name += c;
  }
  return name;
}

TFormHandler FormHandlerOf(std::u16string_view onAction) {
  if (onAction.empty()) return TFormHandler::None;
  if (TextEquals(onAction, u"Faxor.HandleContactForm")) return TFormHandler::Contact;
  if (TextEquals(onAction, u"Faxor.HandleScreenshotForm")) return TFormHandler::Screenshot;
  return TFormHandler::ByName;
}

uint32_t FindFormHandler(const TMapFile& table, std::u16string_view onAction) {
  if (!table.IsValid() || onAction.empty()) return 0;
  // Every "." may end the unit: units are file names with dots of their
  // own, procedure names carry their namespaces and classes with dots.
  for (size_t dot = onAction.find(u'.'); dot != std::u16string_view::npos; dot = onAction.find(u'.', dot + 1)) {
    const std::u16string_view unit = onAction.substr(0, dot), name = onAction.substr(dot + 1);
    // A leading, trailing or doubled dot leaves an empty part, and that split is skipped.
    if (unit.empty() || name.empty()) continue;
    if (const uint32_t address = table.FindPublic(true, unit, name, false)) return address;
  }
  // Fallback: the whole text is taken as a bare procedure name and compared against code symbols
  // only.
  for (const TMfPublic& p : table.Publics()) {
    if (p.Code && TextEquals(p.Name, onAction)) return p.Address;
  }
  return 0;
}

namespace {

// Booleans become "1" or "0", which FormBoolean reads back; integers become decimal text that
// FormInteger parses.
std::u16string ValueText(const TStreamValue& value) {
  switch (value.kind) {
    case TStreamValueKind::Integer: return DecText(value.integer);
    case TStreamValueKind::Boolean: return value.boolean ? u"1" : u"0";
    case TStreamValueKind::AnsiText: return WidenLatin1(value.ansi);
    default: return value.text;
  }
}

// Property names outside this list are ignored without error.
void ApplyFormProperty(TFormDescription& form, const std::string& name, const std::u16string& text) {
  if (name == "MinWidth") form.minWidth = FormInteger(text);
  else if (name == "Message") form.message = text;
  else if (name == "ActiveControl") form.activeControl = text;
  else if (name == "Timer") form.timer = FormInteger(text);
  else if (name == "OnAction") form.onAction = text;
}

void ApplyItemProperty(TFormItem& item, const std::string& name, const std::u16string& text) {
  if (name == "Spacing") item.spacing = FormInteger(text);
  else if (name == "Enabled") item.enabled = FormBoolean(text);
  else if (name == "OutputType") item.outputType = TextPosIgnoreCase(u"ownSection", text) > 0 ? otOwnSection : otHeader;
  else if (name == "OutputName") item.outputName = text;
  else {
    switch (item.kind) {
      case TNVItemKind::Button:
        if (name == "MinWidth") item.minWidth = FormInteger(text);
        else if (name == "Caption") item.caption = text;
        else if (name == "NoOwnerDraw") item.noOwnerDraw = FormBoolean(text);
        else if (name == "Visible") item.invisible = !FormBoolean(text);
        break;
      case TNVItemKind::Label:
        if (name == "Caption") item.caption = text;
        break;
      case TNVItemKind::Edit:
        if (name == "Text") {
          item.text = text;
          // Line breaks are written as %lf% in any letter case.
          for (int at; (at = TextPosIgnoreCase(u"%lf%", item.text)) > 0;)
            item.text.replace(static_cast<size_t>(at - 1), 4, u"\r\n");
        } else if (name == "Lines") item.lines = FormInteger(text);
        else if (name == "Optional") item.optional = FormBoolean(text);
        else if (name == "Colored") item.nColored = !FormBoolean(text);
        else if (name == "Valid") item.nValid = !FormBoolean(text);
        break;
      case TNVItemKind::CheckBox:
        if (name == "Caption" || name == "Text") item.caption = text;
        else if (name == "Checked") item.checked = FormBoolean(text);
        break;
      case TNVItemKind::Image:
        if (name == "Width") item.wantedWidth = FormInteger(text);
        else if (name == "Height") item.wantedHeight = FormInteger(text);
        else if (name == "File") item.file = text;
        else if (name == "Clickable") item.clickable = FormBoolean(text);
        else if (name == "Border") item.border = FormBoolean(text);
        break;
    }
  }
}

void ApplyObject(const TStreamObject& object, TFormDescription& form) {
  std::u16string className = Utf8ToText(object.className);
  std::u16string name = Utf8ToText(object.objectName);
  // Renamed before matching so that an "AbortBtn" object configures the existing Cancel item
  // instead of adding a new button.
  if (name == u"AbortBtn") name = kCancelBtn;
  // Forces the first letter to 'T', so a class such as "INVButton" matches "TNVButton".
  if (!className.empty()) className[0] = u'T';
  TFormItem* item = nullptr;
  const std::pair<const char16_t*, TNVItemKind> kinds[] = {{u"TNVButton", TNVItemKind::Button},
                                                             {u"TNVLabel", TNVItemKind::Label},
                                                             {u"TNVEdit", TNVItemKind::Edit},
                                                             {u"TNVCheckBox", TNVItemKind::CheckBox},
                                                             {u"TNVImage", TNVItemKind::Image}};
  for (const auto& [cls, kind] : kinds) {
    if (className != cls) continue;
    if (kind == TNVItemKind::Button) {
      // Only the first three items are searched, so a button with a main button's name configures
      // that button; any other button is appended.
      for (size_t i = 0; i < 3 && i < form.items.size(); ++i)
        if (form.items[i].name == name) item = &form.items[i];
    }
    if (item == nullptr) {
      TFormItem added;
      added.kind = kind;
      added.name = name;
      added.tabStop = kind == TNVItemKind::Button || kind == TNVItemKind::Edit || kind == TNVItemKind::CheckBox;
      form.items.push_back(std::move(added));
      item = &form.items.back();
    }
    break;
  }
  // An object of an unknown class, normally the root, supplies the form's name if it has none yet,
  // and its properties go to the form itself.
  if (item == nullptr && form.name.empty()) form.name = name;
  for (const TStreamProperty& p : object.properties) {
    const std::u16string text = ValueText(p.value);
    if (item != nullptr) ApplyItemProperty(*item, p.name, text);
    else ApplyFormProperty(form, p.name, text);
  }
  // Children are applied after the object's own properties, depth first, so items are appended in
  // stream order.
  for (const TStreamObject& child : object.children) ApplyObject(child, form);
}

}  // namespace

// The stream is parsed before the signature check. Without "TPF0" the result stays unread and the
// form is left untouched; otherwise whatever was read is applied, even after a fault.
TFormReadResult ReadFormResource(std::span<const uint8_t> bytes, TFormDescription& form) {
  TFormReadResult result;
  TStreamObject root;
  TStreamError error;
  ReadPropertyStream(bytes, root, error);
  if (bytes.size() < 4 || !std::equal(bytes.begin(), bytes.begin() + 4, kStreamSignature)) return result;
  result.read = true;
  if (error.fault == TStreamFault::InvalidType) {
    result.invalidType = true;
    result.type = error.type;
  }
  ApplyObject(root, form);
  return result;
}

// ---- Layout rules ----

bool FormIsValid(const TFormDescription& form) {
  // Starts at 3 to skip the main buttons.
  for (size_t i = 3; i < form.items.size(); ++i) {
    const TFormItem& item = form.items[i];
    if (item.kind == TNVItemKind::Edit && !item.optional && (item.nValid || item.text.empty())) return false;
  }
  return true;
}

bool IsHeadLabel(const TFormItem& item, bool oneLine) {
  return item.kind == TNVItemKind::Label && oneLine && !item.caption.empty() &&
         (item.caption.back() == u':' || item.caption.back() == u'?');
}

int32_t GapAfter(const std::vector<const TFormItem*>& items, const std::vector<bool>& oneLine, size_t index) {
  const TFormItem& item = *items[index];
  if (item.spacing != 0) return item.spacing;
  if (index + 1 >= items.size()) return 0;
  // Bounds-checks both vectors, so a missing oneLine entry counts as not fitting one line.
  auto head = [&](size_t i) { return i < items.size() && IsHeadLabel(*items[i], i < oneLine.size() && oneLine[i]); };
  // A head label keeps its item close: 4 pixels.
  if (head(index)) return 4;
  const TFormItem& next = *items[index + 1];
  if (next.kind == item.kind) {
    switch (item.kind) {
      case TNVItemKind::Button: return 4;
      case TNVItemKind::Edit: return 6;
      default: return 8;
    }
  }
  // An item between two head labels, when the item after the second label has its kind, gets 8.
  // With "Name:", edit, "Mail:", edit, the first edit gets 8 instead of 12.
  if (index > 0 && head(index - 1) && head(index + 1) && index + 2 < items.size() &&
      items[index + 2]->kind == item.kind)
    return 8;
  return 12;
}

TMainButtonPlaces PlaceMainButtons(const TFormDescription& form, int32_t formWidth, const int32_t widths[3]) {
  TMainButtonPlaces p;
  const TFormItem& cont = form.items[0];
  const TFormItem& skip = form.items[1];
  const TFormItem& cancel = form.items[2];
  // Cancel always sits 8 pixels from the right edge.
  p.x[2] = formWidth - widths[2] - 8;
  // When Continue and Cancel are system-drawn and Skip is hidden, Continue sits 8 pixels left of
  // Cancel. With a width of 315 and buttons 75 wide, Cancel is at 232 and Continue at 149.
  if (cont.noOwnerDraw && cancel.noOwnerDraw && skip.invisible) {
    p.x[0] = p.x[2] - 8 - widths[0];
    p.x[1] = 8;
  } else {
    p.x[0] = 8;
    p.x[1] = 8 + widths[0] + 8;
  }
  return p;
}

int32_t FormWidth(const TFormDescription& form, const int32_t buttonWidths[3], int32_t messageWidth, int32_t steps) {
  int32_t width = buttonWidths[0] + buttonWidths[1] + buttonWidths[2] + 32;
  width = std::max(width, 315);
  width = std::max(width, form.minWidth);
  // Each step adds 19 pixels. Three 75-pixel buttons give 257, which is raised to 315; a 200-pixel
  // message with 2 steps needs only 274.
  width = std::max(width, messageWidth + steps * 19 + 36);
  return width;
}
