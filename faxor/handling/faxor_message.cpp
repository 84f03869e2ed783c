/*
 * Hands each framework message to the registered sink, else to the platform's presenter, else to
 * standard error.
 */
#include "faxor/handling/faxor_message.h"
#include "support/held_locks.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gRouteLock;
TFaxorMessageRoute gRoute;
// The presenter is atomic instead of guarded by gRouteLock, because it is written by one store and
// read by one load.
std::atomic<TFaxorMessageSink> gPresenter{nullptr};

}  // namespace

TFaxorMessageRoute SetFaxorMessageSink(TFaxorMessageSink sink, void* context) {
  TLockHold<std::mutex> hold(gRouteLock);
  const TFaxorMessageRoute previous = gRoute;
  gRoute = {sink, context};
  return previous;
}

void SetFaxorMessagePresenter(TFaxorMessageSink presenter) { gPresenter = presenter; }

void ShowFaxorMessage(const std::string& caption, const std::string& text) {
  // The route is copied under the lock and called after the lock is released, so a sink that calls
  // SetFaxorMessageSink cannot deadlock on the non-recursive mutex.
  TFaxorMessageRoute route;
  {
    TLockHold<std::mutex> hold(gRouteLock);
    route = gRoute;
  }
  if (route.sink != nullptr) {
    route.sink(route.context, caption, text);
  } else if (const TFaxorMessageSink presenter = gPresenter.load()) {
    presenter(nullptr, caption, text);
  } else {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  }
}
