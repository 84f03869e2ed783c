/*
 * Tests the artwork helpers: Base64 decoding of artwork text with its padding and skipping rules,
 * detection of JPEG and PNG from the raw text's first characters, unwrapping of FLAC picture
 * blocks, and choosing the cover from a " / "-separated list. Inputs are built with Base64Encode
 * and FlacBlock, so the cover cases combine encoding, unwrapping and re-encoding.
 */
#include "tool/artwork.h"

#include <gtest/gtest.h>

#include <random>

#include "support/coding.h"

namespace {

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::vector<uint8_t> ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Inserts CR LF after every `width` characters.
std::string Wrapped(const std::string& text, size_t width) {
  std::string out;
  // Example: Wrapped("abcdefg", 5) gives "abcde\r\nfg\r\n"; every line, the last included, ends in
  // CR LF.
  for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
  return out;
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string bytes;
};

TEST(DecodeArtworkText, FollowsTheGroupRules) {
  // As the cases show, a group holding a pad yields the bytes of the characters before the pad,
  // and the next group starts fresh. For example, "TW=u" yields one byte and "=WFu" none. A final
  // group of three or two characters yields two or one bytes; a lone character yields none.
  const DecodeCase cases[] = {
      {"empty", "", ""},
      {"three bytes", "TWFu", "Man"},
      {"one pad", "TWE=", "Ma"},
      {"two pads", "TQ==", "M"},
      {"padded groups in a row", "TQ==TQ==", "MM"},
      {"pad in the middle of the text", "TWE=TWFu", "MaMan"},
      {"line breaks and blanks dropped", "T\r\nW F\tu", "Man"},
      {"dash, underscore and high bytes dropped", "T-W_F\x80u\xff", "Man"},
      {"only insignificant bytes", "\r\n- _\x90", ""},
      {"final group of three", "TWF", "Ma"},
      {"final group of two", "TW", "M"},
      {"lone final character", "TWFuT", "Man"},
      {"pad first", "=WFuTWFu", "Man"},
      {"pad second", "T=FuTWFu", "Man"},
      {"pad third before a letter", "TW=uTWFu", "MMan"},
      {"all pads", "====", ""},
      {"binary", "AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bytes(DecodeArtworkText(c.text)), c.bytes) << c.name;
  }
}

TEST(DecodeArtworkText, LineBreaksEvery76DecodeLikeOneLine) {
  // A fixed seed keeps the data the same on every run.
  std::mt19937 random(7);
  // Sizes 56 and 57 encode to exactly one 76-character line and 58 to just over one, so wrapping
  // at 76 is tested at and past a line end. A width of 5 also splits groups.
  for (size_t size : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u, 4096u}) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    const std::string text = Base64Encode(data);
    EXPECT_EQ(DecodeArtworkText(text), data) << size;
    EXPECT_EQ(DecodeArtworkText(Wrapped(text, 76)), data) << size;
    EXPECT_EQ(DecodeArtworkText(Wrapped(text, 5)), data) << size;
  }
}

TEST(GetArtworkKind, LooksAtTheRawFirstCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/9j/4AAQSkZJRgABAQ", "jpg"},
      {"iVBORw0KGgoAAAANSUhEUg", "png"},
      {"R0lGODlhAQABAAAAACw=", ""},
      {"\r\n/9j/4AAQ", ""},
      {" iVBORw0K", ""},
      {"/9j", ""},
      {"iVBO", ""},
      {"/9J/4AAQ", ""},
      {"", ""},
  };
  // Matching is on the raw text, so a leading line break or blank, a changed letter case or too
  // short a prefix gives an empty kind.
  for (const auto& [text, kind] : cases) EXPECT_EQ(GetArtworkKind(text), kind) << text;
}

// A FLAC picture block as Ogg files carry it.
std::vector<uint8_t> FlacBlock(uint32_t type, std::string_view mime, std::string_view description,
                               std::string_view data) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  };
  u32(type);
  u32(static_cast<uint32_t>(mime.size()));
  b.insert(b.end(), mime.begin(), mime.end());
  u32(static_cast<uint32_t>(description.size()));
  b.insert(b.end(), description.begin(), description.end());
  // In the FLAC picture layout these four big-endian words are width 64, height 64, colour depth
  // 24 and colour count 0.
  for (uint32_t v : {64u, 64u, 24u, 0u}) u32(v);
  u32(static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The explicit length keeps the embedded zero bytes.
const std::string kJpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00rest of picture", 24);

TEST(UnwrapFlacPicture, TakesThePictureOfAWellFormedBlock) {
  std::vector<uint8_t> picture;
  ASSERT_TRUE(UnwrapFlacPicture(FlacBlock(3, "image/jpeg", "Front cover", kJpeg), picture));
  EXPECT_EQ(Bytes(picture), kJpeg);
}

TEST(UnwrapFlacPicture, RejectsInconsistentBlocks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
  };
  std::vector<uint8_t> trailing = FlacBlock(3, "image/jpeg", "", kJpeg);
  trailing.push_back(0);
  std::vector<uint8_t> hugeMime = FlacBlock(3, "image/jpeg", "", kJpeg);
  // Bytes 4 to 7 hold the MIME length big-endian, so setting the top byte makes the length at
  // least 0xFF000000.
  hugeMime[4] = 0xFF;  // MIME length far beyond the block
  std::vector<uint8_t> hugeDescription = FlacBlock(3, "", "x", kJpeg);
  // With an empty MIME type, the description length sits in bytes 8 to 11. A top byte of 0x7F
  // makes it at least 0x7F000000.
  hugeDescription[8] = 0x7F;
  const Case cases[] = {
      {"empty", {}},
      {"type above 20", FlacBlock(21, "image/jpeg", "", kJpeg)},
      {"link instead of picture", FlacBlock(3, "-->", "", "http://example.invalid/a.jpg")},
      {"empty picture", FlacBlock(3, "image/jpeg", "", "")},
      {"bytes after the picture", trailing},
      {"MIME length past the end", hugeMime},
      {"description length past the end", hugeDescription},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> picture;
    EXPECT_FALSE(UnwrapFlacPicture(c.block, picture)) << c.name;
  }
  // Every truncation of a good block is rejected.
  const std::vector<uint8_t> good = FlacBlock(3, "image/png", "d", kJpeg);
  // Every length from 0 up to one byte short of the full block must fail.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> picture;
    EXPECT_FALSE(UnwrapFlacPicture({good.begin(), good.begin() + n}, picture)) << n;
  }
}

TEST(SelectCoverPicture, PicksTheFirstPictureAndUnwrapsFlacBlocks) {
  const std::string jpegText = Base64Encode(ToBytes(kJpeg));
  const std::string other = Base64Encode(ToBytes("\x89PNG\r\n\x1a\n......"));
  const std::string block = Base64Encode(FlacBlock(3, "image/jpeg", "Front cover", kJpeg));
  std::vector<uint8_t> truncatedBlock = FlacBlock(3, "image/jpeg", "Front cover", kJpeg);
  // Dropping three bytes of the picture makes the block inconsistent, so it is not unwrapped and
  // comes back as given.
  truncatedBlock.erase(truncatedBlock.end() - 3, truncatedBlock.end());
  const std::string truncated = Base64Encode(truncatedBlock);
  // The big-endian type 3 fills the first four bytes as 00 00 00 03; this checks that the encoded
  // block text begins with their Base64 form.
  ASSERT_TRUE(block.starts_with("AAAAAw"));

  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {jpegText, jpegText},
      {jpegText + " / " + other, jpegText},
      {other + " / " + jpegText + " / " + other, other},
      {block, jpegText},
      {block + " / " + other, jpegText},
      {truncated, truncated},
      {"AAAA", "AAAA"},
      // A picture the library could not read leaves an empty or blank entry.
      {" / " + jpegText, jpegText},
      {"  / " + jpegText, jpegText},
      {" /  / \r\n / " + other + " / " + jpegText, other},
      {" / " + block, jpegText},
      {" / ", ""},
      {" ", ""},
  };
  for (const auto& [data, expected] : cases) EXPECT_EQ(SelectCoverPicture(data), expected) << data;
}

}  // namespace
