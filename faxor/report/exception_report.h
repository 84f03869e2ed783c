// The exception report: one incident (an exception or a frozen main
// thread) with its facts, its header and section lists, the rendered bug
// report text and its cache, the callbacks told about every change and the
// user actions. The report is also a settings object with a private option
// table: handlers change options for this one incident there, and whatever
// the table lacks comes from the module's settings, then the built-in
// defaults.
//
// The portable object lives here; what needs the system (the handler
// dispatch, the exception box, restart and close, delivery) reaches it
// through TExceptionReportHooks, which the Windows layer installs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "faxor/report/exception_types.h"
#include "faxor/report/fields.h"
#include "faxor/settings/settings.h"

// The screenshot (a bitmap object of the pictures code).
class INVBitmap;

// One shown level of a call stack, innermost first.
struct TStackItem {
  uintptr_t Addr = 0;
  uintptr_t relAddr = 0;
  std::u16string ModuleName, UnitName;
  int32_t Line = 0, relLine = 0;
  std::u16string FunctionName;
  bool Inlined = false;  // a procedure copied into the next item's, at its address
};
using TStackTrace = std::vector<TStackItem>;

// One listed thread of a report, the crashed thread first.
struct TThreadStack {
  uint32_t tid = 0;
  TStackTrace callstack;
};

// The x86 CPU context (CONTEXT) and the system's exception record
// (EXCEPTION_RECORD) of a 32-bit process, as plain bytes.
using TContextBytes = std::array<uint8_t, 716>;
using TExceptionRecordBytes = std::array<uint8_t, 80>;

// A thrower's stack as it was at the throw: a raw copy of the slots from
// the thrower's stack pointer up (base). By the time the exception is
// reported that memory has been unwound and reused: its stack is traced,
// and its stack dump read, from this copy.
struct TThrowStack {
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
  bool cut = false;  // ends at the copy's size limit: the outer frames lie above it, on the live stack
};

// Where a C++ exception was raised, as far as the runtime kept it: the
// raising thread (0: unknown) and the copy of its stack at the throw.
struct TRaiseSite {
  uint32_t threadId = 0;
  std::shared_ptr<const TThrowStack> stack;
};

// One nested exception; a report holds them innermost last. Raise: where
// it was thrown (none for a system exception).
struct TInnerException {
  std::u16string ExceptClass;
  std::u16string ExceptMessage;
  bool ExtException = false;
  bool BcbTermination = false;
  uintptr_t ExceptAddr = 0;
  TContextBytes Context{};
  TRaiseSite Raise;
};

class IFaxorException;
using TBugReportCallback = void (*)(bool complete, const std::u16string& bugReport, IFaxorException* exceptIntf);
struct TBugReportCallbackOO {
  void (*code)(void* object, bool complete, const std::u16string& bugReport, IFaxorException* exceptIntf);
  void* object;
};

// ---- The interface -------------------------------------------------------------
class IFaxorException : public virtual IFaxorSettings {
 public:
  virtual TExceptPhase GetPhase() = 0;
  virtual bool GetCanContinue() = 0;
  virtual void SetCanContinue(bool value) = 0;
  virtual TExceptType GetExceptType() = 0;
  // The exception object, none for a freeze.
  virtual const TExceptObject* GetExceptObject() = 0;
  virtual std::u16string GetExceptClass() = 0;
  virtual std::u16string GetExceptMessage() = 0;
  virtual void SetExceptMessage(const std::u16string& message) = 0;
  virtual uintptr_t GetExceptAddr() = 0;
  virtual uint32_t GetCrashedThreadId() = 0;
  virtual uint32_t GetThreadId(int32_t index) = 0;
  virtual TStackTrace GetCallstack(int32_t index) = 0;
  virtual uint32_t GetCallstackCrc(int32_t index) = 0;
  // The context passed at creation, none when none was.
  virtual const TContextBytes* GetContext() = 0;
  virtual TExceptionRecordBytes GetExceptionRecord() = 0;
  virtual void SetExceptionRecord(const TExceptionRecordBytes& record) = 0;
  virtual TExceptSource GetSource() = 0;
  virtual const void* GetRelatedObject() = 0;
  virtual uintptr_t GetPackage() = 0;
  virtual std::shared_ptr<IFaxorFields> GetBugReportHeader() = 0;
  virtual std::shared_ptr<IFaxorFields> GetBugReportSections() = 0;
  virtual std::u16string GetBugReport_() = 0;
  virtual void SetBugReport(const std::u16string& text) = 0;
  virtual std::u16string GetBugReport(bool mustBeComplete) = 0;
  virtual std::shared_ptr<INVBitmap> GetScreenShot() = 0;
  virtual void SetScreenShot(std::shared_ptr<INVBitmap> bitmap) = 0;
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  virtual void RegisterBugReportCallback(TBugReportCallback callback, bool critical) = 0;
  virtual void RegisterBugReportCallback(TBugReportCallbackOO callback, bool critical) = 0;
  virtual void UnregisterBugReportCallback(TBugReportCallback callback) = 0;
  virtual void UnregisterBugReportCallback(TBugReportCallbackOO callback) = 0;
  virtual bool GetCreateBugReport() = 0;
  virtual void SetCreateBugReport(bool value) = 0;
  virtual bool GetCreateScreenShot() = 0;
  virtual void SetCreateScreenShot(bool value) = 0;
  virtual bool GetCallHandlers() = 0;
  virtual void SetCallHandlers(bool value) = 0;
  virtual bool GetAppendScreenShot() = 0;
  virtual void SetAppendScreenShot(bool value) = 0;
  virtual TFaxorShowSetting GetShowSetting() = 0;
  virtual void SetShowSetting(TFaxorShowSetting value) = 0;
  virtual std::u16string GetShowAssistant() = 0;
  virtual void SetShowAssistant(const std::u16string& value) = 0;
  // The actions; a parent window of 0 means the exception box.
  virtual void Show() = 0;
  virtual void ShowBugReport(uintptr_t parentWindow) = 0;
  virtual void SendBugReport(uintptr_t parentWindow) = 0;
  virtual void SaveBugReport(uintptr_t parentWindow) = 0;
  virtual void PrintBugReport(uintptr_t parentWindow) = 0;
  virtual void ContinueApplication(uintptr_t parentWindow) = 0;
  virtual void RestartApplication(uintptr_t parentWindow) = 0;
  virtual void CloseApplication(uintptr_t parentWindow) = 0;
};

// For the pipeline, the report file, the box and the delivery.
class IFaxorExceptionEx {
 public:
  virtual bool CriticalBugReportCallbackExists() = 0;
  virtual uint32_t GetCompleteThreadId() = 0;
  virtual void SetPhase(TExceptPhase phase) = 0;
  virtual bool GetMailWasSent() = 0;
  virtual void SetMailWasSent(bool value) = 0;
  virtual bool GetMailWasSaved() = 0;
  virtual void SetMailWasSaved(bool value) = 0;
  virtual bool FirstCompleteCallback() = 0;
  virtual bool FirstAutoSave() = 0;
  virtual uintptr_t* PSendThread() = 0;
  virtual void SetInner(std::vector<TInnerException> inner) = 0;

 protected:
  ~IFaxorExceptionEx() = default;
};

class TIFaxorException;

// ---- What the report asks of the rest of the framework ---------------------------
// Each hook may be missing: the operation then does nothing (or answers
// empty / not handled). The framework's start-up connects them
// (faxor/faxor_win.cpp).
struct TExceptionReportHooks {
  // Fires the action handlers; answers the handled flag.
  bool (*fireAction)(uintptr_t parentWindow, TExceptAction action, TIFaxorException& report) = nullptr;
  // Shows the report as the pipeline does (console text, box, ...).
  void (*show)(TIFaxorException& report) = nullptr;
  // The exception box when no parent window is given (0: none).
  uintptr_t (*findExceptionBox)() = nullptr;
  // Posts (send false) or sends a message to a window.
  void (*notifyWindow)(uintptr_t window, uint32_t msg, bool send) = nullptr;
  // Finishes the automatic actions of the report before the process goes.
  void (*finishAutoActions)(TIFaxorException& report, bool waitForSending) = nullptr;
  void (*restartProcess)() = nullptr;
  void (*terminateProcess)() = nullptr;
  void (*restoreCursor)() = nullptr;
  // Header and sections: fill the lists when they are first asked for.
  void (*buildHeader)(TIFaxorException& report) = nullptr;
  void (*buildSections)(TIFaxorException& report) = nullptr;
  // Completes the sections in the calling thread (true) or waits for the
  // running completion; answers whether the report is complete now.
  bool (*completeReport)(TIFaxorException& report, bool inThisThread) = nullptr;
  // Sending, saving and printing a complete text; send answers whether it
  // went (background sending keeps its thread in *PSendThread()). The
  // parent window (0: none) owns the sending window and the failure box.
  bool (*deliver)(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow,
                  bool withScreenShot, bool background, bool showFailure) = nullptr;
  bool (*save)(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow) = nullptr;
  bool (*print)(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow) = nullptr;
  // The automatic save into the configured bug report file (save with
  // parent window 0 when missing).
  bool (*autoSave)(TIFaxorException& report, const std::u16string& text) = nullptr;
  void (*closeThreadHandle)(uintptr_t handle) = nullptr;
  std::shared_ptr<INVBitmap> (*takeScreenShot)(TIFaxorException& report) = nullptr;
  // Writes the minidump of the incident beside the bug report file and
  // keeps its path in the report (SetMiniDumpFile); never in the crashed
  // thread.
  void (*writeMiniDump)(TIFaxorException& report) = nullptr;
  // A report that goes away after its completion thread: close the
  // thread's handle and forget the completion's state. The thread holds a
  // reference while it works (CompletionTakesReference), so this never
  // runs under it and never waits for it.
  void (*stopCompletion)(TIFaxorException& report) = nullptr;
  // Calls fn(argument) under a fault guard that also stops faults, not
  // only C++ exceptions; false when it failed. Without it a plain try
  // guards the program's callbacks.
  bool (*runGuarded)(void (*fn)(void* argument), void* argument) = nullptr;
};
TExceptionReportHooks& ExceptionReportHooks();

// The window messages of the exception box.
constexpr uint32_t kBoxShowReportMsg = 1802;
constexpr uint32_t kBoxCloseMsg = 1803;

// ---- Texts of an exception ---------------------------------------------------------
// The class name; "Unknown" without object or name.
std::u16string ExceptClassText(const TExceptObject* object);
// The message (the class name for an object without one), control
// characters other than CR and LF removed, trimmed; "Unknown" when empty.
std::u16string ExceptMessageText(const TExceptObject* object);
// Whether the class or one of its ancestors has the name (exact case).
bool InheritsFromName(const TExceptObject* object, std::u16string_view className);
// Whether the class matches one name of a comma-separated list.
bool InheritsFromList(const TExceptObject* object, std::u16string list);
// A message's trailing run of full stops and exclamation marks becomes one
// full stop (one is appended when there is none).
std::u16string FinishMessageText(std::u16string text);

// ---- Rendering --------------------------------------------------------------------------
// The bug report text of a header and a section list (either may be none).
std::u16string RenderBugReport(IFaxorFields* header, IFaxorFields* sections);

// ---- The report object ---------------------------------------------------------------
class TIFaxorException final : public TIFaxorSettings,
                               public IFaxorException,
                               public IFaxorExceptionEx,
                               public IFaxorReportOwner {
 public:
  explicit TIFaxorException(uintptr_t module);
  ~TIFaxorException() override;

  // Filled by the pipeline when it creates the report.
  void SetModuleSettings(TFaxorPtr<IFaxorModuleSettings> settings);
  TFaxorPtr<IFaxorModuleSettings> ModuleSettings() const { return FModuleSettings; }
  void SetExceptType(TExceptType type) { FExceptType = type; }
  void SetExceptObject(const TExceptObject* object);
  void SetExceptAddr(uintptr_t address) { FExceptAddr = address; }
  void SetCanContinueAtCreation(bool value) { FCanContinue = FCanContinue2 = value; }
  void SetCrashedThreadId(uint32_t id) { FCrashedThreadId = id; }
  // The minidump written for this incident (empty: none), attached when
  // the report is sent.
  const std::u16string& GetMiniDumpFile() const { return FMiniDumpFile; }
  void SetMiniDumpFile(const std::u16string& path) { FMiniDumpFile = path; }
  // Where the crashed thread's stack is read from when the report has no
  // context of its own thread (eip 0: not known).
  void SetStackPointers(uint32_t esp, uint32_t ebp, uint32_t eip = 0) {
    FCurrentEsp = esp;
    FCurrentEbp = ebp;
    FCurrentEip = eip;
  }
  uint32_t CurrentEsp() const { return FCurrentEsp; }
  uint32_t CurrentEbp() const { return FCurrentEbp; }
  uint32_t CurrentEip() const { return FCurrentEip; }
  void SetContext(const TContextBytes* context);
  void SetSource(TExceptSource source) { FSource = source; }
  void SetRelatedObject(const void* object) { FRelatedObject = object; }
  void SetPackage(uintptr_t package) { FPackage = package; }
  // Where the exception was raised; its thread differs from the crashed
  // one when the exception was carried there from another thread (the
  // report's context is then the raising thread's, at the throw).
  void SetRaiseSite(TRaiseSite site) { FRaiseSite = std::move(site); }
  const TRaiseSite& RaiseSite() const { return FRaiseSite; }
  bool RaisedElsewhere() const { return FRaiseSite.threadId != 0 && FRaiseSite.threadId != FCrashedThreadId; }
  void SetDontCompleteYet(bool value) { FDontCompleteYet = value; }
  bool DontCompleteYet() const { return FDontCompleteYet; }
  bool MultiThreadedComplete() const { return FMultiThreadedComplete; }
  void SetMultiThreadedComplete(bool value) { FMultiThreadedComplete = value; }
  const std::vector<TInnerException>& Inner() const { return FInner; }
  void SetThreadStacks(std::vector<TThreadStack> stacks);
  void SetCallstackCrc(int32_t index, uint32_t crc);
  void SetCompleteThread(uintptr_t handle, uint32_t id) { FCompleteTh = handle; FCompleteTid = id; }
  uintptr_t CompleteThread() const { return FCompleteTh; }
  std::atomic<bool>& AbortCompleteThread() { return FAbortCompleteThread; }
  // The completion thread keeps the report alive while it works: it takes
  // a reference before it starts and drops it as the last thing it does
  // (the report may be freed by that call). Once the thread's reference is
  // the only one left, nobody can read what it completes: the release of
  // the last other reference asks it to stop.
  void CompletionTakesReference();
  void CompletionDropsReference();
  uint32_t Release() override;
  // The sections hold their final contents: complete, the phase moves on
  // from post-processing, and the callbacks hear of it. Answers whether
  // this call moved the report from post-processing to the complete phase
  // (whose handlers are then due).
  bool SetComplete();
  bool IsComplete() const { return FComplete; }
  // Applies the class filters (F1Classes, F2Classes, general) to the flags.
  void ApplyFilters();
  // Where the report was made (local date and time).
  const std::array<uint16_t, 8>& Time() const { return FTime; }
  void SetTime(const std::array<uint16_t, 8>& time) { FTime = time; }

  // Settings lookup: the private table, the module's table, the defaults.
  TFaxorProperty* FindProp(std::string_view name, bool allowDefault, bool write,
                           TPropertyType createTyp) override;

  // IFaxorReportOwner / change tracking
  void BeginUpdate() override;
  void EndUpdate() override;
  void SetModified() override;
  void FireChangeEvent();

  // IFaxorException
  TExceptPhase GetPhase() override { return FPhase; }
  bool GetCanContinue() override { return FCanContinue; }
  void SetCanContinue(bool value) override { FCanContinue = value && FCanContinue2; }
  TExceptType GetExceptType() override { return FExceptType; }
  const TExceptObject* GetExceptObject() override { return FHasObject ? &FExceptObject : nullptr; }
  std::u16string GetExceptClass() override;
  std::u16string GetExceptMessage() override;
  void SetExceptMessage(const std::u16string& message) override;
  uintptr_t GetExceptAddr() override { return FExceptAddr; }
  uint32_t GetCrashedThreadId() override { return FCrashedThreadId; }
  uint32_t GetThreadId(int32_t index) override;
  TStackTrace GetCallstack(int32_t index) override;
  uint32_t GetCallstackCrc(int32_t index) override;
  const TContextBytes* GetContext() override { return FPContext ? &FContext : nullptr; }
  TExceptionRecordBytes GetExceptionRecord() override { return FExceptionRecord; }
  void SetExceptionRecord(const TExceptionRecordBytes& record) override { FExceptionRecord = record; }
  TExceptSource GetSource() override { return FSource; }
  const void* GetRelatedObject() override { return FRelatedObject; }
  uintptr_t GetPackage() override { return FPackage; }
  std::shared_ptr<IFaxorFields> GetBugReportHeader() override;
  std::shared_ptr<IFaxorFields> GetBugReportSections() override;
  std::u16string GetBugReport_() override { return GetBugReport(true); }
  void SetBugReport(const std::u16string& text) override;
  std::u16string GetBugReport(bool mustBeComplete) override;
  std::shared_ptr<INVBitmap> GetScreenShot() override;
  void SetScreenShot(std::shared_ptr<INVBitmap> bitmap) override;
  void RegisterBugReportCallback(TBugReportCallback callback, bool critical) override;
  void RegisterBugReportCallback(TBugReportCallbackOO callback, bool critical) override;
  void UnregisterBugReportCallback(TBugReportCallback callback) override;
  void UnregisterBugReportCallback(TBugReportCallbackOO callback) override;
  bool GetCreateBugReport() override { return FCreateBugReport; }
  void SetCreateBugReport(bool value) override { FCreateBugReport = value; }
  bool GetCreateScreenShot() override { return FCreateScreenShot; }
  void SetCreateScreenShot(bool value) override { FCreateScreenShot = value; }
  bool GetCallHandlers() override { return FCallHandlers; }
  void SetCallHandlers(bool value) override { FCallHandlers = value; }
  bool GetAppendScreenShot() override { return FAppendScreenShot; }
  void SetAppendScreenShot(bool value) override { FAppendScreenShot = value; }
  TFaxorShowSetting GetShowSetting() override { return FShowSetting; }
  void SetShowSetting(TFaxorShowSetting value) override { FShowSetting = value; }
  std::u16string GetShowAssistant() override { return FShowAssis; }
  void SetShowAssistant(const std::u16string& value) override { FShowAssis = value; }
  void Show() override;
  void ShowBugReport(uintptr_t parentWindow) override;
  void SendBugReport(uintptr_t parentWindow) override;
  void SaveBugReport(uintptr_t parentWindow) override;
  void PrintBugReport(uintptr_t parentWindow) override;
  void ContinueApplication(uintptr_t parentWindow) override;
  void RestartApplication(uintptr_t parentWindow) override;
  void CloseApplication(uintptr_t parentWindow) override;

  // IFaxorExceptionEx
  bool CriticalBugReportCallbackExists() override;
  uint32_t GetCompleteThreadId() override { return FCompleteTid; }
  void SetPhase(TExceptPhase phase) override;
  bool GetMailWasSent() override { return FMailWasSent; }
  void SetMailWasSent(bool value) override { FMailWasSent = value; }
  bool GetMailWasSaved() override { return FMailWasSaved; }
  void SetMailWasSaved(bool value) override { FMailWasSaved = value; }
  bool FirstCompleteCallback() override { return ++FFirstCompleteCallback == 0; }
  bool FirstAutoSave() override { return ++FFirstAutoSave == 0; }
  uintptr_t* PSendThread() override { return &FSendThread; }
  void SetInner(std::vector<TInnerException> inner) override { FInner = std::move(inner); }

 protected:
  TPlaceholderValues PlaceholderValues() override;
  bool TakesScreenShot() override { return FCreateScreenShot; }

 private:
  // The parent window of an action: the given one or the exception box.
  uintptr_t ActionWindow(uintptr_t parentWindow);
  bool FireAction(uintptr_t parentWindow, TExceptAction action);
  void FinishAndLeave(uintptr_t parentWindow, TExceptAction action);

  TFaxorPtr<IFaxorModuleSettings> FModuleSettings;
  TIFaxorSettings* FModuleSelf = nullptr;
  TFaxorSettingsModule FSettingsBuf{};
  std::atomic<TExceptPhase> FPhase{epNotHandledYet};
  std::atomic<bool> FCanContinue{true};
  bool FCanContinue2 = true;
  TExceptType FExceptType = etNormal;
  TExceptObject FExceptObject;
  bool FHasObject = false;
  uintptr_t FExceptAddr = 0;
  uint32_t FCrashedThreadId = 0;
  std::u16string FMiniDumpFile;
  uint32_t FCallstackCrc[3] = {0, 0, 0};
  uint32_t FCurrentEsp = 0, FCurrentEbp = 0, FCurrentEip = 0;
  TContextBytes FContext{};
  bool FPContext = false;
  TExceptionRecordBytes FExceptionRecord{};
  TExceptSource FSource = esManual;
  const void* FRelatedObject = nullptr;
  uintptr_t FPackage = 0;
  TRaiseSite FRaiseSite;
  std::shared_ptr<TIFaxorFields> FBugReportHeader;
  std::shared_ptr<TIFaxorFields> FBugReportSections;
  std::u16string FBugReport;
  // The cached text was rendered from a complete report (or set from
  // outside): a complete report never hands out a cache from before.
  bool FBugReportComplete = false;
  std::atomic<bool> FComplete{false};
  std::shared_ptr<INVBitmap> FScreenShot;
  std::atomic<int32_t> FUpdating{0};
  std::atomic<bool> FDirty{false};
  // One registration. The notifier calls it holding `calling`; the
  // unregistration marks it removed and then takes `calling` once, so it
  // returns only when no call of it runs or can still come (a callback
  // that unregisters itself passes: the lock is re-entrant).
  struct TCallbackSlot {
    std::recursive_mutex calling;
    std::atomic<bool> removed{false};
  };
  struct TCallbackEntry {
    TBugReportCallback callback;
    bool critical;
    std::shared_ptr<TCallbackSlot> slot;
  };
  struct TCallbackEntryOO {
    TBugReportCallbackOO callback;
    bool critical;
    std::shared_ptr<TCallbackSlot> slot;
  };
  // Calls one registration unless it has been removed meanwhile.
  template <class Call>
  static void CallSlot(TCallbackSlot& slot, const Call& call);
  // The complete flag first, then the text: "complete" always comes with
  // the complete text.
  bool CompleteAndText(std::u16string& text);
  std::vector<TCallbackEntry> FBugReportCallbacks;
  std::vector<TCallbackEntryOO> FBugReportCallbacksOO;
  bool FCreateBugReport = true;
  bool FCreateScreenShot = false;
  bool FCallHandlers = true;
  bool FAppendScreenShot = false;
  TFaxorShowSetting FShowSetting = ssFullBox;
  std::u16string FShowAssis;
  std::vector<TThreadStack> FThreadStacks;
  std::recursive_mutex FSection;
  uint64_t FCorrectBugReportNo = 0;
  uintptr_t FCompleteTh = 0;
  uint32_t FCompleteTid = 0;
  std::atomic<bool> FAbortCompleteThread{false};
  std::atomic<bool> FCompletionHoldsReference{false};
  bool FMailWasSent = false, FMailWasSaved = false;
  std::atomic<int32_t> FFirstCompleteCallback{-1}, FFirstAutoSave{-1};
  uintptr_t FSendThread = 0;
  bool FDontCompleteYet = false;
  bool FMultiThreadedComplete = false;
  std::u16string FExceptClass, FExceptMessage;
  bool FHasClass = false, FHasMessage = false;
  std::array<uint16_t, 8> FTime{};  // year, month, day of week, day, hour, minute, second, ms
  std::vector<TInnerException> FInner;
  std::recursive_mutex FListLock;  // creating the lists
  // Filling a list happens outside FListLock; other threads that ask for
  // the list meanwhile wait until it is filled.
  struct TListBuild {
    std::atomic<bool> building{false};
    std::thread::id builder;
    void Start();
    void Finish();
    void WaitUntilBuilt(const std::atomic<uint32_t>& changes) const;
  };
  std::atomic<uint32_t> FChanges{0};  // every change of the report, also within an update
  TListBuild FHeaderBuild, FSectionsBuild;
  std::shared_ptr<IFaxorFields> BuiltList(std::shared_ptr<TIFaxorFields>& list, TListBuild& build,
                                          void (*fill)(TIFaxorException& report));
};
