// The settings stream of a module ("TPF0", class TFaxor, object Faxor, then
// the property list) parsed into a module's property table.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "faxor/settings/property_stream.h"
#include "faxor/settings/property_table.h"

// The bytes a settings stream begins with.
extern const uint8_t kSettingsSignature[17];

struct TSettingsParseResult {
  bool hasSignature = false;  // false: no table (the module has no properties)
  TStreamError error;         // why reading stopped early, if it did
};

// Parses `data` into the record's table (which must be empty): a table of
// 147 entries filled with the properties read. On a bad type byte or data
// that ends inside a property, shows the internal-error message and keeps
// the entries read so far. Returns what happened.
TSettingsParseResult ParseSettingsStream(std::span<const uint8_t> data, TFaxorSettingsModule& record);

// "Internal error: Invalid settings resource ($5)." for a stream fault.
std::string InvalidSettingsMessage(const TStreamError& error);
