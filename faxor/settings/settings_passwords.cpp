/*
 * Converts settings passwords between their stored form and plain text. The stored form is two
 * counter-mode passes, the account-keyed one inside the server-keyed one, with Base64 around the
 * result. A pass over a loaded table replaces each stored password by its plain text.
 */
#include "faxor/settings/settings_passwords.h"

#include "support/cipher.h"
#include "support/coding.h"
#include "support/text.h"

bool EncipherSettingsPassword(std::u16string_view password, std::string_view serverKey,
                              std::string_view accountKey, std::string& stored) {
  const std::string inner = EncipherText(TextToUtf8(password), accountKey, 0, kAccountPassCounter);
  const std::string outer = EncipherText(inner, serverKey, 0, kServerPassCounter);
  // Only an empty outer result counts as failure, and `stored` is left untouched then.
  if (outer.empty()) return false;
  stored = Base64Encode(std::span(reinterpret_cast<const uint8_t*>(outer.data()), outer.size()));
  return true;
}

std::u16string DecipherSettingsPassword(std::string_view stored, std::string_view serverKey,
                                        std::string_view accountKey) {
  // Undoes the steps in reverse order: Base64 first, then the server-keyed pass, then the
  // account-keyed pass.
  const std::string outer = DecipherText(Base64Decode(stored), serverKey, 0, kServerPassCounter);
  return Utf8ToText(DecipherText(outer, accountKey, 0, kAccountPassCounter));
}

void DecipherSettingsPasswords(TFaxorSettingsModule& record) {
  const auto text = [&record](const char* name) {
    const int32_t index = FindSettingsProperty(record.propCount, record.props, name);
    return index < 0 ? std::u16string() : PackedStringText(record.props[index].vStr);
  };
  for (const auto& p : kSettingsPasswordKeys) {
    const int32_t index = FindSettingsProperty(record.propCount, record.props, p.password);
    // Absent or non-text password options are skipped, and so are empty ones, so an unset password
    // stays empty.
    if (index < 0 || record.props[index].typ != ptString) continue;
    const std::u16string stored = PackedStringText(record.props[index].vStr);
    if (stored.empty()) continue;
    // Keys are built as the enciphering side takes them: the stored text and the server name as
    // 8-bit text, the account name as UTF-8.
    const std::u16string plain =
        DecipherSettingsPassword(SettingsAnsiText(stored), SettingsAnsiText(text(p.server)), TextToUtf8(text(p.account)));
    SetPropertyText(record.props[index], MakePackedString(plain));
  }
}
