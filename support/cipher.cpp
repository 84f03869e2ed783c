/*
 * Implements Blowfish and two ways of running it over byte buffers. The constructor mixes key
 * bytes into the P array copied from the included tables. It then rewrites P and all four S-boxes
 * by repeatedly encrypting a running block, so later calls read only p_ and s_. LegacyBlocks
 * serves LegacyEncipher and LegacyDecipher in place, little-endian, and uses the four-block
 * methods for runs of 32 bytes. TextBlocks serves EncipherText and DecipherText on a copy, in ECB
 * with big-endian words or in counter mode, and those two add or strip the trailing padding.
 */
#include "support/cipher.h"

#include <cstring>

namespace {

#include "support/cipher_tables.inc"

// One Blowfish block: two 32-bit halves.
constexpr size_t kBlock = 8;

// Big-endian read: bytes 01 02 03 04 give 0x01020304, where GetLittle gives 0x04030201.
uint32_t GetBig(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBig(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t GetLittle(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
void PutLittle(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Picks the direction for one block; counter mode never uses it because its keystream always comes
// from encryption.
void Crypt(const TBlowfish& cipher, bool encrypt, uint32_t& left, uint32_t& right) {
  if (encrypt) {
    cipher.EncryptBlock(left, right);
  } else {
    cipher.DecryptBlock(left, right);
  }
}

// The cipher is built once per call, and its schedule costs 521 block encryptions (9 for P, 4 ×
// 128 for the S-boxes).
void LegacyBlocks(std::span<uint8_t> data, std::string_view key, bool encrypt) {
  const TBlowfish cipher(key);
  size_t i = 0;
  // Blocks are independent: four at a time, then the rest one by one.
  for (; i + 4 * kBlock <= data.size(); i += 4 * kBlock) {
    uint8_t* b = data.data() + i;
    uint32_t left[4], right[4];
    for (int k = 0; k < 4; ++k) {
      // The word at offset 4 is the left half and the word at offset 0 the right; the write-back
      // uses the same mapping, so a round trip restores the bytes.
      left[k] = GetLittle(b + kBlock * k + 4);
      right[k] = GetLittle(b + kBlock * k);
    }
    if (encrypt) {
      cipher.EncryptBlocks4(left, right);
    } else {
      cipher.DecryptBlocks4(left, right);
    }
    for (int k = 0; k < 4; ++k) {
      PutLittle(b + kBlock * k, right[k]);
      PutLittle(b + kBlock * k + 4, left[k]);
    }
  }
  // Takes the blocks left after the groups of four: with 44 bytes, the groups cover 0-31, this
  // loop covers 32-39, and bytes 40-43 stay unchanged.
  for (; i + kBlock <= data.size(); i += kBlock) {
    uint8_t* b = data.data() + i;
    uint32_t left = GetLittle(b + 4), right = GetLittle(b);
    Crypt(cipher, encrypt, left, right);
    PutLittle(b, right);
    PutLittle(b + 4, left);
  }
}

// ECB with big-endian words, or counter mode (the same in both directions).
std::string TextBlocks(std::string data, const TBlowfish& cipher, bool encrypt, uint32_t counterHigh,
                       uint32_t counterLow) {
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  // Counter 0:0 selects ECB, so counter mode never encrypts counter 0 itself.
  const bool counterMode = counterHigh != 0 || counterLow != 0;
  uint64_t counter = (uint64_t{counterHigh} << 32) | counterLow;
  for (size_t i = 0; i < data.size(); i += kBlock) {
    uint8_t* b = bytes + i;
    // Only the last block can be short; counter mode XORs just n keystream bytes, so its output is
    // as long as its input.
    const size_t n = data.size() - i < kBlock ? data.size() - i : kBlock;
    if (counterMode) {
      // Incremented before use: with counter 0:5 the first block's keystream is the encryption of
      // 0:6, and a carry moves from the low word into the high one.
      ++counter;
      uint32_t left = static_cast<uint32_t>(counter >> 32), right = static_cast<uint32_t>(counter);
      cipher.EncryptBlock(left, right);
      uint8_t stream[kBlock];
      PutBig(stream, left);
      PutBig(stream + 4, right);
      for (size_t k = 0; k < n; ++k) b[k] ^= stream[k];
    } else if (n == kBlock) {
      uint32_t left = GetBig(b), right = GetBig(b + 4);
      Crypt(cipher, encrypt, left, right);
      PutBig(b, left);
      PutBig(b + 4, right);
    }
  }
  return data;
}

}  // namespace

TBlowfish::TBlowfish(std::string_view key) {
  std::memcpy(p_, kInitialP, sizeof p_);
  std::memcpy(s_, kInitialS, sizeof s_);
  // Key bytes cycle: with the key "abc" the first word takes a, b, c, a and the next starts at b;
  // an empty key skips this step, since the cycle would index an empty key.
  if (!key.empty()) {
    const size_t length = key.size() > 72 ? 72 : key.size();
    size_t j = 0;
    for (uint32_t& p : p_) {
      uint32_t word = 0;
      for (int k = 0; k < 4; ++k) {
        word = (word << 8) | static_cast<unsigned char>(key[j]);
        j = j + 1 == length ? 0 : j + 1;
      }
      p ^= word;
    }
  }
  // The schedule chains: each encryption starts from the previous output, and P entries already
  // replaced take part in later ones, so P must come before S-boxes 0 to 3.
  uint32_t left = 0, right = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptBlock(left, right);
    p_[i] = left;
    p_[i + 1] = right;
  }
  for (auto& box : s_) {
    for (int i = 0; i < 256; i += 2) {
      EncryptBlock(left, right);
      box[i] = left;
      box[i + 1] = right;
    }
  }
}

// The four bytes of x, high byte first, index S-boxes 0 to 3; addition mod 2^32 and XOR combine
// the four looked-up words.
uint32_t TBlowfish::F(uint32_t x) const {
  return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

void TBlowfish::EncryptBlock(uint32_t& left, uint32_t& right) const {
  uint32_t l = left, r = right;
  // Each pass does two rounds, so 8 passes give 16 rounds with p_[0] to p_[15]; p_[16] and p_[17]
  // then whiten the swapped halves.
  for (int i = 0; i < 16; i += 2) {
    l ^= p_[i];
    r ^= F(l);
    r ^= p_[i + 1];
    l ^= F(r);
  }
  left = r ^ p_[17];
  right = l ^ p_[16];
}

void TBlowfish::DecryptBlock(uint32_t& left, uint32_t& right) const {
  uint32_t l = left, r = right;
  // Uses P in reverse: i = 17, 15, ..., 3 covers p_[17] down to p_[2], and p_[1] and p_[0] whiten
  // the result, which undoes EncryptBlock.
  for (int i = 17; i > 1; i -= 2) {
    l ^= p_[i];
    r ^= F(l);
    r ^= p_[i - 1];
    l ^= F(r);
  }
  left = r ^ p_[0];
  right = l ^ p_[1];
}

void TBlowfish::EncryptBlocks4(uint32_t (&left)[4], uint32_t (&right)[4]) const {
  uint32_t l[4], r[4];
  for (int k = 0; k < 4; ++k) {
    l[k] = left[k];
    r[k] = right[k];
  }
  // The same rounds as EncryptBlock, each applied to all four blocks before the next, so each
  // result equals a separate EncryptBlock call.
  for (int i = 0; i < 16; i += 2) {
    for (int k = 0; k < 4; ++k) {
      l[k] ^= p_[i];
      r[k] ^= F(l[k]);
    }
    for (int k = 0; k < 4; ++k) {
      r[k] ^= p_[i + 1];
      l[k] ^= F(r[k]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    left[k] = r[k] ^ p_[17];
    right[k] = l[k] ^ p_[16];
  }
}

void TBlowfish::DecryptBlocks4(uint32_t (&left)[4], uint32_t (&right)[4]) const {
  uint32_t l[4], r[4];
  for (int k = 0; k < 4; ++k) {
    l[k] = left[k];
    r[k] = right[k];
  }
  // The same rounds as DecryptBlock, interleaved over the four blocks.
  for (int i = 17; i > 1; i -= 2) {
    for (int k = 0; k < 4; ++k) {
      l[k] ^= p_[i];
      r[k] ^= F(l[k]);
    }
    for (int k = 0; k < 4; ++k) {
      r[k] ^= p_[i - 1];
      l[k] ^= F(r[k]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    left[k] = r[k] ^ p_[0];
    right[k] = l[k] ^ p_[1];
  }
}

void LegacyEncipher(std::span<uint8_t> data, std::string_view key) { LegacyBlocks(data, key, true); }
void LegacyDecipher(std::span<uint8_t> data, std::string_view key) { LegacyBlocks(data, key, false); }

std::string DecipherText(std::string_view data, std::string_view key, uint32_t counterHigh,
                         uint32_t counterLow) {
  if (data.empty()) return {};
  std::string out = TextBlocks(std::string(data), TBlowfish(key), false, counterHigh, counterLow);
  const auto n = static_cast<unsigned char>(out.back());
  // Padding is removed only when n is 1-8, no longer than the output, and all n trailing bytes
  // equal n; otherwise the output is returned whole.
  if (n >= 1 && n <= kBlock && n <= out.size()) {
    bool padding = true;
    for (size_t k = out.size() - n; k < out.size(); ++k) padding = padding && static_cast<unsigned char>(out[k]) == n;
    if (padding) out.erase(out.size() - n);
  }
  return out;
}

std::string EncipherText(std::string_view data, std::string_view key, uint32_t counterHigh,
                         uint32_t counterLow) {
  std::string padded(data);
  // Always adds 1-8 bytes: 16 bytes get eight 0x08 bytes, 13 bytes get three 0x03 bytes, and an
  // empty text becomes one full block.
  const size_t n = kBlock - data.size() % kBlock;
  padded.append(n, static_cast<char>(n));
  return TextBlocks(std::move(padded), TBlowfish(key), true, counterHigh, counterLow);
}
