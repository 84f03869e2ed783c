// A memory snapshot: the address space's regions by access class, taken
// once for a long job (a whole stack trace) so that each read asks the
// snapshot instead of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One entry: [areaBegin, areaEnd) with one access class (flags: 0 no access,
// 1 executable only, 2 readable).
struct TTryRead {
  uintptr_t areaBegin;
  uintptr_t areaEnd;
  uint8_t flags;
};

// Entries sorted by address, neighbours of equal class merged.
using TDATryRead = std::vector<TTryRead>;

// A snapshot handle; nullptr means none.
using TMemSnapshot = const TDATryRead*;

// Appends the region [begin, end) of the given class, merging it into the
// last entry when it continues that entry with the same class. Regions must
// come in ascending order.
void AddSnapshotRegion(TDATryRead& snapshot, uintptr_t begin, uintptr_t end, uint8_t flags);

// Access class of [address, address + count) by the snapshot: the class of
// the one entry that holds the whole range; 0 when the range crosses
// entries, wraps around, or lies in no entry. A count of 0 asks about the
// first byte.
uint8_t SnapshotAccessIn(const TDATryRead& snapshot, uintptr_t address, size_t count);
