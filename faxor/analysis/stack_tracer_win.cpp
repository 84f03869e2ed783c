#include "faxor/analysis/stack_tracer_win.h"

#include <cstring>

#include "faxor/analysis/code_analysis_win.h"
#include "faxor/analysis/safe_read_win.h"
#include "faxor/debuginfo/symbol_lookup_win.h"
#include "faxor/settings/settings_win.h"
#include "support/files_win.h"
#include "support/paths.h"

namespace {

std::u16string ModuleNameOf(TAddr base) {
  return FileNameOf(ModulePath(reinterpret_cast<const void*>(uintptr_t(base))));
}

// A module's symbol table as the tracer reads it.
class TMapFileSymbols : public IModuleSymbols {
 public:
  explicit TMapFileSymbols(std::shared_ptr<const TMapFile> table) : table_(std::move(table)) {}
  bool FindPublic(TAddr addr, std::u16string& name, TAddr& start) const override {
    const TMfPublic p = table_->FindPublic(uint32_t(addr));
    if (!p.IsValid) return false;
    name = p.Name;
    start = p.Address;
    return true;
  }
  int32_t FindLine(TAddr addr) const override { return table_->FindLine(uint32_t(addr)); }
  std::u16string UnitName(TAddr addr) const override {
    const TMfSegment s = table_->FindSegment(true, uint32_t(addr));
    return s.IsValid ? s.Unit_ : std::u16string();
  }
  std::string MinDebugInfo() const override { return table_->MinDebugInfo(); }
  std::vector<TInlinedProcedure> InlinedAt(TAddr addr) const override {
    std::vector<TInlinedProcedure> out;
    for (const TInlineFrame& f : table_->InlineFrames(uint32_t(addr)))
      out.push_back({std::u16string(f.Name), std::u16string(f.Unit), f.Line, f.DeclLine});
    return out;
  }

 private:
  std::shared_ptr<const TMapFile> table_;
};

std::shared_ptr<const IModuleSymbols> SymbolsOf(TAddr base) {
  std::shared_ptr<const TMapFile> table = MapFileOfAddress(reinterpret_cast<const void*>(uintptr_t(base)));
  if (!table || !table->IsValid()) return nullptr;
  return std::make_shared<TMapFileSymbols>(std::move(table));
}

TAddr RegionEnd(TAddr addr) {
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(addr)), &mbi, sizeof mbi) == 0) return 0;
  return TAddr(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize);
}

}  // namespace

TAddr CommittedRegionEnd(TAddr addr) {
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(addr)), &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT)
    return 0;
  return TAddr(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize);
}

bool TStackCopyMemory::Read(TAddr addr, void* dest, uint32_t len) const {
  if (len == 0) return true;
  const uint64_t end = uint64_t(Base) + Copy.size();
  if (addr >= Base && uint64_t(addr) + len <= end) {
    std::memcpy(dest, Copy.data() + (addr - Base), len);
    return true;
  }
  if (uint64_t(addr) + len > Base && addr < end) return false;  // straddles the copy
  return Process.Read(addr, dest, len);
}

bool TStackCopyMemory::QueryRegion(TAddr addr, TRegionInfo& info) const { return Process.QueryRegion(addr, info); }

void InstallDefaultStackNaming() {
  TStackNaming& n = StackNaming();
  if (!n.moduleName) n.moduleName = &ModuleNameOf;
  if (!n.symbols) n.symbols = &SymbolsOf;
}

TTraceEnvironment ProcessTraceEnvironment(const IAddressSpace& memory) {
  InstallDefaultStackNaming();
  TTraceEnvironment env;
  env.memory = &memory;
  env.caches = &ProcessStackCaches();
  env.naming = StackNaming();
  env.mainModule = TAddr(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)));
  env.frameworkModule = TAddr(reinterpret_cast<uintptr_t>(FrameworkModule()));
  if (!FrameworkFrameProcedures().empty()) env.frameworkFrames = &FrameworkFrameProcedures();
  env.exceptionDispatcher = ExceptionDispatcherEntry();
  return env;
}

// The bounds of a thread's stack as its thread block tells them (base above
// limit, the committed part); false when unknown. Read before the thread is
// suspended: the first guess of the room a copy of its stack needs, and the
// stack's top when the stack pointer stands in a guard page.
static bool StackBounds(HANDLE thread, uint32_t& base, uint32_t& limit) {
  struct TBasicInfo {
    LONG exitStatus;
    void* teb;
    void* clientId[2];
    ULONG_PTR affinity;
    LONG priority, basePriority;
  } info{};
  using TQuery = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const TQuery query = reinterpret_cast<TQuery>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  if (!query || query(thread, 0 /* basic information */, &info, sizeof info, nullptr) < 0 || !info.teb) return false;
  uint32_t bounds[2] = {};  // stack base and stack limit, after the exception list
  if (!SafeRead(static_cast<const uint8_t*>(info.teb) + 4, bounds, sizeof bounds) || bounds[0] <= bounds[1])
    return false;
  base = bounds[0];
  limit = bounds[1];
  return true;
}

// Copies [from, from + count) into the buffer; pages that cannot be read
// (a guard page the thread is about to touch) keep the buffer's zeros.
// Allocates nothing: meant for the time a thread is suspended.
static bool CopyStackPages(uint32_t from, uint8_t* to, size_t count) {
  if (SafeRead(reinterpret_cast<const void*>(uintptr_t(from)), to, count)) return true;
  bool any = false;
  for (size_t done = 0; done < count;) {
    const size_t page = 4096 - (uintptr_t(from + done) & 4095);
    const size_t piece = page < count - done ? page : count - done;
    any = SafeRead(reinterpret_cast<const void*>(uintptr_t(from + done)), to + done, piece) || any;
    done += piece;
  }
  return any;
}

// While another thread is suspended nothing here may allocate, take a lock
// or call into the runtime or the loader: the thread may hold the heap's,
// the loader's or any other lock, and we would wait for it for ever. The
// copy's buffer is made beforehand; when the stack has grown beyond it the
// thread is let go, the buffer made larger and the thread read again.
bool ReadThreadState(DWORD tid, TThreadStateCopy& state, bool copyStack) {
  state = TThreadStateCopy();
  state.tid = tid;
  const bool self = tid == GetCurrentThreadId();
  HANDLE h = nullptr;
  if (self) {
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      h = nullptr;
  } else {
    h = OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION, FALSE, tid);
    if (!h) h = OpenThread(THREAD_GET_CONTEXT, FALSE, tid);
  }
  if (!h) return false;
  const int prio = GetThreadPriority(h);
  const int priority = prio == THREAD_PRIORITY_ERROR_RETURN ? 0 : prio;
  constexpr size_t kSlack = 64 * 1024;
  constexpr int kAttempts = 4;
  size_t room = 0;
  uint32_t stackBase = 0, stackLimit = 0;
  const bool bounds = !self && StackBounds(h, stackBase, stackLimit);
  if (copyStack && !self) room = (bounds ? stackBase - stackLimit : 0) + kSlack;
  bool ok = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    state = TThreadStateCopy();
    state.tid = tid;
    state.priority = priority;
    if (room) state.stack.resize(room);
    size_t need = 0;
    bool copied = false;
    // ---- nothing allocates from here ...
    DWORD previous = DWORD(-1);
    if (!self) previous = SuspendThread(h);
    const bool heldHere = !self && previous != DWORD(-1);
    if (heldHere) state.suspended = previous > 0;
    state.context.ContextFlags = CONTEXT_FULL;
    if (self) {
      RtlCaptureContext(&state.context);
      ok = true;
    } else {
      ok = GetThreadContext(h, &state.context) != 0;
    }
    // The stack pointer lies in the thread's stack (as its thread block
    // tells it).
    const bool inStack = ok && bounds && state.context.Esp < stackBase && stackBase - state.context.Esp <= 64u << 20;
    if (ok) {
      state.stackBottom = state.context.Esp;
      // The stack's top from the thread block (the region at the stack
      // pointer may be a guard page that ends long before the top), else
      // the end of its region.
      state.stackTop = inStack ? stackBase : RegionEnd(state.context.Esp);
      ok = state.stackTop != 0;
      need = ok && state.stackTop > state.stackBottom ? state.stackTop - state.stackBottom : 0;
      // A running thread (not suspended) may change the stack meanwhile: the
      // copy is read through SafeRead all the same.
      if (copyStack && !self && need > 0 && need <= state.stack.size())
        copied = CopyStackPages(state.stackBottom, state.stack.data(), need);
    }
    // A stack pointer outside the thread's stack: the thread was caught in
    // a switch of stacks (a system call's own stack); read it again.
    const bool elsewhere = ok && bounds && !inStack;
    if (heldHere) ResumeThread(h);
    // ---- ... to here.
    // The same when the context could not be had: the thread was caught on
    // its way into or out of the system, where this wine answers nothing
    // for a moment (seen under load: ">> stack not accessible" for a
    // running thread).
    if ((elsewhere || (!ok && heldHere)) && attempt + 1 < kAttempts) {
      Sleep(1);
      continue;
    }
    if (!ok || !copyStack || need == 0) {
      state.stack.clear();
      break;
    }
    if (self) {
      state.stack.resize(need);
      if (!SafeRead(reinterpret_cast<const void*>(uintptr_t(state.stackBottom)), state.stack.data(), need))
        state.stack.clear();
      break;
    }
    if (copied) {
      state.stack.resize(need);  // smaller: no allocation
      break;
    }
    state.stack.clear();
    if (need <= room) break;  // not readable
    room = need + kSlack;
  }
  CloseHandle(h);
  return ok;
}

std::string PrepareOwnStack(TAddr ebp, TAddr stackBottom) {
  const TAddr top = RegionEnd(stackBottom);
  if (!top) return {};
  const TTraceEnvironment env = ProcessTraceEnvironment(OwnProcessMemory());
  return PrepareStack(env, ebp, top, stackBottom);
}

std::string PrepareStackCopy(TAddr ebp, TAddr base, const std::vector<uint8_t>& copy) {
  const TAddr size = TAddr(copy.size()) & ~TAddr(3);
  if (size == 0) return {};
  const TStackCopyMemory memory(OwnProcessMemory(), base, copy);
  const TTraceEnvironment env = ProcessTraceEnvironment(memory);
  return PrepareStack(env, ebp, base + size, base);
}

std::u16string FormatOwnStackAddr(TAddr address, bool relAddr, bool relLine, bool afterCall) {
  const TTraceEnvironment env = ProcessTraceEnvironment(OwnProcessMemory());
  return FormatStackAddr(env, address, relAddr, relLine, afterCall);
}
