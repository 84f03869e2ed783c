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
extern const char* const kMnemonics[244];
// The 3DNow! instructions (0F 0F with the suffix byte after the operands):
// suffix byte and mnemonic. Other suffix bytes are invalid.
struct T3DNowName {
  uint8_t Suffix;
  const char* Name;
};
inline constexpr T3DNowName k3DNowNames[] = {
    {0x0C, "pi2fw"},    {0x0D, "pi2fd"},    {0x1C, "pf2iw"},    {0x1D, "pf2id"},  {0x8A, "pfnacc"},
    {0x8E, "pfpnacc"},  {0x90, "pfcmpge"},  {0x94, "pfmin"},    {0x96, "pfrcp"},  {0x97, "pfrsqrt"},
    {0x9A, "pfsub"},    {0x9E, "pfadd"},    {0xA0, "pfcmpgt"},  {0xA4, "pfmax"},  {0xA6, "pfrcpit1"},
    {0xA7, "pfrsqit1"}, {0xAA, "pfsubr"},   {0xAE, "pfacc"},    {0xB0, "pfcmpeq"}, {0xB4, "pfmul"},
    {0xB6, "pfrcpit2"}, {0xB7, "pmulhrw"},  {0xBB, "pswapd"},   {0xBF, "pavgusb"}};
// The mnemonic of a 3DNow! suffix byte, or null when the byte is invalid.
const char* Name3DNow(uint8_t suffix);

// Names of the forms of a 0x0F opcode that the ModR/M byte and the
// mandatory prefix pick where one name per reg field is not enough:
// register forms that are instructions of their own (0F 01 D0 xgetbv,
// 0F C7 /6 rdrand), and forms that a prefix turns into another instruction
// (66 0F AE /6 clwb). The first entry that matches names the form; the
// other forms keep the opcode's mnemonic entry.
struct TFormName {
  uint8_t Opcode;    // the second opcode byte
  uint8_t Prefix;    // the mandatory prefix it needs (0x66, 0xF2, 0xF3), 0 for any, 1 for none
  bool Register;     // register form (mod 3), else memory form
  uint8_t Reg;       // reg field
  int8_t Rm;         // r/m field, -1 for any
  bool Operand;      // the ModR/M operand is written
  const char* Name;
};
// The entry that names a form, or null.
const TFormName* ModRmFormName(uint8_t opcode, uint8_t prefix, bool registerForm, uint8_t reg, uint8_t rm);
