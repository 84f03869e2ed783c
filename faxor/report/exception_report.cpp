/*
 * Holds one incident's report: its exception object, context, thread stacks, settings overrides
 * and two lazily built lists (header and sections) that are rendered into one cached text.
 * Everything outside the object (filling the lists, completing, screenshots, delivery, windows,
 * ending the process) goes through the function pointers in ExceptionReportHooks, and each one is
 * skipped when unset. Changes run through SetModified: it raises FCorrectBugReportNo, empties the
 * cached text and calls the registered callbacks, or inside a BeginUpdate/EndUpdate bracket defers
 * this to one change at the end. FSection guards the cached text, message and stacks, FListLock
 * the two lists, one process-wide mutex all callback arrays, and each callback slot its own mutex.
 */
#include "faxor/report/exception_report.h"

#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "support/text.h"
#include "support/held_locks.h"

namespace {

// Guards the callback arrays of every report.
std::mutex& CallbackListLock() {
  // Allocated and never freed, so the mutex is still usable by reports released during static
  // destruction.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// ---- The C++ class hierarchy of an exception object ----------------------------------
// The demangled names of the type and every ancestor, depth first.
void CollectTypeNames(const std::type_info* type, std::vector<std::u16string>& names, int depth) {
  // Caps the walk at 33 levels of ancestry.
  if (type == nullptr || depth > 32) return;
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, or null on failure; then the raw mangled name is
  // listed instead.
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  if (demangled != nullptr) {
    names.push_back(WidenLatin1(demangled));
    std::free(demangled);
  } else {
    names.push_back(WidenLatin1(type->name()));
  }
  // A single-inheritance type has one base and a multiple or virtual one has a list; a type with
  // no base ends the walk. A base reached through two paths is listed twice, which does not matter
  // for the name matching below.
  if (const auto* si = dynamic_cast<const abi::__si_class_type_info*>(type)) {
    CollectTypeNames(si->__base_type, names, depth + 1);
  } else if (const auto* vmi = dynamic_cast<const abi::__vmi_class_type_info*>(type)) {
    for (unsigned i = 0; i < vmi->__base_count; ++i)
      CollectTypeNames(vmi->__base_info[i].__base_type, names, depth + 1);
  }
}

// The explicitly given class name comes first, then the thrown C++ object's type chain; e.g. a
// thrown std::runtime_error adds "std::runtime_error" and then "std::exception".
std::vector<std::u16string> ClassNames(const TExceptObject* object) {
  std::vector<std::u16string> names;
  if (object == nullptr) return names;
  if (!object->ExceptClass.empty()) names.push_back(object->ExceptClass);
  if (object->Object) CollectTypeNames(object->Object.__cxa_exception_type(), names, 0);
  return names;
}

bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

}  // namespace

TExceptionReportHooks& ExceptionReportHooks() {
  static TExceptionReportHooks hooks;
  return hooks;
}

// ---- Texts of an exception ---------------------------------------------------------------
std::u16string ExceptClassText(const TExceptObject* object) {
  const std::vector<std::u16string> names = ClassNames(object);
  // The front is the explicit class name or, without one, the most derived type.
  return names.empty() || names.front().empty() ? u"Unknown" : names.front();
}

std::u16string ExceptMessageText(const TExceptObject* object) {
  std::u16string text;
  // Falls back to the class text; control characters other than CR and LF are dropped and the rest
  // trimmed, so u"\x07Oops" becomes "Oops" and a message of only control characters becomes
  // "Unknown".
  if (object != nullptr) text = object->ExceptMessage.empty() ? ExceptClassText(object) : object->ExceptMessage;
  std::u16string kept;
  kept.reserve(text.size());
  for (const char16_t c : text)
    if (c >= 32 || IsLineBreak(c)) kept += c;
  TrimTextInPlace(kept);
  return kept.empty() ? u"Unknown" : kept;
}

// Exact comparison with every collected name, so "std::exception" matches any standard exception;
// an empty name never matches.
bool InheritsFromName(const TExceptObject* object, std::u16string_view className) {
  if (className.empty()) return false;
  for (const std::u16string& name : ClassNames(object))
    if (name == className) return true;
  return false;
}

// The list is comma-separated and its items are trimmed and counted from 1; e.g. "EFoo,
// std::exception" matches a report whose chain contains either name.
bool InheritsFromList(const TExceptObject* object, std::u16string list) {
  NormalizeList(list, u',');
  if (list.empty() || object == nullptr) return false;
  const int count = ItemCount(list, u',');
  for (int i = 1; i <= count; ++i)
    if (InheritsFromName(object, TrimText(ItemOf(list, i, u',')))) return true;
  return false;
}

// All trailing dots and exclamation marks become one dot: "Failed!!" gives "Failed." and an empty
// text gives ".".
std::u16string FinishMessageText(std::u16string text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == u'.' || text[end - 1] == u'!')) --end;
  text.resize(end);
  text += u'.';
  return text;
}

// ---- Rendering ----------------------------------------------------------------------------
std::u16string RenderBugReport(IFaxorFields* header, IFaxorFields* sections) {
  // The header becomes lines "name: value" with names padded to the longest one (names "Date" and
  // "Version" give width 7, so "Date   : ..."); each section follows a blank line as its name,
  // then one line per content line.
  std::u16string text;
  if (header != nullptr) {
    header->Lock();
    const int32_t count = header->GetItemCount();
    size_t width = 0;
    for (int32_t i = 0; i < count; ++i) width = std::max(width, header->GetItem(i).size());
    for (int32_t i = 0; i < count; ++i) {
      const std::u16string name = header->GetItem(i);
      const std::u16string content = header->GetContent(name);
      if (i > 0) text += u"\r\n";
      text += name;
      text.append(width - name.size(), u' ');
      text += u": ";
      // Line breaks become blanks, runs of blanks one blank.
      bool lastBlank = false;
      for (size_t k = 0; k < content.size(); ++k) {
        char16_t c = content[k];
        // A CR LF pair is read as one break, so it becomes a single blank.
        if (c == u'\r' && k + 1 < content.size() && content[k + 1] == u'\n') ++k;
        if (IsLineBreak(c)) c = u' ';
        // Collapses runs of blanks, including blanks that came from breaks.
        if (c == u' ' && lastBlank) continue;
        lastBlank = c == u' ';
        text += c;
      }
    }
    header->Unlock();
  }
  if (sections != nullptr) {
    sections->Lock();
    const int32_t count = sections->GetItemCount();
    for (int32_t i = 0; i < count; ++i) {
      const std::u16string name = sections->GetItem(i);
      const std::u16string content = sections->GetContent(name);
      text += u"\r\n\r\n";
      text += name;
      // A name that already carries a colon is left as it is.
      if (name.find(u':') == std::u16string::npos) text += u':';
      size_t start = 0;
      while (true) {
        size_t end = start;
        while (end < content.size() && !IsLineBreak(content[end])) ++end;
        std::u16string_view line(content.data() + start, end - start);
        while (!line.empty() && line.back() <= 32) line.remove_suffix(1);
        text += u"\r\n";
        if (line.empty()) {
          // An empty line is written as "." so that no line of a section is blank.
          text += u'.';
        } else {
          text += line;
        }
        if (end >= content.size()) break;
        // CR LF counts as one break, a lone CR or LF as one each, so "\n\r" is two breaks.
        start = end + ((content[end] == u'\r' && end + 1 < content.size() && content[end + 1] == u'\n') ? 2 : 1);
        // E.g. content "a\r\n" renders as "a" and then ".".
        if (start >= content.size()) {
          // A content ending in a line break has an empty last line.
          text += u"\r\n.";
          break;
        }
      }
    }
    sections->Unlock();
  }
  return text;
}

// ---- The report object ---------------------------------------------------------------
TIFaxorException::TIFaxorException(uintptr_t module) : TIFaxorSettings(nullptr, module, false) {
  FValid = true;
  FModule = module;
  FSettingsBuf.refCount = 1;
  FSettingsBuf.module = module;
  FSettings = &FSettingsBuf;
}

TIFaxorException::~TIFaxorException() {
  // A completion thread has let go of the report by now (it holds a
  // reference while it works); only its handle and state are left.
  FAbortCompleteThread = true;
  if (auto stop = ExceptionReportHooks().stopCompletion) stop(*this);
  // The lists are shared pointers that may outlive the report, so their link back to it is
  // cleared.
  if (FBugReportHeader) FBugReportHeader->ClearExcParent();
  if (FBugReportSections) FBugReportSections->ClearExcParent();
  FreeSettingsTable(FSettingsBuf.propCap, FSettingsBuf.propCount, FSettingsBuf.props);
  FSettings = nullptr;
  const TExceptionReportHooks& hooks = ExceptionReportHooks();
  // The handle of a background send, if one was started, is closed with the report.
  if (FSendThread != 0 && hooks.closeThreadHandle) hooks.closeThreadHandle(FSendThread);
}

// The reference comes before the flag, and CompletionDropsReference clears the flag before
// releasing; Release below relies on that order.
void TIFaxorException::CompletionTakesReference() {
  AddRef();
  FCompletionHoldsReference = true;
}

void TIFaxorException::CompletionDropsReference() {
  FCompletionHoldsReference = false;
  TFaxorRefCounted::Release();
}

uint32_t TIFaxorException::Release() {
  // The count is read before the flag: a completion clears the flag before
  // it drops its reference, so a set flag read afterwards means that one of
  // the two references counted is the completion's and the other ours.
  if (RefCount() == 2 && FCompletionHoldsReference.load()) FAbortCompleteThread = true;
  return TFaxorRefCounted::Release();
}

// FModuleSelf is the second lookup place in FindProp; it is cleared first, so settings without
// IFaxorSettingsEx leave none.
void TIFaxorException::SetModuleSettings(TFaxorPtr<IFaxorModuleSettings> settings) {
  FModuleSettings = std::move(settings);
  FModuleSelf = nullptr;
  if (FModuleSettings) {
    if (auto* ex = dynamic_cast<IFaxorSettingsEx*>(FModuleSettings.get())) FModuleSelf = ex->GetSelf();
    FVersionVar = FModuleSettings->VersionVar();
  }
}

void TIFaxorException::SetExceptObject(const TExceptObject* object) {
  FHasObject = object != nullptr;
  // Resets the cached flags so that class and message are derived anew from the new object on next
  // access.
  FExceptObject = object != nullptr ? *object : TExceptObject{};
  FHasClass = FHasMessage = false;
}

void TIFaxorException::SetContext(const TContextBytes* context) {
  FPContext = context != nullptr;
  // A null context only clears the flag; FContext keeps its old bytes.
  if (context != nullptr) FContext = *context;
}

// The completion hands the stacks over twice (the crashed thread's before
// the plug-ins run, all of them at its end) while others may read them.
void TIFaxorException::SetThreadStacks(std::vector<TThreadStack> stacks) {
  TLockHold<std::recursive_mutex> hold(FSection);
  FThreadStacks = std::move(stacks);
}

void TIFaxorException::SetCallstackCrc(int32_t index, uint32_t crc) {
  // Three CRC slots; other indices are ignored here and read as 0.
  if (index >= 0 && index < 3) FCallstackCrc[index] = crc;
}

// Lookup order is own table, then module settings, then defaults; a write either finds or creates
// the entry in the own table, or fails, and never reaches the module's settings.
TFaxorProperty* TIFaxorException::FindProp(std::string_view name, bool allowDefault, bool write,
                                           TPropertyType createTyp) {
  // The private table never answers with defaults; writes land there.
  if (TFaxorProperty* own = TIFaxorSettings::FindProp(name, false, write, createTyp)) return own;
  if (write) return nullptr;
  if (FModuleSelf != nullptr)
    if (TFaxorProperty* prop = FModuleSelf->FindProp(name, false, false, createTyp)) return prop;
  return allowDefault ? const_cast<TFaxorProperty*>(FindDefaultProperty(name)) : nullptr;
}

// F1Classes is tested before F2Classes and the first match wins; otherwise "Gn". E.g. an exception
// of a class listed in F1Classes makes the report read F1NoBugRep, F1NoScrShot and so on.
void TIFaxorException::ApplyFilters() {
  const TExceptObject* object = GetExceptObject();
  const char* prefix = "Gn";
  if (InheritsFromList(object, GetPropRawStr("F1Classes"))) {
    prefix = "F1";
  } else if (InheritsFromList(object, GetPropRawStr("F2Classes"))) {
    prefix = "F2";
  }
  const std::string p(prefix);
  FCreateBugReport = !GetPropBool(p + "NoBugRep");
  FCreateScreenShot = !GetPropBool(p + "NoScrShot") && GetPropInt("ScrShotDepth") > 0;
  // Written into the report's own table; it stays on only when the general setting is on and the
  // chosen group does not forbid pausing.
  SetPropBool("PauseThreads", !GetPropBool(p + "NoSuspend") && GetPropBool("PauseThreads"));
  FCallHandlers = !GetPropBool(p + "NoHandlers");
  FShowSetting = static_cast<TFaxorShowSetting>(GetPropInt(p + "ShowCfg"));
  FShowAssis = GetPropStr(p + "Assis");
  FAppendScreenShot = FCreateScreenShot;
}

// The sections are only read, never built, here; only an existing list that already has items
// supplies the error details.
TPlaceholderValues TIFaxorException::PlaceholderValues() {
  TPlaceholderValues values;
  values.exceptClass = GetExceptClass();
  values.exceptMsg = GetExceptMessage();
  std::shared_ptr<TIFaxorFields> sections;
  {
    TLockHold<std::recursive_mutex> hold(FListLock);
    sections = FBugReportSections;
  }
  if (sections && sections->GetItemCount() > 0) values.errorDetails = sections->GetContent(u"Error Details");
  return values;
}

// ---- Change tracking ----------------------------------------------------------------------
void TIFaxorException::BeginUpdate() { ++FUpdating; }

// Only the end of the outermost bracket fires the deferred change.
void TIFaxorException::EndUpdate() {
  if (--FUpdating == 0 && FDirty) SetModified();
}

void TIFaxorException::SetModified() {
  // Counted even inside a bracket: WaitUntilBuilt reads this counter as a sign that a builder is
  // still making progress.
  ++FChanges;
  if (FUpdating > 0) {
    FDirty = true;
    return;
  }
  FDirty = false;
  {
    TLockHold<std::recursive_mutex> hold(FSection);
    // The new number makes a rendering started before this change fail to store its text in
    // GetBugReport.
    ++FCorrectBugReportNo;
    FBugReport.clear();
  }
  // Fired after FSection is released, so callbacks can call back into the report.
  FireChangeEvent();
}

// A program's callback that fails (throws, or faults) is the program's
// failure, not the report's: the others are still called.
template <class Call>
void TIFaxorException::CallSlot(TCallbackSlot& slot, const Call& call) {
  // The slot's lock is held for the whole call so that RemoveCallbackAndWait can wait for it; a
  // slot removed after the notifier copied its list is skipped. The lock is recursive, so a
  // callback that causes another event in the same thread does not block itself.
  TLockHold<std::recursive_mutex> hold(slot.calling);
  if (slot.removed.load()) return;
  // A lambda without captures converts to a plain function pointer, which is what runGuarded
  // takes.
  auto run = [](void* argument) {
    try {
      (*static_cast<const Call*>(argument))();
    } catch (...) {
    }
  };
  if (auto guarded = ExceptionReportHooks().runGuarded) {
    guarded(run, const_cast<Call*>(&call));
  } else {
    run(const_cast<Call*>(&call));
  }
}

bool TIFaxorException::CompleteAndText(std::u16string& text) {
  // The flag is read before the text, so true is only passed along with a text rendered after
  // completion.
  const bool complete = FComplete.load();
  text = GetBugReport(false);
  return complete;
}

void TIFaxorException::FireChangeEvent() {
  // Copies are made under the global lock so that callbacks run without it and may register or
  // unregister.
  std::vector<TCallbackEntry> plain;
  std::vector<TCallbackEntryOO> methods;
  {
    TLockHold<std::mutex> hold(CallbackListLock());
    plain = FBugReportCallbacks;
    methods = FBugReportCallbacksOO;
  }
  // Nobody listens, so nothing is rendered.
  if (plain.empty() && methods.empty()) return;
  std::u16string text;
  const bool complete = CompleteAndText(text);
  for (const TCallbackEntry& entry : plain)
    CallSlot(*entry.slot, [&] { entry.callback(complete, text, this); });
  for (const TCallbackEntryOO& entry : methods)
    CallSlot(*entry.slot, [&] { entry.callback.code(entry.callback.object, complete, text, this); });
}

void TIFaxorException::TListBuild::Start() {
  // The builder's thread is recorded so that its own nested calls do not wait for themselves.
  builder = std::this_thread::get_id();
  building = true;
}

void TIFaxorException::TListBuild::Finish() { building = false; }

// Another thread that finds the list still being filled waits for it (the
// builder's own nested calls do not) for as long as the report changes: a
// builder that is slow (a loaded machine, a long list) is waited for, one
// that shows no change for a minute (it may wait for this very thread) is
// not.
void TIFaxorException::TListBuild::WaitUntilBuilt(const std::atomic<uint32_t>& changes) const {
  if (!building.load() || builder == std::this_thread::get_id()) return;
  constexpr auto kStill = std::chrono::seconds(60);
  uint32_t seen = changes.load();
  auto since = std::chrono::steady_clock::now();
  // Polls every 5 ms; each change of the counter restarts the 60 second clock, so a builder that
  // changes something every 10 seconds is waited for until it finishes.
  while (building.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint32_t now = changes.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= kStill) {
      return;
    }
  }
}

bool TIFaxorException::SetComplete() {
  FComplete = true;
  TExceptPhase expected = epPostProcessing;
  // Only a report in post-processing moves to complete-report; the return value tells whether this
  // call made that move.
  const bool entered = FPhase.compare_exchange_strong(expected, epCompleteReport);
  // The change event hands callbacks the completed state.
  SetModified();
  return entered;
}

void TIFaxorException::SetPhase(TExceptPhase phase) {
  // Once complete, a request for post-processing keeps the report in complete-report.
  FPhase = phase == epPostProcessing && FComplete ? epCompleteReport : phase;
}

// ---- Accessors -------------------------------------------------------------------------------
std::u16string TIFaxorException::GetExceptClass() {
  TLockHold<std::recursive_mutex> hold(FSection);
  if (!FHasClass) {
    FExceptClass = ExceptClassText(GetExceptObject());
    FHasClass = true;
  }
  return FExceptClass;
}

std::u16string TIFaxorException::GetExceptMessage() {
  TLockHold<std::recursive_mutex> hold(FSection);
  if (!FHasMessage) {
    // A freeze report takes the frozen message instead of the object's text; other reports end
    // with exactly one dot.
    FExceptMessage = FExceptType == etFrozen ? GetFrozenMsg() : FinishMessageText(ExceptMessageText(GetExceptObject()));
    FHasMessage = true;
  }
  return FExceptMessage;
}

void TIFaxorException::SetExceptMessage(const std::u16string& message) {
  TLockHold<std::recursive_mutex> hold(FSection);
  FExceptMessage = message;
  // The set message stays until SetExceptObject resets the flag.
  FHasMessage = true;
}

uint32_t TIFaxorException::GetThreadId(int32_t index) {
  TLockHold<std::recursive_mutex> hold(FSection);
  // An index outside the stacks gives 0.
  return index >= 0 && static_cast<size_t>(index) < FThreadStacks.size() ? FThreadStacks[index].tid : 0;
}

TStackTrace TIFaxorException::GetCallstack(int32_t index) {
  TLockHold<std::recursive_mutex> hold(FSection);
  return index >= 0 && static_cast<size_t>(index) < FThreadStacks.size() ? FThreadStacks[index].callstack
                                                                          : TStackTrace{};
}

uint32_t TIFaxorException::GetCallstackCrc(int32_t index) {
  return index >= 0 && index < 3 ? FCallstackCrc[index] : 0;
}

// Makes the list on first use and fills it through the hook (one change
// event for the whole list) outside the list lock; a report without a bug
// report keeps it empty. Others who ask meanwhile wait until it is filled.
std::shared_ptr<IFaxorFields> TIFaxorException::BuiltList(std::shared_ptr<TIFaxorFields>& list, TListBuild& build,
                                                          void (*fill)(TIFaxorException& report)) {
  // Only the caller that creates the list fills it.
  bool created = false;
  std::shared_ptr<TIFaxorFields> result;
  {
    TLockHold<std::recursive_mutex> hold(FListLock);
    if (!list) {
      list = TIFaxorFields::Create(this);
      list->AcceptData();
      created = true;
    }
    result = list;
    // Started under FListLock: a second caller that gets the list afterwards already sees it as
    // being built and waits instead of returning it empty.
    if (created) build.Start();
  }
  if (created) {
    // Without bug reports the list stays empty; Finish still runs so that waiters return.
    if (FCreateBugReport && fill) {
      // The bracket turns all the fill's changes into one change event.
      BeginUpdate();
      fill(*this);
      EndUpdate();
    }
    build.Finish();
  } else {
    build.WaitUntilBuilt(FChanges);
  }
  return result;
}

std::shared_ptr<IFaxorFields> TIFaxorException::GetBugReportHeader() {
  return BuiltList(FBugReportHeader, FHeaderBuild, ExceptionReportHooks().buildHeader);
}

std::shared_ptr<IFaxorFields> TIFaxorException::GetBugReportSections() {
  return BuiltList(FBugReportSections, FSectionsBuild, ExceptionReportHooks().buildSections);
}

void TIFaxorException::SetBugReport(const std::u16string& text) {
  {
    TLockHold<std::recursive_mutex> hold(FSection);
    FBugReport = text;
    FBugReportComplete = true;
  }
  FireChangeEvent();
}

std::u16string TIFaxorException::GetBugReport(bool mustBeComplete) {
  // The change number is taken with the cached text; the rendering below is stored only if no
  // change happened meanwhile, so a stale rendering never replaces a newer cache.
  uint64_t counter = 0;
  std::u16string text;
  bool cachedComplete = false;
  {
    TLockHold<std::recursive_mutex> hold(FSection);
    counter = FCorrectBugReportNo;
    text = FBugReport;
    cachedComplete = FBugReportComplete;
  }
  // With bug reports off, the cached text is returned as it is, often empty.
  if (!FCreateBugReport) return text;
  // A text cached before the report became complete (a change inside
  // another thread's update bracket does not empty the cache) is rendered
  // anew once it is complete.
  if (text.empty() || (FComplete && !cachedComplete) || (mustBeComplete && !FComplete)) {
    // A caller that must wait for the completion waits (with the
    // please-wait window) before it makes the header: the completion makes
    // the header itself at its end when nobody has yet.
    const std::shared_ptr<IFaxorFields> sections = GetBugReportSections();
    if (!FComplete && mustBeComplete) {
      if (auto complete = ExceptionReportHooks().completeReport) complete(*this, FDontCompleteYet);
    }
    const std::shared_ptr<IFaxorFields> header = GetBugReportHeader();
    // Complete before the rendering starts: the sections hold their final
    // contents (the completion sets the flag after its last update).
    const bool renderedComplete = FComplete.load();
    text = RenderBugReport(header.get(), sections.get());
    TLockHold<std::recursive_mutex> hold(FSection);
    // A change during rendering means the text may be outdated; it is still returned but not
    // cached.
    if (FCorrectBugReportNo == counter) {
      FBugReport = text;
      FBugReportComplete = renderedComplete;
    }
  }
  return text;
}

std::shared_ptr<INVBitmap> TIFaxorException::GetScreenShot() {
  // Taken once through the hook; a failure stops further attempts for this report.
  if (!FScreenShot && FCreateScreenShot) {
    if (auto take = ExceptionReportHooks().takeScreenShot) FScreenShot = take(*this);
    if (!FScreenShot) FCreateScreenShot = false;
  }
  return FScreenShot;
}

void TIFaxorException::SetScreenShot(std::shared_ptr<INVBitmap> bitmap) { FScreenShot = std::move(bitmap); }

// ---- Callbacks ------------------------------------------------------------------------------
void TIFaxorException::RegisterBugReportCallback(TBugReportCallback callback, bool critical) {
  // A callback already registered only gets its critical flag updated and is not called again; a
  // new one is called at once with the current text.
  if (callback == nullptr) return;
  std::shared_ptr<TCallbackSlot> slot;
  {
    TLockHold<std::mutex> hold(CallbackListLock());
    for (TCallbackEntry& entry : FBugReportCallbacks) {
      if (entry.callback == callback) {
        entry.critical = critical;
        return;
      }
    }
    slot = std::make_shared<TCallbackSlot>();
    FBugReportCallbacks.push_back({callback, critical, slot});
  }
  // A registered callback marks the completion as one that runs in another thread.
  FMultiThreadedComplete = true;
  std::u16string text;
  const bool complete = CompleteAndText(text);
  CallSlot(*slot, [&] { callback(complete, text, this); });
}

void TIFaxorException::RegisterBugReportCallback(TBugReportCallbackOO callback, bool critical) {
  if (callback.code == nullptr) return;
  std::shared_ptr<TCallbackSlot> slot;
  {
    TLockHold<std::mutex> hold(CallbackListLock());
    for (TCallbackEntryOO& entry : FBugReportCallbacksOO) {
      if (entry.callback.code == callback.code && entry.callback.object == callback.object) {
        entry.critical = critical;
        return;
      }
    }
    slot = std::make_shared<TCallbackSlot>();
    FBugReportCallbacksOO.push_back({callback, critical, slot});
  }
  FMultiThreadedComplete = true;
  std::u16string text;
  const bool complete = CompleteAndText(text);
  CallSlot(*slot, [&] { callback.code(callback.object, complete, text, this); });
}

namespace {

// Takes the first matching entry out of the list. A notifier that copied
// the list before may still be calling it, or be about to: wait for that
// call under the entry's own lock, outside the list lock (the callback may
// use the list). Afterwards the callback's object can go.
template <class List, class Match>
void RemoveCallbackAndWait(List& list, Match match) {
  // The shared pointer keeps the slot alive after the entry is erased, for the wait below.
  decltype(list.front().slot) slot;
  {
    TLockHold<std::mutex> hold(CallbackListLock());
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (match(*it)) {
        slot = it->slot;
        // Set under the list lock, so a notifier holding an older copy skips the slot from now on.
        slot->removed = true;
        list.erase(it);
        break;
      }
    }
  }
  if (slot) {
    // Locking and unlocking waits for a call in progress; a callback that unregisters itself from
    // inside its call does not wait, since the lock is recursive.
    slot->calling.lock();
    slot->calling.unlock();
  }
}

}  // namespace

void TIFaxorException::UnregisterBugReportCallback(TBugReportCallback callback) {
  RemoveCallbackAndWait(FBugReportCallbacks, [&](const TCallbackEntry& e) { return e.callback == callback; });
}

void TIFaxorException::UnregisterBugReportCallback(TBugReportCallbackOO callback) {
  RemoveCallbackAndWait(FBugReportCallbacksOO, [&](const TCallbackEntryOO& e) {
    return e.callback.code == callback.code && e.callback.object == callback.object;
  });
}

// True if any callback of either kind was registered as critical.
bool TIFaxorException::CriticalBugReportCallbackExists() {
  TLockHold<std::mutex> hold(CallbackListLock());
  for (const TCallbackEntry& entry : FBugReportCallbacks)
    if (entry.critical) return true;
  for (const TCallbackEntryOO& entry : FBugReportCallbacksOO)
    if (entry.critical) return true;
  return false;
}

// ---- Actions -------------------------------------------------------------------------------------
uintptr_t TIFaxorException::ActionWindow(uintptr_t parentWindow) {
  // An explicit parent window wins; otherwise the exception box's window, or 0 when there is none.
  if (parentWindow != 0) return parentWindow;
  auto find = ExceptionReportHooks().findExceptionBox;
  return find ? find() : 0;
}

// True means the program handled the action itself and the default step is skipped.
bool TIFaxorException::FireAction(uintptr_t parentWindow, TExceptAction action) {
  auto fire = ExceptionReportHooks().fireAction;
  return fire != nullptr && fire(parentWindow, action, *this);
}

void TIFaxorException::Show() {
  if (auto show = ExceptionReportHooks().show) show(*this);
}

void TIFaxorException::ShowBugReport(uintptr_t parentWindow) {
  const uintptr_t window = ActionWindow(parentWindow);
  // Without a window nothing is shown.
  if (auto notify = ExceptionReportHooks().notifyWindow; notify && window != 0) notify(window, kBoxShowReportMsg, false);
}

void TIFaxorException::SendBugReport(uintptr_t parentWindow) {
  const TExceptionReportHooks& hooks = ExceptionReportHooks();
  const uintptr_t window = ActionWindow(parentWindow);
  // The default send takes the screenshot first when it goes along, closes the handle of an
  // earlier send, waits for the complete report, then fires the follow-up action.
  if (!FireAction(window, eaSendBugReport)) {
    if (FAppendScreenShot) GetScreenShot();
    if (FSendThread != 0 && hooks.closeThreadHandle) hooks.closeThreadHandle(FSendThread);
    FSendThread = 0;
    const std::u16string text = GetBugReport(true);
    if (hooks.deliver) hooks.deliver(*this, text, window, FAppendScreenShot, GetSendInBackground(), true);
    FireAction(window, eaSendBugReport3);
  }
  // The cursor is restored whether the program or the default handled the send.
  if (hooks.restoreCursor) hooks.restoreCursor();
}

void TIFaxorException::SaveBugReport(uintptr_t parentWindow) {
  const TExceptionReportHooks& hooks = ExceptionReportHooks();
  const uintptr_t window = ActionWindow(parentWindow);
  if (!FireAction(window, eaSaveBugReport)) {
    const std::u16string text = GetBugReport(true);
    if (hooks.save) hooks.save(*this, text, window);
    FireAction(window, eaSaveBugReport3);
  }
  if (hooks.restoreCursor) hooks.restoreCursor();
}

void TIFaxorException::PrintBugReport(uintptr_t parentWindow) {
  const TExceptionReportHooks& hooks = ExceptionReportHooks();
  const uintptr_t window = ActionWindow(parentWindow);
  if (!FireAction(window, eaPrintBugReport)) {
    const std::u16string text = GetBugReport(true);
    if (hooks.print) hooks.print(*this, text, window);
    FireAction(window, eaPrintBugReport3);
  }
  if (hooks.restoreCursor) hooks.restoreCursor();
}

void TIFaxorException::ContinueApplication(uintptr_t parentWindow) {
  const uintptr_t window = ActionWindow(parentWindow);
  FireAction(window, eaContinueApplication);
  // The box is closed even when the program handled the continue action.
  if (auto notify = ExceptionReportHooks().notifyWindow; notify && window != 0) notify(window, kBoxCloseMsg, true);
}

void TIFaxorException::FinishAndLeave(uintptr_t parentWindow, TExceptAction action) {
  const TExceptionReportHooks& hooks = ExceptionReportHooks();
  const uintptr_t window = ActionWindow(parentWindow);
  // A program that handles the action keeps the process alive.
  if (FireAction(window, action)) return;
  if (hooks.notifyWindow && window != 0) hooks.notifyWindow(window, kBoxCloseMsg, true);
  if (hooks.finishAutoActions) hooks.finishAutoActions(*this, true);
  // The box is closed and the automatic actions finished before the process is restarted or ended.
  if (action == eaRestartApplication) {
    if (hooks.restartProcess) hooks.restartProcess();
  } else if (hooks.terminateProcess) {
    hooks.terminateProcess();
  }
}

void TIFaxorException::RestartApplication(uintptr_t parentWindow) { FinishAndLeave(parentWindow, eaRestartApplication); }

void TIFaxorException::CloseApplication(uintptr_t parentWindow) { FinishAndLeave(parentWindow, eaCloseApplication); }
