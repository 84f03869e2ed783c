// Faxor, the in-process crash-reporting framework: what a program that
// embeds it uses. Linking the CMake target `faxor` is all it takes to have
// the framework start before the program's own static initialisers and
// catch every unhandled exception of every thread; the settings come from
// the TFAXOR resource (CMake: faxor_embed(target settings.txt)).
//
// This header compiles as C++11 and later with no definition needed
// (UNICODE or not). The report object that handlers receive and the
// handler registration of C++ (IFaxorException, AddExceptionHandler and the
// rest, at the end) need C++17; a program built as C++11 or C++14 registers
// its handlers through the calls of faxor/faxor_c.h, included here.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faxor/faxor_c.h"
#include "support/zel_exception.h"

// An exception that ends an operation silently: never reported; when it
// cannot continue (the main thread) the program ends with exit code 1.
class EAbort : public ZelException {
 public:
  using ZelException::ZelException;
};

// The framework's start-up has run / has installed its interceptions
// (false when the settings switch it off or are missing).
bool FaxorStarted();
bool FaxorHooksInstalled();
// How long the framework's start-up took, in milliseconds.
double FaxorStartupMs();

// Undoes every interception and patch now instead of at the end of the
// process (which does it anyway); later calls do nothing.
void FaxorShutdown();

// The id of the handling thread ("Faxor - HandleExceptionThread") and a
// thread's name as the framework's thread list knows it (empty: none).
DWORD FaxorHandlingThreadId();
std::u16string FaxorThreadName(DWORD threadId);

// The places the framework changed in the process's code and tables, with
// the bytes it replaced and those it wrote.
struct FaxorPatch {
  void* address;
  std::vector<uint8_t> previous, current;
};
std::vector<FaxorPatch> FaxorPatches();

// The framework's own messages go to the program's FaxorMessageSink when
// it defines one: see FAXOR_MESSAGE_SINK in faxor/faxor_c.h.

// Exported by every program that embeds the framework, for other processes
// (through a remote thread): writes a report of the whole process into the
// shared memory "Global\zelTraceProcessMap" (at most bufferSize - 1 bytes
// and a zero), or puts it on the clipboard for bufferSize 0.
extern "C" DWORD WINAPI zelTraceProcess(DWORD bufferSize);

// The framework's inner connections that are missing ("table.entry"), for a
// program's self-test: empty in a framework that is whole.
std::vector<std::string> FaxorUnconnectedHooks();

// Sends a call stack line to the development environment (when one runs).
bool FaxorJumpToIde(const std::u16string& stackLine);

// A library that holds the module's framework resources in another
// language (its settings with their texts, its assistant forms), usually
// resource-only and loaded with LoadLibraryEx(..., LOAD_LIBRARY_AS_DATAFILE):
// from now on they are read there first, and the module's settings at once.
// Without a call, the first use finds such a library beside the module by
// itself: the module's file with its ending replaced by the abbreviation of
// the user interface language ("app.DEU", then "app.DE"). module nullptr:
// the program; resources nullptr: the module's own resources only.
void FaxorSetLanguageModule(HMODULE module, HMODULE resources);

// Handlers of the program, called for every incident with its report
// object (IFaxorException), and their registration: AddExceptionHandler,
// AddActionHandler, AddHiddenExceptionHandler and their Remove... calls.
// A handler that faults or throws is skipped; the incident goes on.
// (C++17 and later; see above.)
#if __cplusplus >= 201703L
#include "faxor/handling/pipeline_win.h"
#endif
