// The cover-text path: the raw Cover_Data value as the library could hand it
// over, through picture selection, kind test and decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tool/artwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = SelectCoverPicture(raw);
  const std::string kind = GetArtworkKind(text);
  if (!kind.empty() && kind != "jpg" && kind != "png") std::abort();
  const std::vector<uint8_t> bytes = DecodeArtworkText(text);
  if (bytes.size() > text.size() / 4 * 3 + 2) std::abort();

  std::vector<uint8_t> picture;
  const std::vector<uint8_t> block(data, data + size);
  if (UnwrapFlacPicture(block, picture) && (picture.empty() || picture.size() > size)) std::abort();
  return 0;
}
