#include "faxor/report/thread_sections_win.h"

#include <windows.h>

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
#include "faxor/report/thread_sections.h"
#include "support/text.h"

namespace {

std::u16string InternalError(const char* step) { return u">> internal error in " + WidenLatin1(step); }

// One thread (or nested exception) to list.
struct TEntry {
  DWORD tid = 0;
  int32_t level = 0;                 // nested exception level, 0 the thread itself
  bool exceptionEntry = false;
  bool extException = false;
  TAddr exceptAddr = 0;
  const TContextBytes* context = nullptr;
  std::u16string innerClass, innerMessage;
};

struct TTraced {
  std::u16string text;
  TTraceResult result;
};

TTraced TraceEntry(TIFaxorException& report, const TEntry& e, const TThreadStateCopy& state,
                   TAddr creatorAddr, bool& ok) {
  TTraced out;
  ok = false;
  TTraceThread t;
  t.exceptThread = e.exceptionEntry;
  t.extException = e.extException;
  t.exceptAddr = e.exceptionEntry ? e.exceptAddr : 0;
  t.creatorAddr = creatorAddr;
  t.noTopItem = !t.exceptThread && !t.exceptAddr;
  t.stackBottom = state.stackBottom;
  t.stackTop = state.stackTop;
  t.ebp = state.context.Ebp;
  if (e.exceptionEntry && e.context) {
    const TContextRegisters r = RegistersOfContext(*e.context);
    t.stackBottom = r.esp;
    t.ebp = r.ebp;
  } else if (e.exceptionEntry && report.CurrentEsp()) {
    t.stackBottom = report.CurrentEsp();
    t.ebp = report.CurrentEbp();
  }
  if (e.exceptionEntry && e.level == 0) t.preparedStack = report.PreparedStack();
  TTraceOptions o;
  o.hideUglyItems = report.GetHideUglyItems();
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
    ok = TraceStack(env, t, o, out.result, &report.AbortCompleteThread());
    out.text = out.result.text;
  }
  if (snapshot) FreeMemorySnapshot(snapshot);
  return out;
}

void AddThreadSections(TIFaxorException& report, IFaxorFields& sections, std::vector<TThreadStack>& stacks,
                       TAddr& crashProc, TAddr& crashAddr) {
  const DWORD crashed = report.GetCrashedThreadId();
  const DWORD main = MainThreadId();
  const bool frozen = report.GetExceptType() == etFrozen;
  std::vector<TEntry> entries;
  if (frozen) {
    TEntry e;
    e.tid = main;
    e.exceptionEntry = false;
    entries.push_back(e);
  } else {
    TEntry e;
    e.tid = crashed;
    e.exceptionEntry = true;
    e.exceptAddr = TAddr(report.GetExceptAddr());
    e.context = report.GetContext();
    e.extException = InheritsFromName(report.GetExceptObject(), u"EExternal") || report.GetContext() != nullptr;
    entries.push_back(e);
    int32_t level = 0;
    for (const TInnerException& in : report.Inner()) {
      TEntry n;
      n.tid = crashed;
      n.level = ++level;
      n.exceptionEntry = true;
      n.exceptAddr = TAddr(in.ExceptAddr);
      n.context = &in.Context;
      n.extException = in.ExtException;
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
  uint32_t crc3 = 0;
  bool first = true;
  for (const TEntry& e : entries) {
    if (report.AbortCompleteThread().load()) return;
    std::u16string title, content;
    try {
      const void* creator = nullptr;
      DWORD creatorTid = 0;
      const std::u16string caption = ThreadCaption(e.tid, e.exceptionEntry, &creator, &creatorTid);
      if (caption.empty()) continue;
      std::u16string prefix;
      if (e.level > 0) prefix = u">> " + e.innerClass + u", " + e.innerMessage + u"\r\n";
      TThreadStateCopy state;
      const bool readable = ReadThreadState(e.tid, state, !e.exceptionEntry || !e.context);
      title = ThreadSectionTitle(caption, e.level, readable && state.suspended, readable ? state.priority : 0);
      if (!readable) {
        content = prefix + u">> stack not accessible";
        if (e.exceptionEntry)
          content += u", exception location: \r\n" + FormatOwnStackAddr(e.exceptAddr, false, false);
        sections.Add(title, content);
        continue;
      }
      bool ok = false;
      TTraced traced = TraceEntry(report, e, state, TAddr(reinterpret_cast<uintptr_t>(creator)), ok);
      content = traced.text;
      if (creator && ok && !content.empty() && content[0] != u'>')
        content = InsertCreatedBy(content, ThreadCaption(creatorTid, true));
      content = prefix + content;
      TThreadStack s;
      s.tid = e.tid;
      s.callstack = traced.result.callstack;
      stacks.push_back(std::move(s));
      if (first) {
        report.SetCallstackCrc(0, traced.result.crc1);
        report.SetCallstackCrc(1, traced.result.crc2);
        crc3 = traced.result.crc2;
        crashProc = traced.result.crashProc;
        crashAddr = traced.result.crashAddr ? traced.result.crashAddr : TAddr(report.GetExceptAddr());
      } else if (traced.result.anyLine) {
        crc3 = FoldThreadCrc(crc3, traced.result.crc2);
      }
      if (e.level > 0 && e.level == int32_t(report.Inner().size())) {
        crashProc = traced.result.crashProc;
        crashAddr = traced.result.crashAddr ? traced.result.crashAddr : e.exceptAddr;
      }
    } catch (...) {
      content = InternalError("GetThreadReport");
      if (title.empty()) title = u"thread " + HexText(uint32_t(e.tid)) + u":";
    }
    first = false;
    sections.Add(title, content);
  }
  report.SetCallstackCrc(2, crc3);
}

}  // namespace

void BuildThreadSections(TIFaxorException& report) {
  try {
    std::shared_ptr<IFaxorFields> sections = report.GetBugReportSections();
    if (!sections) return;
    std::vector<TThreadStack> stacks;
    TAddr crashProc = 0, crashAddr = 0;
    AddThreadSections(report, *sections, stacks, crashProc, crashAddr);
    report.SetThreadStacks(std::move(stacks));
    // The registers and the stack dump: of the innermost nested exception
    // when there are any, else of the report's context.
    const TContextBytes* context = report.GetContext();
    if (!report.Inner().empty()) context = &report.Inner().back().Context;
    if (context && report.GetShowCpuRegisters()) {
      std::u16string text;
      try {
        text = CpuRegistersText(RegistersOfContext(*context));
      } catch (...) {
        text = InternalError("GetCpuRegisters");
      }
      sections->Add(kSectionCpuRegisters, text);
    }
    if (context && report.GetShowStackDump()) {
      std::u16string text;
      try {
        const uint32_t esp = RegistersOfContext(*context).esp;
        uint32_t limit = 0;
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(esp)), &mbi, sizeof mbi))
          limit = uint32_t(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize);
        std::vector<uint8_t> bytes;
        uint32_t want = 320;
        if (limit && limit > esp && limit - esp < want) want = limit - esp;
        bytes.resize(want);
        // read as much as can be read, in rows
        size_t got = 0;
        while (got < want && SafeRead(reinterpret_cast<const void*>(uintptr_t(esp + got)), bytes.data() + got, 16 <= want - got ? 16 : want - got))
          got += 16 <= want - got ? 16 : want - got;
        bytes.resize(got);
        text = StackDumpText(esp, bytes, limit);
      } catch (...) {
        text = InternalError("GetStackDump");
      }
      sections->Add(kSectionStackDump, text);
    }
    if (report.GetShowDisAsm() && DisassemblyHook()) {
      std::u16string text;
      try {
        std::string listing;
        if (crashProc && DisassemblyHook()(crashProc, crashAddr, report.GetFormatDisassembly(),
                                           report.GetLimitDisassembly(), listing))
          text = WidenLatin1(listing);
      } catch (...) {
        text = InternalError("GetCleartextDisAsm");
      }
      sections->Add(kSectionDisassembling, text);
    }
    if (std::shared_ptr<IFaxorFields> header = report.GetBugReportHeader()) {
      if (header->FindItem(u"callstack crc") >= 0)
        header->SetContent(u"callstack crc", CallstackCrcText(report.GetCallstackCrc(0), report.GetCallstackCrc(1),
                                                              report.GetCallstackCrc(2)));
    }
  } catch (...) {
  }
}

void RegisterThreadSections() {
  InstallDefaultStackNaming();
  ExceptionReportHooks().buildSections = &BuildThreadSections;
}
