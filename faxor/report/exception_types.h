// The enumerations every part of the crash path shares: the phase of a
// report, what kind of incident it is, where it was caught and the actions
// handlers are told about. Ordinals are fixed (stored and compared by
// value).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

enum TExceptPhase : uint8_t {
  epNotHandledYet, epQuickFiltering, epMainPhase, epPostProcessing, epCompleteReport
};

enum TExceptType : uint8_t { etNormal, etFrozen, etHidden };

enum TExceptSource : uint8_t {
  esManual,
  esAntiFreezeCheck,
  esBcbAbnormalProgramTermination,
  esSysUtilsShowException,
  esApplicationShowException,
  esApplicationHandleException,
  esCGI,
  esISAPI,
  esHttpExtension,
  esIntraweb,
  esTThreadSynchronize,
  esRuntimeError,
  esInitializePackage,
  esExceptProc,
  esSystemExceptionHandler,
  esHidden,
  esThreadFrame,
  esTThreadExecute,
  esUnhandledFilter
};

enum TExceptAction : uint8_t {
  eaSendBugReport, eaSaveBugReport, eaPrintBugReport,
  eaSendBugReport2, eaSaveBugReport2, eaPrintBugReport2,
  eaSendBugReport3, eaSaveBugReport3, eaPrintBugReport3,
  eaShowBugReport, eaHelp,
  eaContinueApplication, eaRestartApplication, eaCloseApplication
};

// The exception an incident is about, as the interceptions hand it on:
// the C++ object when there is one (a ZelException for system exceptions
// that were mapped to an object), and the class and message texts the
// report shows.
struct TExceptObject {
  std::exception_ptr Object;
  std::u16string ExceptClass;
  std::u16string ExceptMessage;
  bool ExtException = false;   // came from outside the language runtime
};
