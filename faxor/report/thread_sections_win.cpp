#include "faxor/report/thread_sections_win.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faxor/analysis/code_analysis_win.h"
#include "faxor/analysis/disassembly_hook.h"
#include "faxor/analysis/safe_read_win.h"
#include "faxor/analysis/stack_tracer_win.h"
#include "faxor/handling/freeze_watch_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/report_plugins.h"
#include "faxor/report/report_plugins_win.h"
#include "faxor/report/thread_sections.h"
#include "faxor/settings/settings_win.h"
#include "faxor/ui/progress_alert_win.h"
#include "support/text.h"
#include "support/held_locks.h"
#include "support/memory_win.h"

namespace {

// One thread (or nested exception) to list.
struct TEntry {
  DWORD tid = 0;
  int32_t level = 0;                 // nested exception level, 0 the thread itself
  bool exceptionEntry = false;
  bool extException = false;
  bool thrown = false;               // a C++ throw: exceptAddr is its call's return address
  bool raisedHere = false;           // the raise of an exception carried to the crashed thread
  TAddr exceptAddr = 0;
  const TContextBytes* context = nullptr;
  const TRaiseSite* raise = nullptr;  // the stack kept at the throw (for the context's stack)
  std::u16string innerClass, innerMessage;
};

// An entry whose stack was copied at its throw is traced from that copy:
// the thread has unwound and reused that memory since (or ended). Others
// are read as they are now.
bool ThrowStackOf(const TEntry& e) {
  return e.exceptionEntry && e.context && e.raise && e.raise->stack && !e.raise->stack->bytes.empty();
}
bool ReadEntryState(const TEntry& e, TThreadStateCopy& state, bool copyStack) {
  if (!ThrowStackOf(e)) return ReadThreadState(e.tid, state, copyStack);
  const TThrowStack& copy = *e.raise->stack;
  state = TThreadStateCopy{};
  state.tid = e.tid;
  std::memcpy(&state.context, e.context->data(), sizeof(CONTEXT));
  state.stackBottom = copy.base;
  state.stackTop = copy.base + TAddr(copy.bytes.size() & ~size_t(3));
  if (copyStack) state.stack.assign(copy.bytes.begin(), copy.bytes.begin() + (state.stackTop - state.stackBottom));
  // A copy cut at its size limit: the outer frames are read where they
  // are (the tracer reads beyond the copy from the process).
  if (copy.cut)
    if (const TAddr end = CommittedRegionEnd(state.stackTop)) state.stackTop = end;
  return true;
}

struct TTraced {
  std::u16string text;
  TTraceResult result;
};

TTraced TraceEntry(TIFaxorException& report, const TEntry& e, const TThreadStateCopy& state,
                   TAddr creatorAddr, bool& ok, const TTraceProgress& progress) {
  TTraced out;
  ok = false;
  TTraceThread t;
  t.exceptThread = e.exceptionEntry;
  t.extException = e.extException;
  t.exceptAddrAfterCall = e.exceptionEntry && e.thrown;
  t.exceptAddr = e.exceptionEntry ? e.exceptAddr : 0;
  t.creatorAddr = creatorAddr;
  t.noTopItem = !t.exceptAddr;
  t.stackBottom = state.stackBottom;
  t.stackTop = state.stackTop;
  t.ebp = state.context.Ebp;
  const CONTEXT& c = state.context;
  if (!e.exceptionEntry) t.registers = TCallFrameRegisters::Of(c.Eip, c.Esp, c.Ebp, c.Ebx, c.Esi, c.Edi);
  if (e.exceptionEntry && e.context) {
    const TContextRegisters r = RegistersOfContext(*e.context);
    t.stackBottom = r.esp;
    t.ebp = r.ebp;
    if (r.eip && r.esp) t.registers = TCallFrameRegisters::Of(r.eip, r.esp, r.ebp, r.ebx, r.esi, r.edi);
    // A throw's context is the thrower's position after its call of the
    // throw: its return address, stack and frame pointer. The other
    // registers are the throw wrapper's, not the thrower's.
    if (e.thrown && r.eip && r.esp) {
      t.registers = TCallFrameRegisters{};
      t.registers.Set(crEip, r.eip);
      t.registers.Set(crEsp, r.esp);
      t.registers.Set(crEbp, r.ebp);
      t.registersAfterCall = true;
    }
  } else if (e.exceptionEntry && report.CurrentEsp()) {
    t.stackBottom = report.CurrentEsp();
    t.ebp = report.CurrentEbp();
    // A position the framework was entered from (a return address into the
    // program, the stack just above it) starts the tables' walk there; the
    // callee-saved registers are not known.
    if (report.CurrentEip()) {
      t.registers = TCallFrameRegisters{};
      t.registers.Set(crEip, report.CurrentEip());
      t.registers.Set(crEsp, report.CurrentEsp());
      t.registers.Set(crEbp, report.CurrentEbp());
      t.registersAfterCall = true;
    }
  }
  TTraceOptions o;
  o.hideUglyItems = report.GetHideUglyItems();
  o.hideFrameworkFrames = report.GetHideFrameworkFrames();
  o.showRelAddrs = report.GetShowRelativeAddrs();
  o.showRelLines = report.GetShowRelativeLines();
  // The stack as it was: a copy of the range from the stack pointer to the
  // region end, everything else through SafeRead with one snapshot.
  std::vector<uint8_t> copy;
  TAddr copyBase = t.stackBottom;
  if (t.stackBottom >= state.stackBottom && t.stackBottom < state.stackTop && !state.stack.empty()) {
    copy.assign(state.stack.begin() + (t.stackBottom - state.stackBottom), state.stack.end());
    t.stackTop = state.stackTop;
  } else {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(t.stackBottom)), &mbi, sizeof mbi)) {
      t.stackTop = TAddr(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize);
      copy.resize(t.stackTop > t.stackBottom ? t.stackTop - t.stackBottom : 0);
      if (!copy.empty() && !SafeRead(reinterpret_cast<const void*>(uintptr_t(t.stackBottom)), copy.data(), copy.size()))
        copy.clear();
    }
  }
  TDATryRead* snapshot = TakeMemorySnapshot();
  {
    TProcessMemory process(snapshot);
    TStackCopyMemory memory(process, copyBase, copy);
    const TTraceEnvironment env = ProcessTraceEnvironment(memory);
    ok = TraceStack(env, t, o, out.result, &report.AbortCompleteThread(), progress);
    out.text = out.result.text;
  }
  if (snapshot) FreeMemorySnapshot(snapshot);
  return out;
}

// What the placeholders promised: the entries to trace and the blocks.
struct TPlanned {
  TEntry e;
  std::u16string title;
  std::u16string prefix;  // the nested exception's line
  const void* creator = nullptr;
  DWORD creatorTid = 0;
  int32_t area = -1;  // its progress area in the please-wait window
};
struct TPlan {
  std::vector<TPlanned> entries;
  bool registers = false, dump = false, disassembly = false;
  // The section plug-ins, in the order `Plugins` names them.
  std::vector<TBugReportPlugin> plugins;
  std::mutex run;
  bool done = false;
  // The please-wait window: one area per traced thread, weighted by its
  // stack's size. It is shown by the thread that waits for the completion
  // (or completes in place) and closed by that thread.
  TProgressAlertPtr alert;
};

std::mutex plansLock;
std::map<const TIFaxorException*, std::shared_ptr<TPlan>>* plans = nullptr;  // made on first use, never freed

std::shared_ptr<TPlan> PlanOf(const TIFaxorException& report) {
  TLockHold<std::mutex> hold(plansLock);
  if (!plans) return nullptr;
  auto it = plans->find(&report);
  return it == plans->end() ? nullptr : it->second;
}
void SetPlan(const TIFaxorException& report, std::shared_ptr<TPlan> plan) {
  TLockHold<std::mutex> hold(plansLock);
  if (!plans) plans = new std::map<const TIFaxorException*, std::shared_ptr<TPlan>>;
  if (plan) (*plans)[&report] = std::move(plan);
  else plans->erase(&report);
}

std::vector<TEntry> ListEntries(TIFaxorException& report) {
  const DWORD crashed = report.GetCrashedThreadId();
  const DWORD main = MainThreadId();
  const bool frozen = report.GetExceptType() == etFrozen;
  std::vector<TEntry> entries;
  if (frozen) {
    TEntry e;
    e.tid = main;
    entries.push_back(e);
  } else {
    TEntry e;
    e.tid = crashed;
    e.exceptionEntry = true;
    e.exceptAddr = TAddr(report.GetExceptAddr());
    e.context = report.GetContext();
    e.raise = &report.RaiseSite();
    e.extException = InheritsFromName(report.GetExceptObject(), u"EExternal") || report.GetContext() != nullptr;
    const TExceptObject* object = report.GetExceptObject();
    e.thrown = object && object->Object && !object->ExtException && !InheritsFromName(object, u"EExternal");
    // Raised in another thread: the crashed thread's own stack as it is
    // (where it met the exception), then the raising thread's stack as it
    // was at the throw, under a title of its own.
    const DWORD raiser = report.RaisedElsewhere() ? DWORD(report.RaiseSite().threadId) : 0;
    if (raiser != 0) {
      TEntry own;
      own.tid = crashed;
      own.exceptionEntry = true;
      entries.push_back(own);
      e.tid = raiser;
      e.raisedHere = true;
    }
    entries.push_back(e);
    int32_t level = 0;
    for (const TInnerException& in : report.Inner()) {
      TEntry n;
      // (An inner exception knows the thread it was thrown in: one carried
      // from another thread and caught here is titled with that thread.)
      n.tid = in.Raise.threadId != 0 ? DWORD(in.Raise.threadId) : raiser != 0 ? raiser : crashed;
      n.raisedHere = n.tid != crashed;
      n.raise = &in.Raise;
      n.level = ++level;
      n.exceptionEntry = true;
      n.exceptAddr = TAddr(in.ExceptAddr);
      n.context = &in.Context;
      n.extException = in.ExtException;
      n.thrown = !in.ExtException;
      n.innerClass = in.ExceptClass;
      n.innerMessage = in.ExceptMessage;
      entries.push_back(n);
    }
    if (crashed != main && main != 0 && report.GetListThreads()) {
      TEntry m;
      m.tid = main;
      entries.push_back(m);
    }
  }
  if (report.GetListThreads()) {
    for (DWORD tid : ListProcessThreads()) {
      if ((tid == crashed && !frozen) || tid == main || tid == HandlingThreadId() || tid == FreezeWatchThreadId() ||
          tid == GetCurrentThreadId())
        continue;
      TEntry o;
      o.tid = tid;
      entries.push_back(o);
    }
  }
  return entries;
}

void UpdateSection(TIFaxorException& report, IFaxorFields& sections, const std::u16string& name,
                   const std::u16string& content) {
  if (report.AbortCompleteThread().load()) return;
  report.BeginUpdate();
  sections.SetContent(name, content);
  report.EndUpdate();
}

// What the thread sections add up to: the threads' stacks, the modules'
// minimal symbol tables, the crashed procedure and the third checksum.
struct TCompletionTotals {
  std::vector<TThreadStack> stacks;
  std::vector<std::u16string> minDebugInfo;  // "module|identity", each module once
  TAddr crashProc = 0, crashAddr = 0;
  bool crashProcColdPart = false;  // crashProc starts a split part (cold code) of its procedure
  uint32_t crc3 = 0;
  bool first = true;
};

// The trace shows no frame of its own: no line but the creator's at its end.
bool TraceShowsNoFrame(const TTraced& traced, bool withCreator) {
  int lines = 0;
  for (size_t at = 0; at < traced.text.size();) {
    size_t end = traced.text.find(u"\r\n", at);
    if (end == std::u16string::npos) end = traced.text.size();
    if (end > at && traced.text[at] != u'>') ++lines;
    at = end + 2;
  }
  return lines - (withCreator ? 1 : 0) <= 0;
}

// The entry whose procedure the listing shows: the innermost nested
// exception, or the raise of an exception carried to the crashed thread.
bool ListsCrash(TIFaxorException& report, const TEntry& e) {
  const int32_t inner = int32_t(report.Inner().size());
  return inner > 0 ? e.level == inner : e.raisedHere;
}

// One thread's section (or a nested exception's), read and traced again.
std::u16string ThreadSectionText(TIFaxorException& report, TPlan& plan, const TPlanned& p,
                                 TCompletionTotals& totals) {
  const TEntry& e = p.e;
  TThreadStateCopy state;
  if (!ReadEntryState(e, state, !e.exceptionEntry || !e.context || ThrowStackOf(e))) {
    // The step is over all the same: the bar moves past its area.
    if (plan.alert && p.area >= 0) {
      plan.alert->SetCurrentArea(p.area);
      plan.alert->AreaDone();
    }
    std::u16string content = p.prefix + u">> stack not accessible";
    if (e.exceptionEntry)
      content += u", exception location: \r\n" + FormatOwnStackAddr(e.exceptAddr, false, false, e.thrown);
    return content;
  }
  bool ok = false;
  IProgressAlert* alert = plan.alert.get();
  if (alert && p.area >= 0) alert->SetCurrentArea(p.area);
  TTraceProgress progress;
  if (alert) progress = [alert](int value) { alert->SetPosition(value); };
  const TAddr creator = TAddr(reinterpret_cast<uintptr_t>(p.creator));
  TTraced traced = TraceEntry(report, e, state, creator, ok, progress);
  // A thread read live and caught at a moment its stack tells nothing of
  // (now and then, waiting or under load: not one frame found) is read
  // again.
  for (int again = 0; again < 2 && !e.context && TraceShowsNoFrame(traced, p.creator != nullptr); ++again) {
    TThreadStateCopy later;
    if (!ReadThreadState(e.tid, later, true)) break;
    state = std::move(later);
    traced = TraceEntry(report, e, state, creator, ok, progress);
  }
  if (alert && p.area >= 0) alert->AreaDone();
  std::u16string content = traced.text;
  for (const std::u16string& m : traced.result.minDebugInfoList) {
    bool have = false;
    for (const std::u16string& h : totals.minDebugInfo) have = have || LowerText(h) == LowerText(m);
    if (!have) totals.minDebugInfo.push_back(m);
  }
  if (p.creator && ok && !content.empty() && content[0] != u'>')
    content = InsertCreatedBy(content, ThreadCaption(p.creatorTid, true));
  content = p.prefix + content;
  TThreadStack s;
  s.tid = e.tid;
  s.callstack = traced.result.callstack;
  totals.stacks.push_back(std::move(s));
  if (totals.first) {
    report.SetCallstackCrc(0, traced.result.crc1);
    report.SetCallstackCrc(1, traced.result.crc2);
    totals.crc3 = traced.result.crc2;
    totals.crashProc = traced.result.crashProc;
    totals.crashProcColdPart = traced.result.crashProcColdPart;
    totals.crashAddr = traced.result.crashAddr ? traced.result.crashAddr : TAddr(report.GetExceptAddr());
  } else if (traced.result.anyLine) {
    totals.crc3 = FoldThreadCrc(totals.crc3, traced.result.crc2);
  }
  // The listing shows the innermost nested exception's procedure, else the
  // one that raised the exception.
  if (ListsCrash(report, e)) {
    totals.crashProc = traced.result.crashProc;
    totals.crashProcColdPart = traced.result.crashProcColdPart;
    totals.crashAddr = traced.result.crashAddr ? traced.result.crashAddr : e.exceptAddr;
  }
  return content;
}

// The stack dump from a context's stack pointer, as far as it can be read:
// from the copy kept at the throw where the context is a throw's.
std::u16string StackDumpOf(const TContextBytes& context, const TRaiseSite& raise) {
  const uint32_t esp = RegistersOfContext(context).esp;
  if (raise.stack && esp >= raise.stack->base && esp - raise.stack->base < raise.stack->bytes.size()) {
    const std::vector<uint8_t>& copy = raise.stack->bytes;
    const size_t from = esp - raise.stack->base;
    const std::vector<uint8_t> bytes(copy.begin() + from, copy.begin() + std::min<size_t>(copy.size(), from + 320));
    return StackDumpText(esp, bytes, 0);
  }
  uint32_t limit = 0;
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(esp)), &mbi, sizeof mbi))
    limit = uint32_t(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize);
  uint32_t want = 320;
  if (limit && limit > esp && limit - esp < want) want = limit - esp;
  std::vector<uint8_t> bytes(want);
  size_t got = 0;  // as many whole pieces as can be read
  while (got < want) {
    const size_t piece = want - got < 16 ? want - got : 16;
    if (!SafeRead(reinterpret_cast<const void*>(uintptr_t(esp + got)), bytes.data() + got, piece)) break;
    got += piece;
  }
  bytes.resize(got);
  return StackDumpText(esp, bytes, limit);
}

// A listing or a stack dump that came out empty still shows its block:
// one "." line (an empty content would take the section away).
std::u16string BlockOrDot(std::u16string text) { return text.empty() ? std::u16string(u".") : text; }

// The listing around the crashed procedure (empty: no valid function there).
std::u16string ListingText(TIFaxorException& report, const TCompletionTotals& totals) {
  std::string listing;
  if (totals.crashProc && DisassemblyHook()(totals.crashProc, totals.crashAddr, report.GetFormatDisassembly(),
                                            report.GetLimitDisassembly(), listing)) {
    // (a split part's start is not where its procedure is entered)
    const std::string_view entryNote = "; function entry point";
    const size_t at = listing.find(entryNote);
    if (totals.crashProcColdPart && at != std::string::npos) listing.replace(at, entryNote.size(), "; cold part of the procedure");
    return WidenLatin1(listing);
  }
  return std::u16string();
}

// Replaces every placeholder with its content, each block under its own
// fault guard; the report is complete afterwards unless it asked the
// completion to stop. The crashed thread comes first; then its registers,
// stack dump and listing; then the plug-ins, which see its call stack and
// the checksums; then every other thread.
void CompleteSections(TIFaxorException& report, TPlan& plan) {
  TLockHold<std::mutex> hold(plan.run);
  if (plan.done) return;
  std::shared_ptr<IFaxorFields> sections = report.GetBugReportSections();
  if (!sections) return;
  TCompletionTotals totals;
  const bool nested = !report.Inner().empty();
  const bool listingLater = nested || report.RaisedElsewhere();
  bool listed = false;
  auto listing = [&] {
    listed = true;
    UpdateSection(report, *sections, kSectionDisassembling,
                  BlockOrDot(GuardedBlock("GetCleartextDisAsm", [&] { return ListingText(report, totals); })));
  };
  auto traceEntry = [&](const TPlanned& p) {
    const std::u16string content =
        GuardedBlock("GetThreadReport", [&] { return ThreadSectionText(report, plan, p, totals); });
    totals.first = false;
    UpdateSection(report, *sections, p.title, content);
  };
  if (!plan.entries.empty()) {
    traceEntry(plan.entries.front());
    if (report.AbortCompleteThread().load()) return;
    report.SetCallstackCrc(2, totals.crc3);
    report.SetThreadStacks(totals.stacks);
  }
  // The registers and the stack dump: of the innermost nested exception
  // when there are any (its listing follows its trace), else of the
  // report's context.
  const TContextBytes* context = report.GetContext();
  const TRaiseSite* raise = &report.RaiseSite();
  if (nested) {
    context = &report.Inner().back().Context;
    raise = &report.Inner().back().Raise;
  }
  if (plan.registers && context)
    UpdateSection(report, *sections, kSectionCpuRegisters,
                  GuardedBlock("GetCpuRegisters", [&] { return CpuRegistersText(RegistersOfContext(*context)); }));
  if (plan.dump && context)
    UpdateSection(report, *sections, kSectionStackDump,
                  BlockOrDot(GuardedBlock("GetStackDump", [&] { return StackDumpOf(*context, *raise); })));
  const bool listingPlanned = plan.disassembly && DisassemblyHook();
  if (listingPlanned && !listingLater) listing();
  for (const TBugReportPlugin& plugin : plan.plugins) {
    if (report.AbortCompleteThread().load()) return;
    UpdateSection(report, *sections, plugin.name,
                  GuardedBlock("plugin", [&] { return CallBugReportPlugin(plugin, &report); }));
  }
  for (size_t i = 1; i < plan.entries.size(); ++i) {
    if (report.AbortCompleteThread().load()) return;
    const TPlanned& p = plan.entries[i];
    traceEntry(p);
    if (listingPlanned && ListsCrash(report, p.e)) listing();
  }
  if (report.AbortCompleteThread().load()) return;
  // The innermost nested exception could not be traced: the listing of
  // what is known.
  if (listingPlanned && !listed) listing();
  report.SetCallstackCrc(2, totals.crc3);
  report.SetThreadStacks(std::move(totals.stacks));
  report.BeginUpdate();
  if (std::shared_ptr<IFaxorFields> header = report.GetBugReportHeader()) {
    header->SetContent(u"callstack crc", CallstackCrcText(report.GetCallstackCrc(0), report.GetCallstackCrc(1),
                                                          report.GetCallstackCrc(2)));
    for (const std::u16string& m : totals.minDebugInfo) {
      const size_t bar = m.find(u'|');
      if (bar != std::u16string::npos) header->SetContent(m.substr(0, bar) + u".zel", m.substr(bar + 1));
    }
  }
  report.EndUpdate();
  plan.done = true;
  if (report.IsComplete()) {
    report.SetModified();
    return;
  }
  // A report the pipeline has moved to post-processing enters the complete
  // phase now, and its complete-phase handlers run here.
  if (report.SetComplete() && !report.AbortCompleteThread().load()) {
    bool handled = false;
    DispatchHandlers(nullptr, kExceptionHandlers, eaSendBugReport, handled, report);
  }
}

// Completes in the calling thread, with the please-wait window shown
// meanwhile when the report wants it.
void CompleteHere(TIFaxorException& report, TPlan& plan) {
  const bool window = plan.alert && report.GetShowPleaseWaitBox() && plan.alert->Show(nullptr, true);
  CompleteSections(report, plan);
  if (window) plan.alert->Close();
}

// Holds a reference to the report from its start (StartCompletion took it)
// to its end, so the report outlives every use made of it here.
DWORD WINAPI CompletionThread(LPVOID parameter) {
  auto& report = *static_cast<TIFaxorException*>(parameter);
  SetThreadName(GetCurrentThreadId(), u"Faxor - CompleteBugReportThread");
  // A fault here must not become an incident of its own, which would wait
  // for the handling that waits for this thread.
  GuardedRun([&] {
    if (std::shared_ptr<TPlan> plan = PlanOf(report)) CompleteSections(report, *plan);
  });
  // The last use of the report: this may free it.
  report.CompletionDropsReference();
  return 0;
}

// The pipeline's start of the completion: a thread of its own when the
// report allows one (or this is the handling thread) and the process is not
// blocked, else in place with the please-wait window.
void StartCompletion(TIFaxorException& report) {
  try {
    if (report.DontCompleteYet()) return;
    report.GetBugReportSections();
    std::shared_ptr<TPlan> plan = PlanOf(report);
    if (!plan) {
      if (report.SetComplete()) {
        bool handled = false;
        DispatchHandlers(nullptr, kExceptionHandlers, eaSendBugReport, handled, report);
      }
      return;
    }
    if (plan->done || report.CompleteThread()) return;
    const bool ownThread = report.MultiThreadedComplete() || GetCurrentThreadId() == HandlingThreadId();
    DWORD id = 0;
    HANDLE thread = nullptr;
    if (ownThread && !ProcessIsBlocked(250)) {
      report.CompletionTakesReference();
      thread = CreateThread(nullptr, 0, &CompletionThread, &report, CREATE_SUSPENDED, &id);
      if (!thread) report.CompletionDropsReference();
    }
    if (!thread) {
      CompleteHere(report, *plan);
      return;
    }
    report.SetCompleteThread(reinterpret_cast<uintptr_t>(thread), id);
    SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
    ResumeThread(thread);
  } catch (...) {
  }
}

// The longest wait for a completion thread before the report is taken as it stands.
constexpr DWORD kCompletionWait = 120000;

bool CompleteReport(TIFaxorException& report, bool inThisThread) {
  try {
    std::shared_ptr<TPlan> plan = PlanOf(report);
    if (!plan) return report.IsComplete();
    const HANDLE thread = reinterpret_cast<HANDLE>(report.CompleteThread());
    if (thread && !inThisThread) {
      // A blocked process cannot finish the completion: the report keeps
      // its placeholders. The traces are bounded; the wait is bounded all
      // the same.
      if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 || ProcessIsBlocked(250)) return report.IsComplete();
      SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
      // The wait is bounded: the stall watch counts it as alive meanwhile.
      THandlingWait bounded(kCompletionWait);
      if (plan->alert && report.GetShowPleaseWaitBox() && plan->alert->Show(nullptr, true)) {
        // The completion posts its positions to the window: they, and what
        // other threads send to it, are handled before every wait.
        for (DWORD steps = 0; steps < kCompletionWait / 50; ++steps) {
          plan->alert->ProcessMessages();
          if (WaitForSingleObject(thread, 50) != WAIT_TIMEOUT) break;
        }
        // The position the completion reached, set here before the window
        // goes (its last posts may not have been handled yet), and the
        // answers to what was sent to the window meanwhile.
        plan->alert->SetPosition(plan->alert->GetPosition());
        plan->alert->Close();
      } else {
        WaitForSingleObject(thread, kCompletionWait);
      }
    } else if (inThisThread) {
      CompleteHere(report, *plan);
    } else {
      CompleteSections(report, *plan);
    }
  } catch (...) {
  }
  return report.IsComplete();
}

// The report's destruction. A completion thread has dropped its reference
// by now and touches the report no more; the destruction may even run in
// that thread (its reference was the last), so nothing here waits for it.
void StopCompletion(TIFaxorException& report) {
  if (const HANDLE thread = reinterpret_cast<HANDLE>(report.CompleteThread())) {
    CloseHandle(thread);
    report.SetCompleteThread(0, 0);
  }
  SetPlan(report, nullptr);
}

}  // namespace

std::u16string InternalErrorText(const char* step, uintptr_t faultAddress) {
  std::u16string text = u">> internal error in " + WidenLatin1(step);
  if (faultAddress == 0) return text;
  std::u16string location;
  if (GuardedRun([&] { location = FormatOwnStackAddr(TAddr(faultAddress), false, false); }) && !location.empty())
    text += u":\r\n" + location;
  return text;
}

void BuildThreadSections(TIFaxorException& report) {
  // Under a guard of its own as a whole too: whatever fails, the report's
  // sections list is finished and others waiting for it go on.
  GuardedRun([&] {
    std::shared_ptr<IFaxorFields> sections = report.GetBugReportSections();
    if (!sections) return;
    auto plan = std::make_shared<TPlan>();
    plan->alert = NewProgressWindow(report.GetPleaseWaitTitle(), FrameworkModule(), u"FAXORIPLWAIT");
    const std::u16string waitText = report.GetPleaseWaitText();
    std::vector<std::pair<std::u16string, std::u16string>> added;
    for (const TEntry& e : ListEntries(report)) {
      TPlanned p;
      p.e = e;
      std::u16string content;
      bool listed = true;
      uintptr_t fault = 0;
      if (!GuardedRun([&] {
        const std::u16string caption = ThreadCaption(e.tid, e.exceptionEntry, &p.creator, &p.creatorTid);
        if (caption.empty()) {
          listed = false;
          return;
        }
        if (e.level > 0) p.prefix = u">> " + e.innerClass + u", " + e.innerMessage + u"\r\n";
        TThreadStateCopy state;
        const bool readable = ReadEntryState(e, state, false);
        // (The title's marks of a copied entry are its thread's as it is
        // now, if it still runs.)
        TThreadStateCopy live;
        if (ThrowStackOf(e) && ReadThreadState(e.tid, live, false)) {
          state.suspended = live.suspended;
          state.priority = live.priority;
        }
        p.title = ThreadSectionTitle(e.raisedHere ? caption + u", where the exception was raised" : caption, e.level,
                                     readable && state.suspended, readable ? state.priority : 0);
        if (!readable) {
          content = p.prefix + u">> stack not accessible";
          if (e.exceptionEntry)
            content += u", exception location: \r\n" + FormatOwnStackAddr(e.exceptAddr, false, false, e.thrown);
        } else {
          content =
              FormatOwnStackAddr(e.exceptionEntry ? e.exceptAddr : 0, false, false, e.exceptionEntry && e.thrown) +
              u"\r\n>> stack will be calculated soon";
          if (plan->alert) {
            const int64_t size = state.stackTop > state.stackBottom ? int64_t(state.stackTop - state.stackBottom) : 1;
            p.area = int32_t(plan->entries.size());
            plan->alert->AddArea(size * 100, waitText);
          }
          plan->entries.push_back(p);
        }
      }, &fault)) {
        if (p.title.empty()) p.title = u"thread " + HexText(uint32_t(e.tid)) + u":";
        content = InternalErrorText("GetThreadStack", fault);
      } else if (!listed) {
        continue;
      }
      added.emplace_back(p.title, content);
    }
    // The plug-ins' sections (modules, processes, hardware) follow the
    // threads; the blocks of the crashed thread's state close the report.
    for (const TBugReportPlugin& plugin : SelectedPlugins(report.GetPropStr("Plugins"))) {
      if (!plugin.ownSection) continue;
      plan->plugins.push_back(plugin);
      added.emplace_back(plugin.name, kWillBeCalculatedSoon);
    }
    plan->registers = report.GetContext() && report.GetShowCpuRegisters();
    plan->dump = report.GetContext() && report.GetShowStackDump();
    plan->disassembly = report.GetShowDisAsm() && DisassemblyHook();
    if (plan->registers) added.emplace_back(kSectionCpuRegisters, kWillBeCalculatedSoon);
    if (plan->dump) added.emplace_back(kSectionStackDump, kWillBeCalculatedSoon);
    if (plan->disassembly) added.emplace_back(kSectionDisassembling, kWillBeCalculatedSoon);
    sections->Lock();
    for (const auto& [name, content] : added) sections->Add(name, content);
    sections->Unlock();
    SetPlan(report, plan);
    // A report marked complete already (the pipeline completes a report
    // without a completion of its own after post-processing) gets its
    // contents at once; others when CompleteReport or the completion thread
    // runs.
    if (report.IsComplete()) CompleteSections(report, *plan);
  });
}

void StartThreadSectionsCompletion(TIFaxorException& report) { StartCompletion(report); }
bool CompleteThreadSections(TIFaxorException& report, bool inThisThread) {
  return CompleteReport(report, inThisThread);
}
void StopThreadSectionsCompletion(TIFaxorException& report) { StopCompletion(report); }
