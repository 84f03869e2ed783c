// The calls of faxor/faxor_c.h: thin, guarded passages onto the framework's
// own entry points. Nothing leaves them but their answer.
#include "faxor/faxor_c.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "faxor/faxor.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/trace_win.h"
#include "support/console_win.h"
#include "support/memory_win.h"
#include "support/text.h"

namespace {

// The C handlers: a handler and its context are one registration of the
// pipeline's object-bound kind, whose object is the slot here. Slots are
// plain data (never destroyed); a slot is reused only after its
// registration was removed.
struct TCHandlerSlot {
  faxor_handler handler;
  void* context;
  bool hidden;
  bool used;
};
constexpr int kCHandlerSlots = 64;
TCHandlerSlot cHandlers[kCHandlerSlots];
SRWLOCK cHandlersLock = SRWLOCK_INIT;

// Reads the handler and context out of the slot before calling, so the call uses one consistent
// pair. The incident's bool handled state travels as an int flag in and out: the C handler sees 1
// or 0, and any nonzero value it leaves means handled.
void CallCHandler(void* object, IFaxorException* report, bool& handled) {
  const auto* slot = static_cast<const TCHandlerSlot*>(object);
  const faxor_handler handler = slot->handler;
  void* const context = slot->context;
  if (!handler) return;
  int flag = handled ? 1 : 0;
  handler(reinterpret_cast<faxor_incident*>(report), &flag, context);
  handled = flag != 0;
}

// Adding and removing both build the event from the same slot's address, so a removal names
// exactly the registration its add made.
TExceptEventOO EventOf(TCHandlerSlot& slot) { return {CallCHandler, &slot}; }

// Any number not listed, 0 included, falls to the main phase: for example, phase 7 registers as
// epMainPhase.
TExceptPhase PhaseOf(int phase) {
  switch (phase) {
    case FAXOR_PHASE_QUICK_FILTERING:
      return epQuickFiltering;
    case FAXOR_PHASE_POST_PROCESSING:
      return epPostProcessing;
    case FAXOR_PHASE_COMPLETE_REPORT:
      return epCompleteReport;
    default:
      return epMainPhase;
  }
}

// Hidden is part of the key, so one handler and context may hold two slots, one hidden and one
// not.
TCHandlerSlot* FindSlot(faxor_handler handler, void* context, bool hidden) {
  for (TCHandlerSlot& slot : cHandlers)
    if (slot.used && slot.handler == handler && slot.context == context && slot.hidden == hidden) return &slot;
  return nullptr;
}

// The lock stays held across the pipeline call, so two threads cannot claim the same free slot or
// free a slot in the middle of a registration.
int AddCHandler(faxor_handler handler, void* context, bool hidden, int phase) {
  if (!handler) return 0;
  bool added = false;
  AcquireSRWLockExclusive(&cHandlersLock);
  TCHandlerSlot* slot = FindSlot(handler, context, hidden);
  const bool existing = slot != nullptr;
  // Only when the triple is not registered yet is a free slot searched; with all 64 in use, slot
  // stays null and the answer is 0.
  for (int i = 0; !slot && i < kCHandlerSlots; ++i)
    if (!cHandlers[i].used) slot = &cHandlers[i];
  if (slot) {
    *slot = {handler, context, hidden, true};
    GuardedRun([&] {
      added = hidden ? AddHiddenExceptionHandler(EventOf(*slot), stDontSync, PhaseOf(phase))
                     : AddExceptionHandler(EventOf(*slot), stDontSync, PhaseOf(phase));
    });
    // A new slot whose registration failed, or faulted inside GuardedRun, is given back; an
    // existing one stays used, as its earlier registration still stands.
    if (!added && !existing) slot->used = false;
  }
  ReleaseSRWLockExclusive(&cHandlersLock);
  return added ? 1 : 0;
}

int RemoveCHandler(faxor_handler handler, void* context, bool hidden) {
  bool removed = false;
  AcquireSRWLockExclusive(&cHandlersLock);
  // The slot is released even when the pipeline's removal fails or faults, so the call answers 0
  // yet frees the slot.
  if (TCHandlerSlot* slot = FindSlot(handler, context, hidden)) {
    GuardedRun([&] {
      removed = hidden ? RemoveHiddenExceptionHandler(EventOf(*slot)) : RemoveExceptionHandler(EventOf(*slot));
    });
    // The pipeline may be calling the handler at this moment: the slot
    // keeps its handler until it is registered anew.
    slot->used = false;
  }
  ReleaseSRWLockExclusive(&cHandlersLock);
  return removed ? 1 : 0;
}

// Copies UTF-8 into the caller's buffer, cut to size - 1 bytes and a zero.
size_t GiveText(const std::string& text, char* buffer, size_t size) {
  if (buffer && size > 0) {
    // For example, a 10-byte text and size 4 copy 3 bytes, put the zero at index 3 and answer 10;
    // a second call with size 11 gets it all.
    const size_t count = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = 0;
  }
  return text.size();
}

}  // namespace

extern "C" {

int faxor_started(void) { return FaxorStarted() ? 1 : 0; }
int faxor_hooks_installed(void) { return FaxorHooksInstalled() ? 1 : 0; }

void faxor_set_console_stream(int stream) {
  // Any other value is ignored and leaves the current choice.
  if (stream == FAXOR_STANDARD_OUTPUT || stream == FAXOR_STANDARD_ERROR)
    SetConsoleToStandardError(stream == FAXOR_STANDARD_ERROR);
}

void faxor_set_console_output(int on) { SetConsoleOutput(on != 0); }

void faxor_shutdown(void) { FaxorShutdown(); }

int faxor_add_exception_handler(faxor_handler handler, void* context, int phase) {
  return AddCHandler(handler, context, false, phase);
}
int faxor_remove_exception_handler(faxor_handler handler, void* context) {
  return RemoveCHandler(handler, context, false);
}
int faxor_add_hidden_exception_handler(faxor_handler handler, void* context) {
  // Hidden handlers take no phase argument; they always register for the main phase.
  return AddCHandler(handler, context, true, FAXOR_PHASE_MAIN);
}
int faxor_remove_hidden_exception_handler(faxor_handler handler, void* context) {
  return RemoveCHandler(handler, context, true);
}

size_t faxor_incident_text(faxor_incident* incident, int what, char* buffer, size_t size) {
  // Clearing the buffer first means every early or failed return leaves an empty string in it.
  if (buffer && size > 0) buffer[0] = 0;
  if (!incident) return 0;
  auto* report = reinterpret_cast<IFaxorException*>(incident);
  std::string text;
  // A fault inside the report's calls answers 0; an unknown what leaves text empty, so GiveText
  // also answers 0.
  if (!GuardedRun([&] {
        switch (what) {
          case FAXOR_EXCEPTION_CLASS:
            text = TextToUtf8(report->GetExceptClass());
            break;
          case FAXOR_EXCEPTION_MESSAGE:
            text = TextToUtf8(report->GetExceptMessage());
            break;
          case FAXOR_BUG_REPORT:
            text = TextToUtf8(report->GetBugReport(true));
            break;
          default:
            break;
        }
      }))
    return 0;
  return GiveText(text, buffer, size);
}

size_t faxor_current_state_report(char* buffer, size_t size) {
  if (buffer && size > 0) buffer[0] = 0;
  const TTraceReportMaker maker = TraceReportMaker();
  // The report is made only with interceptions installed and a maker connected; it runs in the
  // calling thread, not the handling thread.
  if (!FaxorHooksInstalled() || !maker) return 0;
  std::string text;
  if (!GuardedRun([&] { text = TextToUtf8(maker()); })) return 0;
  return GiveText(text, buffer, size);
}

}  // extern "C"
