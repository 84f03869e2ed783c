/*
 * One mutex-guarded vector holds a table per module key. Lookups match by handle first. An entry
 * whose size or stamp differs is moved to the retired list, and the call answers nothing. Clear
 * takes both lists out under the lock and frees them after it.
 */
#include "faxor/debuginfo/table_cache.h"
#include "support/held_locks.h"

std::shared_ptr<const TMapFile> TTableCache::Find(const TModuleKey& key) {
  TLockHold<std::mutex> guard(lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    // At most one entry per handle exists, so the first handle match decides.
    if (entries_[i].key.handle != key.handle) continue;
    if (entries_[i].key == key) return entries_[i].table;
    retired_.push_back(std::move(entries_[i].table));
    // Swap-remove: the last entry fills the gap, so entry order is not kept.
    entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return nullptr;
  }
  return nullptr;
}

std::shared_ptr<const TMapFile> TTableCache::Add(const TModuleKey& key,
                                                 std::shared_ptr<const TMapFile> table) {
  // Null or invalid tables go back to the caller uncached.
  if (!table || !table->IsValid()) return table;
  TLockHold<std::mutex> guard(lock_);
  for (const TEntry& e : entries_) {
    // A table already added for this key wins over the new one.
    if (e.key == key) return e.table;
  }
  entries_.push_back({key, table});
  return table;
}

std::shared_ptr<const TMapFile> TTableCache::FindOrBuild(
    const TModuleKey& key, const std::function<std::shared_ptr<const TMapFile>()>& build) {
  if (auto table = Find(key)) return table;
  auto table = build();
  // A null build result becomes a fresh invalid table, so the answer is never null.
  if (!table) return std::make_shared<const TMapFile>();
  return Add(key, std::move(table));
}

void TTableCache::Clear() {
  std::vector<TEntry> entries;
  std::vector<std::shared_ptr<const TMapFile>> retired;
  {
    TLockHold<std::mutex> guard(lock_);
    // The swapped-out tables are destroyed when these locals end, after the lock is released.
    entries.swap(entries_);
    retired.swap(retired_);
  }
}

size_t TTableCache::Count() {
  TLockHold<std::mutex> guard(lock_);
  return entries_.size();
}

size_t TTableCache::RetiredCount() {
  TLockHold<std::mutex> guard(lock_);
  return retired_.size();
}

TTableCache& ProcessTableCache() {
  // Never destroyed: threads may still name addresses while the process ends.
  static TTableCache* cache = new TTableCache;
  return *cache;
}

void TableCacheClear() { ProcessTableCache().Clear(); }
