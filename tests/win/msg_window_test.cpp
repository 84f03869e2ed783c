/*
 * Tests the per-thread hidden handler window. AddMsgHandler hands out message numbers from WM_USER
 * upward, or takes a given one, and answers 0 for a duplicate. HandlerWindow gives the window of
 * the calling thread or of a named thread. The handlers of one message run in the order they were
 * added, each passed the running LRESULT. Removing the last handler destroys the window, and for
 * another thread this happens through that thread's queue. The tests share the calls record and
 * clear it before each check.
 */
#include "support/msg_window_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Order in which the handlers ran: 1 for First, 2 for Second.
std::vector<int> calls;

void First(HWND, UINT, WPARAM wParam, LPARAM, LRESULT& result) {
  calls.push_back(1);
  // Adds wParam to the running result; run after Second on message (3, 4), it turns 4 into 7.
  result += static_cast<LRESULT>(wParam);
}

void Second(HWND, UINT, WPARAM, LPARAM lParam, LRESULT& result) {
  calls.push_back(2);
  // Shifts the running result one decimal place and adds lParam; from the starting 0 that leaves
  // lParam itself.
  result = result * 10 + lParam;
}

// Handle is static, so TMsgHandlerOO pairs it with an instance that arrives as self.
struct TObjectHandler {
  int seen = 0;
  static void Handle(void* self, HWND, UINT, WPARAM, LPARAM, LRESULT& result) {
    ++static_cast<TObjectHandler*>(self)->seen;
    result = 777;
  }
};

TEST(MsgWindow, HandlersRunInOrderAndShapeTheResult) {
  calls.clear();
  const UINT first = AddMsgHandler(First);
  const UINT second = AddMsgHandler(Second);
  EXPECT_EQ(first, static_cast<UINT>(WM_USER));
  EXPECT_EQ(second, static_cast<UINT>(WM_USER + 1));
  // A free number given explicitly comes back as the answer; the same handler on the same number
  // again answers 0.
  EXPECT_EQ(AddMsgHandler(First, WM_USER + 1), WM_USER + 1);
  EXPECT_EQ(AddMsgHandler(First, WM_USER + 1), 0u);  // already there

  HWND window = HandlerWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(HandlerWindow(GetCurrentThreadId()), window);
  // Message WM_USER + 1: Second (0 * 10 + 4), then First (+ 3).
  EXPECT_EQ(SendMessageW(window, WM_USER + 1, 3, 4), 7);
  EXPECT_EQ(calls, (std::vector<int>{2, 1}));
  // Messages below WM_USER other than the listed system ones never reach
  // the handlers.
  AddMsgHandler(First, WM_NULL);
  calls.clear();
  SendMessageW(window, WM_NULL, 1, 0);
  EXPECT_TRUE(calls.empty());

  TObjectHandler object;
  const TMsgHandlerOO bound{&TObjectHandler::Handle, &object};
  // WM_SETTINGCHANGE is one of the system messages the window passes to handlers, so its own
  // number is returned.
  EXPECT_EQ(AddMsgHandler(bound, WM_SETTINGCHANGE), static_cast<UINT>(WM_SETTINGCHANGE));
  EXPECT_EQ(SendMessageW(window, WM_SETTINGCHANGE, 0, 0), 777);
  EXPECT_EQ(object.seen, 1);

  // Removing: the window stays while handlers remain, and goes with the last.
  DelMsgHandler(First);
  // DelMsgHandler without a number removes First from every message; the window survives only
  // because Second still holds WM_USER + 1.
  DelMsgHandler(bound);
  calls.clear();
  SendMessageW(window, WM_USER, 0, 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(IsWindow(window));
  DelMsgHandler(Second, WM_USER + 1);
  // Second was the last handler, so the window is destroyed with it.
  EXPECT_FALSE(IsWindow(window));
}

DWORD WINAPI Sleeper(void*) {
  Sleep(200);
  return 0;
}

TEST(MsgWindow, OtherThreadsWindowsAreNeverCreatedHere) {
  DWORD otherId = 0;
  HANDLE other = CreateThread(nullptr, 0, Sleeper, nullptr, 0, &otherId);
  ASSERT_NE(other, nullptr);
  // No window is created for a thread that is not the caller, and registering for it fails with 0.
  EXPECT_EQ(HandlerWindow(otherId), nullptr);
  EXPECT_EQ(AddMsgHandler(First, 0, otherId), 0u);
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
}

struct TWindowThread {
  HWND window = nullptr;
  // Manual-reset event that the worker sets once its window exists.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

DWORD WINAPI WindowThread(void* p) {
  auto* s = static_cast<TWindowThread*>(p);
  AddMsgHandler(First);
  s->window = HandlerWindow();
  SetEvent(s->ready);
  MSG msg;
  // Runs until the window is gone (WM_CLOSE destroys it).
  while (IsWindow(s->window) && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

TEST(MsgWindow, AnotherThreadsWindowIsClosedThroughItsQueue) {
  TWindowThread shared;
  DWORD otherId = 0;
  HANDLE other = CreateThread(nullptr, 0, WindowThread, &shared, 0, &otherId);
  ASSERT_NE(other, nullptr);
  // The window is read only after the worker has signalled that it created it.
  WaitForSingleObject(shared.ready, 5000);
  ASSERT_NE(shared.window, nullptr);
  EXPECT_EQ(HandlerWindow(otherId), shared.window);
  // Removing that thread's last handler closes its window through the queue, which ends the
  // worker's loop and lets the thread exit within the wait.
  DelMsgHandler(First, 0, otherId);
  EXPECT_EQ(WaitForSingleObject(other, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(IsWindow(shared.window));
  CloseHandle(other);
  CloseHandle(shared.ready);
}

}  // namespace
