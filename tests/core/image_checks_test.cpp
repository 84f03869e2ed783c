// The PE checksum, the two-link section comparison and the code ranges that
// symbol tables take from image headers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "faxor/debuginfo/debug_sources.h"
#include "faxor/handling/exception_texts.h"
#include "support/pe_image.h"
#include "tests/core/pe_builder.h"

namespace {

std::string ImageFile() {
  TTestModule m;
  m.Code = {0x55, 0x8B, 0xEC, 0xC3};
  const std::vector<uint8_t> bytes = m.Build();
  return std::string(bytes.begin(), bytes.end());
}

TEST(ImageChecks, CheckSumFoldsCarriesAndAddsTheLength) {
  EXPECT_EQ(ImageFileCheckSum(std::string("\x01\x00\x02\x00", 4)), 3u + 4u);
  EXPECT_EQ(ImageFileCheckSum(std::string("\xFF\xFF\x02\x00\x05", 5)), 2u + 5u + 5u);
  std::string file = ImageFile();
  ASSERT_TRUE(SetImageFileCheckSum(file));
  const uint32_t at = CheckSumFieldOffset(file);
  ASSERT_EQ(at, 0x58u + 64u);
  const uint32_t stored = static_cast<uint8_t>(file[at]) | static_cast<uint8_t>(file[at + 1]) << 8 |
                          static_cast<uint8_t>(file[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(file[at + 3])) << 24;
  EXPECT_EQ(stored, ImageFileCheckSum(file));  // the field itself does not count
  std::string changed = file;
  changed[0x1001] ^= 1;
  EXPECT_NE(ImageFileCheckSum(changed), stored);
  std::string notPe = "plain bytes";
  EXPECT_FALSE(SetImageFileCheckSum(notPe));
}

// An image whose checksum GNU ld computed (fixtures/ld_checksummed.exe: a
// function and a text linked with -nostdlib -s, 16-byte file alignment):
// the build's computation and the start-up check's both give the stored
// value, and the build writes it back unchanged into the zeroed field.
TEST(ImageChecks, CheckSumAsTheLinkerComputedIt) {
  std::ifstream in(std::string(VONTRELL_SOURCE_DIR) + "/tests/core/fixtures/ld_checksummed.exe", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), 816u);
  const uint32_t at = CheckSumFieldOffset(image);
  ASSERT_NE(at, 0u);
  uint32_t stored = 0;
  std::memcpy(&stored, image.data() + at, 4);
  EXPECT_EQ(stored, 0xA5F9u);
  EXPECT_EQ(ImageFileCheckSum(image), stored);
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  EXPECT_EQ(ImageChecksumOffset(bytes, image.size()), at);
  EXPECT_EQ(ImageFileChecksum(bytes, image.size(), at), stored);
  std::string zeroed = image;
  std::fill_n(zeroed.begin() + at, 4, '\0');
  ASSERT_TRUE(SetImageFileCheckSum(zeroed));
  EXPECT_EQ(zeroed, image);
}

TEST(ImageChecks, SectionsBeforeTheResourcesMustNotMove) {
  const std::string a = ImageFile();
  std::string difference;
  EXPECT_TRUE(SameSectionsBeforeResources(a, a, difference));
  std::string code = a;
  code[0x1002] ^= 0x10;
  EXPECT_FALSE(SameSectionsBeforeResources(a, code, difference));
  EXPECT_EQ(difference, "section .text has other bytes");
  std::string moved = a;
  moved[0x58 + 224 + 12 + 1] = 0x20;  // .text's virtual address 0x1000 -> 0x2000
  EXPECT_FALSE(SameSectionsBeforeResources(a, moved, difference));
  EXPECT_EQ(difference, "section .text moved or changed size");
  // Each link stamps its export directory with its own time; nothing else
  // of the exports may differ.
  TTestModule withExports;
  withExports.Code = {0xC3};
  withExports.Exports = {{"zelTraceProcess", 0x1000}};
  const std::vector<uint8_t> exportBytes = withExports.Build();
  const std::string e(exportBytes.begin(), exportBytes.end());
  std::string stamped = e;
  stamped[0x2004] ^= 0x5A;
  EXPECT_TRUE(SameSectionsBeforeResources(e, stamped, difference)) << difference;
  std::string renamed = e;
  renamed[0x200C] ^= 1;  // the export directory's name field
  EXPECT_FALSE(SameSectionsBeforeResources(e, renamed, difference));
  EXPECT_EQ(difference, "section .rdata has other bytes");
  // Sections from the resources on are not compared.
  std::string withResources = a;
  std::copy_n(".rsrc\0\0\0", 8, withResources.begin() + 0x58 + 224 + 40);
  std::string other = withResources;
  other[0x2001] ^= 1;
  EXPECT_TRUE(SameSectionsBeforeResources(withResources, other, difference));
  EXPECT_FALSE(SameSectionsBeforeResources(a, "MZ", difference));
}

TEST(ImageChecks, CodeRangesFromTheHeaders) {
  const std::string file = ImageFile();
  const TBufferImageBytes image(file.data(), file.size());
  TImageRanges r;
  uint32_t count = 0, delta = 99;
  ASSERT_TRUE(ImageRangesOf(image, 0x400000, r, &count, &delta));
  EXPECT_EQ(r.baseOfCode, 0x401000u);
  EXPECT_EQ(r.topOfCode, 0x402000u);
  EXPECT_EQ(r.baseOfData, 0x402000u);
  EXPECT_EQ(r.topOfData, 0x404000u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(delta, 0u);
}

}  // namespace
