// The passwords of a settings resource are stored enciphered (Base64 of
// two counter-mode passes keyed by the server and the account name) and are
// plain text in memory once the table is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "faxor/settings/property_table.h"

// The initial counters of the two passes, the low words of the 64-bit
// counters (the high words are zero): the server-keyed pass and the
// account-keyed pass. Writer (faxor-stream) and reader share them.
constexpr uint32_t kServerPassCounter = 0x46617831;   // "Fax1"
constexpr uint32_t kAccountPassCounter = 0x6f725032;  // "orP2"

// Which options key each enciphered password: the server name (8-bit) and
// the account name (UTF-8).
struct TSettingsPasswordKeys {
  const char* password;
  const char* server;
  const char* account;
};
inline constexpr TSettingsPasswordKeys kSettingsPasswordKeys[] = {
    {"SmtpPassword", "SmtpServer", "SmtpAccount"},
    {"HttpPassword", "HttpServer", "HttpAccount"},
    {"BugTrPassword", "HttpServer", "BugTrAccount"},
};

// Replaces SmtpPassword, HttpPassword and BugTrPassword of the table, when
// not empty, by their deciphered text.
void DecipherSettingsPasswords(TFaxorSettingsModule& record);

// The stored form of a password: padded, enciphered with the account key
// (UTF-8) in the second counter, padded again, enciphered with the server
// key (8-bit) in the first counter, then Base64. False when it cannot be
// done.
bool EncipherSettingsPassword(std::u16string_view password, std::string_view serverKey,
                              std::string_view accountKey, std::string& stored);
// The reverse: the plain password of a stored one (empty when it fails).
std::u16string DecipherSettingsPassword(std::string_view stored, std::string_view serverKey,
                                        std::string_view accountKey);
