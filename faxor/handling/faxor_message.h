// The framework's own message boxes ("Faxor" caption, OK button, no owner),
// such as its internal-error messages. Every one goes through this route so
// that a program (or a test) can take the messages over: a registered sink
// receives the caption and text instead of a box being shown. Without a
// sink, the presenter that the platform layer installed shows them (a
// message box on Windows); without either they go to standard error.
#pragma once

#include <string>

// Caption and text are 8-bit texts of the system code page.
using TFaxorMessageSink = void (*)(void* context, const std::string& caption, const std::string& text);

struct TFaxorMessageRoute {
  TFaxorMessageSink sink = nullptr;
  void* context = nullptr;
};

// Installs a sink (none: show messages again); returns the previous route.
TFaxorMessageRoute SetFaxorMessageSink(TFaxorMessageSink sink, void* context = nullptr);
// The platform's way to show a message; set once by the platform layer.
void SetFaxorMessagePresenter(TFaxorMessageSink presenter);
// Shows (or hands to the sink) one message. Never raises.
void ShowFaxorMessage(const std::string& caption, const std::string& text);
