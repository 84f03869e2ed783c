#include "faxor/analysis/x86_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "faxor/analysis/pe_image_buffer.h"

namespace {

constexpr TAddr kAt = 0x401000;

TInstrInfo Decode(std::vector<uint8_t> bytes, TAddr at = kAt) {
  TInstrInfo info;
  DecodeInstr(bytes.data(), bytes.size(), at, info);
  return info;
}

TEST(DecodeInstr, LengthsAndOpcodes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t len;
    uint16_t instr;
    bool valid;
  };
  const Case cases[] = {
      {{0x55}, 1, 0x55, true},                                    // push ebp
      {{0x8B, 0xEC}, 2, 0x8B, true},                              // mov ebp, esp
      {{0x8B, 0x45, 0xF0}, 3, 0x8B, true},                        // mov eax, [ebp-$10]
      {{0x8B, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, 7, 0x8B, true},  // mov eax, [esp+$100]
      {{0x8B, 0x04, 0x85, 1, 2, 3, 4}, 7, 0x8B, true},            // mov eax, [eax*4+d32]
      {{0x8B, 0x05, 1, 2, 3, 4}, 6, 0x8B, true},                  // mov eax, [d32]
      {{0x67, 0x8B, 0x46, 0x02}, 4, 0x8B, true},                  // mov eax, [bp+2] (16-bit)
      {{0x67, 0x8B, 0x86, 0x34, 0x12}, 5, 0x8B, true},            // mov eax, [bp+$1234]
      {{0x67, 0x8B, 0x06, 0x34, 0x12}, 5, 0x8B, true},            // mov eax, [$1234]
      {{0x67, 0x8B, 0x04}, 3, 0x8B, true},                        // mov eax, [si]
      {{0x67, 0xA1, 0x34, 0x12}, 4, 0xA1, true},                  // mov eax, [$1234]
      {{0xA1, 1, 2, 3, 4}, 5, 0xA1, true},
      {{0x66, 0xB8, 1, 2}, 4, 0xB8, true},                        // mov ax, imm16
      {{0xC8, 0x10, 0x00, 0x01}, 4, 0xC8, true},                  // enter
      {{0x9A, 1, 2, 3, 4, 5, 6}, 7, 0x9A, true},                  // call far
      {{0x66, 0xEA, 1, 2, 3, 4}, 6, 0xEA, true},                  // jmp far (16-bit offset)
      {{0xF6, 0x00, 0x7F}, 3, 0xF6, true},                        // test byte [eax], $7f
      {{0xF6, 0x10}, 2, 0xF6, true},                              // not byte [eax]
      {{0xF7, 0xC0, 1, 2, 3, 4}, 6, 0xF7, true},                  // test eax, imm32
      {{0x66, 0xF7, 0xC0, 1, 2}, 5, 0xF7, true},                  // test ax, imm16
      {{0xC2, 0x08, 0x00}, 3, 0xC2, true},                        // ret 8
      {{0x0F, 0xB6, 0xC0}, 3, 0x0FB6, true},                      // movzx eax, al
      {{0x0F, 0x1F, 0x44, 0x00, 0x00}, 5, 0x0F1F, true},          // nop dword [eax+eax]
      {{0xD9, 0xEE}, 2, 0xD9, true},                              // fldz
      {{0xDD, 0x45, 0xF8}, 3, 0xDD, true},                        // fld qword [ebp-8]
      {{0xDF, 0xE0}, 2, 0xDF, true},                              // fnstsw ax
      {{0x0F, 0x0F, 0xC1, 0x9E}, 4, 0x0F0F, true},                // pfadd mm0, mm1
      {{0x0F, 0x0F, 0xC1, 0x9F}, 4, 0x0F0F, false},               // no such 3DNow! operation
      {{0x66, 0x0F, 0x6F, 0x04, 0x24}, 5, 0x0F6F, true},          // movdqa xmm0, [esp]
      {{0xF2, 0x0F, 0xF0, 0x00}, 4, 0x0FF0, true},                // lddqu
      {{0x0F, 0xF0, 0x00}, 3, 0x0FF0, false},                     // lddqu needs F2
      {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, 8, 0x90, true},  // seven 66 + nop
      // Rows whose forms differ: register only, memory only, mod ignored.
      {{0x0F, 0xC7, 0xF0}, 3, 0x0FC7, true},                      // rdrand eax
      {{0x0F, 0xC7, 0xC8}, 3, 0x0FC7, false},                     // cmpxchg8b on a register
      {{0x0F, 0xAE, 0x20}, 3, 0x0FAE, true},                      // xsave [eax]
      {{0x0F, 0xAE, 0xE0}, 3, 0x0FAE, false},                     // 0F AE /4 on a register
      {{0x0F, 0x01, 0xF9}, 3, 0x0F01, true},                      // rdtscp
      {{0x0F, 0x01, 0xF8}, 3, 0x0F01, false},                     // swapgs: 64-bit code only
      {{0x0F, 0x20, 0x05, 1, 2, 3, 4}, 3, 0x0F20, true},          // mov ebp, cr0: no displacement
      {{0x0F, 0x50, 0x03}, 3, 0x0F50, false},                     // movmskps from memory
      {{0x0F, 0x2B, 0xC0}, 3, 0x0F2B, false},                     // movntps to a register
      {{0x66, 0x0F, 0x12, 0xC1}, 4, 0x0F12, false},               // movlpd from a register
      {{0x0F, 0x12, 0xC1}, 3, 0x0F12, true},                      // movhlps xmm0, xmm1
      {{0x0F, 0x18, 0x22}, 3, 0x0F18, true},                      // 0F 18 /4: a hint nop
      {{0x0F, 0x18, 0xC0}, 3, 0x0F18, false},                     // prefetchnta on a register
      {{0xF2, 0x0F, 0xF0, 0xC0}, 4, 0x0FF0, false},               // lddqu from a register
      // Invalid: undefined rows still get a length (ModR/M and an operand-size immediate).
      {{0x0F, 0x04, 0xC0, 1, 2, 3, 4}, 7, 0x0F04, false},
      {{0x0F, 0x0B}, 2, 0x0F0B, true},                            // ud2, as compilers emit it
      {{0x0F, 0x38, 0x00, 0xC1, 1, 2, 3, 4}, 7, 0x0F38, false},
      {{0xD9, 0xD1}, 2, 0xD9, false},
      {{0xFE, 0x10}, 2, 0xFE, false},                             // FE /2
      {{0x8D, 0xC0}, 2, 0x8D, false},                             // lea eax, eax
      {{0xFF, 0xD8}, 2, 0xFF, false},                             // call far eax
      {{0xFF, 0x38}, 2, 0xFF, false},                             // FF /7
      // Group rows where only some reg fields exist, as processors run them.
      {{0xF6, 0xC8, 0x7F}, 3, 0xF6, true},                        // F6 /1: test al, $7f
      {{0xF7, 0x08, 1, 2, 3, 4}, 6, 0xF7, true},                  // F7 /1: test [eax], imm32
      {{0xC6, 0x00, 0x7F}, 3, 0xC6, true},                        // mov byte [eax], $7f
      {{0xC6, 0x08, 0x7F}, 3, 0xC6, false},                       // C6 /1
      {{0xC7, 0xC0, 1, 2, 3, 4}, 6, 0xC7, true},                  // mov eax, imm32
      {{0xC7, 0x38, 1, 2, 3, 4}, 6, 0xC7, false},                 // C7 /7
      {{0xC7, 0xF8, 1, 2, 3, 4}, 6, 0xC7, false},                 // xbegin: faults without RTM
      {{0x8F, 0x00}, 2, 0x8F, true},                              // pop dword [eax]
      {{0x8F, 0x08}, 2, 0x8F, false},                             // 8F /1
      {{0x8E, 0xD8}, 2, 0x8E, true},                              // mov ds, eax
      {{0x8E, 0xC8}, 2, 0x8E, false},                             // mov cs, eax
  };
  for (const Case& c : cases) {
    TInstrInfo info = Decode(c.bytes);
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(info.NextInstr - info.Start, c.len);
    EXPECT_EQ(info.Instr, c.instr);
    EXPECT_EQ(info.IsValid, c.valid);
    EXPECT_EQ(info.Start, kAt);
  }
}

TEST(DecodeInstr, OverlongAndCutShortInstructionsAreInvalid) {
  std::vector<uint8_t> prefixes(20, 0x66);
  prefixes.push_back(0x90);
  TInstrInfo info = Decode(prefixes);
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.NextInstr - info.Start, kMaxInstrLen);

  info = Decode({0xE8, 0x01, 0x02});  // call with a cut displacement
  EXPECT_FALSE(info.IsValid);
  EXPECT_FALSE(info.Call);

  info = Decode({0x66});
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.NextInstr, kAt + 1);

  TInstrInfo none = Decode({0x90}, 0);
  EXPECT_FALSE(none.IsValid);
  EXPECT_EQ(none.NextInstr, 0u);
}

TEST(DecodeInstr, RelativeBranches) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool call, jump, redirectable;
    int32_t targetLen;
    TAddr target;
  };
  const Case cases[] = {
      {{0xEB, 0xFE}, false, true, true, 1, kAt},                      // jmp $
      {{0xE2, 0xFE}, false, true, false, 1, kAt},                     // loop $
      {{0xE3, 0x10}, false, true, false, 1, kAt + 0x12},              // jecxz
      {{0x67, 0xE3, 0x10}, false, true, false, 1, kAt + 0x13},        // jcxz
      {{0xE0, 0xF0}, false, true, false, 1, kAt + 2 - 0x10},          // loopne
      {{0x74, 0x08}, false, true, true, 1, kAt + 10},                 // jz +8
      {{0x0F, 0x84, 0x00, 0x01, 0x00, 0x00}, false, true, true, 4, kAt + 0x106},
      {{0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, true, false, true, 4, kAt},    // call $
      // An operand-size prefix keeps the low 16 bits of the target, as the
      // processor does.
      {{0x66, 0xE8, 0x10, 0x00}, true, false, true, 2, (kAt + 0x14) & 0xFFFF},  // call rel16
      {{0x66, 0xEB, 0xFD}, false, true, true, 1, kAt & 0xFFFF},       // jmp $ with 66
      {{0xE9, 0x00, 0x00, 0x00, 0x80}, false, true, true, 4, kAt + 5 + 0x80000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    TInstrInfo info = Decode(c.bytes);
    EXPECT_TRUE(info.IsValid);
    EXPECT_EQ(info.Call, c.call);
    EXPECT_EQ(info.Jump, c.jump);
    EXPECT_TRUE(info.RelTarget);
    EXPECT_EQ(info.Redirectable, c.redirectable);
    EXPECT_EQ(info.TargetLen, c.targetLen);
    EXPECT_EQ(info.Target, c.target);
    EXPECT_EQ(info.PTarget, info.NextInstr - uint32_t(c.targetLen));
  }
}

TEST(DecodeInstr, CallToTheNextInstructionIsNoBranch) {
  TInstrInfo info = Decode({0xE8, 0, 0, 0, 0});
  EXPECT_TRUE(info.IsValid);
  EXPECT_EQ(info.NextInstr, kAt + 5);
  EXPECT_FALSE(info.Call);
  EXPECT_FALSE(info.Jump);
  EXPECT_EQ(info.Target, 0u);
  EXPECT_EQ(info.PTarget, 0u);
  EXPECT_EQ(info.TargetLen, 0);
  EXPECT_FALSE(info.Redirectable);
}

// A little code image: code at kAt, a pointer slot after it.
struct Image : TBufferAddressSpace {
  explicit Image(std::vector<uint8_t> code) : TBufferAddressSpace(kAt, std::move(code)) {
    Data.resize(0x100, 0xCC);
  }
  void Put32(TAddr at, uint32_t v) {
    for (int i = 0; i < 4; ++i) Data[at - kAt + i] = uint8_t(v >> (8 * i));
  }
};

TEST(DecodeInstr, IndirectCallThroughAbsoluteSlot) {
  Image image({0xFF, 0x15, 0x80, 0x10, 0x40, 0x00});  // call [$401080]
  image.Put32(0x401080, 0x77001234);
  TInstrInfo info;
  DecodeInstr(image, kAt, info);
  EXPECT_TRUE(info.IsValid);
  EXPECT_TRUE(info.Call);
  EXPECT_FALSE(info.RelTarget);
  EXPECT_EQ(info.PPTarget, kAt + 2);
  EXPECT_EQ(info.Target, 0x77001234u);
  EXPECT_EQ(info.TargetLen, 4);
  EXPECT_TRUE(info.Redirectable);

  image.Put32(kAt + 2, 0x12345678);  // the slot lies in unreadable memory
  DecodeInstr(image, kAt, info);
  EXPECT_FALSE(info.IsValid);
  EXPECT_TRUE(info.Call);
  EXPECT_EQ(info.Target, 0u);

  Image jump({0x64, 0xFF, 0x25, 0x80, 0x10, 0x40, 0x00});  // jmp fs:[..]: not read
  DecodeInstr(jump, kAt, info);
  EXPECT_TRUE(info.IsValid);
  EXPECT_TRUE(info.Jump);
  EXPECT_EQ(info.Target, 0u);
  EXPECT_EQ(info.PPTarget, kAt + 3);
}

TEST(DecodeInstr, RegisterTrackingResolvesCallThroughRegister) {
  // mov eax, $401080 / call eax / mov esi, $401084 / call [esi] / call [esi+4]
  Image image({0xB8, 0x80, 0x10, 0x40, 0x00, 0xFF, 0xD0, 0xBE, 0x84, 0x10, 0x40, 0x00, 0xFF,
               0x16, 0xFF, 0x56, 0x04});
  image.Put32(0x401084, 0x401088);
  TRegisterState regs{};
  TInstrInfo info;
  DecodeInstr(image, kAt, &regs, true, info);
  EXPECT_EQ(regs[0], kAt + 1);
  DecodeInstr(image, info.NextInstr, &regs, true, info);
  EXPECT_TRUE(info.Call);
  EXPECT_EQ(info.Target, 0x401080u);
  EXPECT_EQ(info.PTarget, kAt + 1);
  EXPECT_EQ(info.TargetLen, 4);
  EXPECT_FALSE(info.Redirectable);
  DecodeInstr(image, info.NextInstr, &regs, true, info);
  DecodeInstr(image, info.NextInstr, &regs, true, info);
  EXPECT_EQ(info.PPTarget, kAt + 8);
  EXPECT_EQ(info.Target, 0x401088u);  // the pointer in the slot esi points at
  DecodeInstr(image, info.NextInstr, &regs, true, info);  // a displacement: not resolved
  EXPECT_TRUE(info.Call);
  EXPECT_EQ(info.Target, 0u);
  EXPECT_EQ(info.PPTarget, 0u);

  // Without resolution the register call stays unknown, the state still updates.
  TRegisterState fresh{};
  DecodeInstr(image, kAt, &fresh, false, info);
  DecodeInstr(image, info.NextInstr, &fresh, false, info);
  EXPECT_EQ(info.Target, 0u);
}

TEST(DecodeInstr, RegisterEffects) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<int> lost;  // registers that become unknown
  };
  const Case cases[] = {
      {{0xF3, 0xA5}, {1, 6, 7}},                 // rep movsd
      {{0xF3, 0x0F, 0x10, 0xC1}, {}},            // movss xmm0, xmm1
      {{0xF3, 0xAB}, {1, 7}},                    // rep stosd
      {{0x99}, {2}},                             // cdq
      {{0x0F, 0xA2}, {0, 1, 2, 3}},              // cpuid
      {{0x61}, {0, 1, 2, 3, 4, 5, 6, 7}},        // popad
      {{0x83, 0xC3, 0x04}, {3}},                 // add ebx, 4
      {{0x83, 0xFB, 0x04}, {}},                  // cmp ebx, 4
      {{0x8B, 0x75, 0x08}, {6}},                 // mov esi, [ebp+8]
      {{0x89, 0xC6}, {6}},                       // mov esi, eax
      {{0x89, 0x06}, {}},                        // mov [esi], eax
      {{0x5F}, {7}},                             // pop edi
      {{0x93}, {0, 3}},                          // xchg eax, ebx
      {{0xF7, 0xE1}, {0, 2}},                    // mul ecx
      {{0xC9}, {5}},                             // leave
      {{0x0F, 0x31}, {0, 2}},                    // rdtsc
      {{0xE2, 0x10}, {1}},                       // loop
      {{0x0F, 0xB6, 0xD0}, {2}},                 // movzx edx, al
      {{0x0F, 0x01, 0xF9}, {0, 1, 2}},           // rdtscp
      {{0x0F, 0x01, 0xD0}, {0, 2}},              // xgetbv
      {{0x0F, 0x01, 0xD1}, {}},                  // xsetbv
      {{0x0F, 0xC7, 0xF6}, {6}},                 // rdrand esi
      {{0x0F, 0xC7, 0xFB}, {3}},                 // rdseed ebx
      {{0x0F, 0xC7, 0x0E}, {0, 2}},              // cmpxchg8b [esi]
      {{0x0F, 0xC7, 0x26}, {}},                  // xsavec [esi]
      {{0xF3, 0x0F, 0x1E, 0xC9}, {1}},           // rdsspd ecx
      {{0xF3, 0x0F, 0x1E, 0xFB}, {}},            // endbr32
      {{0x0F, 0xAE, 0xE8}, {}},                  // lfence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    Image image(c.bytes);
    TRegisterState regs;
    for (int r = 0; r < 8; ++r) regs[r] = 0x500000 + 4 * r;
    TInstrInfo info;
    DecodeInstr(image, kAt, &regs, false, info);
    EXPECT_TRUE(info.IsValid);
    for (int r = 0; r < 8; ++r) {
      const bool lost = std::find(c.lost.begin(), c.lost.end(), r) != c.lost.end();
      EXPECT_EQ(regs[r] == 0, lost) << "register " << r;
    }
  }
  // mov ecx, eax copies the entry; mov ebx, imm32 points at the immediate.
  Image image({0x8B, 0xC8, 0xBB, 1, 2, 3, 4, 0xC7, 0xC2, 5, 6, 7, 8});
  TRegisterState regs{0x500000};
  TInstrInfo info;
  DecodeInstr(image, kAt, &regs, false, info);
  EXPECT_EQ(regs[1], 0x500000u);
  DecodeInstr(image, info.NextInstr, &regs, false, info);
  EXPECT_EQ(regs[3], kAt + 3);
  DecodeInstr(image, info.NextInstr, &regs, false, info);
  EXPECT_EQ(regs[2], kAt + 9);
}

TEST(DecodeInstr, UnreadableCodeIsInvalid) {
  TBufferAddressSpace memory(kAt, {0x0F, 0x84, 0x00});  // ends inside the instruction
  TInstrInfo info;
  DecodeInstr(memory, kAt, info);
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.NextInstr, kAt + 3);
  DecodeInstr(memory, 0x1000, info);
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.NextInstr, 0x1000u);
}

}  // namespace
