// Outside components the start-up talks to: the leak-checking library's
// search and version test, and the development environment's jump window.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "faxor/handling/faxor_message.h"
#include "faxor/handling/ide_jump_win.h"
#include "faxor/handling/leak_library_win.h"
#include "support/text.h"

namespace {

struct Messages {
  std::vector<std::string> seen;
  static void Sink(void* context, const std::string& caption, const std::string& text) {
    static_cast<Messages*>(context)->seen.push_back(caption + "|" + text);
  }
};

TEST(LeakLibrary, OnlyVersionTwoIsUsed) {
  Messages messages;
  const TFaxorMessageRoute previous = SetFaxorMessageSink(Messages::Sink, &messages);
  SetEnvironmentVariableA("FAXOR_FAKE_LEAK_VERSION", "1");
  EXPECT_EQ(LoadLeakLibrary(GetModuleHandleW(nullptr)), nullptr);
  ASSERT_EQ(messages.seen.size(), 1u);
  EXPECT_EQ(messages.seen[0], "Error...|Faxor32.dll has the wrong version.");

  SetEnvironmentVariableA("FAXOR_FAKE_LEAK_VERSION", "2");
  const TLeakLibrary* library = LoadLeakLibrary(GetModuleHandleW(nullptr));
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library->StartLeakChecking, nullptr);
  EXPECT_NE(library->HideLeakPtr, nullptr);  // under its older name ThisIsNoLeak
  EXPECT_EQ(library->GetLeakReport, nullptr);
  EXPECT_EQ(messages.seen.size(), 1u);
  SetEnvironmentVariableA("FAXOR_FAKE_LEAK_VERSION", nullptr);
  SetFaxorMessageSink(previous.sink, previous.context);
}

// The development environment: its main window, and the message window of
// its tools named after the owning thread.
struct Received {
  UINT message = 0;
  WPARAM wParam = 0;
  std::string text;
} received;
UINT jumpMessage = 0;

LRESULT CALLBACK ToolsWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == jumpMessage && jumpMessage != 0) {
    received.message = message;
    received.wParam = wParam;
    received.text = reinterpret_cast<const char*>(lParam);
    return 1;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeWindow(const std::u16string& className) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = ToolsWindow;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = reinterpret_cast<const wchar_t*>(className.c_str());
  RegisterClassW(&windowClass);
  return CreateWindowExW(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// In a thread of its own: no other window of this thread may be taken for
// the tools window (the support library's message windows are named so).
void JumpScenario() {
  EXPECT_FALSE(JumpToIde(u"no environment runs"));
  jumpMessage = RegisterWindowMessageW(L"FaxorIdeJumpCommand");
  HWND builder = MakeWindow(u"TAppBuilder");
  ASSERT_NE(builder, nullptr);
  EXPECT_FALSE(JumpToIde(u"no tools window"));
  const std::u16string tools =
      u"zelToolsMsgHandlerWindow" + HexText(uint32_t(GetCurrentThreadId())) + u"TExample";
  HWND toolsWindow = MakeWindow(tools);
  ASSERT_NE(toolsWindow, nullptr);
  const std::u16string line = u"00401a2b +012 example.exe unit 12 +3 Proc \u00e9";
  EXPECT_TRUE(JumpToIde(line));
  EXPECT_EQ(received.message, jumpMessage);
  EXPECT_EQ(received.wParam, GetCurrentProcessId());
  EXPECT_EQ(received.text, TextToUtf8(line));
  DestroyWindow(toolsWindow);
  DestroyWindow(builder);
}

TEST(IdeJump, SendsTheLineToTheToolsWindowOfTheEnvironmentsThread) {
  std::thread scenario(JumpScenario);
  scenario.join();
}

}  // namespace
