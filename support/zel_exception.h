// The framework's root error type. Its message is a wide text; what() gives
// the same text in UTF-8, so code that prints standard exceptions prints
// these too.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class ZelException : public std::exception {
 public:
  // With acquireInner the exception being handled at the moment (if any)
  // becomes the inner exception.
  explicit ZelException(std::u16string message, bool acquireInner = false);
  ZelException(const ZelException& other);
  ZelException& operator=(const ZelException& other);
  ~ZelException() override;

  // The message as it was given to the constructor, in UTF-8.
  const char* what() const noexcept override { return utf8_.c_str(); }

  std::u16string Message;
  int32_t HelpContext = 0;
  std::exception_ptr InnerException;  // the error that caused this one
  void* StackInfo = nullptr;           // attached by a stack-info hook
  bool AcquireInnerException = false;

 private:
  std::string utf8_;
};

// Called with every ZelException that goes away while it carries stack
// information, so that whoever attached it can release it.
using TStackInfoRelease = void (*)(ZelException& exception);
void SetStackInfoRelease(TStackInfoRelease release);
