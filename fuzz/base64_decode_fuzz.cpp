// Base64 texts come from settings and the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string bytes = Base64Decode(input);
  // An input whose length is not a multiple of four must decode to nothing; five bytes, for
  // example, must give an empty result.
  if (size % 4 != 0 && !bytes.empty()) std::abort();
  // Each four characters give at most three bytes, so eight characters allow at most six.
  if (bytes.size() > size / 4 * 3) std::abort();
  // Encoding any bytes and decoding them again must give them back unchanged.
  if (Base64Decode(Base64Encode(input)) != input) std::abort();
  return 0;
}
