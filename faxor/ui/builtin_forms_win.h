// The handlers of the built-in assistant forms (their texts are the
// resources TFAXORCONTACTFORM, TFAXORDETAILSFORM and TFAXORSCRSHOTFORM,
// resources/forms): the contact form remembers the user's name and address
// under HKEY_CURRENT_USER "Software\Ovrani\ContactForm" and checks the
// address; the screenshot form shows the report's screenshot, opens it in
// the system's image editor on a click and takes the edited picture back.
#pragma once

#include "faxor/ui/assistant_win.h"

class TIFaxorException;

void HandleContactForm(INVForm* form, TNVAction action, int32_t item, IFaxorInterface* exception);
void HandleScreenshotForm(INVForm* form, TNVAction action, int32_t item, IFaxorInterface* exception);

// Gives the names "Faxor.HandleContactForm" and "Faxor.HandleScreenshotForm"
// these handlers.
void InstallBuiltInForms();
