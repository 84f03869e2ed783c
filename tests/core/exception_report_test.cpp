// The exception report object: rendering of header and sections, message
// and class texts, the private option table over the module's settings,
// the class filters, change tracking and callbacks, and the actions' use of
// the hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "faxor/report/exception_report.h"
#include "settings_test_support.h"
#include "support/text.h"

namespace {

constexpr uintptr_t kExe = 0x400000;

std::shared_ptr<TIFaxorFields> Fields(const std::vector<std::pair<std::u16string, std::u16string>>& items) {
  auto fields = TIFaxorFields::Create();
  fields->AcceptData();
  for (const auto& [name, content] : items) fields->Add(name, content);
  return fields;
}

struct RenderCase {
  const char* what;
  std::vector<std::pair<std::u16string, std::u16string>> header, sections;
  std::u16string expected;
};

TEST(ExceptionReportRender, HeaderAndSectionRules) {
  const RenderCase cases[] = {
      {"nothing renders as an empty text", {}, {}, u""},
      {"names padded to the longest", {{u"a", u"1"}, {u"long name", u"x"}}, {},
       u"a        : 1\r\nlong name: x"},
      {"line breaks and blank runs fold", {{u"h", u"one\r\ntwo   three\rfour\nfive"}}, {},
       u"h: one two three four five"},
      {"a title gets a colon", {{u"h", u"v"}}, {{u"cpu registers", u"eax"}},
       u"h: v\r\n\r\ncpu registers:\r\neax"},
      {"a title with a colon stays", {{u"h", u"v"}}, {{u"Call stack: main", u"x"}},
       u"h: v\r\n\r\nCall stack: main\r\nx"},
      {"empty inner line and trailing characters", {}, {{u"s", u"a  \t\r\n\r\n  b\nc\rd"}},
       u"\r\n\r\ns:\r\na\r\n.\r\n  b\r\nc\r\nd"},
      {"two sections in order", {{u"h", u"v"}}, {{u"one", u"1"}, {u"two", u"2"}},
       u"h: v\r\n\r\none:\r\n1\r\n\r\ntwo:\r\n2"},
  };
  for (const RenderCase& c : cases) {
    auto header = Fields(c.header);
    auto sections = Fields(c.sections);
    EXPECT_EQ(RenderBugReport(header.get(), sections.get()), c.expected) << c.what;
  }
  // A content ending with a line break renders a last line "." (the list
  // trims contents, so this is what a section's text gives when it is set
  // around the list).
  EXPECT_EQ(RenderBugReport(nullptr, nullptr), u"");
}

// A section list whose contents keep their line ends (the lists trim, the
// rendering must not rely on it).
class RawFields : public IFaxorFields {
 public:
  explicit RawFields(std::vector<std::pair<std::u16string, std::u16string>> items) : items_(std::move(items)) {}
  void Lock() override {}
  void Unlock() override {}
  int32_t GetItemCount() override { return static_cast<int32_t>(items_.size()); }
  std::u16string GetItem(int32_t index) override { return items_[index].first; }
  void SetItem(int32_t, std::u16string_view) override {}
  int32_t FindItem(std::u16string_view) override { return -1; }
  std::u16string GetContent(std::u16string_view name) override {
    for (const auto& item : items_)
      if (item.first == name) return item.second;
    return {};
  }
  void SetContent(std::u16string_view, std::u16string_view) override {}
  void Add(std::u16string_view, std::u16string_view) override {}
  void Insert(int32_t, std::u16string_view, std::u16string_view) override {}
  void Delete(int32_t) override {}
  void Delete(std::u16string_view) override {}
  std::shared_ptr<IFaxorFields> Clone() override { return nullptr; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> items_;
};

TEST(ExceptionReportRender, ContentEndingWithALineBreakAndEmptyContent) {
  RawFields sections({{u"s", u"x\r\n"}, {u"e", u""}});
  EXPECT_EQ(RenderBugReport(nullptr, &sections), u"\r\n\r\ns:\r\nx\r\n.\r\n\r\ne:\r\n.");
}

TEST(ExceptionTexts, ClassMessageAndAncestry) {
  EXPECT_EQ(ExceptClassText(nullptr), u"Unknown");
  EXPECT_EQ(ExceptMessageText(nullptr), u"Unknown");

  TExceptObject fault;
  fault.ExceptClass = u"EAccessViolation";
  fault.ExceptMessage = u"\t Access violation\x01 at address 0\r\n ";
  EXPECT_EQ(ExceptClassText(&fault), u"EAccessViolation");
  EXPECT_EQ(ExceptMessageText(&fault), u"Access violation at address 0");

  // A C++ object: its class and ancestors come from the runtime's types.
  TExceptObject thrown;
  thrown.Object = std::make_exception_ptr(std::out_of_range("index"));
  EXPECT_EQ(ExceptClassText(&thrown), u"std::out_of_range");
  EXPECT_EQ(ExceptMessageText(&thrown), u"std::out_of_range");  // no message given: the class
  EXPECT_TRUE(InheritsFromName(&thrown, u"std::logic_error"));
  EXPECT_TRUE(InheritsFromName(&thrown, u"std::exception"));
  EXPECT_FALSE(InheritsFromName(&thrown, u"std::runtime_error"));
  EXPECT_FALSE(InheritsFromName(&thrown, u"STD::exception"));  // case matters
  EXPECT_TRUE(InheritsFromList(&thrown, u" EFoo , std::logic_error,"));
  EXPECT_FALSE(InheritsFromList(&thrown, u""));
  EXPECT_FALSE(InheritsFromName(nullptr, u"EAbort"));

  struct Case {
    std::u16string in, out;
  } finish[] = {{u"Boom", u"Boom."}, {u"Boom!!", u"Boom."}, {u"Boom.!.", u"Boom."}, {u"...", u"."},
                {u"", u"."}, {u"a. b", u"a. b."}};
  for (const Case& c : finish) EXPECT_EQ(FinishMessageText(c.in), c.out) << TextToUtf8(c.in);
}

// The report's four placeholders (the running process's expansion is the
// Windows layer's).
std::u16string ExpandReportValues(uintptr_t, const std::u16string& text, const TPlaceholderValues& values) {
  std::u16string out = text;
  ReplaceText(out, u"%exceptClass%", values.exceptClass, true);
  ReplaceText(out, u"%exceptMsg%", values.exceptMsg, true);
  ReplaceText(out, u"%errorDetails%", values.errorDetails, true);
  return out;
}

class ExceptionReport : public ::testing::Test {
 protected:
  ExceptionReport() {
    SetPlaceholderExpander(ExpandReportValues);
    tables.resources[kExe] = StreamBuilder::Settings()
                                 .LString("ExceptMsg", "Failed: %exceptClass% / %exceptMsg%")
                                 .LString("F1Classes", "EDBEditError, std::logic_error")
                                 .Bool("F1NoBugRep", true).Bool("F1NoHandlers", true)
                                 .Int32("F1ShowCfg", 3).LString("F1Assis", "One")
                                 .Bool("PauseThreads", true).Bool("GnNoSuspend", false)
                                 .Int32("ScrShotDepth", 8)
                                 .End().data;
    settings = TFaxorPtr<TIFaxorSettings>(new TIFaxorSettings(&tables, kExe, true));
    SetMainSettings(TFaxorPtr<IFaxorModuleSettings>(settings.get()));
  }
  ~ExceptionReport() override {
    ExceptionReportHooks() = TExceptionReportHooks{};
    SetPlaceholderExpander(nullptr);
    SetMainSettings(nullptr);
  }

  TFaxorPtr<TIFaxorException> Report(const TExceptObject* object, bool canContinue = true) {
    TFaxorPtr<TIFaxorException> report(new TIFaxorException(kExe));
    report->SetModuleSettings(TFaxorPtr<IFaxorModuleSettings>(settings.get()));
    report->SetExceptObject(object);
    report->SetCanContinueAtCreation(canContinue);
    report->ApplyFilters();
    return report;
  }

  TestTables tables;
  TFaxorPtr<TIFaxorSettings> settings;
};

TEST_F(ExceptionReport, PrivateTableOverTheModuleSettings) {
  TExceptObject fault{{}, u"EAccessViolation", u"Access violation!", true};
  auto report = Report(&fault);
  EXPECT_EQ(report->GetExceptClass(), u"EAccessViolation");
  EXPECT_EQ(report->GetExceptMessage(), u"Access violation.");
  EXPECT_EQ(report->GetExceptMsg(), u"Failed: EAccessViolation / Access violation.");
  // A change for this incident stays in the report.
  EXPECT_TRUE(report->SetExceptMsg(u"Own %exceptClass%"));
  EXPECT_EQ(report->GetExceptMsg(), u"Own EAccessViolation");
  EXPECT_EQ(settings->GetExceptMsg(), u"Failed: %exceptClass% / %exceptMsg%");
  // Options of neither table: the built-in defaults.
  EXPECT_EQ(report->GetFrozenMsg(), u"The application seems to be frozen.");
  EXPECT_EQ(report->GetAutoDelay(), 60u);
  report->SetExceptMessage(u"replaced");
  EXPECT_EQ(report->GetExceptMessage(), u"replaced");
}

TEST_F(ExceptionReport, FiltersChooseTheirOptions) {
  TExceptObject general{{}, u"EAccessViolation", u"x", true};
  auto g = Report(&general);
  EXPECT_TRUE(g->GetCreateBugReport());
  EXPECT_TRUE(g->GetCallHandlers());
  EXPECT_TRUE(g->GetCreateScreenShot());
  EXPECT_TRUE(g->GetAppendScreenShot());
  EXPECT_EQ(g->GetShowSetting(), ssFullBox);
  EXPECT_TRUE(g->GetSuspendThreads());

  TExceptObject filtered;
  filtered.Object = std::make_exception_ptr(std::invalid_argument("bad"));
  auto f = Report(&filtered);
  EXPECT_FALSE(f->GetCreateBugReport());
  EXPECT_FALSE(f->GetCallHandlers());
  EXPECT_EQ(f->GetShowSetting(), ssSimpleBox);
  EXPECT_EQ(f->GetShowAssistant(), u"One");
  // A report without a bug report renders its (empty) cache and builds no
  // sections.
  EXPECT_EQ(f->GetBugReport(true), u"");
  // The filter's own PauseThreads went into the private table only.
  EXPECT_TRUE(settings->GetSuspendThreads());
}

TEST_F(ExceptionReport, CanContinueIsNeverRaisedAboveItsStart) {
  auto cannot = Report(nullptr, false);
  cannot->SetCanContinue(true);
  EXPECT_FALSE(cannot->GetCanContinue());
  auto can = Report(nullptr, true);
  can->SetCanContinue(false);
  EXPECT_FALSE(can->GetCanContinue());
  can->SetCanContinue(true);
  EXPECT_TRUE(can->GetCanContinue());
}

TEST_F(ExceptionReport, FrozenReportsTakeTheFrozenText) {
  auto report = Report(nullptr);
  report->SetExceptType(etFrozen);
  EXPECT_EQ(report->GetExceptMessage(), u"The application seems to be frozen.");
  EXPECT_EQ(report->GetExceptClass(), u"Unknown");
}

TEST_F(ExceptionReport, PhasesAndAccessorsOutsideTheirRange) {
  auto report = Report(nullptr);
  report->SetPhase(epPostProcessing);
  EXPECT_EQ(report->GetPhase(), epPostProcessing);
  report->SetComplete();
  EXPECT_EQ(report->GetPhase(), epCompleteReport);
  report->SetPhase(epPostProcessing);
  EXPECT_EQ(report->GetPhase(), epCompleteReport);
  EXPECT_EQ(report->GetThreadId(0), 0u);
  EXPECT_TRUE(report->GetCallstack(-1).empty());
  EXPECT_EQ(report->GetCallstackCrc(3), 0u);
  report->SetCallstackCrc(2, 77);
  EXPECT_EQ(report->GetCallstackCrc(2), 77u);
  TStackItem item;
  item.Addr = 0x401000;
  report->SetThreadStacks({{42, {item}}});
  EXPECT_EQ(report->GetThreadId(0), 42u);
  EXPECT_EQ(report->GetCallstack(0).size(), 1u);
  EXPECT_EQ(report->GetContext(), nullptr);
  TContextBytes context{};
  context[0] = 7;
  report->SetContext(&context);
  ASSERT_NE(report->GetContext(), nullptr);
  EXPECT_EQ((*report->GetContext())[0], 7);
  EXPECT_TRUE(report->FirstCompleteCallback());
  EXPECT_FALSE(report->FirstCompleteCallback());
  EXPECT_TRUE(report->FirstAutoSave());
  EXPECT_FALSE(report->FirstAutoSave());
}

struct Heard {
  int calls = 0;
  bool complete = false;
  std::u16string text;
};
Heard heard;
void Listen(bool complete, const std::u16string& text, IFaxorException*) {
  ++heard.calls;
  heard.complete = complete;
  heard.text = text;
}
void ListenOO(void* object, bool complete, const std::u16string& text, IFaxorException*) {
  auto* h = static_cast<Heard*>(object);
  ++h->calls;
  h->complete = complete;
  h->text = text;
}

TEST_F(ExceptionReport, RenderingCachesAndCallbacksHearEveryChange) {
  heard = {};
  auto report = Report(nullptr);
  report->GetBugReportHeader()->Add(u"a", u"1");
  EXPECT_EQ(report->GetBugReport(false), u"a: 1");

  report->RegisterBugReportCallback(Listen, false);
  EXPECT_EQ(heard.calls, 1);  // called at once with the current text
  EXPECT_EQ(heard.text, u"a: 1");
  EXPECT_TRUE(report->MultiThreadedComplete());
  report->RegisterBugReportCallback(Listen, true);  // only the flag changes
  EXPECT_EQ(heard.calls, 1);
  EXPECT_TRUE(report->CriticalBugReportCallbackExists());

  Heard methodHeard;
  report->RegisterBugReportCallback(TBugReportCallbackOO{ListenOO, &methodHeard}, false);
  EXPECT_EQ(methodHeard.calls, 1);

  // A batch of changes fires one event, after the batch.
  report->BeginUpdate();
  report->GetBugReportSections()->Add(u"Error Details", u"line");
  report->GetBugReportHeader()->Add(u"bb", u"2");
  EXPECT_EQ(heard.calls, 1);
  report->EndUpdate();
  EXPECT_EQ(heard.calls, 2);
  EXPECT_EQ(heard.text, u"a : 1\r\nbb: 2\r\n\r\nError Details:\r\nline");
  EXPECT_EQ(methodHeard.calls, 2);
  // The error details placeholder takes the section.
  report->SetBugTrackerDescription(u"d=%errorDetails%");
  EXPECT_EQ(report->GetBugTrackerDescription(), u"d=line");

  report->SetComplete();
  EXPECT_TRUE(heard.complete);
  EXPECT_EQ(heard.calls, 3);

  report->UnregisterBugReportCallback(Listen);
  EXPECT_FALSE(report->CriticalBugReportCallbackExists());
  report->UnregisterBugReportCallback(TBugReportCallbackOO{ListenOO, &methodHeard});
  report->GetBugReportHeader()->Add(u"c", u"3");
  EXPECT_EQ(heard.calls, 3);
  EXPECT_EQ(methodHeard.calls, 3);

  // A text set from outside replaces the cache until the next change.
  report->SetBugReport(u"custom");
  EXPECT_EQ(report->GetBugReport(false), u"custom");
}

// "Complete" always comes with the complete text. Here another thread's
// update bracket is open while the completion ends, so the placeholder text
// rendered before stays cached (nothing empties a cache inside a bracket):
// a callback registered now, and a change event fired now, heard
// "complete" with ">> stack will be calculated soon" in the text (the
// one-shot automatic send mailed such a report).
TEST_F(ExceptionReport, CompleteComesOnlyWithTheCompleteText) {
  struct TCase {
    const char* what;
    void (*hear)(TIFaxorException& report, Heard& plain, Heard& method);
  };
  static Heard* plainHeard = nullptr;
  const TCase cases[] = {
      {"a plain callback registered",
       [](TIFaxorException& report, Heard& plain, Heard&) {
         plainHeard = &plain;
         report.RegisterBugReportCallback(
             [](bool complete, const std::u16string& text, IFaxorException*) {
               ++plainHeard->calls;
               plainHeard->complete = complete;
               plainHeard->text = text;
             },
             false);
       }},
      {"a method callback registered",
       [](TIFaxorException& report, Heard&, Heard& method) {
         report.RegisterBugReportCallback(TBugReportCallbackOO{ListenOO, &method}, false);
       }},
      {"a change event fired",
       [](TIFaxorException& report, Heard&, Heard& method) {
         report.RegisterBugReportCallback(TBugReportCallbackOO{ListenOO, &method}, false);
         method = {};
         report.FireChangeEvent();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto report = Report(nullptr);
    report->GetBugReportSections()->Add(u"main thread ($1f4):", u">> stack will be calculated soon");
    report->BeginUpdate();  // another thread's batch, still open
    EXPECT_NE(report->GetBugReport(false).find(u"calculated soon"), std::u16string::npos);
    // The completion's last steps: the final contents, then complete.
    report->GetBugReportSections()->SetContent(u"main thread ($1f4):", u"00401000 vontrell.exe main.cpp 12 main");
    report->SetComplete();
    Heard plain, method;
    c.hear(*report, plain, method);
    const Heard& heard = plain.calls > 0 ? plain : method;
    ASSERT_EQ(heard.calls, 1);
    EXPECT_TRUE(heard.complete);
    EXPECT_EQ(heard.text.find(u"calculated soon"), std::u16string::npos) << TextToUtf8(heard.text);
    EXPECT_NE(heard.text.find(u"main.cpp 12 main"), std::u16string::npos);
    report->EndUpdate();
    report->UnregisterBugReportCallback(TBugReportCallbackOO{ListenOO, &method});
  }
}

// Once UnregisterBugReportCallback returns, the callback's object may go (the
// exception box unregisters in its destructor): no call of it runs then, and
// none comes from a notifier that copied the list before. A callback may
// still unregister itself while it is called (the automatic send does).
struct TGate {
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, entered = false, open = false;
  // In the notifier's thread: tells that it is inside, waits until opened.
  void Pass() {
    std::unique_lock<std::mutex> hold(lock);
    if (!armed) return;
    entered = true;
    changed.notify_all();
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
};
struct TBoxLike {
  TGate gate;
  std::atomic<bool> gone{false};
  std::atomic<int> callsWhileGone{0};
  static void Changed(void* object, bool, const std::u16string&, IFaxorException*) {
    auto* self = static_cast<TBoxLike*>(object);
    if (self->gone) ++self->callsWhileGone;
    self->gate.Pass();
  }
  TBugReportCallbackOO Callback() { return {Changed, this}; }
};
TGate earlierGate;
void EarlierCallback(bool, const std::u16string&, IFaxorException*) { earlierGate.Pass(); }
TIFaxorException* selfRemoving = nullptr;
std::atomic<int> selfRemovingCalls{0};
std::atomic<bool> removeNow{false};
void RemovesItself(bool, const std::u16string&, IFaxorException*) {
  ++selfRemovingCalls;
  if (removeNow) selfRemoving->UnregisterBugReportCallback(RemovesItself);
}

TEST_F(ExceptionReport, UnregisteringWaitsForTheCallThatRunsAndStopsTheOneToCome) {
  {
    SCOPED_TRACE("the box's call is running");
    auto report = Report(nullptr);
    TBoxLike box;
    report->RegisterBugReportCallback(box.Callback(), false);
    box.gate.armed = true;
    std::thread notifier([&] { report->FireChangeEvent(); });
    box.gate.WaitEntered();
    std::atomic<bool> unregistered{false};
    std::thread closing([&] {
      report->UnregisterBugReportCallback(box.Callback());
      unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(unregistered) << "returned while the box was still being called";
    box.gate.Open();
    closing.join();
    notifier.join();
    EXPECT_TRUE(unregistered);
  }
  {
    SCOPED_TRACE("the notifier is in an earlier callback");
    auto report = Report(nullptr);
    report->RegisterBugReportCallback(EarlierCallback, false);
    TBoxLike box;
    report->RegisterBugReportCallback(box.Callback(), false);
    {
      std::lock_guard<std::mutex> hold(earlierGate.lock);
      earlierGate.armed = true;
    }
    std::thread notifier([&] { report->FireChangeEvent(); });
    earlierGate.WaitEntered();
    report->UnregisterBugReportCallback(box.Callback());
    box.gone = true;  // the box is freed here
    earlierGate.Open();
    notifier.join();
    EXPECT_EQ(box.callsWhileGone, 0) << "the box was called after it was unregistered";
    report->UnregisterBugReportCallback(EarlierCallback);
  }
  {
    SCOPED_TRACE("a callback that unregisters itself");
    auto report = Report(nullptr);
    selfRemoving = report.get();
    selfRemovingCalls = 0;
    removeNow = false;
    report->RegisterBugReportCallback(RemovesItself, true);
    removeNow = true;
    std::thread notifier([&] {
      report->FireChangeEvent();  // removes itself inside its call
      report->FireChangeEvent();
    });
    notifier.join();
    EXPECT_EQ(selfRemovingCalls, 2);
    EXPECT_FALSE(report->CriticalBugReportCallbackExists());
  }
}

// A list that one thread is still filling is not handed half-filled to
// another: the second asker waits for the builder (a completion thread that
// set its checksums into a header still being built left the report with
// the placeholder line). The builder's own nested calls do not wait.
std::atomic<int> buildsStarted{0};
void FillSlowly(IFaxorFields* list) {
  ++buildsStarted;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  list->Add(u"first", u"1");
  list->Add(u"second", u"2");
}
TEST_F(ExceptionReport, ListsBeingFilledAreHandedOutOnlyWhenFilled) {
  TExceptionReportHooks& hooks = ExceptionReportHooks();
  // The builders ask for their own list first (a nested call: no wait).
  hooks.buildHeader = [](TIFaxorException& report) { FillSlowly(report.GetBugReportHeader().get()); };
  hooks.buildSections = [](TIFaxorException& report) { FillSlowly(report.GetBugReportSections().get()); };
  for (bool header : {true, false}) {
    SCOPED_TRACE(header);
    buildsStarted = 0;
    auto report = Report(nullptr);
    auto get = [&] { return header ? report->GetBugReportHeader() : report->GetBugReportSections(); };
    std::thread builder([&] { get(); });
    for (int i = 0; i < 1000 && buildsStarted == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(buildsStarted, 1);
    EXPECT_EQ(get()->GetItemCount(), 2);
    builder.join();
    EXPECT_EQ(buildsStarted, 1) << "built once";
  }
}

struct ActionLog {
  std::vector<TExceptAction> fired;
  std::vector<std::pair<uintptr_t, uint32_t>> notified;
  int saved = 0, delivered = 0, finished = 0, restarted = 0, terminated = 0;
  std::vector<uintptr_t> deliveryParents;
  bool handleAll = false;
};
ActionLog actions;

TEST_F(ExceptionReport, ActionsFireTheirHandlersAndHooks) {
  actions = {};
  TExceptionReportHooks& hooks = ExceptionReportHooks();
  hooks.fireAction = [](uintptr_t, TExceptAction action, TIFaxorException&) {
    actions.fired.push_back(action);
    return actions.handleAll;
  };
  hooks.findExceptionBox = [] { return uintptr_t{0xB0C5}; };
  hooks.notifyWindow = [](uintptr_t window, uint32_t msg, bool) { actions.notified.emplace_back(window, msg); };
  hooks.save = [](TIFaxorException&, const std::u16string&, uintptr_t) { return ++actions.saved > 0; };
  hooks.deliver = [](TIFaxorException&, const std::u16string&, uintptr_t parent, bool, bool, bool) {
    actions.deliveryParents.push_back(parent);
    return ++actions.delivered > 0;
  };
  hooks.finishAutoActions = [](TIFaxorException&, bool) { ++actions.finished; };
  hooks.restartProcess = [] { ++actions.restarted; };
  hooks.terminateProcess = [] { ++actions.terminated; };

  auto report = Report(nullptr);
  report->SaveBugReport(0);
  report->SendBugReport(5);
  report->ShowBugReport(0);
  // The sending window and the failure box belong to the given window,
  // else to the exception box.
  report->SendBugReport(0);
  report->ContinueApplication(0);
  report->RestartApplication(0);
  report->CloseApplication(0);
  const std::vector<TExceptAction> expected = {eaSaveBugReport, eaSaveBugReport3, eaSendBugReport,
                                               eaSendBugReport3, eaSendBugReport, eaSendBugReport3,
                                               eaContinueApplication,
                                               eaRestartApplication, eaCloseApplication};
  EXPECT_EQ(actions.fired, expected);
  EXPECT_EQ(actions.saved, 1);
  EXPECT_EQ(actions.delivered, 2);
  EXPECT_EQ(actions.deliveryParents, (std::vector<uintptr_t>{5, 0xB0C5}));
  EXPECT_EQ(actions.finished, 2);
  EXPECT_EQ(actions.restarted, 1);
  EXPECT_EQ(actions.terminated, 1);
  const std::vector<std::pair<uintptr_t, uint32_t>> notes = {
      {0xB0C5, kBoxShowReportMsg}, {0xB0C5, kBoxCloseMsg}, {0xB0C5, kBoxCloseMsg}, {0xB0C5, kBoxCloseMsg}};
  EXPECT_EQ(actions.notified, notes);

  // A handler that handles the action stops it.
  actions = {};
  actions.handleAll = true;
  report->SaveBugReport(0);
  report->CloseApplication(0);
  EXPECT_EQ(actions.saved, 0);
  EXPECT_EQ(actions.terminated, 0);
  EXPECT_EQ(actions.fired.size(), 2u);
}

}  // namespace
