// Assistant forms under a real screen, driven from another thread with
// messages the way a person's clicks and keys arrive: validity and the
// Continue button, the handler's event order, Escape, skipping, quit
// requests inside the modal loop, several forms in a row. Pictures of the
// forms are kept in VONTRELL_SHOTS.
#include "faxor/ui/assistant_win.h"

#include <gtest/gtest.h>

#include "assistant_tools.h"
#include "form_driver.h"

#include <functional>
#include <string>
#include <vector>

#include "faxor/handling/faxor_message.h"
#include "faxor/settings/property_text.h"
#include "process_runner.h"
#include "support/text_win.h"

namespace {

// The contact form's property text. It compiles to eight items: the three main buttons, then 3
// name label, 4 name edit, 5 mail label, 6 mail edit and 7 check box. The name edit has no
// Optional, so Continue stays disabled while it is empty; the mail edit may stay empty.
constexpr std::string_view kContact = R"(object ContactForm: TNVForm
  Message = 'Contact information'
  object NameLabel: INVLabel
    Caption = 'Your name:'
  end
  object NameEdit: INVEdit
    OutputName = 'contact name'
  end
  object MailLabel: INVLabel
    Caption = 'Your e-mail address:'
  end
  object MailEdit: INVEdit
    Optional = True
  end
  object AttachBox: INVCheckBox
    Caption = 'Attach a screenshot'
    Checked = True
  end
end
)";

constexpr std::string_view kDetails = R"(object DetailsForm: TNVForm
  Message = 'Error details'
  object DetailsLabel: INVLabel
    Caption = 'What were you doing when the error occurred?'
  end
  object DetailsEdit: INVEdit
    Lines = 6
    Optional = True
    Text = 'first line%lf%second line'
  end
end
)";

// One call of the action handler: the form's name, the action, and the item index, which is -1 for
// form-wide actions such as show and close.
struct TEvent {
  std::u16string form;
  TNVAction action;
  int32_t item;
};
// Shared by every test that installs Record. Each test that reads it clears it first, so earlier
// runs don't leak in.
std::vector<TEvent> events;
// When set, Record skips each form as it is shown. The test that sets it clears it again
// afterwards.
bool skipOnShow = false;

// Records every call. With skipOnShow, it skips the form from inside its own show event, so the
// form counts as passed without ever appearing.
void Record(INVForm* form, TNVAction action, int32_t item, IFaxorInterface*) {
  events.push_back({form->Name(), action, item});
  if (action == nvaFormShow && skipOnShow) form->Skip();
}

// GetWindowRect gives screen coordinates. Mapping both corners (2 points) from the screen
// (nullptr) into the parent turns them into the form's client coordinates, which the layout checks
// compare against GetClientRect.
RECT ChildRect(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The driver thread's own GetFocus would report only its own thread. GetGUIThreadInfo reads the
// focus of the thread that runs the modal loop; cbSize must be filled first, and the result is
// null on failure.
HWND FocusOf(DWORD thread) {
  GUITHREADINFO info{sizeof info};
  return GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

TEST(Assistant, RequiredEditEnablesContinueAndEventsComeInOrder) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  events.clear();
  skipOnShow = false;
  // Two forms: the contact form is index 0 and the details form index 1. Each object in the text
  // is numbered after the three main buttons (0 Continue, 1 Skip, 2 Cancel).
  TNVAssistantPtr assistant = NewAssistant(u"Send a bug report", nullptr, {Compile(kContact), Compile(kDetails)});
  ASSERT_TRUE(assistant);
  ASSERT_EQ(assistant->FormCount(), 2);
  // The name lookup ignores case: "detailsform" finds DetailsForm.
  EXPECT_EQ(assistant->FormByName(u"detailsform"), assistant->Form(1));
  assistant->SetActionHandler(Record);
  const DWORD mainThread = GetCurrentThreadId();
  bool disabledAtFirst = false, enabledAfterTyping = false, focusMoved = false, tabbed = false;
  RECT nameEdit{}, nameLabel{}, continueRect{}, cancelRect{}, client{};
  TDriver driver([&] {
    HWND form = WaitForForm();
    if (form == nullptr) return;
    // Gives the form time to finish showing before its items are read.
    Sleep(200);
    disabledAtFirst = !IsWindowEnabled(Item(form, 0));
    nameLabel = ChildRect(Item(form, 3));
    nameEdit = ChildRect(Item(form, 4));
    continueRect = ChildRect(Item(form, 0));
    cancelRect = ChildRect(Item(form, 2));
    GetClientRect(form, &client);
    // SendMessage to a window of another thread blocks until that window has handled it. The
    // edit's change has therefore reached the form, and the Continue state read next is already
    // updated.
    SendMessageW(Item(form, 4), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Jane Doe"));
    enabledAfterTyping = IsWindowEnabled(Item(form, 0)) != FALSE;
    // Enter in a single-line edit moves on to the next item.
    PostMessageW(Item(form, 4), WM_KEYDOWN, VK_RETURN, 1);
    // PostMessage returns at once, so the key needs time to be handled before the focus is read.
    Sleep(200);
    // Item 5 is a label, so the next item after the name edit is the e-mail edit, 6.
    focusMoved = FocusOf(mainThread) == Item(form, 6);
    // Tab goes on through the ring of items to the check box.
    PostMessageW(Item(form, 6), WM_KEYDOWN, VK_TAB, 1);
    Sleep(200);
    tabbed = FocusOf(mainThread) == Item(form, 7);
    KeepShot(u"assistant_contact");
    // Click posts BN_CLICKED. It turns the check box from its Checked = True to unchecked, as
    // asserted at 136.
    Click(form, 7);  // the check box
    Sleep(100);
    Click(form, 0);  // Next >
    // The next form is a new window, so this waits for a visible assistant window that is not the
    // first one.
    HWND second = WaitForForm(form);
    if (second == nullptr) return;
    Sleep(200);
    KeepShot(u"assistant_details");
    // Continue on the last form ends the whole assistant with nvmOk.
    Click(second, 0);
  });
  EXPECT_EQ(assistant->ShowModal(nullptr), nvmOk);

  EXPECT_TRUE(disabledAtFirst) << "the required name is empty";
  EXPECT_TRUE(enabledAfterTyping);
  EXPECT_TRUE(focusMoved);
  EXPECT_TRUE(tabbed);
  INVForm* contact = assistant->Form(0);
  EXPECT_EQ(contact->ModalResult(), nvmOk);
  EXPECT_EQ(contact->Item(4)->text, u"Jane Doe");
  // After closing, the edit keeps its text but no longer has a window.
  EXPECT_EQ(contact->ItemWindow(4), nullptr) << "the edit forgets its control";
  EXPECT_FALSE(contact->Item(7)->checked) << "the click toggled it";
  EXPECT_EQ(assistant->Form(1)->Item(4)->text, u"first line\r\nsecond line");

  // Layout: the head label, 4 pixels, then the edit (2 pixels inside its
  // frame) at x = 21 + 2; the buttons at the bottom, Cancel at the right.
  EXPECT_EQ(nameLabel.left, 21);
  EXPECT_EQ(nameLabel.top, 38);
  EXPECT_EQ(nameEdit.left, 23);
  EXPECT_EQ(nameEdit.top, nameLabel.bottom + 4 + 2);
  // With client.right 315, the edit's right edge is 315 - 46 + 21 + 2 = 292.
  EXPECT_EQ(nameEdit.right, client.right - 46 + 21 + 2);
  EXPECT_EQ(client.right, 315);
  EXPECT_EQ(continueRect.left, 8);
  EXPECT_EQ(continueRect.bottom, client.bottom - 9);
  EXPECT_EQ(continueRect.bottom - continueRect.top, 32);
  EXPECT_EQ(cancelRect.right, client.right - 8);

  // Events: both forms created, then per form show, item events, close.
  std::vector<std::pair<TNVAction, int32_t>> contactEvents;
  // The events hold both forms' calls, so only the contact form's are kept.
  for (const TEvent& e : events)
    if (e.form == u"ContactForm") contactEvents.push_back({e.action, e.item});
  // At least the show, the two item events and the close.
  ASSERT_GE(contactEvents.size(), 4u);
  EXPECT_EQ(contactEvents.front(), std::make_pair(nvaFormShow, -1));
  EXPECT_EQ(contactEvents.back(), std::make_pair(nvaFormClose, -1));
  EXPECT_NE(std::find(contactEvents.begin(), contactEvents.end(), std::make_pair(nvaItemEvent, 4)),
            contactEvents.end());
  EXPECT_NE(std::find(contactEvents.begin(), contactEvents.end(), std::make_pair(nvaItemEvent, 7)),
            contactEvents.end());
}

TEST(Assistant, EscapeCancelsOnlyWithCancelEnabledAndSkippedFormsPass) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  skipOnShow = false;
  TNVAssistantPtr assistant = NewAssistant(u"Save", nullptr, {Compile(kDetails)});
  INVForm* form = assistant->Form(0);
  // Cancel (item 2) is disabled before showing, so Escape has nothing to press.
  form->SetItemEnabled(2, false);
  bool stillShown = false;
  {
    TDriver driver([&] {
      HWND w = WaitForForm();
      if (w == nullptr) return;
      Sleep(100);
      // The Escape goes to the memo, as a key press in the form would.
      PostMessageW(Item(w, 4), WM_KEYDOWN, VK_ESCAPE, 1);
      Sleep(200);
      stillShown = IsWindow(w) != FALSE;
      Click(w, 1);  // Skip
    });
    // Shown alone, the form returns Skip's result directly.
    EXPECT_EQ(form->ShowModal(nullptr), nvmSkip);
  }
  EXPECT_TRUE(stillShown) << "Escape does nothing while Cancel is disabled";

  // With Cancel enabled again, Escape closes the assistant with nvmCancel.
  form->SetItemEnabled(2, true);
  {
    TDriver driver([&] {
      HWND w = WaitForForm();
      if (w == nullptr) return;
      Sleep(100);
      PostMessageW(Item(w, 4), WM_KEYDOWN, VK_ESCAPE, 1);
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), nvmCancel);
  }

  // A handler that skips the form on showing: never shown, counts as passed.
  events.clear();
  skipOnShow = true;
  TNVAssistantPtr skipping = NewAssistant(u"Skip", nullptr, {Compile(kDetails)});
  skipping->SetActionHandler(Record);
  // No driver is needed: the form is skipped before any window is shown. The assistant still ends
  // with nvmOk while the form's own result is nvmSkip.
  EXPECT_EQ(skipping->ShowModal(nullptr), nvmOk);
  EXPECT_EQ(skipping->Form(0)->ModalResult(), nvmSkip);
  skipOnShow = false;
}

TEST(Assistant, QuitRequestInTheModalLoopIsPassedOn) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  TNVAssistantPtr assistant = NewAssistant(u"Quit", nullptr, {Compile(kDetails)});
  const DWORD mainThread = GetCurrentThreadId();
  {
    TDriver driver([&] {
      if (WaitForForm() == nullptr) return;
      // WM_QUIT lands in the main thread's queue while ShowModal's loop runs. The loop ends with
      // nvmCancel, and the message stays for the caller, as the peek at 219 shows with its wParam
      // of 42.
      PostThreadMessageW(mainThread, WM_QUIT, 42, 0);
    });
    EXPECT_EQ(assistant->ShowModal(nullptr), nvmCancel);
  }
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 42u);
}

// context is the vector passed to SetFaxorMessageSink; the first text is ignored.
void Sink(void* context, const std::string&, const std::string& text) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

TEST(Assistant, MissingAndInvalidResources) {
  std::vector<std::string> messages;
  // The old route is restored at 233, before the first ASSERT, so a failing test never leaves the
  // sink pointing at the local vector.
  const TFaxorMessageRoute old = SetFaxorMessageSink(Sink, &messages);
  std::string broken = Compile(kDetails);
  // Overwrites the byte right after the property name Lines, corrupting the stream from there on.
  broken[broken.find("Lines") + 5] = 0x0E;
  // The second resource is empty. Only one message is expected, so the empty resource reports
  // nothing.
  TNVAssistantPtr assistant = NewAssistant(u"x", nullptr, {broken, ""});
  SetFaxorMessageSink(old.sink, old.context);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Internal error: Invalid assistant resource ($e).");
  // Buttons, label and memo were read before the corrupt byte and stay.
  EXPECT_EQ(assistant->Form(0)->ItemCount(), 5) << "what was read stays";
  EXPECT_EQ(assistant->Form(1)->ItemCount(), 3);
  EXPECT_EQ(assistant->Form(1)->Message(), u"");
  // No such resources in this module: forms with the main buttons only.
  TNVAssistantPtr loaded = LoadAssistantForms(GetModuleHandleW(nullptr), u"t", {u"NoSuchForm"}, nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Form(0)->ItemCount(), 3);
}

}  // namespace

namespace {

TEST(Assistant, FormCacheViewReadsAndFillsItems) {
  TNVAssistantPtr assistant = NewAssistant(u"Cache", nullptr, {Compile(kContact)});
  TNVFormCacheView view(*assistant);
  ASSERT_EQ(view.FormCount(), 1);
  IFormCacheForm* form = view.Form(0);
  ASSERT_EQ(form->ItemCount(), 8);
  // A label has no kind of its own and reads as Other.
  EXPECT_EQ(form->Item(3)->Kind(), TFormItemKind::Other);
  EXPECT_EQ(form->Item(4)->Kind(), TFormItemKind::Edit);
  EXPECT_EQ(form->Item(7)->Kind(), TFormItemKind::CheckBox);
  EXPECT_EQ(form->Item(4)->Name(), u"NameEdit");
  EXPECT_FALSE(form->ContinueButtonEnabled()) << "the name is required";
  // Writes through the view into the assistant's form, and the required name now enables Continue.
  form->Item(4)->SetText(u"Ann");
  EXPECT_EQ(assistant->Form(0)->EditText(4), u"Ann");
  EXPECT_TRUE(form->ContinueButtonEnabled());
  EXPECT_TRUE(form->Item(7)->Checked());
  form->Item(7)->SetChecked(false);
  EXPECT_FALSE(assistant->Form(0)->Item(7)->checked);
  // Only marks Continue as the active control; the form is not closed, so its result stays
  // nvmInvalid.
  form->ActivateContinueButton();
  EXPECT_EQ(assistant->Form(0)->ActiveControl(), u"ContinueBtn");
  EXPECT_EQ(form->ModalResult(), nvmInvalid);
}

}  // namespace

namespace {

TEST(Assistant, ImagesAreScaledIntoTheFormAndClickable) {
  if (!HaveScreen()) GTEST_SKIP() << "no screen";
  // A picture taller than a third of the screen, written as the screenshot
  // form writes its file.
  TempFolder folder;
  const std::u16string file = folder / u"screenShot.bmp";
  // The screen height, so the picture is always taller than a third of it.
  const int tall = GetSystemMetrics(SM_CYSCREEN);
  TFaxorPtr<TINVBitmap> picture = NewNVBitmap(400, tall);
  ASSERT_TRUE(picture);
  RECT all{0, 0, 400, tall};
  HBRUSH brush = CreateSolidBrush(RGB(30, 120, 200));
  FillRect(picture->DC(), &all, brush);
  DeleteObject(brush);
  ASSERT_TRUE(picture->SaveBmp(file));
  // Item 3 is the image; it is built at run time because the file path is only known now.
  const std::string text = "object ScrShotForm: TNVForm\n  Message = 'Screenshot'\n"
                           "  object Shot: INVImage\n    File = '" + NarrowText(file) +
                           "'\n    Clickable = True\n    Border = True\n  end\nend\n";
  events.clear();
  TNVAssistantPtr assistant = NewAssistant(u"Shot", nullptr, {Compile(text)});
  assistant->SetActionHandler(Record);
  int clicks = 0;
  TDriver driver([&] {
    HWND form = WaitForForm();
    if (form == nullptr) return;
    Sleep(200);
    KeepShot(u"assistant_image");
    const LPARAM inside = MAKELPARAM(60, 80);
    PostMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, inside);
    PostMessageW(form, WM_LBUTTONUP, 0, inside);
    PostMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, inside);
    PostMessageW(form, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));  // released elsewhere
    Sleep(200);
    Click(form, 0);
  });
  EXPECT_EQ(assistant->ShowModal(nullptr), nvmOk);
  for (const TEvent& e : events) clicks += e.action == nvaItemEvent && e.item == 3;
  EXPECT_EQ(clicks, 1);
  TNVBitmapPtr shown = assistant->Form(0)->Bitmap(3);
  ASSERT_TRUE(shown);
  // For example, with tall 1080 the height is 360 and the width 400 * 360 / 1080, which is 133
  // after integer division.
  EXPECT_EQ(shown->GetHeight(), tall / 3) << "no higher than a third of the screen";
  EXPECT_EQ(shown->GetWidth(), 400 * (tall / 3) / tall);
}

}  // namespace
