// Stored passwords and packed containers are deciphered from outside data:
// the first byte gives the key length, then the key, two counter words and
// the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const size_t keyLength = data[0] % 80;
  if (size < 9 + keyLength) return 0;
  const std::string_view key(reinterpret_cast<const char*>(data + 1), keyLength);
  uint32_t high, low;
  std::memcpy(&high, data + 1 + keyLength, 4);
  std::memcpy(&low, data + 5 + keyLength, 4);
  if (data[0] & 0x80) high = low = 0;  // ECB as often as counter mode
  const std::string_view text(reinterpret_cast<const char*>(data + 9 + keyLength), size - 9 - keyLength);

  const std::string plain = DecipherText(text, key, high, low);
  if (plain.size() > text.size() || plain.size() + 8 < text.size()) std::abort();
  if (DecipherText(EncipherText(text, key, high, low), key, high, low) != text) std::abort();

  std::vector<uint8_t> block(text.begin(), text.end());
  LegacyDecipher(block, key);
  LegacyEncipher(block, key);
  if (std::string_view(reinterpret_cast<const char*>(block.data()), block.size()) != text) std::abort();
  return 0;
}
