// A hidden message window per thread on which parts of the framework hang
// message handlers. Handlers run in the window's thread, in the order they
// were added, each able to change the result.
#pragma once

#include <windows.h>

#include <cstdint>

using TMsgHandler = void (*)(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

// A handler bound to an object: code(object, ...).
struct TMsgHandlerOO {
  void (*code)(void* object, HWND window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  void* object;
};

// The message window of a thread (0: the calling thread), created for the
// calling thread when it has none; another thread's window is never
// created here.
HWND HandlerWindow(DWORD threadId = 0);

// The thread's message window when it has one (0: the calling thread);
// never creates one.
HWND ExistingHandlerWindow(DWORD threadId = 0);

// Adds a handler for msg on the thread's window (created when needed for
// the calling thread). msg 0 picks the first message number from WM_USER up
// that the window does not use yet. Answers the message number, or 0 when
// the window is missing or the same handler is already there for msg.
UINT AddMsgHandler(TMsgHandler handler, UINT msg = 0, DWORD threadId = 0);
UINT AddMsgHandler(TMsgHandlerOO handler, UINT msg = 0, DWORD threadId = 0);

// Removes the handler for msg (0: for every message) from the thread's
// window; the window goes with its last handler.
void DelMsgHandler(TMsgHandler handler, UINT msg = 0, DWORD threadId = 0);
void DelMsgHandler(TMsgHandlerOO handler, UINT msg = 0, DWORD threadId = 0);

// Called with the handle of the window list's mutex when it is created
// (start-up tells the leak checker that it is no leak).
void SetMsgWindowMutexHook(void (*hook)(HANDLE mutex));
