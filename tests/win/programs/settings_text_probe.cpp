// Prints the system's 8-bit code page and the texts of its own settings
// resource (settings_text_probe.txt) as the framework reads them back, in
// UTF-8 with their code units in hexadecimal:
//   acp=932
//   MailSubj=4e2d 4e2d 141
#include <windows.h>

#include <cstdio>
#include <string>

#include "faxor/settings/settings_win.h"
#include "support/text.h"

namespace {

void Print(const char* name, const std::u16string& text) {
  std::string units;
  for (const char16_t c : text) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%s%x", units.empty() ? "" : " ", static_cast<unsigned>(c));
    units += hex;
  }
  std::printf("%s=%s\n", name, units.c_str());
}

}  // namespace

int main() {
  std::printf("acp=%u\n", GetACP());
  const TFaxorPtr<IFaxorModuleSettings> settings = GetModuleSettings(nullptr);
  if (!settings) return 1;
  Print("MailSubj", settings->GetMailSubject());
  Print("MailBody", settings->GetMailBody());
  Print("TitleBar", settings->GetTitleBar());
  std::fflush(stdout);
  return 0;
}
