// System exception texts and the image checksum of executable files.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "faxor/handling/exception_texts.h"
#include "pe_builder.h"

TEST(SystemExceptionText, TableTexts) {
  const struct {
    uint32_t code;
    const char16_t* text;
  } cases[] = {
      {0xC000008C, u"Range check error"},
      {0xC000008D, u"Floating point underflow"},
      {0xC0000093, u"Floating point underflow"},
      {0xC000008E, u"Floating point division by zero"},
      {0xC000008F, u"Invalid floating point operation"},
      {0xC0000090, u"Invalid floating point operation"},
      {0xC0000092, u"Invalid floating point operation"},
      {0xC0000091, u"Floating point overflow"},
      {0xC0000094, u"Division by zero"},
      {0xC0000095, u"Integer overflow"},
      {0xC0000096, u"Privileged instruction"},
      {0xC00000FD, u"Stack overflow"},
      {0xC000013A, u"Control-C hit"},
      {0x80000003, u"External exception 80000003"},
      {0xE0ABCDEF, u"External exception E0ABCDEF"},
      {0x00000001, u"External exception 00000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemExceptionText(c.code), c.text) << std::hex << c.code;
}

TEST(SystemExceptionText, AccessViolation) {
  EXPECT_EQ(SystemExceptionText(0xC0000005, 0x401a2b, u"example.exe", false, 0),
            u"Access violation at address $401a2b in module 'example.exe'. Read of address $0");
  EXPECT_EQ(SystemExceptionText(0xC0000005, 0x10001000, u"lib.dll", true, 0xdeadbeef),
            u"Access violation at address $10001000 in module 'lib.dll'. Write of address $deadbeef");
  EXPECT_EQ(SystemExceptionText(0xC0000005, 0x1234, u"", false, 0x1234), u"Access Violation");
}

// Each word is read little-endian, so the bytes 1,0 and 2,0 give the words 1 and 2, which sum to
// 3. The byte length 4 is then added to make 7. The third argument, 100, lies past the data, so no
// word is skipped.
TEST(ImageFileChecksum, WordsCarriesOddByteAndLength) {
  const uint8_t plain[] = {1, 0, 2, 0};
  // The function must return the word sum plus the byte length.
  EXPECT_EQ(ImageFileChecksum(plain, 4, 100), 3u + 4u);
  const uint8_t carry[] = {0xFF, 0xFF, 0x02, 0x00};  // $ffff + 2 folds to 2
  // Adding 0xFFFF and 2 gives 0x10001. Folding the high half back in gives 0x0001 + 1 = 2, and
  // adding the length 4 gives 6.
  EXPECT_EQ(ImageFileChecksum(carry, 4, 100), 2u + 4u);
  const uint8_t odd[] = {1, 0, 7};
  // The trailing odd byte is added as a low byte: 1 + 7 = 8, plus the length 3, gives 11.
  EXPECT_EQ(ImageFileChecksum(odd, 3, 100), 8u + 3u);
  const uint8_t skipped[] = {1, 0, 9, 9, 9, 9, 2, 0};  // the field's 4 bytes left out
  // With the field at 2, bytes 2 to 5 are left out. Words 1 and 2 give 3. The length added is
  // still the full 8, skipped bytes included.
  EXPECT_EQ(ImageFileChecksum(skipped, 8, 2), 3u + 8u);
}

TEST(ImageFileChecksum, ZeroFieldIsNeverCheckedAndAFlippedByteIsFound) {
  std::vector<uint8_t> image = TTestModule{}.Build();
  const size_t offset = ImageChecksumOffset(image.data(), image.size());
  ASSERT_EQ(offset, 0x58u + 64);
  // The flip is made while the field is still 0, so validation must not notice it.
  image[0x1800] ^= 0x20;
  EXPECT_TRUE(ImageFileChecksumValid(image.data(), image.size()));  // field 0
  const uint32_t sum = ImageFileChecksum(image.data(), image.size(), offset);
  // Writing the computed sum into the field makes the stored value match the data, so the next
  // check passes.
  std::memcpy(&image[offset], &sum, 4);
  EXPECT_TRUE(ImageFileChecksumValid(image.data(), image.size()));
  // Once the field holds a sum, one flipped bit elsewhere must make the check fail.
  image[0x1801] ^= 0x01;
  EXPECT_FALSE(ImageFileChecksumValid(image.data(), image.size()));
  // Four bytes are too short for any headers: validation fails and the offset comes back as 0.
  const uint8_t notPe[] = {'M', 'Z', 0, 0};
  EXPECT_FALSE(ImageFileChecksumValid(notPe, sizeof notPe));
  EXPECT_EQ(ImageChecksumOffset(notPe, sizeof notPe), 0u);
}

// The fast sum against the plain definition: carries folded back after
// each addition, the field's words left out.
TEST(ImageFileChecksum, AgreesWithTheWordByWordDefinition) {
  // Words are skipped by their start index alone. With field 1, the word at 0 is still added,
  // while the words at 2 and 4 fall in [1, 5) and are left out.
  auto reference = [](const std::vector<uint8_t>& d, size_t field) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < d.size(); i += 2) {
      if (i >= field && i < field + 4) continue;
      sum += uint32_t(d[i]) | uint32_t(d[i + 1]) << 8;
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < d.size() && !(i >= field && i < field + 4)) {
      sum += d[i];
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + uint32_t(d.size());
  };
  // A fixed seed makes every run produce the same bytes. Each byte is bits 16 to 23 of the state.
  uint32_t state = 12345;
  for (size_t size : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 9u, 64u, 65u, 1001u, 4096u}) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = uint8_t((state = state * 1103515245 + 12345) >> 16);
    // The field offsets include odd ones, one in the middle, and 100000, which is past every size,
    // so nothing is skipped.
    for (size_t field : {size_t(0), size_t(1), size_t(3), size_t(2), size_t(4), size_t(6), size / 2 & ~size_t(1), size_t(100000)})
      EXPECT_EQ(ImageFileChecksum(bytes.data(), bytes.size(), field), reference(bytes, field))
          << size << " " << field;
    std::vector<uint8_t> ones(size, 0xFF);
    // With all bytes 0xFF, every addition overflows 16 bits, so the fold runs on each step.
    EXPECT_EQ(ImageFileChecksum(ones.data(), ones.size(), 0), reference(ones, 0)) << size;
    // Only the field holds bits: the sum of the rest is 0, not $ffff.
    for (size_t field : {size_t(0), size_t(2), size_t(6), size / 2 & ~size_t(1)}) {
      std::vector<uint8_t> zeros(size, 0);
      // For sizes below field + 4 the field runs past the end, so filling stops at the size.
      for (size_t k = field; k < field + 4 && k < size; ++k) zeros[k] = 0xA5;
      EXPECT_EQ(ImageFileChecksum(zeros.data(), zeros.size(), field), reference(zeros, field)) << size << " " << field;
    }
  }
}
