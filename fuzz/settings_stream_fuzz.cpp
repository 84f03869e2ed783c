// The property stream as a damaged or hand-made resource could hold it:
// the generic object reader (form resources) and the settings parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "faxor/handling/faxor_message.h"
#include "faxor/settings/property_stream.h"
#include "faxor/settings/settings_stream.h"

namespace {
void Quiet(void*, const std::string&, const std::string&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetFaxorMessageSink(Quiet);
  const std::span<const uint8_t> bytes(data, size);
  TStreamObject object;
  TStreamError error;
  ReadPropertyStream(bytes, object, error);

  TFaxorSettingsModule record{};
  const TSettingsParseResult result = ParseSettingsStream(bytes, record);
  if (!result.hasSignature && record.props != nullptr) std::abort();
  for (int32_t i = 0; i < record.propCount; ++i) {
    const TFaxorProperty& p = record.props[i];
    if (p.name == nullptr) std::abort();  // a name may hold a NUL byte: its copy ends there
    if (p.typ == ptString) PackedStringText(p.vStr);
  }
  FreeSettingsTable(record.propCap, record.propCount, record.props);
  return 0;
}
