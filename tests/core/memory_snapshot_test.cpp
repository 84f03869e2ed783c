#include "faxor/analysis/memory_snapshot.h"

#include <gtest/gtest.h>

namespace {

TDATryRead SampleSnapshot() {
  TDATryRead snapshot;
  AddSnapshotRegion(snapshot, 0x0000, 0x1000, 0);
  AddSnapshotRegion(snapshot, 0x1000, 0x3000, 2);
  AddSnapshotRegion(snapshot, 0x3000, 0x4000, 2);  // merged into the one before
  AddSnapshotRegion(snapshot, 0x4000, 0x5000, 1);
  AddSnapshotRegion(snapshot, 0x5000, 0x6000, 2);
  AddSnapshotRegion(snapshot, 0x8000, 0x9000, 2);  // a gap before it: not merged
  return snapshot;
}

TEST(MemorySnapshot, NeighboursOfEqualClassMerge) {
  const TDATryRead snapshot = SampleSnapshot();
  ASSERT_EQ(snapshot.size(), 5u);
  EXPECT_EQ(snapshot[1].areaBegin, 0x1000u);
  EXPECT_EQ(snapshot[1].areaEnd, 0x4000u);
  EXPECT_EQ(snapshot[4].areaBegin, 0x8000u);
}

TEST(MemorySnapshot, AccessOfRanges) {
  const TDATryRead snapshot = SampleSnapshot();
  struct Case {
    uintptr_t address;
    size_t count;
    uint8_t access;
  };
  const Case cases[] = {
      {0x0800, 4, 0},       // no-access region
      {0x1000, 1, 2},       // first byte of a readable entry
      {0x2ffe, 4, 2},       // across two merged regions
      {0x3ffc, 4, 2},       // ends exactly at the entry's end
      {0x3ffe, 4, 0},       // runs from readable into execute-only
      {0x4010, 16, 1},      // execute-only
      {0x5ff0, 0x20, 0},    // runs into the gap
      {0x7000, 4, 0},       // inside the gap
      {0x8000, 0x1000, 2},  // the whole last entry
      {0x8fff, 2, 0},       // past the last entry
      {0x9000, 1, 0},       // beyond everything
      {0x1000, 0, 2},       // an empty range asks about its first byte
      {~uintptr_t{0} - 1, 4, 0},  // wraps around
  };
  for (const Case& c : cases)
    EXPECT_EQ(SnapshotAccessIn(snapshot, c.address, c.count), c.access)
        << std::hex << c.address << " +" << c.count;
}

TEST(MemorySnapshot, EmptySnapshotHoldsNothing) {
  EXPECT_EQ(SnapshotAccessIn(TDATryRead{}, 0x1000, 4), 0);
}

}  // namespace
