// The person at the screen: runs code in another thread while the test's
// thread shows a modal window (an assistant, the box), and waits for it
// (30 s at most) when it goes out of scope.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>

class TDriver {
 public:
  explicit TDriver(std::function<void()> code) : code_(std::move(code)) {
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  ~TDriver() {
    WaitForSingleObject(thread_, 30000);
    CloseHandle(thread_);
  }
  TDriver(const TDriver&) = delete;
  TDriver& operator=(const TDriver&) = delete;

 private:
  static DWORD WINAPI Run(void* self) {
    static_cast<TDriver*>(self)->code_();
    return 0;
  }
  std::function<void()> code_;
  HANDLE thread_;
};
