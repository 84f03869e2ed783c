// Base64 and the cipher, against RFC 4648's examples and the published
// known-answer vectors of the cipher.
#include "support/coding.h"

#include <gtest/gtest.h>

#include "support/cipher.h"
#include "tool/artwork.h"

namespace {

TEST(Base64, EncodesAndDecodesTheRfcExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
}

TEST(Base64, StrictDecodingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9", ""},             // length not a multiple of 4
      {"Zm9vY", ""},
      {"Zm9v\nYmFy", ""},      // 9 characters
      {"Zm9vYm\nF", "foob"},   // stops at the line break; the incomplete byte is dropped
      {"Zg==Zm9v", "f"},       // stops at the padding
      {"Z===", ""},            // six bits make no byte
      {"====", ""},
      {"Zm 9", "f"},           // twelve bits before the blank make one byte
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64Decode(text), bytes) << text;
}

TEST(Base64, ArtworkDecoderKeepsItsOwnRules) {
  // The tool's cover decoder skips what the strict decoder stops at.
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy"), "");
  const std::vector<uint8_t> cover = DecodeArtworkText("Zm9v\nYmFy");
  EXPECT_EQ(std::string(cover.begin(), cover.end()), "foobar");
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

uint32_t Word(std::string_view hex) { return static_cast<uint32_t>(std::stoul(std::string(hex), nullptr, 16)); }

// Eric Young's ECB known-answer vectors as published with the cipher: key,
// plain text, cipher text.
constexpr const char* kEcbVectors[][3] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// The variable-key set: the first n bytes of the key below, plain text
// FEDCBA9876543210.
constexpr const char* kKeyBytes = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
constexpr const char* kVariableKeyVectors[] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
    "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
    "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
    "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
    "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

void ExpectBlock(const TBlowfish& cipher, std::string_view plain, std::string_view expected) {
  uint32_t left = Word(plain.substr(0, 8)), right = Word(plain.substr(8, 8));
  cipher.EncryptBlock(left, right);
  EXPECT_EQ(left, Word(expected.substr(0, 8))) << plain;
  EXPECT_EQ(right, Word(expected.substr(8, 8))) << plain;
  cipher.DecryptBlock(left, right);
  EXPECT_EQ(left, Word(plain.substr(0, 8)));
  EXPECT_EQ(right, Word(plain.substr(8, 8)));
}

TEST(Cipher, PublishedEcbVectors) {
  for (const auto& v : kEcbVectors) ExpectBlock(TBlowfish(FromHex(v[0])), v[1], v[2]);
}

TEST(Cipher, PublishedVariableKeyVectors) {
  for (size_t n = 1; n <= std::size(kVariableKeyVectors); ++n) {
    const std::string key = FromHex(std::string_view(kKeyBytes).substr(0, 2 * n));
    ExpectBlock(TBlowfish(key), "FEDCBA9876543210", kVariableKeyVectors[n - 1]);
  }
}

TEST(Cipher, TextFormsUseBigEndianBlocks) {
  // ECB of the text form is the plain cipher on big-endian words.
  const std::string key = FromHex("0123456789ABCDEF");
  EXPECT_EQ(DecipherText(FromHex("61F9C3802281B096"), key, 0, 0), FromHex("1111111111111111"));
  // A padded one-block text deciphers without its padding.
  const std::string padded = EncipherText("1234567", key, 0, 0);
  ASSERT_EQ(padded.size(), 8u);
  EXPECT_EQ(DecipherText(padded, key, 0, 0), "1234567");
  EXPECT_EQ(EncipherText("12345678", key, 0, 0).size(), 16u);  // a whole block of padding

  // Counter mode: the counter is incremented before the first block and
  // its cipher is the key stream.
  const TBlowfish cipher(key);
  uint32_t left = 0x01234567, right = 0x89ABCDF0;
  cipher.EncryptBlock(left, right);
  const std::string stream = FromHex([&] {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08X%08X", left, right);
    return std::string(hex);
  }());
  const std::string data = "secret";
  std::string expected = data;
  for (size_t i = 0; i < data.size(); ++i) expected[i] = static_cast<char>(data[i] ^ stream[i]);
  EXPECT_EQ(DecipherText(expected, key, 0x01234567, 0x89ABCDEF), data);  // no padding to drop

  for (const std::string text : {"", "a", "password", "a longer stored password \xE9"}) {
    for (const auto [high, low] : {std::pair<uint32_t, uint32_t>{0, 0}, {0, 1}, {0x7F, 0xFFFFFFFF}}) {
      EXPECT_EQ(DecipherText(EncipherText(text, "key", high, low), "key", high, low), text);
    }
  }
  EXPECT_EQ(DecipherText("", key, 0, 0), "");
}

TEST(Cipher, PaddingIsDroppedOnlyWhenWhole) {
  // Counter mode with a known key stream lets the test pick the plain text.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("abc\x03\x03\x03", 6), "abc"},
      {std::string("abc\x02\x03\x03", 6), std::string("abc\x02\x03\x03", 6)},
      {std::string("\x09\x09\x09\x09\x09\x09\x09\x09\x09", 9), std::string(9, '\x09')},
      {std::string("\x02", 1), std::string("\x02", 1)},  // the byte before is missing
      {std::string("\x01", 1), ""},
      {std::string("x\x00", 2), std::string("x\x00", 2)},
  };
  for (const auto& [plain, expected] : cases) {
    // Enciphering in counter mode is its own inverse before the padding.
    const std::string raw = EncipherText(plain, "k", 0, 5);
    const std::string stripped = raw.substr(0, plain.size());
    EXPECT_EQ(DecipherText(stripped, "k", 0, 5), expected);
  }
}

TEST(Cipher, LegacyFormUsesLittleEndianWordsSecondLeft) {
  const std::string key = FromHex("FEDCBA9876543210");
  // Plain 0123456789ABCDEF: left 01234567, right 89ABCDEF, stored as the
  // little-endian right word followed by the little-endian left word.
  std::vector<uint8_t> data = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0xAA, 0xBB};
  LegacyEncipher(data, key);
  const std::vector<uint8_t> expected = {0x8D, 0xA2, 0xA0, 0xC6, 0x0F, 0xAB, 0xCE, 0x0A, 0xAA, 0xBB};
  EXPECT_EQ(data, expected);  // 0ACEAB0F C6A0A28D; the partial block stays
  LegacyDecipher(data, key);
  EXPECT_EQ(data[0], 0xEF);
  EXPECT_EQ(data[7], 0x01);
}

TEST(Cipher, LegacyFormOfManyBlocksEqualsBlockByBlock) {
  // Whole groups of four blocks, a rest of one to three blocks and a
  // partial block: the same as each block alone, both ways.
  const std::string key = "group key";
  const TBlowfish cipher(key);
  for (size_t size : {size_t{32}, size_t{40}, size_t{61}, size_t{96}, size_t{133}}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> expected = data;
    for (size_t at = 0; at + 8 <= size; at += 8) {
      uint8_t* b = expected.data() + at;
      uint32_t right = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
      uint32_t left = b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24;
      cipher.EncryptBlock(left, right);
      for (int k = 0; k < 4; ++k) {
        b[k] = static_cast<uint8_t>(right >> (8 * k));
        b[4 + k] = static_cast<uint8_t>(left >> (8 * k));
      }
    }
    std::vector<uint8_t> enciphered = data;
    LegacyEncipher(enciphered, key);
    EXPECT_EQ(enciphered, expected) << size;
    LegacyDecipher(enciphered, key);
    EXPECT_EQ(enciphered, data) << size;
  }
}

TEST(Cipher, EmptyAndLongKeys) {
  const std::string longKey(100, 'k');
  EXPECT_EQ(DecipherText(EncipherText("x", longKey, 0, 0), longKey.substr(0, 72), 0, 0), "x");
  EXPECT_EQ(DecipherText(EncipherText("x", "", 0, 0), "", 0, 0), "x");
}

}  // namespace
