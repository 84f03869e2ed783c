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
// Deletes the files of the framework's temporary folder, then the folder
// (when it is empty then). Failures are ignored.
void ClearTempFolder();

// Puts the text on the clipboard as Unicode text; nothing when the
// clipboard cannot be opened.
void CopyToClipboard(const std::u16string& text);
