// Folders the framework writes to, and the clipboard.
#pragma once

#include <string>

// A shell folder by its CSIDL value (16 desktop, 26 application data, 35
// common application data, ...), the executable's folder when the shell has
// none; with exactly one trailing backslash when asked for, else none.
std::u16string SpecialFolder(int csidl, bool trailingBackslash);

// <temporary folder>\<executable name without extension>.Faxor\ , created;
// empty when neither a temporary nor an application-data folder is known.
std::u16string FrameworkTempFolder();
// A new, empty folder inside the framework's temporary folder for the
// files of one send ("send-" + process id + "-" + a number of this
// process, both hexadecimal), so that sends of this process and of other
// instances never share a file; with a trailing backslash; empty when no
// folder could be made.
std::u16string NewSendFolder();
// Deletes such a folder with its files.
void RemoveSendFolder(const std::u16string& folder);
// Deletes the files of the framework's temporary folder and the send
// folders of processes that have ended, then the folder (when it is empty
// then). A running send keeps its folder. Failures are ignored.
void ClearTempFolder();

// Puts the text on the clipboard as Unicode text; nothing when the
// clipboard cannot be opened.
void CopyToClipboard(const std::u16string& text);
