/*
 * Keeps the registered disassembly hook in an atomic pointer; each set replaces the previous one.
 */
#include "faxor/analysis/disassembly_hook.h"

#include <atomic>

namespace {
std::atomic<TDisassemblyHook> registeredHook{nullptr};
}

void SetDisassemblyHook(TDisassemblyHook hook) { registeredHook.store(hook); }

TDisassemblyHook DisassemblyHook() { return registeredHook.load(); }
