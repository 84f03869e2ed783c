// Reading a PackedString block of any content and size, and packing texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faxor/settings/property_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* block = reinterpret_cast<const char*>(data);
  ReadPackedString(block, size);

  // Any text packs and reads back unchanged.
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  const char* packed = MakePackedString(text);
  if (PackedStringText(packed) != text) std::abort();
  SettingsFree(packed);
  return 0;
}
