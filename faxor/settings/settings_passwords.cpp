#include "faxor/settings/settings_passwords.h"

// Deciphering needs the support library's Base64 and cipher routines; until
// they land, stored passwords stay as they are.
void DecipherSettingsPasswords(TFaxorSettingsModule&) {}
