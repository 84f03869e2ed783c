/*
 * Builds a snapshot by appending ascending regions and answers access queries by binary search for
 * the one entry holding a range.
 */
#include "faxor/analysis/memory_snapshot.h"

#include <algorithm>

void AddSnapshotRegion(TDATryRead& snapshot, uintptr_t begin, uintptr_t end, uint8_t flags) {
  if (end <= begin) return;
  if (!snapshot.empty()) {
    TTryRead& last = snapshot.back();
    if (last.areaEnd == begin && last.flags == flags) {
      last.areaEnd = end;
      return;
    }
  }
  snapshot.push_back({begin, end, flags});
}

uint8_t SnapshotAccessIn(const TDATryRead& snapshot, uintptr_t address, size_t count) {
  if (count == 0) count = 1;
  // A range wrapping past the top of memory lies in no entry.
  if (address + count < address) return 0;
  // The last entry that begins at or before the address.
  auto it = std::upper_bound(snapshot.begin(), snapshot.end(), address,
                             [](uintptr_t a, const TTryRead& entry) { return a < entry.areaBegin; });
  if (it == snapshot.begin()) return 0;
  --it;
  // The whole range must end within the found entry; a range crossing unmerged neighbours gets 0.
  if (address + count > it->areaEnd) return 0;
  return it->flags;
}
