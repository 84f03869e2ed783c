/*
 * Wraps Capstone and Zydis, both set to 32-bit x86, behind one Decode call that turns the first
 * instruction at code into a TPeerInstr, so tests can compare the two field by field. Each peer
 * keeps its decoder state between calls. A failed decode returns the default TPeerInstr, with
 * Valid false.
 */
#include "tests/differential/x86_peers.h"

#include <Zydis/Zydis.h>
#include <capstone/capstone.h>

#include <cstring>
#include <stdexcept>

// Decoder in the header is a 64-byte array, so ZydisDecoderInit must not need more room than that.
static_assert(sizeof(ZydisDecoder) <= 64, "decoder storage");

namespace {
bool isCall(const cs_detail* d) {
  for (uint8_t i = 0; i < d->groups_count; ++i)
    if (d->groups[i] == CS_GRP_CALL) return true;
  return false;
}
}  // namespace

TCapstonePeer::TCapstonePeer() {
  csh h;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK) throw std::runtime_error("capstone");
  // Decode reads groups and operands, which Capstone fills only with detail on; Insn is one buffer
  // that every Decode reuses.
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  Handle = h;
  Insn = cs_malloc(h);
}

TCapstonePeer::~TCapstonePeer() {
  cs_free(static_cast<cs_insn*>(Insn), 1);
  csh h = Handle;
  cs_close(&h);
}

TPeerInstr TCapstonePeer::Decode(const uint8_t* code, size_t size, uint32_t addr) {
  TPeerInstr result;
  cs_insn* insn = static_cast<cs_insn*>(Insn);
  const uint8_t* p = code;
  uint64_t address = addr;
  if (!cs_disasm_iter(Handle, &p, &size, &address, insn)) return result;
  result.Valid = true;
  result.Len = insn->size;
  // Capstone writes the prefixes it honours into the mnemonic ("lock
  // cmpxchg", "rep stosd"): the name is the last word.
  const char* name = std::strrchr(insn->mnemonic, ' ');
  result.Name = name ? name + 1 : insn->mnemonic;
  const cs_detail* d = insn->detail;
  // Capstone 4 leaves LOOPcc and JECXZ out of its jump group.
  bool branch = insn->id == X86_INS_LOOP || insn->id == X86_INS_LOOPE || insn->id == X86_INS_LOOPNE ||
                insn->id == X86_INS_JECXZ || insn->id == X86_INS_JCXZ;
  for (uint8_t i = 0; i < d->groups_count; ++i) {
    if (d->groups[i] == CS_GRP_JUMP || d->groups[i] == CS_GRP_CALL) branch = true;
    if (d->groups[i] == CS_GRP_RET || d->groups[i] == CS_GRP_IRET) result.Return = true;
  }
  // Kind is chosen in order: JMP or far JMP gives kJump, and any other branch outside the call
  // group gives kCondJump; the loop below then sets kCall for any instruction in the call group.
  if (insn->id == X86_INS_JMP || insn->id == X86_INS_LJMP) result.Kind = TPeerInstr::kJump;
  else if (branch && !isCall(d)) result.Kind = TPeerInstr::kCondJump;
  for (uint8_t i = 0; i < d->groups_count; ++i)
    if (d->groups[i] == CS_GRP_CALL) result.Kind = TPeerInstr::kCall;
  // Only a non-far branch with exactly one immediate operand counts as relative, and that
  // immediate becomes Target as it stands, without the addr arithmetic of the Zydis peer.
  if (branch && d->x86.op_count == 1 && d->x86.operands[0].type == X86_OP_IMM &&
      insn->id != X86_INS_LJMP && insn->id != X86_INS_LCALL) {
    result.Relative = true;
    result.Target = uint32_t(d->x86.operands[0].imm);
  }
  return result;
}

TZydisPeer::TZydisPeer() {
  auto* decoder = reinterpret_cast<ZydisDecoder*>(Decoder);
  ZydisDecoderInit(decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
}

TPeerInstr TZydisPeer::Decode(const uint8_t* code, size_t size, uint32_t addr) {
  TPeerInstr result;
  ZydisDecodedInstruction instr;
  ZydisDecoderContext context;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(reinterpret_cast<ZydisDecoder*>(Decoder),
                                                  &context, code, size, &instr)))
    return result;
  result.Valid = true;
  result.Len = instr.length;
  result.Name = ZydisMnemonicGetString(instr.mnemonic);
  if ((instr.attributes & ZYDIS_ATTRIB_IS_RELATIVE) &&
      (instr.meta.category == ZYDIS_CATEGORY_COND_BR || instr.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
       instr.meta.category == ZYDIS_CATEGORY_CALL)) {
    result.Relative = true;
    // The target is the next instruction plus the signed displacement, wrapping in 32 bits: addr
    // 0x1000, length 5 and displacement -16 give 0x0FF5. A 16-bit operand width cuts the result to
    // 16 bits, so 0x12345 becomes 0x2345.
    uint32_t target = addr + instr.length + uint32_t(int32_t(instr.raw.imm[0].value.s));
    if (instr.operand_width == 16) target &= 0xFFFF;
    result.Target = target;
  }
  result.Return = instr.meta.category == ZYDIS_CATEGORY_RET;
  return result;
}
