/* Faxor for C programs, and for C++ programs of any standard: the calls a
 * program makes to the framework. Linking the CMake target Faxor::faxor
 * (faxor_embed(target settings.txt)) is all it takes to have the framework
 * running; these calls are for what a program adds:
 *
 *   start-up options    where a console program's report goes, on or off
 *   handlers            a procedure of the program called for every incident
 *   reports on demand   the report of the process as it is now
 *   shutdown            undo every interception before the process ends
 *
 * Texts are UTF-8. No call raises or faults out into the program; a call
 * made while the framework is not running answers 0 and does nothing.
 * Compiles as C89 and later and as C++11 and later, with no definition
 * needed (UNICODE or not). */
#ifndef FAXOR_FAXOR_C_H
#define FAXOR_FAXOR_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- State and start-up options -------------------------------------------- */

/* The framework's start-up has run (1 in every program that carries it) /
 * has installed its interceptions (0 when the settings, or FAXOR_OFF in the
 * environment, switch it off: then it reports nothing). */
int faxor_started(void);
int faxor_hooks_installed(void);

/* A console program prints the error text and the bug report of an incident
 * on standard output (the default: FAXOR_STANDARD_OUTPUT) or, for a filter
 * program whose standard output is its data, on standard error. The
 * framework's notes (where a report was saved) follow the same choice. A CGI
 * program's page always goes to standard output. */
#define FAXOR_STANDARD_OUTPUT 1
#define FAXOR_STANDARD_ERROR 2
void faxor_set_console_stream(int stream);
/* A console program's reports go to its console (1, the default), or (0)
 * are shown as a windowed program's are: as the settings' GnShowCfg says
 * (the exception box by default). */
void faxor_set_console_output(int on);

/* Undoes every interception and patch now instead of at the end of the
 * process (which does it anyway); later calls do nothing. */
void faxor_shutdown(void);

/* ---- Handlers ------------------------------------------------------------- */

/* One incident being handled; valid only during the handler's call. */
typedef struct faxor_incident faxor_incident;

/* A handler of the program: called in the framework's handling thread with
 * the incident, the context given at registration, and the handled flag
 * (in and out: set *handled = 1 to take the incident over, so that the
 * framework shows, saves and sends nothing of it). A handler that faults is
 * skipped; the incident goes on. */
typedef void (*faxor_handler)(faxor_incident* incident, int* handled, void* context);

/* The phase of an incident a handler is called in: quick filtering (first,
 * for fast decisions), the main phase (the default), post-processing (after
 * the main phase) and when the bug report is complete. In the last two
 * every handler is called and none takes the incident over. */
#define FAXOR_PHASE_QUICK_FILTERING 1
#define FAXOR_PHASE_MAIN 2
#define FAXOR_PHASE_POST_PROCESSING 3
#define FAXOR_PHASE_COMPLETE_REPORT 4

/* Registers a handler (with its context) for the incidents of the program,
 * or for the exceptions the program itself catches ("hidden"); answers 1
 * when it is registered. Registering the same handler and context again only
 * changes its phase. At most 64 C handlers are registered at a time. */
int faxor_add_exception_handler(faxor_handler handler, void* context, int phase);
int faxor_remove_exception_handler(faxor_handler handler, void* context);
int faxor_add_hidden_exception_handler(faxor_handler handler, void* context);
int faxor_remove_hidden_exception_handler(faxor_handler handler, void* context);

/* What a handler reads of its incident. */
#define FAXOR_EXCEPTION_CLASS 1   /* e.g. "EAccessViolation" */
#define FAXOR_EXCEPTION_MESSAGE 2 /* the exception's message */
#define FAXOR_BUG_REPORT 3        /* the whole bug report (made now if need be) */

/* Copies the text into buffer (at most size - 1 bytes and a zero; nothing
 * with size 0) and answers its whole length in bytes, without the zero: a
 * second call with a buffer of that length + 1 gets it all. */
size_t faxor_incident_text(faxor_incident* incident, int what, char* buffer, size_t size);

/* ---- Reports on demand ------------------------------------------------------- */

/* The bug report of the process as it is now, every thread's stack
 * included, made in the calling thread (nothing shown, saved or sent);
 * buffer and answer as for faxor_incident_text. 0 when the framework does
 * not run or its settings make no reports. Making a report takes a while
 * (a second or more): call it with a buffer large enough, e.g. 256 KB. */
size_t faxor_current_state_report(char* buffer, size_t size);

/* ---- Messages of the framework ------------------------------------------------ */

/* The framework's own messages (its internal errors, the text of a damaged
 * executable) come as message boxes. A program takes them over from the
 * very start, before any code of its own runs, by defining (and so
 * exporting) this function; console programs typically print them:
 *   FAXOR_MESSAGE_SINK void FaxorMessageSink(const char* caption, const char* text) { ... }
 * Caption and text are 8-bit texts of the system code page. */
#ifdef __cplusplus
#define FAXOR_MESSAGE_SINK extern "C" __declspec(dllexport)
#else
#define FAXOR_MESSAGE_SINK __declspec(dllexport)
#endif

#ifdef __cplusplus
}
#endif

#endif /* FAXOR_FAXOR_C_H */
