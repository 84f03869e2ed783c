// The list of module tables that the process-wide registry keeps: finding,
// adding, releasing and re-reading a module's table record. The caller
// holds the registry's lock around every call.
#pragma once

#include <cstdint>
#include <span>

#include "faxor/settings/property_table.h"

// The module's record, referenced once more. A module without a record gets
// a new zero-filled one at the end of the list, with its table parsed (and
// its passwords deciphered) from `resource`. None when out of memory.
TFaxorSettingsModule* ReferenceModuleRecord(TFaxorSettingsModule*& first, uintptr_t module,
                                            std::span<const uint8_t> resource);
// Drops one reference; the last one unlinks the record and frees it with
// its table. True when the record was freed.
bool ReleaseModuleRecord(TFaxorSettingsModule*& first, TFaxorSettingsModule* record);
// Frees the record's table and parses `resource` again.
void ReloadModuleRecord(TFaxorSettingsModule& record, std::span<const uint8_t> resource);
// Parses a settings resource into an empty record's table and deciphers
// its passwords.
void LoadModuleRecord(TFaxorSettingsModule& record, std::span<const uint8_t> resource);
