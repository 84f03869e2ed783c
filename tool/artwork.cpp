#include "tool/artwork.h"

#include <array>

#include "support/coding.h"

namespace {

constexpr uint8_t kSkip = kBase64Skip;  // insignificant byte
constexpr uint8_t kPad = kBase64Pad;    // "="
constexpr const std::array<uint8_t, 256>& kDecode = kBase64Values;

// Writes the bytes of one group of `count` significant values (2..4 give
// output; see DecodeArtworkText for the rules).
uint8_t* EmitGroup(const uint8_t* g, int count, uint8_t* o) {
  if (count < 2 || g[0] == kPad || g[1] == kPad) return o;
  *o++ = static_cast<uint8_t>((g[0] << 2) | (g[1] >> 4));
  if (count == 2 || g[2] == kPad) return o;
  *o++ = static_cast<uint8_t>(((g[1] & 15) << 4) | (g[2] >> 2));
  if (count == 3 || g[3] == kPad) return o;
  *o++ = static_cast<uint8_t>(((g[2] & 3) << 6) | g[3]);
  return o;
}

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::vector<uint8_t> DecodeArtworkText(std::string_view text) {
  // Every four significant characters give at most three bytes, a final
  // incomplete group at most two.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = p + text.size();
  uint8_t group[4];
  int k = 0;
  while (p < end) {
    if (k == 0) {
      // Whole groups of four alphabet characters, the common case.
      while (end - p >= 4) {
        const uint32_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
        if ((a | b | c | d) >= kPad) break;
        const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const uint8_t v = kDecode[*p++];
    if (v == kSkip) continue;
    group[k++] = v;
    if (k == 4) {
      o = EmitGroup(group, 4, o);
      k = 0;
    }
  }
  o = EmitGroup(group, k, o);
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string GetArtworkKind(std::string_view coverText) {
  if (coverText.starts_with("/9j/")) return "jpg";
  if (coverText.starts_with("iVBOR")) return "png";
  return {};
}

std::u16string ArtworkExtension(std::string_view kind) {
  if (kind == "jpg") return u".jpg";
  if (kind == "png") return u".png";
  return {};
}

bool UnwrapFlacPicture(const std::vector<uint8_t>& block, std::vector<uint8_t>& picture) {
  const uint8_t* p = block.data();
  uint64_t left = block.size();
  // Reads one 32-bit field; false when the block ends first.
  auto field = [&](uint32_t& value) {
    if (left < 4) return false;
    value = ReadBigEndian32(p);
    p += 4;
    left -= 4;
    return true;
  };
  uint32_t type = 0, mimeLength = 0, descriptionLength = 0, unused = 0, dataLength = 0;
  if (!field(type) || type > 20) return false;
  if (!field(mimeLength) || mimeLength > left) return false;
  const std::string_view mime(reinterpret_cast<const char*>(p), mimeLength);
  if (mime == "-->") return false;  // the picture is only a link
  p += mimeLength;
  left -= mimeLength;
  if (!field(descriptionLength) || descriptionLength > left) return false;
  p += descriptionLength;
  left -= descriptionLength;
  for (int i = 0; i < 4; ++i) {  // width, height, depth, colour count
    if (!field(unused)) return false;
  }
  if (!field(dataLength) || dataLength == 0 || dataLength != left) return false;
  picture.assign(p, p + dataLength);
  return true;
}

std::string SelectCoverPicture(std::string_view coverData) {
  // The library lists a picture it could not read (a blank tag value) as an
  // entry without Base64 text: the first picture is the first entry with it.
  const auto hasText = [](std::string_view entry) {
    for (const unsigned char c : entry)
      if (kDecode[c] < kPad) return true;
    return false;
  };
  std::string_view first;
  for (size_t at = 0;;) {
    const size_t next = coverData.find(" / ", at);
    first = coverData.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (hasText(first) || next == std::string_view::npos) break;
    at = next + 3;
  }
  if (!hasText(first)) return {};
  // A FLAC picture block begins with a 32-bit picture type of at most 20,
  // whose three zero bytes read "AAAA" in Base64.
  if (first.starts_with("AAAA")) {
    std::vector<uint8_t> picture;
    if (UnwrapFlacPicture(DecodeArtworkText(first), picture)) return Base64Encode(picture);
  }
  return std::string(first);
}
