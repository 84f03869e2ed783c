// The peer decoders the differential tests and benchmarks compare against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct TPeerInstr {
  bool Valid = false;
  uint32_t Len = 0;
  bool Relative = false;  // a relative call or jump
  uint32_t Target = 0;    // its target
  bool Return = false;    // ret, retf, iret
  enum { kOther, kCall, kCondJump, kJump } Kind = kOther;  // kJump: unconditional, direct or not
  std::string Name;       // the mnemonic in lower case, without lock and repeat prefixes
};

class TCapstonePeer {
 public:
  TCapstonePeer();
  ~TCapstonePeer();
  TPeerInstr Decode(const uint8_t* code, size_t size, uint32_t addr);

 private:
  size_t Handle = 0;
  void* Insn = nullptr;
};

class TZydisPeer {
 public:
  TZydisPeer();
  TPeerInstr Decode(const uint8_t* code, size_t size, uint32_t addr);

 private:
  alignas(16) unsigned char Decoder[64];
};
