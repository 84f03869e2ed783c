// Opcode tables of the x86 decoder and the listing: per opcode a flag word
// (operand kinds, ModR/M class, immediate, registers written; see
// x86_decoder.h) and a mnemonic index. 0x0F 0x0B (UD2) is a valid
// instruction: compilers put it on paths that must trap, and the function
// around it must stay analysable; so are UD0 (0F FF) and UD1 (0F B9), which
// take a ModR/M byte. Where the processor's manual and an opcode map
// differ, the tables follow the processor: 0F 19..0F 1E and 0F 18 /4../7
// are hint NOPs with a ModR/M byte, F6 /1 and F7 /1 are test. The x87
// register forms that the manuals leave out carry the names processors
// run them as (fxch, fcomp, fstp; D9 D8+i is fstpnce).
#include "faxor/analysis/x86_tables.h"

// Indexed by the first opcode byte, 16 entries per source row, with the row's high nibble in its
// trailing comment. A word splits the way the accessors in x86_decoder.h read it: 0x42E4 gives
// FlagRegKind 4, FlagModRmClass 4, both size-follows-prefix bits, FlagSwapped, FlagImmKind 0 and
// FlagWrites 2. The ten group opcodes F6, F7 and D8–DF are the only entries holding 0x0008; their
// real words are in kGroupFlags. The FlagRelative bit is set only in 70–7F, E0–E3, E8, E9 and EB.
// FlagImmKind is 1 for the 0x1400 entries and 3 for the 0x1C00 ones (E8, E9).
const uint16_t kOneByteFlags[256] = {
    0x4211, 0x42e4, 0x2011, 0x20e4, 0x8401, 0x8c42, 0x0000, 0x0000, 0x4211, 0x42e4, 0x2011, 0x20e4, 0x8401, 0x8c42, 0x0000, 0x0000,  // 0_
    0x4211, 0x42e4, 0x2011, 0x20e4, 0x8401, 0x8c42, 0x0000, 0x0000, 0x4211, 0x42e4, 0x2011, 0x20e4, 0x8401, 0x8c42, 0x0000, 0x0000,  // 1_
    0x4211, 0x42e4, 0x2011, 0x20e4, 0x8401, 0x8c42, 0x0000, 0x8000, 0x4211, 0x42e4, 0x2011, 0x20e4, 0x8401, 0x8c42, 0x0000, 0x8000,  // 2_
    0x4211, 0x42e4, 0x2011, 0x20e4, 0x8401, 0x8c42, 0x0000, 0x8000, 0x0211, 0x02e4, 0x0011, 0x00e4, 0x0401, 0x0c42, 0x0000, 0x8000,  // 3_
    0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,  // 4_
    0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,  // 5_
    0x0000, 0x8000, 0x00e4, 0x421a, 0x0000, 0x0000, 0x0000, 0x0000, 0x0c00, 0x2ce4, 0x0400, 0x24e4, 0x0000, 0x0000, 0x0000, 0x0000,  // 6_
    0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400,  // 7_
    0x0510, 0x0da0, 0x0510, 0x05a0, 0x0211, 0x02e4, 0xa011, 0xa0e4, 0x4211, 0x42e4, 0x2011, 0x20e4, 0x42e3, 0x20e4, 0x01db, 0x01a0,  // 8_
    0x0000, 0xe046, 0xe046, 0xe046, 0xe046, 0xe046, 0xe046, 0xe046, 0x8000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x8000,  // 9_
    0x8101, 0x8142, 0x0301, 0x0342, 0x0000, 0x0000, 0x0000, 0x0000, 0x0401, 0x0c42, 0x0000, 0x0000, 0x8000, 0x8000, 0x0000, 0x0000,  // A_
    0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6c45, 0x6c45, 0x6c45, 0x6c45, 0x6c45, 0x6c45, 0x6c45, 0x6c45,  // B_
    0x4510, 0x45a0, 0x0800, 0x0000, 0x20e4, 0x20e4, 0x4510, 0x4da0, 0x0000, 0x0000, 0x0800, 0x0000, 0x0000, 0x0400, 0x0000, 0x0000,  // C_
    0x4110, 0x41a0, 0x4110, 0x41a0, 0x8400, 0x8400, 0x0000, 0x8000, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008,  // D_
    0x1400, 0x1400, 0x1400, 0x1400, 0x8401, 0x8442, 0x0601, 0x0642, 0x1c00, 0x1c00, 0x0000, 0x1400, 0x8007, 0x8047, 0x0207, 0x0247,  // E_
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0008, 0x0008, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x4110, 0x01a0,  // F_
};

// Indexed by the byte after 0x0F and laid out like kOneByteFlags. The entries holding
// kInvalidFlags (0xFFFF) are 04, 0A, 0C, 24–27, 36–3F, 78–7B and B8. 0B (UD2), B9 and FF keep
// ordinary words so that those bytes decode as instructions. The sixteen 8x entries are 0x1C00,
// the same word as E8 and E9 in the one-byte table, and they are the only entries here with the
// FlagRelative bit.
const uint16_t kTwoByteFlags[256] = {
    0x0118, 0x0018, 0x20e4, 0x20e4, 0xffff, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0xffff, 0x0000, 0xffff, 0x0110, 0x0000, 0x052d,  // 0_
    0x003f, 0x023f, 0x003f, 0x023f, 0x003f, 0x003f, 0x003f, 0x023f, 0x0110, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120,  // 1_
    0x4223, 0x4223, 0x0023, 0x0023, 0xffff, 0xffff, 0xffff, 0xffff, 0x003f, 0x023f, 0x002f, 0x023f, 0x003d, 0x003d, 0x003f, 0x003f,  // 2_
    0x0000, 0x8000, 0x8000, 0x8000, 0x0000, 0x0000, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,  // 3_
    0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4, 0x20e4,  // 4_
    0x403c, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f, 0x003f,  // 5_
    0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x0065, 0x00ed,  // 6_
    0x04ed, 0x04a8, 0x04a8, 0x04a8, 0x00ed, 0x00ed, 0x00ed, 0x0000, 0xffff, 0xffff, 0xffff, 0xffff, 0x00ff, 0x00ff, 0x0265, 0x02ed,  // 7_
    0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00,  // 8_
    0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110,  // 9_
    0x0000, 0x0000, 0x8000, 0x02e4, 0x47e4, 0x43e4, 0xc211, 0xc2e4, 0x0000, 0x0000, 0x0000, 0x42e4, 0x47e4, 0x43e4, 0x0020, 0x20e4,  // A_
    0xc211, 0xc2e4, 0x20e4, 0x42e4, 0x20e4, 0x20e4, 0x2154, 0x215c, 0xffff, 0x00e4, 0x05a0, 0x42e4, 0x20e4, 0x20e4, 0x2154, 0x215c,  // B_
    0xa211, 0xa2e4, 0x043f, 0x0224, 0x0465, 0x24ac, 0x043f, 0x0128, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005,  // C_
    0x00ff, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x02ed, 0x20ac, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed,  // D_
    0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x003f, 0x02ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed,  // E_
    0x003f, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00ed, 0x00e4,  // F_
};

// Each entry is an index into kMnemonics, and every index in these tables must stay below 244, the
// size of that array. Index 0, the empty entry, is held only by the escape byte 0x0F and the
// prefix bytes 26, 2E, 36, 3E, 64–67, F0, F2 and F3. Opcodes that decode alike share one index:
// 80–83 share one, C0, C1 and D0–D3 another, F6 and F7 another, and FE and FF another. Each x87
// escape D8–DF has an index of its own.
const uint8_t kOneByteMnemonics[256] = {
    6, 6, 6, 6, 6, 6, 195, 192, 87, 87, 87, 87, 87, 87, 195, 0,  // 0_
    5, 5, 5, 5, 5, 5, 195, 192, 162, 162, 162, 162, 162, 162, 195, 192,  // 1_
    8, 8, 8, 8, 8, 8, 0, 36, 173, 173, 173, 173, 173, 173, 0, 37,  // 2_
    188, 188, 188, 188, 188, 188, 0, 1, 26, 26, 26, 26, 26, 26, 0, 4,  // 3_
    46, 46, 46, 46, 46, 46, 46, 46, 38, 38, 38, 38, 38, 38, 38, 38,  // 4_
    151, 151, 151, 151, 151, 151, 151, 151, 124, 124, 124, 124, 124, 124, 124, 124,  // 5_
    196, 193, 11, 10, 0, 0, 0, 0, 151, 44, 151, 44, 47, 199, 90, 198,  // 6_
    54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54,  // 7_
    222, 222, 222, 222, 178, 178, 186, 186, 74, 74, 74, 74, 74, 60, 74, 124,  // 8_
    86, 186, 186, 186, 186, 186, 186, 186, 190, 191, 19, 182, 197, 194, 160, 57,  // 9_
    74, 74, 74, 74, 82, 200, 28, 201, 178, 178, 172, 203, 66, 202, 163, 204,  // A_
    74, 74, 74, 74, 74, 74, 74, 74, 74, 74, 74, 74, 74, 74, 74, 74,  // B_
    224, 224, 157, 157, 62, 59, 74, 74, 41, 61, 243, 243, 49, 48, 51, 53,  // C_
    224, 224, 224, 224, 3, 2, 161, 187, 242, 231, 232, 233, 226, 234, 235, 236,  // D_
    69, 68, 67, 55, 45, 45, 89, 89, 19, 56, 56, 56, 45, 45, 89, 89,  // E_
    0, 50, 0, 0, 43, 24, 225, 225, 20, 169, 22, 171, 21, 170, 223, 223,  // F_
};

// Index per byte after 0x0F. Zero (the empty entry) sits at 04, 0A–0C, 0F, 24–27, 36–3F, 78–7B,
// B8, B9 and FF. Of these, 0B, B9 and FF still have valid flag words. The mnemonic of 0F 0F comes
// from its suffix byte through Name3DNow. Rows 40–4F, 80–8F and 90–9F each share a single index
// across the row, as do C8–CF. 80–8F use the same index, 54, as the one-byte 70–7F.
const uint8_t kTwoByteMnemonics[256] = {
    214, 213, 58, 70, 0, 175, 23, 65, 52, 183, 0, 0, 0, 211, 42, 0,  // 0_
    210, 210, 227, 78, 181, 180, 228, 77, 229, 86, 86, 86, 86, 86, 86, 86,  // 1_
    74, 74, 74, 74, 0, 0, 0, 0, 75, 75, 33, 81, 35, 34, 179, 31,  // 2_
    184, 156, 154, 155, 176, 177, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 3_
    25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25,  // 4_
    79, 168, 159, 153, 237, 9, 88, 189, 7, 85, 220, 219, 174, 73, 39, 72,  // 5_
    147, 149, 148, 92, 109, 111, 110, 93, 143, 146, 144, 91, 150, 145, 76, 209,  // 6_
    212, 218, 216, 217, 106, 108, 107, 40, 0, 0, 0, 0, 239, 240, 206, 209,  // 7_
    54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54, 54,  // 8_
    164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164,  // 9_
    195, 192, 32, 15, 165, 165, 29, 29, 195, 192, 158, 18, 166, 166, 230, 44,  // A_
    29, 29, 71, 17, 63, 64, 84, 84, 0, 0, 215, 16, 12, 13, 83, 83,  // B_
    185, 185, 27, 80, 113, 112, 167, 30, 14, 14, 14, 14, 14, 14, 14, 14,  // C_
    238, 134, 132, 133, 96, 122, 208, 119, 140, 141, 118, 102, 99, 100, 116, 103,  // D_
    104, 131, 130, 105, 120, 121, 221, 207, 138, 139, 117, 125, 97, 98, 115, 152,  // E_
    241, 129, 127, 128, 123, 114, 126, 205, 135, 142, 136, 137, 94, 101, 95, 0,  // F_
};

// Flag words of the group opcodes by reg field: [group][0 memory, 1 register][reg].
const uint16_t kGroupFlags[10][2][8] = {
    // reg 1 is an alias of test (reg 0) that processors execute.
    {{0x0510, 0x0510, 0x4110, 0x4110, 0x8110, 0x8110, 0x8110, 0x8110},  // F6
     {0x0510, 0x0510, 0x4110, 0x4110, 0x8110, 0x8110, 0x8110, 0x8110}},
    {{0x0da0, 0x0da0, 0x41a0, 0x41a0, 0x81a0, 0x81a0, 0x81a0, 0x81a0},  // F7
     {0x0da0, 0x0da0, 0x41a0, 0x41a0, 0x81a0, 0x81a0, 0x81a0, 0x81a0}},
    {{0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120},  // D8
     {0x0036, 0x0036, 0x0030, 0x0030, 0x0036, 0x0036, 0x0036, 0x0036}},
    {{0x0120, 0xffff, 0x0120, 0x0120, 0x0110, 0x0118, 0x0110, 0x0118},  // D9
     {0x0030, 0x0030, 0x0000, 0x0030, 0x0000, 0x0000, 0x0000, 0x0000}},
    {{0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120},  // DA
     {0x0036, 0x0036, 0x0036, 0x0036, 0xffff, 0x0000, 0xffff, 0xffff}},
    {{0x0120, 0x0120, 0x0120, 0x0120, 0xffff, 0x0130, 0xffff, 0x0130},  // DB
     {0x0036, 0x0036, 0x0036, 0x0036, 0x0000, 0x0036, 0x0036, 0xffff}},
    {{0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128},  // DC
     {0x0236, 0x0236, 0x0030, 0x0030, 0x0236, 0x0236, 0x0236, 0x0236}},
    {{0x0128, 0x0128, 0x0128, 0x0128, 0x0110, 0xffff, 0x0110, 0x0118},  // DD
     {0x0030, 0x0030, 0x0030, 0x0030, 0x0030, 0x0030, 0xffff, 0xffff}},
    {{0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118},  // DE
     {0x0236, 0x0236, 0x0030, 0x0236, 0x0236, 0x0236, 0x0236, 0x0236}},
    {{0x0118, 0x0118, 0x0118, 0x0118, 0x0130, 0x0128, 0x0130, 0x0128},  // DF
     {0x0030, 0x0030, 0x0030, 0x0030, 0x0000, 0x0036, 0x0036, 0xffff}},
};

// Mnemonic entries by index (1-based; entry 0 is unused).
const char* const kMnemonics[244] = {
    "",
    "aaa",
    "aad",
    "aam",
    "aas",
    "adc",
    "add",
    "addPS",
    "and",
    "andnps/andnpd",
    "arpl",
    "bound",
    "bsf///tzcnt",
    "bsr///lzcnt",
    "bswap",
    "bt",
    "btc",
    "btr",
    "bts",
    "call",
    "clc",
    "cld",
    "cli",
    "clts",
    "cmc",
    "cmov%cc",
    "cmp",
    "cmpPS",
    "cmpsb",
    "cmpxchg",
    "|cmpxchg8b||xrstors|xsavec|xsaves|vmptrld|vmptrst",
    "comiss/comisd",
    "cpuid",
    "cvtPi2PS",
    "cvtPS2Pi",
    "cvttPS2Pi",
    "daa",
    "das",
    "dec",
    "divPS",
    "emms",
    "enter",
    "femms",
    "hlt",
    "imul",
    "in",
    "inc",
    "insb",
    "int",
    "int     3",
    "int1",
    "into",
    "invd",
    "iretd/iret",
    "j%cc",
    "jecxz",
    "jmp",
    "lahf",
    "lar",
    "lds",
    "lea",
    "leave",
    "les",
    "lfs",
    "lgs",
    "sysret",
    "lodsb",
    "loop",
    "loope",
    "loopne",
    "lsl",
    "lss",
    "maxPS",
    "minPS",
    "mov",
    "movaps/movapd",
    "movd",
    "movhps/movhpd",
    "movlps/movlpd",
    "movmskps/movmskpd",
    "movnti",
    "movntPS",
    "movsb",
    "movsx",
    "movzx",
    "mulPS",
    "nop",
    "or",
    "orps/orpd",
    "out",
    "outsb",
    "packssdw",
    "packsswb",
    "packuswb",
    "paddb",
    "paddd",
    "paddq",
    "paddsb",
    "paddsw",
    "paddusb",
    "paddusw",
    "paddw",
    "pand",
    "pandn",
    "pavgb",
    "pavgw",
    "pcmpeqb",
    "pcmpeqd",
    "pcmpeqw",
    "pcmpgtb",
    "pcmpgtd",
    "pcmpgtw",
    "pextrw",
    "pinsrw",
    "pmaddwd",
    "pmaxsw",
    "pmaxub",
    "pminsw",
    "pminub",
    "pmovmskb",
    "pmulhuw",
    "pmulhw",
    "pmullw",
    "pmuludq",
    "pop",
    "por",
    "psadbw",
    "pslld",
    "psllq",
    "psllw",
    "psrad",
    "psraw",
    "psrld",
    "psrlq",
    "psrlw",
    "psubb",
    "psubd",
    "psubq",
    "psubsb",
    "psubsw",
    "psubusb",
    "psubusw",
    "psubw",
    "punpckhbw",
    "punpckhdq",
    "punpckhqdq",
    "punpckhwd",
    "punpcklbw",
    "punpckldq",
    "punpcklwd",
    "punpcklqdq",
    "push",
    "pxor",
    "rcpps///rcpss",
    "rdmsr",
    "rdpmc",
    "rdtsc",
    "ret",
    "rsm",
    "rsqrtps///rsqrtss",
    "sahf",
    "salc",
    "sbb",
    "scasb",
    "set%cc",
    "shld",
    "shrd",
    "shufps/shufpd",
    "sqrtPS",
    "stc",
    "std",
    "sti",
    "stosb",
    "sub",
    "subPS",
    "syscall",
    "sysenter",
    "sysexit",
    "test",
    "ucomiss/ucomisd",
    "unpckhps/unpckhpd",
    "unpcklps/unpcklpd",
    "wait",
    "wbinvd",
    "wrmsr",
    "xadd",
    "xchg",
    "xlat",
    "xor",
    "xorps/xorpd",
    "cwde/cbw",
    "cdq/cwd",
    "pop     %seg",
    "popad/popa",
    "popfd/popf",
    "push    %seg",
    "pushad/pusha",
    "pushfd/pushf",
    "outsd/outsw",
    "insd/insw",
    "movsd/movsw",
    "cmpsd/cmpsw",
    "lodsd/lodsw",
    "stosd/stosw",
    "scasd/scasw",
    "maskmovq/maskmovdqu",
    "movd///movq",
    "movntq/movntdq",
    "movq//movdq2q/movq2dq",
    "movq/movdqa//movdqu",
    "movuPS//movPS/movPS",
    "prefetch|prefetchw",
    "pshufw/pshufd/pshuflw/pshufhw",
    "sgdt|sidt|lgdt|lidt|smsw||lmsw|invlpg",
    "sldt|str|lldt|ltr|verr|verw",
    "||||bt|bts|btr|btc",
    "||psrld||psrad||pslld",
    "||psrlq|psrldq|||psllq|pslldq",
    "||psrlw||psraw||psllw",
    "cvtdq2ps/cvtps2dq//cvttps2dq",
    "cvtPs2Pd/cvtPd2Ps/cvtPd2Ps",
    "cvttpd2dq//cvtpd2dq/cvtdq2pd",
    "add|or|adc|sbb|and|sub|xor|cmp",
    "inc|dec|call|call|jmp|jmp|push",
    "rol|ror|rcl|rcr|shl|shr|sal|sar",
    "test|test|not|neg|mul|imul|div|idiv",
    "add|mul|com|comp|sub|subr|div|divr|add|mul|com|comp|subr|sub|divr|div",
    "movhlps:movlps/movhlps:movlpd/movddup/movsldup",
    "movlhps:movhps/movlhps:movhpd//movshdup",
    "prefetchnta|prefetcht0|prefetcht1|prefetcht2|nop|nop|nop|nop",
    "fxsave|fxrstor|ldmxcsr|stmxcsr|xsave|xrstor|xsaveopt|clflush",
    "ld||st|stp|ldenv|ldcw|nstenv|nstcw|ld|xch|nop|stpnce|chs-abs---tst-xam|ld1-ldl2t-ldl2e-ldpi-ldlg2-ldln2-ldz|2xm1-yl2x-ptan-patan-xtract-prem1-decstp-incstp|prem-yl2xp1-sqrt-sincos-rndint-scale-sin-cos",
    "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|cmovb|cmove|cmovbe|cmovu||ucompp",
    "ild|isttp|ist|istp||ld||stp|cmovnb|cmovne|cmovnbe|cmovnu|neni-ndisi-nclex-ninit-nsetpm|ucomi|comi",
    "ld|isttp|st|stp|rstor||nsave|nstsw|free|xch|st|stp|ucom|ucomp",
    "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|addp|mulp|comp|compp|subrp|subp|divrp|divp",
    "ild|isttp|ist|istp|bld|ild|bstp|istp|freep|xch|stp|stp|nstsw  ax|ucomip|comip",
    "andps/andpd",
    "addsubpd//addsubps",
    "haddpd//haddps",
    "hsubpd//hsubps",
    "lddqu",
    "add|mul|com|comp|sub|subr|div|divr",
    "retf"};

// Scans the 24 entries of k3DNowNames in order and returns the first whose suffix matches. No
// suffix appears twice, so the order never changes the answer. Name3DNow(0xB4) returns "pfmul".
// The result points to a string literal, so it stays valid for the whole program.
const char* Name3DNow(uint8_t suffix) {
  // A linear scan is enough for 24 entries and needs no sorted order.
  for (const T3DNowName& n : k3DNowNames)
    if (n.Suffix == suffix) return n.Name;
  // Reached for every suffix not in the table, for example 0x00 or 0xFF.
  return nullptr;
}

namespace {

// ModRmFormName searches this table front to back. An entry for a specific prefix must therefore
// come before a catch-all (Prefix 0) entry with the same opcode, reg and rm. Example: 0F 01
// register form, reg 7, rm 2. With an F3 prefix it hits mcommit first. With no prefix the prefix
// is compared as 1, fails mcommit's 0xF3 and reaches monitorx. Likewise, 0F AE register form reg 6
// gives tpause, umonitor or umwait for 66, F3 or F2, and mfence otherwise. Every memory-form entry
// has Rm -1.
const TFormName kFormNames[] = {
    // 0F 01 register forms: VMX, monitor/mwait and SMAP, the extended
    // state and transactional rows, SVM, and the row of rdtscp.
    {0x01, 0xF3, true, 7, 2, false, "mcommit"},
    {0x01, 0xF2, true, 7, 7, false, "pvalidate"},
    {0x01, 0, true, 0, 1, false, "vmcall"},
    {0x01, 0, true, 0, 2, false, "vmlaunch"},
    {0x01, 0, true, 0, 3, false, "vmresume"},
    {0x01, 0, true, 0, 4, false, "vmxoff"},
    {0x01, 0, true, 1, 0, false, "monitor"},
    {0x01, 0, true, 1, 1, false, "mwait"},
    {0x01, 0, true, 1, 2, false, "clac"},
    {0x01, 0, true, 1, 3, false, "stac"},
    {0x01, 0, true, 2, 0, false, "xgetbv"},
    {0x01, 0, true, 2, 1, false, "xsetbv"},
    {0x01, 0, true, 2, 4, false, "vmfunc"},
    {0x01, 0, true, 2, 5, false, "xend"},
    {0x01, 0, true, 2, 6, false, "xtest"},
    {0x01, 0, true, 3, 0, false, "vmrun"},
    {0x01, 0, true, 3, 1, false, "vmmcall"},
    {0x01, 0, true, 3, 2, false, "vmload"},
    {0x01, 0, true, 3, 3, false, "vmsave"},
    {0x01, 0, true, 3, 4, false, "stgi"},
    {0x01, 0, true, 3, 5, false, "clgi"},
    {0x01, 0, true, 3, 6, false, "skinit"},
    {0x01, 0, true, 3, 7, false, "invlpga"},
    {0x01, 0, true, 7, 0, false, "swapgs"},
    {0x01, 0, true, 7, 1, false, "rdtscp"},
    {0x01, 0, true, 7, 2, false, "monitorx"},
    {0x01, 0, true, 7, 3, false, "mwaitx"},
    {0x01, 0, true, 7, 4, false, "clzero"},
    {0x01, 0, true, 7, 5, false, "rdpru"},
    {0x01, 0, true, 7, 6, false, "invlpgb"},
    {0x01, 0, true, 7, 7, false, "tlbsync"},
    // Hint NOPs that newer processors give a meaning.
    {0x1C, 1, false, 0, -1, true, "cldemote"},
    {0x1E, 0xF3, true, 1, -1, true, "rdsspd"},
    {0x1E, 0xF3, true, 7, 2, false, "endbr64"},
    {0x1E, 0xF3, true, 7, 3, false, "endbr32"},
    // 0F AE: the fences, and what a prefix makes of a row.
    {0xAE, 0x66, false, 6, -1, true, "clwb"},
    {0xAE, 0x66, false, 7, -1, true, "clflushopt"},
    {0xAE, 0xF3, false, 4, -1, true, "ptwrite"},
    {0xAE, 0xF3, false, 6, -1, true, "clrssbsy"},
    {0xAE, 0x66, true, 6, -1, true, "tpause"},
    {0xAE, 0x66, true, 7, 0, false, "pcommit"},
    {0xAE, 0xF3, true, 5, -1, true, "incsspd"},
    {0xAE, 0xF3, true, 6, -1, true, "umonitor"},
    {0xAE, 0xF2, true, 6, -1, true, "umwait"},
    {0xAE, 0, true, 5, -1, false, "lfence"},
    {0xAE, 0, true, 6, -1, false, "mfence"},
    {0xAE, 0, true, 7, -1, false, "sfence"},
    // 0F A6, 0F A7 (cmpxchg on the first 486s): VIA's PadLock rows.
    {0xA6, 0, true, 0, 0, false, "montmul"},
    {0xA6, 0, true, 1, 0, false, "xsha1"},
    {0xA6, 0, true, 2, 0, false, "xsha256"},
    {0xA7, 0, true, 0, 0, false, "xstore"},
    {0xA7, 0, true, 1, 0, false, "xcryptecb"},
    {0xA7, 0, true, 2, 0, false, "xcryptcbc"},
    {0xA7, 0, true, 3, 0, false, "xcryptctr"},
    {0xA7, 0, true, 4, 0, false, "xcryptcfb"},
    {0xA7, 0, true, 5, 0, false, "xcryptofb"},
    // 0F C7: the VMX rows a prefix picks, and the register forms.
    {0xC7, 0x66, false, 6, -1, true, "vmclear"},
    {0xC7, 0xF3, false, 6, -1, true, "vmxon"},
    {0xC7, 0xF3, true, 7, -1, true, "rdpid"},
    {0xC7, 0, true, 6, -1, true, "rdrand"},
    {0xC7, 0, true, 7, -1, true, "rdseed"},
};

}  // namespace

// Returns a pointer into kFormNames, which lives for the whole program, or nullptr. A prefix
// argument of 0 is compared as 1, so entries marked 1 match only an unprefixed instruction, while
// entries marked 0 match any prefix. For 66 0F AE F8 (register form, reg 7, rm 0) pcommit matches.
// For 66 0F AE F9 (rm 1), pcommit's Rm 0 fails and the any-prefix sfence entry answers. For memory
// forms the rm argument plays no part, since all those entries carry Rm -1.
const TFormName* ModRmFormName(uint8_t opcode, uint8_t prefix, bool registerForm, uint8_t reg, uint8_t rm) {
  // The first matching entry wins, so table order decides between overlapping entries. For 0F C7
  // register form reg 7, an F3 prefix gives rdpid and any other prefix gives rdseed.
  for (const TFormName& f : kFormNames)
    if (f.Opcode == opcode && (f.Prefix == 0 || f.Prefix == (prefix ? prefix : 1)) && f.Register == registerForm &&
        f.Reg == reg && (f.Rm < 0 || f.Rm == rm))
      return &f;
  // Reached for forms the table does not list, such as 0F 01 register form reg 0 rm 0, or 0F C7
  // memory form reg 1.
  return nullptr;
}
