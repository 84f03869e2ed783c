/*
 * Implements the root exception type. The constructor fixes the UTF-8 copy that what() returns and
 * may capture the exception being handled. Every destruction is reported to a process-wide release
 * hook.
 */
#include "support/zel_exception.h"

#include <atomic>

#include "support/text.h"

namespace {

std::atomic<TStackInfoRelease> gStackInfoRelease{nullptr};

}  // namespace

ZelException::ZelException(std::u16string message, bool acquireInner)
    : Message(std::move(message)), AcquireInnerException(acquireInner), utf8_(TextToUtf8(Message)) {
  // current_exception yields a null pointer when nothing is being handled, so InnerException stays
  // empty in that case.
  if (acquireInner) InnerException = std::current_exception();
}

// A copy carries no stack information: only the original releases it.
ZelException::ZelException(const ZelException& other)
    : std::exception(other),
      Message(other.Message),
      HelpContext(other.HelpContext),
      InnerException(other.InnerException),
      AcquireInnerException(other.AcquireInnerException),
      utf8_(other.utf8_) {}

ZelException& ZelException::operator=(const ZelException& other) {
  if (this != &other) {
    Message = other.Message;
    HelpContext = other.HelpContext;
    InnerException = other.InnerException;
    AcquireInnerException = other.AcquireInnerException;
    utf8_ = other.utf8_;
  }
  return *this;
}

ZelException::~ZelException() {
  // Drops the inner exception before the hook runs. The hook is read atomically, so another thread
  // may set it.
  InnerException = nullptr;
  const TStackInfoRelease release = gStackInfoRelease.load();
  if (release) release(*this);
}

void SetStackInfoRelease(TStackInfoRelease release) { gStackInfoRelease.store(release); }
