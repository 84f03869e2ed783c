// The process-wide cache of symbol tables, one per loaded module, shared by
// every thread that names addresses (report completion, the handling
// thread, process traces). Entries are keyed by the module handle and the
// loaded image's size and time stamp, so a module unloaded and another
// loaded at the same place gets its own table. A table that leaves the
// cache (its module changed) is retired, not freed: callers may still read
// it; retired tables go with TableCacheClear at finalisation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "faxor/debuginfo/map_file.h"

struct TModuleKey {
  uint32_t handle = 0;
  uint32_t imageSize = 0;
  uint32_t timeStamp = 0;
  bool operator==(const TModuleKey&) const = default;
};

class TTableCache {
 public:
  // The cached table of the module; an entry of the same handle with a
  // different size or time stamp is retired and there is no answer.
  std::shared_ptr<const TMapFile> Find(const TModuleKey& key);
  // Adds a table (valid ones only); when another thread added one for the
  // key meanwhile, that one is the answer.
  std::shared_ptr<const TMapFile> Add(const TModuleKey& key, std::shared_ptr<const TMapFile> table);
  // The cached table, or one built by build (outside the lock) and cached
  // when valid. An invalid answer is the caller's alone.
  std::shared_ptr<const TMapFile> FindOrBuild(
      const TModuleKey& key, const std::function<std::shared_ptr<const TMapFile>()>& build);
  void Clear();
  size_t Count();
  size_t RetiredCount();

 private:
  struct TEntry {
    TModuleKey key;
    std::shared_ptr<const TMapFile> table;
  };
  std::mutex lock_;
  std::vector<TEntry> entries_;
  std::vector<std::shared_ptr<const TMapFile>> retired_;
};

// The process's cache.
TTableCache& ProcessTableCache();
void TableCacheClear();
