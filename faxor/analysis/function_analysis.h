// Function analysis: which bytes belong to the function at an entry address.
// Follows the control flow with the x86 decoder and finds the code areas,
// the calls and jumps that leave the function, branches whose target stayed
// unknown, jump tables and exception-handler tables inside the function,
// its extent, and whether its first bytes could be patched with a jump.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "faxor/analysis/x86_decoder.h"

struct TCodeArea {
  TAddr AreaBegin = 0;         // first byte
  TAddr AreaEnd = 0;           // last byte (inclusive); 0 while not decoded yet
  bool CaseBlock = false;      // a jump table (data)
  bool OnExceptBlock = false;  // a table of typed exception handlers (data)
  TAddr CalledFrom = 0;        // the branch that led here; 0 for the entry and fall-through
  TRegisterState Registers{};  // what is known about the registers on entry
};

// A call or jump that leaves the function.
struct TFarCall {
  bool Call = false;  // false: a jump
  TAddr CodeAddr1 = 0;  // the instruction
  TAddr CodeAddr2 = 0;  // the next instruction
  TAddr Target = 0;
  bool RelTarget = false;
  TAddr PTarget = 0, PPTarget = 0;
};

// A call or jump whose destination is not known.
struct TUnknownTarget {
  bool Call = false;
  TAddr CodeAddr1 = 0, CodeAddr2 = 0;
};

constexpr uint32_t kErrorNotCommitted = 87;
constexpr uint32_t kErrorInvalidCode = 0x770001;

struct TFunctionInfo {
  bool IsValid = false;
  TAddr EntryPoint = 0;
  TAddr CodeBegin = 0;     // lowest byte of all areas
  int32_t CodeLen = 0;     // highest area end - CodeBegin + 1
  TAddr LastErrorAddr = 0;
  uint32_t LastErrorNo = 0;  // kErrorNotCommitted or kErrorInvalidCode
  std::string LastErrorStr;
  std::vector<TCodeArea> CodeAreas;  // in the order found
  std::vector<TFarCall> FarCalls;    // one per distinct next address
  std::vector<TUnknownTarget> UnknownTargets;
  bool Interceptable = false;  // the first instructions can be overwritten by a 5-byte jump
  struct {
    bool IsValid = false;
    int32_t BufferLen = 0;  // CodeLen + 4, plus 4 per far call through a pointer slot
    TAddr LastErrorAddr = 0;
    uint32_t LastErrorNo = 0;
    std::string LastErrorStr;
  } Copy;
};

// Addresses of the runtime routines whose calls shape a function's control
// flow. 0 means "none".
struct TRuntimeRoutines {
  // Exception-frame helpers of a runtime that calls them from its frames:
  // the code after a call to the any-exception handler is reachable, a call
  // to the finally handler names the finally block, the typed handler is
  // followed by a table of (class, handler) entries.
  TAddr AnyExceptionHandler = 0;
  TAddr OnExceptionHandler = 0;
  TAddr AutoExceptionHandler = 0;
  TAddr FinallyHandler = 0;
  // Exception helper of a second compiler's runtime when it is hooked.
  TAddr ForeignExceptionHelper = 0;
  // Routines that never return: a call to one ends a code area. The halt
  // routines end the process; the throw routines raise a language exception.
  std::array<TAddr, 8> Halt{};
  std::array<TAddr, 4> Throw{};
};

// The routines used when ParseFunction is given none; empty until the
// platform layer fills them in (the program fills them with its own).
const TRuntimeRoutines& DefaultRuntimeRoutines();
void SetDefaultRuntimeRoutines(const TRuntimeRoutines& routines);

// Analyses the function at entry in memory. routines null means the
// defaults. Never raises; the answer says whether it succeeded.
bool ParseFunction(const IAddressSpace& memory, TAddr entry, TFunctionInfo& info,
                   const TRuntimeRoutines* routines = nullptr);

// Whether an exception can have been raised at addr in the analysed
// function: addr ends one of its far calls or calls to unknown targets, or
// starts an instruction inside one of its code areas (not its tables).
bool IsValidExceptAddr(const IAddressSpace& memory, const TFunctionInfo& info, TAddr addr);
// An exception address that is not valid for the function while the
// address 4 bytes on is, moved on by 4; any other unchanged.
TAddr CorrectedExceptAddr(const IAddressSpace& memory, const TFunctionInfo& info, TAddr addr);

// Upper bounds of the work spent on one function (damaged or hostile code).
constexpr size_t kMaxAnalysedInstructions = 1 << 18;
constexpr size_t kMaxCodeAreas = 1 << 14;
