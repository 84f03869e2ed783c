// The framework's cipher: Blowfish (16 rounds, the standard initial tables
// and key schedule, key bytes cycled big-endian into 32-bit words) on
// 8-byte blocks. Nothing here raises.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One keyed cipher. An empty key leaves the initial tables unmixed with key
// bytes (the schedule still runs); keys longer than 72 bytes use their
// first 72.
class TBlowfish {
 public:
  explicit TBlowfish(std::string_view key);
  void EncryptBlock(uint32_t& left, uint32_t& right) const;
  void DecryptBlock(uint32_t& left, uint32_t& right) const;
  // Four independent blocks at once, their rounds interleaved (each block's
  // rounds wait on table look-ups; four chains keep the processor busy).
  void EncryptBlocks4(uint32_t (&left)[4], uint32_t (&right)[4]) const;
  void DecryptBlocks4(uint32_t (&left)[4], uint32_t (&right)[4]) const;

 private:
  uint32_t F(uint32_t x) const;
  uint32_t p_[18];
  uint32_t s_[4][256];
};

// ECB in place over whole blocks, each read as two little-endian words of
// which the second is the left half; a final partial block stays as it is.
// The packed debug-information container uses this form.
void LegacyEncipher(std::span<uint8_t> data, std::string_view key);
void LegacyDecipher(std::span<uint8_t> data, std::string_view key);

// Stored passwords. With both counter words 0: ECB, each block read as two
// big-endian words (the first is the left half); otherwise counter mode
// with the 64-bit big-endian counter counterHigh:counterLow, incremented
// before each block. Deciphering then drops a trailing padding (last byte
// n of 1-8 and the n - 1 bytes before it equal to n); enciphering adds one
// (1-8 bytes, so the ECB form is always whole blocks).
std::string DecipherText(std::string_view data, std::string_view key, uint32_t counterHigh,
                         uint32_t counterLow);
std::string EncipherText(std::string_view data, std::string_view key, uint32_t counterHigh,
                         uint32_t counterLow);
