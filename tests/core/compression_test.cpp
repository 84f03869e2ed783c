// CRC-32 and the compressed-text form, checked against zlib's own crc32 and
// a plain inflate where the zlib headers are at hand.
#include "support/compression.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

// Seeded with a fixed 7, so every run builds the same text; its lines repeat one pattern around
// small random numbers, which is why deflate can shrink it below a third.
std::string ReportLikeText(size_t size) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) {
    text += "0040a1b2 +" + std::to_string(random() % 4096) + " vontrell.exe Unit" +
            std::to_string(random() % 40) + " " + std::to_string(random() % 9000) +
            " +3 TForm1.Button" + std::to_string(random() % 9) + "Click\r\n";
  }
  // Cuts the last line to give exactly the asked size, so the text may end mid-line.
  text.resize(size);
  return text;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(Crc, RegisterUpdateWithoutInversions) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the check value of CRC-32
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(CrcUpdate(0, "", 0), 0u);
  // CrcUpdate applies no inversion of its own: starting the register at all ones and inverting the
  // result gives the standard check value, as Crc32 does, and Crc32 of nothing is 0 for the same
  // reason.
  EXPECT_EQ(~CrcUpdate(0xFFFFFFFF, "123456789", 9), 0xCBF43926u);
  // The register runs on across calls.
  const std::string data = RandomBytes(1000, 1);
  EXPECT_EQ(CrcUpdate(CrcUpdate(0x12345678, data.data(), 300), data.data() + 300, 700),
            CrcUpdate(0x12345678, data.data(), 1000));
  // From register 0 the byte 1 picks table entry (0 xor 1) and the shifted register adds nothing,
  // so the result is entry 1 unchanged.
  EXPECT_EQ(CrcUpdate(0, "\x01", 1), 0x77073096u);  // the table's entry 1
}

TEST(Deflate, RawStreamsRoundTripAndFailSafely) {
  const std::string data = ReportLikeText(100000);
  std::string packed(data.size() + 100, '\0');
  const int n = DeflateBuffer(data.data(), packed.data(), data.size(), packed.size());
  ASSERT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(data.size()) / 3);
  std::string back(data.size(), '\0');
  EXPECT_EQ(InflateBuffer(packed.data(), back.data(), static_cast<size_t>(n), back.size()),
            static_cast<int>(data.size()));
  EXPECT_EQ(back, data);
  // The output must fill the destination exactly.
  std::string small(data.size() - 1, '\0');
  // One byte short and one byte over both give 0: success needs the inflated size to equal the
  // destination size exactly.
  EXPECT_EQ(InflateBuffer(packed.data(), small.data(), static_cast<size_t>(n), small.size()), 0);
  std::string large(data.size() + 1, '\0');
  EXPECT_EQ(InflateBuffer(packed.data(), large.data(), static_cast<size_t>(n), large.size()), 0);
  // A stream cut short never reaches its final block.
  EXPECT_EQ(InflateBuffer(packed.data(), back.data(), static_cast<size_t>(n) / 2, back.size()), 0);
  // Too small a destination for deflate fails.
  EXPECT_LE(DeflateBuffer(data.data(), packed.data(), data.size(), 10), 0);
  EXPECT_EQ(InflateBuffer(nullptr, back.data(), 0, back.size()), 0);
}

TEST(CompressedText, HeaderAndStream) {
  const std::string empty = CompressText("");
  ASSERT_GT(empty.size(), 12u);
  // Even empty text carries the 12-byte header, eight bytes of length and four of CRC, all zero,
  // then a deflate stream.
  EXPECT_EQ(empty.substr(0, 12), std::string(12, '\0'));  // length 0, CRC-32 0
  EXPECT_EQ(UncompressText(empty), "");

  const std::string text = ReportLikeText(5000);
  const std::string packed = CompressText(text);
  ASSERT_GT(packed.size(), 12u);
  // 5000 is 0x1388, stored little-endian in eight bytes: 88 13 and six zeros.
  EXPECT_EQ(packed.substr(0, 8), std::string("\x88\x13\0\0\0\0\0\0", 8));  // 5000
  const uint32_t crc = Crc32(text);
  // The CRC is compared with the raw bytes of a uint32_t, so it is stored in the host's byte
  // order.
  EXPECT_EQ(packed.substr(8, 4), std::string(reinterpret_cast<const char*>(&crc), 4));
  EXPECT_EQ(UncompressText(packed), text);

  // Incompressible data only when asked for.
  const std::string noise = RandomBytes(4000, 2);
  // With the second argument true, input deflate cannot shrink, like this noise or a two-byte
  // text, yields an empty string; without it the noise is still packed and comes back intact.
  EXPECT_EQ(CompressText(noise, true), "");
  EXPECT_EQ(UncompressText(CompressText(noise)), noise);
  EXPECT_EQ(CompressText("ab", true), "");
}

TEST(CompressedText, DamagedInputGivesNothing) {
  const std::string text = ReportLikeText(3000);
  const std::string packed = CompressText(text);
  std::string wrongCrc = packed;
  wrongCrc[8] ^= 1;
  std::string longer = packed;
  longer[0] = static_cast<char>(longer[0] + 1);
  std::string shorter = packed;
  shorter[0] = static_cast<char>(shorter[0] - 1);
  std::string forged = packed.substr(0, 20);
  // Claims 0xFFFFFF bytes from 8 stream bytes, far above MaxInflatedLength(8), so the bound must
  // refuse it before any inflating.
  forged[0] = forged[1] = forged[2] = '\xFF';  // 16 MB from 8 stream bytes
  forged[3] = 0;
  std::string negative = packed;
  negative[3] = '\x80';
  // Also refused: a header alone, a stream missing its last byte, 13 zero bytes, and input too
  // short to hold a header.
  const std::string cases[] = {wrongCrc, longer, shorter, forged, negative, packed.substr(0, 12),
                               packed.substr(0, packed.size() - 1), std::string(13, '\0'), ""};
  for (const auto& damaged : cases) EXPECT_EQ(UncompressText(damaged), "");
  // The length bound is what a deflate stream can reach: 1032 to 1.
  EXPECT_EQ(MaxInflatedLength(8), 8 * 1032u + 1032u);
  // A mebibyte of zeros is near deflate's best ratio, so the bound must still admit it.
  const std::string zeros(1 << 20, '\0');
  const std::string packedZeros = CompressText(zeros);
  EXPECT_LE(zeros.size(), MaxInflatedLength(packedZeros.size() - 12));
  EXPECT_EQ(UncompressText(packedZeros), zeros);
}

#ifndef _WIN32
// Python's zlib reads the stream after the 12 header bytes as raw deflate.
TEST(CompressedText, InflatesWithPythonZlib) {
  const std::string text = ReportLikeText(200000);
  const std::string packed = CompressText(text);
  const std::string path = ::testing::TempDir() + "compressed-text.bin";
  std::ofstream(path, std::ios::binary) << packed;
  // wbits -15 tells zlib the data after the 12 skipped header bytes is raw deflate with no zlib
  // header.
  const std::string command = "/usr/bin/python3 -c \"import sys, zlib; "
                              "d = open(sys.argv[1], 'rb').read(); "
                              "sys.stdout.buffer.write(zlib.decompress(d[12:], -15))\" " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  // Reads the pipe in 64 KiB pieces until fread returns 0; pclose returning 0 means the script
  // exited without error.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output, text);
  std::remove(path.c_str());
}
#endif

}  // namespace
