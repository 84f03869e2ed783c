#include "faxor/settings/settings_passwords.h"

// Deciphering needs the support library's Base64 and cipher routines; until
// they land, stored passwords stay as they are.
void DecipherSettingsPasswords(TFaxorSettingsModule&) {}

bool EncipherSettingsPassword(std::u16string_view, std::string_view, std::string_view, std::string&) {
  return false;
}

std::u16string DecipherSettingsPassword(std::string_view, std::string_view, std::string_view) { return {}; }
