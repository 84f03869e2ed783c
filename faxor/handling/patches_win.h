// The framework's changes to code and tables of the process: every one is
// recorded with the bytes it replaced, so that shutdown can put each back
// (unless someone changed the place again since).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Writes length new bytes at address (made writable for the moment) and
// records the patch with the buffer to free when the list is freed. False
// (and nothing recorded) when the place already holds the new bytes or
// cannot be made writable.
bool WritePatch(void* address, const void* newBytes, size_t length, void* bufferToFree = nullptr);
// A 5-byte relative jump at routine to replacement; a routine that starts
// with an indirect jump through a pointer (an import thunk) gets the jump
// at the routine the pointer names.
bool PatchJump(void* routine, const void* replacement);
// A 5-byte relative call at address to target.
bool PatchCall(void* address, const void* target);
// A 4-byte value or pointer.
bool PatchValue(void* address, uint32_t value);
bool PatchPointer(void* address, const void* value);
// Puts back every patch whose place still holds the new bytes, then flushes
// the instruction cache. The list is kept.
void RestorePatches();
// Restores, frees each entry's buffer and empties the list.
void FreePatchList();

struct TPatchEntry {
  void* address;
  std::vector<uint8_t> previous, current;
  void* bufferToFree;
};
// A copy of the list (for tests and diagnostics).
std::vector<TPatchEntry> PatchListCopy();

// Replaces every import address table entry equal to oldAddress by
// newAddress in module (nullptr: every loaded image). Answers the number of
// entries changed. Each change is recorded as a patch.
int RedirectImports(HMODULE module, const void* oldAddress, const void* newAddress);

// Looks among the far calls of routine for the one whose target is callee
// and makes it call replacement instead (E8: new displacement; FF 15: the
// pointer slot overwritten). position and previous tell what to put back;
// the change is also recorded as a patch.
struct TRetargetedCall {
  void* position = nullptr;
  uint32_t previous = 0;
};
bool RetargetInnerCall(const void* routine, const void* callee, const void* replacement,
                       TRetargetedCall* restore = nullptr);
// Puts a retargeted call back (when it still holds the replacement).
void UndoRetargetedCall(const TRetargetedCall& call, const void* replacement);
