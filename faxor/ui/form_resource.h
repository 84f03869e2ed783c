// The assistant forms' description as their resources give it: a form
// resource ("TFAXOR" + the form name upper-cased, RT_RCDATA) is a property
// stream ("TPF0") with the form as its root object and the items as child
// objects (classes INVButton, INVLabel, INVEdit, INVCheckBox, INVImage, or
// the same names with T). Every property value is taken as text and
// converted to what the item needs. The three main buttons (Continue, Skip,
// Cancel) always exist as items 0, 1 and 2; a button object of one of their
// names configures it ("AbortBtn" counts as "CancelBtn").
// Also the layout rules of the forms that do not need the system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faxor/debuginfo/map_file.h"

enum TNVModalResult : int32_t { nvmInvalid = 0, nvmOk = 1, nvmSkip = 2, nvmCancel = 3 };
enum TNVAction : int32_t { nvaFormCreate = 0, nvaFormShow = 1, nvaFormClose = 2, nvaItemEvent = 3 };
enum TOutputType : int32_t { otHeader = 0, otOwnSection = 1 };

enum class TNVItemKind : uint8_t { Button, Label, Edit, CheckBox, Image };

// The main buttons' names and captions.
inline constexpr char16_t kContinueBtn[] = u"ContinueBtn";
inline constexpr char16_t kSkipBtn[] = u"SkipBtn";
inline constexpr char16_t kCancelBtn[] = u"CancelBtn";

struct TFormItem {
  TNVItemKind kind = TNVItemKind::Label;
  std::u16string name;
  bool tabStop = false;
  bool enabled = true;
  int32_t spacing = 0;       // gap below the item; 0: the automatic gap
  int32_t wantedWidth = 0;   // images: the given size (0: the picture's)
  int32_t wantedHeight = 0;
  TOutputType outputType = otHeader;
  std::u16string outputName;  // empty: not reported
  // Buttons, labels, check boxes.
  std::u16string caption;
  int32_t minWidth = 0;
  bool noOwnerDraw = false;
  bool invisible = false;
  // Edits.
  int32_t lines = 0;
  bool optional = false;
  std::u16string text;
  bool nColored = false;  // not coloured
  bool nValid = false;    // not valid
  // Check boxes.
  bool checked = false;
  // Images.
  std::u16string file;
  bool clickable = false;
  bool border = false;
};

struct TFormDescription {
  std::u16string name;
  std::u16string message;
  std::u16string activeControl;
  std::u16string onAction;  // the handler's name as given
  int32_t minWidth = 0;
  int32_t timer = 0;        // milliseconds; 0: none
  std::vector<TFormItem> items;
};

// A form with only its three main buttons ("Next >", "Skip", "Cancel").
TFormDescription NewFormDescription();

// How reading a form resource ended.
struct TFormReadResult {
  bool read = false;        // the resource began with the signature
  bool invalidType = false;  // stopped at a value type the forms do not know
  uint8_t type = 0;          // that type byte
};

// Reads a form resource into `form` (made by NewFormDescription). Bytes
// without the signature add nothing; reading stops at the first fault and
// keeps what was read before it.
TFormReadResult ReadFormResource(std::span<const uint8_t> bytes, TFormDescription& form);

// The message of an invalid value type: "Internal error: Invalid assistant
// resource ($xx)."
std::u16string InvalidAssistantResourceText(uint8_t type);

// The resource name of a form: "TFAXOR" + the name upper-cased (ASCII
// letters and ä, ö, ü).
std::u16string FormResourceName(std::u16string_view formName);

// Values read from text: booleans are true for "yes", "true" (any case) and
// "1"; integers are decimal (0 when not a number).
bool FormBoolean(std::u16string_view text);
int32_t FormInteger(std::u16string_view text);

// The handler an OnAction text selects.
enum class TFormHandler : uint8_t { None, Contact, Screenshot, ByName };
TFormHandler FormHandlerOf(std::u16string_view onAction);

// The address of the procedure another OnAction text names in a module's
// symbol table: a unit (a source file, with or without its ending), "." and
// a procedure name ("box_example.HandleMyForm", "forms.cpp.ns.Handle"), or
// a procedure name alone, looked up among the code of every unit. Names
// compare without regard to case; 0 when the table does not know it.
uint32_t FindFormHandler(const TMapFile& table, std::u16string_view onAction);

// ---- Layout rules ----

// A form is valid when every edit is optional, or marked valid with text.
bool FormIsValid(const TFormDescription& form);

// A head label: a label whose caption ends with ':' or '?' and fits one line.
bool IsHeadLabel(const TFormItem& item, bool oneLine);

// The gap below items[index] of the laid-out items (main buttons not among
// them); oneLine[i] tells whether label i fits one line.
int32_t GapAfter(const std::vector<const TFormItem*>& items, const std::vector<bool>& oneLine, size_t index);

// The main buttons' places: x of Continue, Skip and Cancel for a form of
// `formWidth` with the buttons' widths.
struct TMainButtonPlaces {
  int32_t x[3] = {0, 0, 0};
};
TMainButtonPlaces PlaceMainButtons(const TFormDescription& form, int32_t formWidth, const int32_t widths[3]);

// The form's width: the button widths + 32, at least 315, MinWidth, and the
// message's width + steps x 19 + 36.
int32_t FormWidth(const TFormDescription& form, const int32_t buttonWidths[3], int32_t messageWidth, int32_t steps);
