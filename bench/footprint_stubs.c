/* The framework's C calls as a program without the framework has them
 * (nothing runs: every answer is 0), so that bench/footprint.py builds the
 * same program without the framework. */
#include <stddef.h>

#include "faxor/faxor_c.h"

int faxor_started(void) { return 0; }
int faxor_hooks_installed(void) { return 0; }
void faxor_set_console_stream(int stream) { (void)stream; }
void faxor_set_console_output(int on) { (void)on; }
void faxor_shutdown(void) {}
int faxor_add_exception_handler(faxor_handler handler, void* context, int phase) {
  (void)handler, (void)context, (void)phase;
  return 0;
}
int faxor_remove_exception_handler(faxor_handler handler, void* context) {
  (void)handler, (void)context;
  return 0;
}
int faxor_add_hidden_exception_handler(faxor_handler handler, void* context) {
  (void)handler, (void)context;
  return 0;
}
int faxor_remove_hidden_exception_handler(faxor_handler handler, void* context) {
  (void)handler, (void)context;
  return 0;
}
size_t faxor_incident_text(faxor_incident* incident, int what, char* buffer, size_t size) {
  (void)incident, (void)what;
  if (buffer && size) buffer[0] = 0;
  return 0;
}
size_t faxor_current_state_report(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}
