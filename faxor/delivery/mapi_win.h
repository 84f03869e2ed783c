// Handing a report to the user's mail program: Simple MAPI (with the
// attachments, the program's compose window unless hidden) and the
// registered mailto command (no attachments). Nothing here raises.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// 0 not sent, 1 sent, 2 the user closed the compose window without sending.
int SendByMapi(const std::u16string& recipients, const std::u16string& subject, const std::u16string& body,
               bool hidden, HWND parent, const std::vector<std::u16string>& sendAs,
               const std::vector<std::u16string>& files);

// Starts the registered mail program with a mailto URL; true when started.
bool SendByMailtoHandler(const std::u16string& recipients, const std::u16string& subject,
                         const std::u16string& body);

