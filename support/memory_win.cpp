#include "support/memory_win.h"

#include <windows.h>

#include "support/files_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

constexpr DWORD kReadableProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                       PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                       PAGE_EXECUTE_WRITECOPY;

}  // namespace

uint8_t RegionAccessClass(unsigned long state, unsigned long protect) {
  if (state != MEM_COMMIT || (protect & (PAGE_GUARD | PAGE_NOACCESS))) return maNone;
  if (protect & kReadableProtections) return maReadable;
  if (protect & PAGE_EXECUTE) return maExecuteOnly;
  return maNone;
}

uint8_t RangeAccessClass(const void* address, size_t count) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (count == 0) count = 1;
  if (begin + count < begin) return maNone;
  const uintptr_t end = begin + count;
  uint8_t result = maReadable;
  uintptr_t at = begin;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) != sizeof(info))
      return maNone;
    const uint8_t access = RegionAccessClass(info.State, info.Protect);
    if (access == maNone) return maNone;
    if (access < result) result = access;
    const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (regionEnd <= at) return maNone;  // a query that does not move on
    at = regionEnd;
  }
  return result;
}

// The guarded copy is written in assembly so that the recovery point and the
// registers it restores are known exactly: the frame pushes a registration
// record {previous, handler} on the fs:[0] chain, copies with rep movsb, and
// unlinks the record. On a fault the handler moves the thread to the
// recovery label with the stack pointer at the record, which then answers 0.
extern "C" int __cdecl VontrellGuardedCopy(void* destination, const void* source, size_t count);
extern "C" char VontrellGuardedCopyFault[];
extern "C" EXCEPTION_DISPOSITION __cdecl VontrellGuardHandler(EXCEPTION_RECORD* record,
                                                              void* frame, CONTEXT* context,
                                                              void* dispatcher);

asm(R"(
  .text
  .globl _VontrellGuardedCopy
  .def _VontrellGuardedCopy; .scl 2; .type 32; .endef
_VontrellGuardedCopy:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  pushl %edi
  pushl $_VontrellGuardHandler
  pushl %fs:0
  movl %esp, %fs:0
  movl 8(%ebp), %edi
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
  cld
  rep movsb
  movl $1, %eax
  jmp 1f
  .globl _VontrellGuardedCopyFault
_VontrellGuardedCopyFault:
  xorl %eax, %eax
1:
  popl %ecx
  movl %ecx, %fs:0
  addl $4, %esp
  popl %edi
  popl %esi
  popl %ebp
  ret
)");

extern "C" EXCEPTION_DISPOSITION __cdecl VontrellGuardHandler(EXCEPTION_RECORD* record,
                                                              void* frame, CONTEXT* context,
                                                              void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    return ExceptionContinueSearch;
  switch (record->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_GUARD_PAGE:
    case EXCEPTION_IN_PAGE_ERROR:
      break;
    default:
      return ExceptionContinueSearch;
  }
  // The record sits 16 bytes below the frame pointer (saved esi, edi and
  // the record's two words).
  const DWORD at = static_cast<DWORD>(reinterpret_cast<uintptr_t>(frame));
  context->Esp = at;
  context->Ebp = at + 16;
  context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(VontrellGuardedCopyFault));
  context->EFlags &= ~0x400u;  // direction flag
  return ExceptionContinueExecution;
}

bool GuardedCopy(void* destination, const void* source, size_t count) {
  if (count == 0) return true;
  return VontrellGuardedCopy(destination, source, count) != 0;
}

bool IsReadableRange(const void* address, size_t count) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return false;
  if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) || !(info.Protect & 0x6E)) return false;
  const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  return begin + count >= begin && regionEnd >= begin + count;
}

bool ModuleOfAddress(const void* address, void*& module, std::string& fileName) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return false;
  if (info.State != MEM_COMMIT || !info.AllocationBase) return false;
  const std::u16string path = ModulePath(info.AllocationBase);
  if (path.empty()) return false;
  module = info.AllocationBase;
  fileName = LowBytesText(path);
  return true;
}

// The guarded call keeps ebx, esi and edi with the registration record so
// that the recovery point restores them whatever the callee left; beside
// the record one word receives the failing address, which the recovery
// point hands out through the third argument (when not null).
extern "C" int __cdecl VontrellGuardedCall(void (*fn)(void*), void* argument, uintptr_t* faultAddress);
extern "C" char VontrellGuardedCallFault[];
extern "C" EXCEPTION_DISPOSITION __cdecl VontrellCallGuardHandler(EXCEPTION_RECORD* record, void* frame,
                                                                  CONTEXT* context, void* dispatcher);

asm(R"(
  .text
  .globl _VontrellGuardedCall
  .def _VontrellGuardedCall; .scl 2; .type 32; .endef
_VontrellGuardedCall:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  pushl $0
  pushl $_VontrellCallGuardHandler
  pushl %fs:0
  movl %esp, %fs:0
  pushl 12(%ebp)
  call *8(%ebp)
  addl $4, %esp
  movl $1, %eax
  jmp 2f
  .globl _VontrellGuardedCallFault
_VontrellGuardedCallFault:
  xorl %eax, %eax
  movl 16(%ebp), %ecx
  testl %ecx, %ecx
  jz 2f
  movl 8(%esp), %edx
  movl %edx, (%ecx)
2:
  popl %ecx
  movl %ecx, %fs:0
  addl $8, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

extern "C" EXCEPTION_DISPOSITION __cdecl VontrellCallGuardHandler(EXCEPTION_RECORD* record, void* frame,
                                                                  CONTEXT* context, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  // A debugger's notifications are not faults.
  if (record->ExceptionCode == 0x406D1388 || record->ExceptionCode == DBG_PRINTEXCEPTION_C)
    return ExceptionContinueSearch;
  // The handlers registered inside the guarded block are unwound first:
  // system code there runs its __finally blocks (a lock it took is let go)
  // and the thread's exception chain ends at this guard again.
  // (Not after a stack overflow: the unwind needs more stack than is left.)
  if (record->ExceptionCode != STATUS_STACK_OVERFLOW) RtlUnwind(frame, nullptr, record, nullptr);
  // The record sits 24 bytes below the frame pointer (saved ebx, esi, edi,
  // the failing address's word and the record's two words).
  const DWORD at = static_cast<DWORD>(reinterpret_cast<uintptr_t>(frame));
  static_cast<DWORD*>(frame)[2] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(record->ExceptionAddress));
  context->Esp = at;
  context->Ebp = at + 24;
  context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(VontrellGuardedCallFault));
  context->EFlags &= ~0x400u;
  return ExceptionContinueExecution;
}

bool GuardedCall(void (*fn)(void* argument), void* argument, uintptr_t* faultAddress) {
  return VontrellGuardedCall(fn, argument, faultAddress) != 0;
}
