// Prints the running system's description; the OS tests run it under the
// versions wine can report.
#include <cstdio>

#include "support/system_win.h"
#include "support/text.h"

int main() {
  std::printf("%s\n", TextToUtf8(GetOsInfo().description).c_str());
  return 0;
}
