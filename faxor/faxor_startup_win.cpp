// The start-up object: constructed before every other static object of the
// program (the lowest priority a program may use), destroyed after all of
// them. It connects the framework's layers, then starts the framework.
#include "faxor/faxor_wiring_win.h"
#include "faxor/handling/startup_win.h"

namespace {

struct TFaxorStartupObject {
  TFaxorStartupObject() {
    try {
      ConnectFramework();
      FaxorStartup();
    } catch (...) {
    }
  }
  ~TFaxorStartupObject() {
    try {
      FinishFramework();
    } catch (...) {
    }
  }
};

TFaxorStartupObject startupObject __attribute__((init_priority(101)));

}  // namespace

// Referenced by the framework's link options so that this object is always
// part of a program that links the framework.
extern "C" void FaxorStartupLink() {}
