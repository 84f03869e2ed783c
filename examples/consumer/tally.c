/* tally: a C program that embeds Faxor (faxor/faxor_c.h) and fails on
 * command.
 *
 *   tally status          whether the framework runs; exit code 0
 *   tally sum-nowhere     a handler is registered, then a column at address
 *                         0 is summed in the main thread: an access
 *                         violation (exit code 1); the handler prints the
 *                         incident's class and message first
 *   tally filter          a filter: numbers from standard input, their
 *                         running sums on standard output; the framework's
 *                         report goes to standard error, so that the data
 *                         stays clean. A line "nowhere" sums address 0.
 *   tally state           the report of the process as it is now: its
 *                         length and its first line; exit code 0
 *
 * Faxor prints its error text and the bug report on standard output (or
 * standard error, see filter) and appends the report to tally_bugreport.txt
 * beside the program (tally_settings.txt). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "columns.h"
#include "faxor/faxor_c.h"

static void Say(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

/* What the program's handler is told of an incident. */
static void OnIncident(faxor_incident* incident, int* handled, void* context) {
  char kind[128], message[512];
  faxor_incident_text(incident, FAXOR_EXCEPTION_CLASS, kind, sizeof kind);
  faxor_incident_text(incident, FAXOR_EXCEPTION_MESSAGE, message, sizeof message);
  printf("%s: %s: %s\n", (const char*)context, kind, message);
  fflush(stdout);
  (void)handled; /* the framework goes on as its settings say */
}

static long* volatile nowhere = NULL;

static int Filter(void) {
  char line[128];
  long sum = 0;
  faxor_set_console_stream(FAXOR_STANDARD_ERROR);
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "nowhere", 7) == 0) {
      sum += SumColumn(nowhere, 3);
    } else {
      sum += atol(line);
    }
    printf("%ld\n", sum);
    fflush(stdout);
  }
  return 0;
}

static int State(void) {
  const size_t size = 1 << 20;
  char* report = (char*)malloc(size);
  size_t length;
  char* end;
  if (!report) return 1;
  length = faxor_current_state_report(report, size);
  end = strchr(report, '\n');
  if (end) *end = 0;
  printf("state report: %u bytes\n", (unsigned)length);
  printf("first line: %s\n", report);
  free(report);
  return length > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const char* command = argc > 1 ? argv[1] : "status";
  if (strcmp(command, "status") == 0) {
    Say(faxor_started() && faxor_hooks_installed() ? "faxor: running" : "faxor: off");
  } else if (strcmp(command, "sum-nowhere") == 0) {
    if (!faxor_add_exception_handler(OnIncident, "tally's handler", FAXOR_PHASE_MAIN)) Say("no handler");
    printf("sum %ld\n", SumColumn(nowhere, 3));
  } else if (strcmp(command, "filter") == 0) {
    return Filter();
  } else if (strcmp(command, "state") == 0) {
    return State();
  } else {
    Say("usage: tally status|sum-nowhere|filter|state");
    return 2;
  }
  Say("tally done");
  return 0;
}
