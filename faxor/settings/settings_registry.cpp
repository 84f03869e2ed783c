/*
 * Keeps the linked list of per-module table records. A module's record is created and parsed on
 * its first reference and counted on every reference. It is unlinked and freed with its table on
 * the last release, and re-read in place on reload.
 */
#include "faxor/settings/settings_registry.h"

#include "faxor/settings/settings_passwords.h"
#include "faxor/settings/settings_stream.h"

void LoadModuleRecord(TFaxorSettingsModule& record, std::span<const uint8_t> resource) {
  ParseSettingsStream(resource, record);
  DecipherSettingsPasswords(record);
}

TFaxorSettingsModule* ReferenceModuleRecord(TFaxorSettingsModule*& first, uintptr_t module,
                                            std::span<const uint8_t> resource) {
  // Walks the links themselves, so a missing module leaves `link` pointing at the final null next
  // field (or at `first`), where the new record is hung.
  TFaxorSettingsModule** link = &first;
  while (*link != nullptr && (*link)->module != module) link = &(*link)->next;
  if (*link == nullptr) {
    auto* record = static_cast<TFaxorSettingsModule*>(SettingsAlloc(sizeof(TFaxorSettingsModule)));
    if (record == nullptr) return nullptr;
    // The record is linked before its table is parsed, so it is in the list even when the resource
    // yields no table.
    record->module = module;
    *link = record;
    LoadModuleRecord(*record, resource);
  }
  ++(*link)->refCount;
  return *link;
}

bool ReleaseModuleRecord(TFaxorSettingsModule*& first, TFaxorSettingsModule* record) {
  if (record == nullptr) return false;
  // A count of 1 or less means this is the last reference.
  if (record->refCount > 1) {
    --record->refCount;
    return false;
  }
  for (TFaxorSettingsModule** link = &first; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  FreeSettingsTable(record->propCap, record->propCount, record->props);
  SettingsFree(record);
  return true;
}

void ReloadModuleRecord(TFaxorSettingsModule& record, std::span<const uint8_t> resource) {
  FreeSettingsTable(record.propCap, record.propCount, record.props);
  LoadModuleRecord(record, resource);
}
