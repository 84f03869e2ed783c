// The stack tracer: turns the raw stack memory of one thread into the call
// stack a bug report shows. Every 32-bit slot of the stack is a candidate
// return address; candidates that follow a call instruction are kept, the
// functions involved are analysed to learn which calls they make, the
// candidates whose calls and callees fit are linked, the best chain between
// certain anchors is kept, repeated recursion blocks are removed, and the
// survivors are named through the modules' symbol tables.
//
// Everything here reads memory through an IAddressSpace (in the program the
// own process behind a snapshot and SafeRead; in tests a buffer), so a
// hostile or changing stack cannot fault the tracer. The work on one trace
// is bounded (see the limits below): a stack full of plausible return
// addresses ends in bounded time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "faxor/analysis/call_frames.h"
#include "faxor/analysis/function_analysis.h"
#include "faxor/report/exception_report.h"

// ---- The naming seam ------------------------------------------------------------------------

// A procedure whose code the compiler copied into the procedure of a frame
// (or into another such procedure), as the symbol table tells it.
struct TInlinedProcedure {
  std::u16string name, unit;
  int32_t line = 0;       // the line of the address inside it, 0 when not known
  int32_t firstLine = 0;  // its first line, 0 when not known
};

// A stack line of an inlined procedure: at the address of its frame,
// above the frame's own line, its name behind this mark.
inline constexpr std::u16string_view kInlinedMark = u"[inlined] ";
// A stack line in a split part of a procedure (the compiler's cold code,
// placed apart from the procedure's body): before the procedure's name.
inline constexpr std::u16string_view kColdPartMark = u"cold part of ";

// The symbol table of one module as the tracer asks it.
class IModuleSymbols {
 public:
  virtual ~IModuleSymbols() = default;
  // The procedure at or below addr; false when none.
  virtual bool FindPublic(TAddr addr, std::u16string& name, TAddr& start) const = 0;
  // The source line of addr, 0 when not known.
  virtual int32_t FindLine(TAddr addr) const = 0;
  // The unit (code segment) at addr, "" when not known.
  virtual std::u16string UnitName(TAddr addr) const = 0;
  // The identity of a minimal table ("" for a full one).
  virtual std::string MinDebugInfo() const { return {}; }
  // The inlined procedures at addr, innermost first; the procedure that
  // FindPublic names holds them, at the line that FindLine gives (the call
  // of the outermost one). None by default.
  virtual std::vector<TInlinedProcedure> InlinedAt(TAddr) const { return {}; }
};

// How the tracer learns names. Each member may be missing.
struct TStackNaming {
  // File name (without directory) of the module whose image begins at base;
  // missing or "": the name the module's export directory gives.
  std::u16string (*moduleName)(TAddr base) = nullptr;
  // The module's symbol table, null when it has none.
  std::shared_ptr<const IModuleSymbols> (*symbols)(TAddr base) = nullptr;
};

// The naming of the program (the symbol tables are connected here).
TStackNaming& StackNaming();

// The entry points of the framework's frame procedures in this process
// (connected at start-up; sorted).
std::vector<TAddr>& FrameworkFrameProcedures();

// The entry of the system's exception dispatcher in this process (the
// procedure the system starts a thread's exception handling with, its
// record and context on the thread's stack); 0: unknown. Set at start-up.
TAddr& ExceptionDispatcherEntry();

// ---- Caches ------------------------------------------------------------------------------------

struct TStackModuleEntry {
  TAddr handle = 0;
  std::u16string name;
  TAddr codeBegin = 0, codeEnd = 0, dataBegin = 0, dataEnd = 0;
  std::shared_ptr<const IModuleSymbols> mapFile;
  std::vector<std::pair<TAddr, std::string>> exports;  // sorted by address
};

struct TStackFunctionEntry {
  int32_t module = -1;
  std::u16string name;
  TFunctionInfo fi;
  bool approved = false;
  bool invalid = false;
  // CodeAddr2 -> index into fi.FarCalls / fi.UnknownTargets (+1; 0 none)
  std::unordered_map<TAddr, uint32_t> farCallAt, unknownAt;
};

// The module and function caches. The program keeps one for the process
// (ProcessStackCaches); tests and benchmarks keep their own per address space.
struct TStackCaches {
  std::vector<TStackModuleEntry> modules;
  std::vector<TStackModuleEntry> notModules;  // allocation bases without a PE image (handle only)
  std::vector<TStackFunctionEntry> functions;
  std::unordered_map<TAddr, int32_t> functionAt;  // entry point -> index
  TCallFrameTables frameTables;                   // the modules' call-frame tables, read on first use
  // Traces run one at a time per cache (a trace and a single-address
  // description from another thread wait for each other).
  std::recursive_mutex lock;
  void Clear() {
    modules.clear();
    notModules.clear();
    functions.clear();
    functionAt.clear();
    frameTables.Clear();
  }
};
TStackCaches& ProcessStackCaches();

// ---- Inputs, options, results ------------------------------------------------------------

// One thread to trace.
struct TTraceThread {
  TAddr stackBottom = 0;  // lowest stack address in use (the stack pointer)
  TAddr stackTop = 0;     // highest address + 1
  TAddr ebp = 0;
  TAddr exceptAddr = 0;
  bool exceptThread = false;
  bool extException = false;
  bool exceptAddrAfterCall = false;  // exceptAddr is a return address (a C++ throw's call)
  TAddr creatorAddr = 0;
  bool noTopItem = false;
  bool bcbTermination = false;
  std::string preparedStack;  // PrepareStack's result; empty: scan the stack now
  // The registers of the innermost frame when known (at least eip and esp):
  // where the modules' call-frame tables cover the code, the frames follow
  // from them exactly, and the candidates decide only beyond them.
  TCallFrameRegisters registers;
  // registers' eip is a return address (a throw's, or where the framework
  // was entered): the innermost frame's table row is its call's, which may
  // be the last instruction of its procedure.
  bool registersAfterCall = false;
  // Stack slots above frames no table covers where the tables go on (each
  // holds a return address into code a table covers; ascending), each with
  // the slot of the next frame above it that the candidates linked (0:
  // none): a walk from there counts only when it meets that frame. The
  // tracer finds them itself: the frames the candidates linked there.
  struct TResume {
    TAddr slot = 0, next = 0;
  };
  std::vector<TResume> resumeSlots;
};

struct TTraceOptions {
  bool hideUglyItems = false;
  // Leaves out the frames of the procedures the environment names as the
  // framework's own (thread frame, guards), unless the innermost frame is
  // one of them (an incident inside the framework shows them all).
  bool hideFrameworkFrames = true;
  bool showRelAddrs = false;
  bool showRelLines = false;
  bool wantCrcs = true;  // crc1, crc2 and anyLine requested
};

// What a trace needs besides the thread: the memory, the caches, the
// naming, and facts of the process.
struct TTraceEnvironment {
  const IAddressSpace* memory = nullptr;
  TStackCaches* caches = nullptr;
  TStackNaming naming;
  TAddr mainModule = 0;       // the executable (no export-based naming)
  TAddr frameworkModule = 0;  // the framework's module (default runtime routines)
  TAddr finallyExitReturn = 0;  // return address inside the try/finally exit helper (0: none)
  const TRuntimeRoutines* routines = nullptr;
  // Entry points of the framework's own frame procedures (sorted; see
  // TTraceOptions::hideFrameworkFrames); null: none.
  const std::vector<TAddr>* frameworkFrames = nullptr;
  // Whether the modules' call-frame tables are followed (TTraceThread::registers).
  bool callFrameTables = true;
  // The system's exception dispatcher (ExceptionDispatcherEntry): a walk
  // that reaches its frame goes on from the context it carries, the
  // registers of the thread where its exception happened.
  TAddr exceptionDispatcher = 0;
};

struct TTraceResult {
  std::u16string text;
  TStackTrace callstack;
  std::vector<std::u16string> minDebugInfoList;
  bool anyLine = false;
  uint32_t crc1 = 0, crc2 = 0;
  TAddr crashAddr = 0, crashProc = 0, firstAddr = 0;
  bool crashProcColdPart = false;  // crashProc starts a split part of its procedure
  bool aborted = false;
};

// Work counters of one trace (tests and benchmarks bound them).
struct TTraceWork {
  uint64_t candidates = 0;   // AddCandidate calls
  uint64_t items = 0;        // items kept after phase 1
  uint64_t locates = 0;      // LocateCall calls
  uint64_t links = 0;        // links added
  uint64_t linkScans = 0;    // inner items looked at by LinkInnerItems
  uint64_t decodes = 0;      // instructions decoded
  uint64_t recursionSteps = 0;
  uint64_t scoreSteps = 0;
  uint64_t analyses = 0;     // functions analysed
  uint64_t exactFrames = 0;  // frames the call-frame tables gave
  uint64_t spent = 0;        // the work budget spent, over every pass of the trace
  bool budgetExhausted = false;
};

// Limits of one trace. The deep checks stop once the work budget is spent
// (the chain is then built from the links made so far); the walk of the
// call-frame tables, which comes first, draws on the same budget.
constexpr size_t kMaxStackItems = 1 << 16;        // candidates kept (the innermost ones)
constexpr size_t kMaxLinkScan = 256;              // inner items one call may link to
constexpr size_t kMaxRecursionSpan = 512;         // repeated block size looked for
constexpr uint64_t kTraceWorkBudget = 8'000'000;  // locate + scan + decode + recursion + call-frame walk steps
constexpr size_t kMaxCachedFunctions = 1 << 16;

// Progress: values 0..1000.
using TTraceProgress = std::function<void(int)>;

// ---- Entries ---------------------------------------------------------------------------------

// Traces one thread. The range [stackBottom, stackTop) must be readable as a
// whole, else the result stays empty (false). Never raises: a failing phase
// turns the text into the internal-error text.
bool TraceStack(const TTraceEnvironment& env, const TTraceThread& thread, const TTraceOptions& options,
                TTraceResult& result, const std::atomic<bool>* abortFlag = nullptr,
                const TTraceProgress& progress = nullptr, TTraceWork* work = nullptr);

// The quick pass: candidate return addresses of the stack [stackBottom,
// stackTop) as a prepared stack (count, then flag byte + address per entry).
// stopValue ends the scan at a slot holding it (when useStopValue and non-zero).
std::string PrepareStack(const TTraceEnvironment& env, TAddr ebp, TAddr stackTop, TAddr stackBottom,
                         bool useStopValue = false, TAddr stopValue = 0);

// Reads a prepared stack back: (flag, address) pairs; empty when damaged.
std::vector<std::pair<bool, TAddr>> ReadPreparedStack(const std::string& prepared);

// Whether the bytes before a could be a call instruction ending at a.
bool CouldFollowCall(const IAddressSpace& memory, TAddr a);

// What one address is, for FormatStackAddr.
struct TAddressDescription {
  std::u16string moduleName;  // file name without directory
  std::u16string unitName;
  int32_t line = 0;
  TAddr publicAddr = 0;
  std::u16string publicName;
  int32_t publicLine = 0;  // the procedure's first line, 0 when not known
  std::vector<TInlinedProcedure> inlined;  // the procedures inlined at the address, innermost first
};
// Describes addr through the naming (module list, symbol tables, exports);
// false when the address lies in no module. A return address (afterCall:
// a throw's) is described by its call, the byte before.
bool DescribeStackAddress(const TTraceEnvironment& env, TAddr addr, TAddressDescription& info,
                          bool afterCall = false);

// One address as one line: "0045abcd +1a app.exe Unit1 123 +5 TForm1.Button1Click";
// code inlined there: "... Unit2 40 +3 [inlined] Inner in TForm1.Button1Click".
std::u16string FormatStackAddr(const TTraceEnvironment& env, TAddr address, bool relAddr, bool relLine,
                               bool afterCall = false);

// The text of a failed phase.
std::u16string TraceInternalErrorText(const char* phase, const TTraceEnvironment& env,
                                      const TTraceThread& thread);
