// Fault-free reading of the own process's memory. Every read of memory the
// framework does not own (code bytes, pointer slots, other threads' stacks)
// goes through SafeRead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faxor/analysis/memory_snapshot.h"

// Copies count bytes from source to destination only when the whole range is
// readable (or executable only, read under a guard or with the protection
// lifted for the moment); false otherwise, and nothing faults. With a
// snapshot the range is classified by it, otherwise by the system's region
// query over every region the range touches.
bool SafeRead(const void* source, void* destination, size_t count, TMemSnapshot tryRead = nullptr);

// Walks the address space below 2 GB and records each region's access class.
// The caller owns the snapshot and frees it with FreeMemorySnapshot; nullptr
// when no memory could be had.
TDATryRead* TakeMemorySnapshot();
void FreeMemorySnapshot(TMemSnapshot snapshot);

// Whether execute-only memory is read directly under the fault guard
// (true at start, cleared for good by the first such read that faults; a
// cleared flag lifts the protection for each read instead). Systems known
// to enforce execute-only pages may clear it up front.
void SetDirectExecuteOnlyReads(bool direct);

// Access class (0 none, 1 executable only, 2 readable) of a byte range by the
// snapshot; 0 without a snapshot.
uint8_t SnapshotAccess(TMemSnapshot snapshot, const void* address, size_t count);

// The value by which Windows 95/98/Me obscure thread and process ids; 0 on
// every other system. Computed once.
uint32_t Win9xObfuscator();
// Whether Win9xObfuscator found Windows 95.
bool IsWin95();
