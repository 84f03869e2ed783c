// Opcode tables shared by the decoder and the listing (internal).
#pragma once

#include <cstdint>

extern const uint16_t kOneByteFlags[256];
extern const uint16_t kTwoByteFlags[256];
extern const uint8_t kOneByteMnemonics[256];
extern const uint8_t kTwoByteMnemonics[256];
// Group opcodes F6, F7, D8-DF (in that order): [group][0 memory, 1 register][reg field].
extern const uint16_t kGroupFlags[10][2][8];
// Mnemonic entries by index (1-based; entry 0 is empty).
extern const char* const kMnemonics[242];
