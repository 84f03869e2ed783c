// UTF-8 texts come from files and the network: any bytes convert, without
// reading outside them, to units that convert back and forth unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::u16string text = Utf8ToText(input);
  if (text.size() > size) std::abort();
  if (Utf8ToText(TextToUtf8(text)) != text) std::abort();
  return 0;
}
