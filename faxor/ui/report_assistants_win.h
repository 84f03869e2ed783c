// The assistants of a report: the Send, Save and Print assistants of the
// exception box's actions and the assistant shown instead of the box. What
// the user enters there goes into the report, and into the form cache, from
// which the incident's next assistant starts.
#pragma once

#include <windows.h>

#include <string>

#include "faxor/ui/assistant_win.h"

class IFaxorSettingsEx;
class TIFaxorException;

// The assistant of the name as the report's settings define it (forms from
// the report's module), filled from the form cache; none when there is no
// such assistant.
TNVAssistantPtr LoadAssistant(const std::u16string& name, TIFaxorException& report);

// The pipeline's showAssistant: shows the assistant of the name modally,
// owned by parent (or none; a top-most owner leaves the top-most band
// meanwhile), and answers its result, -1 when there is no such assistant.
// An accepted assistant goes into the report (PutAssistantIntoReport); what
// its forms hold goes into the form cache either way.
int ShowAssistant(const std::u16string& name, HWND parent, TIFaxorException& report);

// What the user entered into the forms that were completed (Continue):
// each edit with an output name and some text becomes a section of that
// name when it is a multi-line edit meant for a section of its own, else a
// header field; each check box with an output name a header field "yes" or
// "no".
void PutAssistantIntoReport(INVAssistant& assistant, TIFaxorException& report);

// The settings object whose form cache keeps what the user typed into the
// report's assistants: the report's module settings (the report itself
// when it has none).
IFaxorSettingsEx& FormCacheSettings(TIFaxorException& report);
