// The public entry points of faxor/faxor.h.
#include "faxor/faxor.h"

#include "faxor/handling/ide_jump_win.h"
#include "faxor/handling/patches_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/startup_win.h"
#include "faxor/handling/threads_win.h"

void FaxorShutdown() {
  try {
    FaxorShutdownStep();
  } catch (...) {
  }
}

DWORD FaxorHandlingThreadId() { return HandlingThreadId(); }

std::u16string FaxorThreadName(DWORD threadId) {
  try {
    return ThreadCaption(threadId, true);
  } catch (...) {
    return {};
  }
}

std::vector<FaxorPatch> FaxorPatches() {
  std::vector<FaxorPatch> patches;
  try {
    for (auto& entry : PatchListCopy()) patches.push_back({entry.address, entry.previous, entry.current});
  } catch (...) {
  }
  return patches;
}

bool FaxorJumpToIde(const std::u16string& stackLine) {
  try {
    return JumpToIde(stackLine);
  } catch (...) {
    return false;
  }
}
