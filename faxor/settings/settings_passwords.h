// The passwords of a settings resource are stored enciphered (Base64 of
// two counter-mode passes keyed by the server and the account name) and are
// plain text in memory once the table is loaded.
#pragma once

#include <cstdint>
#include <string>

#include "faxor/settings/property_table.h"

// The initial counters of the two passes (the other counter word is zero):
// the server-keyed pass and the account-keyed pass.
constexpr uint32_t kServerPassCounter = 0x46617831;   // "Fax1"
constexpr uint32_t kAccountPassCounter = 0x6f725032;  // "orP2"

// Replaces SmtpPassword, HttpPassword and BugTrPassword of the table, when
// not empty, by their deciphered text.
void DecipherSettingsPasswords(TFaxorSettingsModule& record);
