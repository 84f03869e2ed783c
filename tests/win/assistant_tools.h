// What the window tests of assistants share: the screen check, the
// compiled form text, finding the shown form and working its items as a
// person would, and keeping a picture of the screen.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "faxor/settings/property_text.h"
#include "faxor/ui/assistant_win.h"
#include "faxor/ui/nv_bitmap_win.h"
#include "process_runner.h"
#include "support/text_win.h"

inline bool HaveScreen() { return GetSystemMetrics(SM_CXSCREEN) > 0; }

// A form's property text compiled to the stream a resource holds.
inline std::string Compile(std::string_view text) {
  std::vector<uint8_t> stream;
  TPropertyTextError error;
  EXPECT_TRUE(CompilePropertyText(text, stream, error)) << error.line << ": " << error.message;
  return std::string(stream.begin(), stream.end());
}

// The assistant's visible form (another than notThis), 5 s at most.
inline HWND WaitForForm(HWND notThis = nullptr) {
  for (int i = 0; i < 500; ++i) {
    HWND w = FindWindowW(kAssistantClass, nullptr);
    if (w != nullptr && w != notThis && IsWindowVisible(w)) return w;
    Sleep(10);
  }
  return nullptr;
}

inline HWND Item(HWND form, int index) { return GetDlgItem(form, kFirstItemId + index); }

inline void Click(HWND form, int index) {
  PostMessageW(form, WM_COMMAND, MAKEWPARAM(kFirstItemId + index, BN_CLICKED),
               reinterpret_cast<LPARAM>(Item(form, index)));
}

// The screen as a PNG in VONTRELL_SHOTS (appOnly: this process's windows
// only; else the whole screen).
inline void KeepShot(const char16_t* name, bool appOnly = true) {
  const std::u16string folder = EnvironmentText(u"VONTRELL_SHOTS");
  if (folder.empty()) return;
  CreateDirectoryW(WideText(folder), nullptr);
  if (TNVBitmapPtr shot = TakeScreenShot(appOnly)) shot->SavePng(folder + u"\\" + name + u".png", pf256Colors);
}
