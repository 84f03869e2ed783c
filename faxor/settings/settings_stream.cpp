/*
 * Checks a module's settings resource for its signature bytes and reads the property list that
 * follows them into the record's property table, one property at a time.
 */
#include "faxor/settings/settings_stream.h"

#include <cstring>

#include "faxor/handling/faxor_message.h"
#include "support/text.h"

const uint8_t kSettingsSignature[17] = {'T', 'P', 'F', '0', 6,   'T', 'F', 'a', 'x',
                                        'o', 'r', 5,   'F', 'a', 'x', 'o', 'r'};
namespace {
constexpr size_t kSignatureSize = sizeof kSettingsSignature;

bool HasSettingsSignature(std::span<const uint8_t> data) {
  return data.size() >= kSignatureSize &&
         std::memcmp(data.data(), kSettingsSignature, kSignatureSize) == 0;
}

// Stores one parsed property under its name: integers in the integer slot, booleans as 1 or 0 in
// the other slot, and 8-bit and 16-bit texts as packed strings. False when the table cannot take
// it.
bool AppendProperty(TFaxorSettingsModule& record, const TStreamProperty& prop) {
  const TStreamValue& v = prop.value;
  int32_t index = -1;
  switch (v.kind) {
    case TStreamValueKind::Integer:
      index = AddSettingsProperty(record.propCap, record.propCount, record.props, prop.name,
                                  ptInteger, 0, v.integer, nullptr);
      break;
    case TStreamValueKind::Boolean:
      index = AddSettingsProperty(record.propCap, record.propCount, record.props, prop.name,
                                  ptBoolean, v.boolean ? 1 : 0, 0, nullptr);
      break;
    case TStreamValueKind::AnsiText:
      index = AddSettingsProperty(record.propCap, record.propCount, record.props, prop.name,
                                  ptString, 0, 0, MakePackedAnsiString(v.ansi));
      break;
    case TStreamValueKind::Text:
      index = AddSettingsProperty(record.propCap, record.propCount, record.props, prop.name,
                                  ptString, 0, 0, MakePackedString(v.text));
      break;
  }
  return index >= 0;
}

}  // namespace

std::string InvalidSettingsMessage(const TStreamError& error) {
  // A name that runs past the end has no type byte to show.
  std::string what = "end of data";
  // A fault that read no type byte, other than a bad type, is shown as end of data.
  if (error.typeKnown || error.fault == TStreamFault::InvalidType) {
    what = HexTextA(error.type);
  }
  return "Internal error: Invalid settings resource (" + what + ").";
}

TSettingsParseResult ParseSettingsStream(std::span<const uint8_t> data, TFaxorSettingsModule& record) {
  TSettingsParseResult result;
  // Without the signature the record is left as it was and no table is made.
  if (!HasSettingsSignature(data)) return result;
  result.hasSignature = true;
  record.props = static_cast<TFaxorProperty*>(SettingsAlloc(sizeof(TFaxorProperty) * kInitialPropCapacity));
  // hasSignature is already set, so a failed allocation reports a signature but gives no table.
  if (record.props == nullptr) return result;
  record.propCap = kInitialPropCapacity;
  record.propCount = 0;

  TPropertyStreamReader reader(data.subspan(kSignatureSize));
  uint8_t next = 0;
  // Data that ends where the next name would start ends the list as well.
  while (reader.PeekByte(next) && next != 0) {
    TStreamProperty prop;
    if (!reader.ReadProperty(prop)) {
      result.error = reader.error();
      // The reader counts from after the signature, so adding its size makes the offset relative
      // to the whole resource: a fault at reader offset 3 is reported at 20.
      result.error.offset += kSignatureSize;
      ShowFaxorMessage("Faxor", InvalidSettingsMessage(result.error));
      break;
    }
    // A property the table cannot take ends the reading without a message.
    if (!AppendProperty(record, prop)) break;
  }
  return result;
}
