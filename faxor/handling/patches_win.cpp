/*
 * Keeps one process-wide list of the byte changes the framework makes to code and import tables,
 * so that each can be undone. Every new patch passes WritePatch, which saves the bytes it replaces
 * and the bytes it wrote. RestorePatches, UndoRetargetedCall and FreePatchList put the old bytes
 * back only where memory still holds the written ones. PatchJump, PatchCall and PatchPointer build
 * 32-bit jumps, calls and values on WritePatch; RedirectImports rewrites import slots, and
 * RetargetInnerCall rewrites one call inside a routine found by code analysis.
 */
#include "faxor/handling/patches_win.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "faxor/analysis/code_analysis_win.h"
#include "faxor/analysis/function_analysis.h"
#include "faxor/analysis/safe_read_win.h"
#include "support/pe_image_win.h"
#include "support/held_locks.h"

namespace {

// The list lives as long as the process: patches may still be undone from
// the framework's finalisation, after other static objects are gone.
std::mutex& PatchLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<TPatchEntry>& PatchList() {
  static auto* list = new std::vector<TPatchEntry>;
  return *list;
}

uint32_t AddressValue(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Writes bytes into code or a table, lifting the protection for the moment.
bool WriteProtected(void* address, const void* bytes, size_t length) {
  DWORD old = 0;
  // PAGE_EXECUTE_READWRITE serves code and data pages alike; the old protection is put back and
  // the instruction cache flushed, so the CPU does not run stale bytes.
  if (!VirtualProtect(address, length, PAGE_EXECUTE_READWRITE, &old)) return false;
  std::memcpy(address, bytes, length);
  DWORD ignored = 0;
  VirtualProtect(address, length, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), address, length);
  return true;
}

std::vector<uint8_t> Displacement(uint8_t opcode, const void* at, const void* target) {
  // A 5-byte relative jump or call counts from the end of the instruction: at 0x401000 with target
  // 0x402000 gives 0x402000 - 0x401005 = 0xFFB; backward targets wrap modulo 2^32.
  const uint32_t disp = AddressValue(target) - (AddressValue(at) + 5);
  std::vector<uint8_t> bytes(5);
  bytes[0] = opcode;
  std::memcpy(&bytes[1], &disp, 4);
  return bytes;
}

}  // namespace

bool WritePatch(void* address, const void* newBytes, size_t length, void* bufferToFree) {
  // Null or empty input, unreadable memory, bytes already equal to the new ones and a failed write
  // all give false with nothing recorded, and only recorded entries are ever undone.
  if (!address || !newBytes || length == 0) return false;
  TLockHold<std::mutex> guard(PatchLock());
  TPatchEntry entry{address, std::vector<uint8_t>(length), {}, bufferToFree};
  if (!SafeRead(address, entry.previous.data(), length)) return false;
  entry.current.assign(static_cast<const uint8_t*>(newBytes), static_cast<const uint8_t*>(newBytes) + length);
  if (entry.previous == entry.current) return false;
  if (!WriteProtected(address, newBytes, length)) return false;
  PatchList().push_back(std::move(entry));
  return true;
}

bool PatchJump(void* routine, const void* replacement) {
  uint8_t head[6];
  // A routine that begins with a jump through a pointer slot (FF 25) is followed one step to the
  // slot's target, so the jump is written where callers of either address arrive.
  if (SafeRead(routine, head, sizeof head) && head[0] == 0xFF && head[1] == 0x25) {
    void** slot = nullptr;
    std::memcpy(&slot, head + 2, 4);
    void* target = nullptr;
    if (SafeRead(slot, &target, 4) && target) routine = target;
  }
  const auto bytes = Displacement(0xE9, routine, replacement);
  return WritePatch(routine, bytes.data(), bytes.size());
}

bool PatchCall(void* address, const void* target) {
  const auto bytes = Displacement(0xE8, address, target);
  return WritePatch(address, bytes.data(), bytes.size());
}

bool PatchValue(void* address, uint32_t value) { return WritePatch(address, &value, 4); }

bool PatchPointer(void* address, const void* value) { return PatchValue(address, AddressValue(value)); }

void RestorePatches() {
  TLockHold<std::mutex> guard(PatchLock());
  auto& list = PatchList();
  // Newest first: a place patched twice gets its oldest bytes back.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::vector<uint8_t> now(it->current.size());
    // An entry whose bytes have changed since the write is left alone.
    if (!SafeRead(it->address, now.data(), now.size()) || now != it->current) continue;
    WriteProtected(it->address, it->previous.data(), it->previous.size());
  }
  FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
}

void FreePatchList() {
  // Bytes go back before each entry's bufferToFree is released; the list is emptied even of
  // entries that could not be restored.
  RestorePatches();
  TLockHold<std::mutex> guard(PatchLock());
  for (auto& entry : PatchList())
    if (entry.bufferToFree) VirtualFree(entry.bufferToFree, 0, MEM_RELEASE);
  PatchList().clear();
}

std::vector<TPatchEntry> PatchListCopy() {
  TLockHold<std::mutex> guard(PatchLock());
  return PatchList();
}

namespace {

int RedirectInModule(HMODULE module, const void* oldAddress, const void* newAddress) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_DATA_DIRECTORY* dir = ImageDataDirectory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
  // A module without an import directory changes nothing; imageSize bounds every offset read
  // below, and without NT headers it is 0, so the loop does not run.
  if (!dir || dir->VirtualAddress == 0 || dir->Size == 0) return 0;
  const IMAGE_NT_HEADERS* nt = ImageNtHeaders(module);
  const uint32_t imageSize = nt ? nt->OptionalHeader.SizeOfImage : 0;
  int changed = 0;
  const uint32_t end = dir->VirtualAddress + dir->Size;
  for (uint32_t at = dir->VirtualAddress; at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= end && at < imageSize;
       at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR desc;
    // A descriptor with Name 0 ends the directory; an unreadable descriptor or a thunk table
    // outside the image ends the walk of this module.
    if (!SafeRead(base + at, &desc, sizeof desc) || desc.Name == 0) break;
    if (desc.FirstThunk == 0 || desc.FirstThunk >= imageSize) break;
    // The slots are read a block at a time (one range check per block, not
    // per slot), one by one from where a block does not read whole.
    uint32_t block[64];
    uint32_t count = 0, next = 0;
    bool blocks = true;
    for (uint32_t slot = desc.FirstThunk; slot + 4 <= imageSize; slot += 4, ++next) {
      if (next == count) {
        // Blocks hold up to 64 slots, fewer near the image's end: 100 bytes left give min(64, 25)
        // = 25 slots. After one failed block read, the rest of this descriptor is read a slot at a
        // time.
        count = blocks ? std::min<uint32_t>(64, (imageSize - slot) / 4) : 1;
        if (!SafeRead(base + slot, block, count * 4)) {
          blocks = false;
          count = SafeRead(base + slot, block, 4) ? 1 : 0;
        }
        next = 0;
        if (count == 0) break;
      }
      const uint32_t value = block[next];
      if (value == 0) break;
      // Only slots holding exactly oldAddress are rewritten, each as its own patch entry.
      if (value == AddressValue(oldAddress) &&
          PatchPointer(const_cast<uint8_t*>(base + slot), newAddress))
        ++changed;
    }
  }
  return changed;
}

}  // namespace

int RedirectImports(HMODULE module, const void* oldAddress, const void* newAddress) {
  if (!oldAddress || !newAddress) return 0;
  if (module) return RedirectInModule(module, oldAddress, newAddress);
  int changed = 0;
  // Every image in the address space: walk the regions by allocation base.
  MEMORY_BASIC_INFORMATION mbi;
  const uint8_t* at = nullptr;
  const void* lastBase = nullptr;
  // Regions are visited in address order; an image spans several regions with one allocation base,
  // and lastBase keeps it from being scanned once per region.
  while (VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi) {
    if (mbi.Type == MEM_IMAGE && mbi.AllocationBase != lastBase) {
      lastBase = mbi.AllocationBase;
      changed += RedirectInModule(static_cast<HMODULE>(mbi.AllocationBase), oldAddress, newAddress);
    }
    const uint8_t* next = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    // Stops where the next address does not advance, as when the sum wraps past the top of the
    // address space.
    if (next <= at) break;
    at = next;
  }
  return changed;
}

bool RetargetInnerCall(const void* routine, const void* callee, const void* replacement,
                       TRetargetedCall* restore) {
  if (!routine || !callee || !replacement) return false;
  TFunctionInfo info;
  // A failed parse still serves when it found far calls.
  if (!ParseFunction(OwnProcessMemory(), AddressValue(routine), info) && info.FarCalls.empty()) return false;
  for (const TFarCall& call : info.FarCalls) {
    // Only the first matching call that can be patched is retargeted; restore receives its
    // position and previous 4 bytes.
    if (call.Target != AddressValue(callee)) continue;
    // A relative call keeps its displacement at PTarget; a call through a
    // pointer slot names the slot's address at PPTarget.
    uint32_t where = call.PTarget;
    if (!call.RelTarget && where == 0 && call.PPTarget != 0 &&
        !SafeRead(reinterpret_cast<const void*>(uintptr_t(call.PPTarget)), &where, 4))
      continue;
    if (where == 0) continue;
    auto* position = reinterpret_cast<uint8_t*>(uintptr_t(where));
    uint32_t previous = 0;
    if (!SafeRead(position, &previous, 4)) continue;
    uint32_t value;
    if (call.RelTarget) {
      // The displacement counts from the end of the instruction.
      value = AddressValue(replacement) - call.CodeAddr2;
    } else {
      value = AddressValue(replacement);  // the pointer slot
    }
    if (!PatchValue(position, value)) continue;
    if (restore) *restore = {position, previous};
    return true;
  }
  return false;
}

void UndoRetargetedCall(const TRetargetedCall& call, const void*) {
  if (!call.position) return;
  TLockHold<std::mutex> guard(PatchLock());
  auto& list = PatchList();
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Only the first entry at that position is handled: its bytes go back only if they are still
    // the written ones, and it leaves the list either way, so RestorePatches and FreePatchList no
    // longer see it.
    if (it->address != call.position) continue;
    std::vector<uint8_t> now(it->current.size());
    if (SafeRead(it->address, now.data(), now.size()) && now == it->current)
      WriteProtected(it->address, it->previous.data(), it->previous.size());
    list.erase(it);
    return;
  }
}
