/*
 * Exercises the thread book, a shared record of the process's threads with name, class name,
 * creator address and creating thread, together with the captions built from it and the pausing of
 * other threads. The suite starts the book once in SetUpTestSuite, and every test then reads and
 * writes that same record, so entries and names left by one test can show in the next. TWorker
 * threads provide live ids and count rounds after each WaitWhilePaused, which lets a test see
 * whether a pause has taken hold. A second group checks registry texts, module listing, paths and
 * the clock.
 */
#include "faxor/handling/threads_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "faxor/handling/thread_naming_win.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// Gives an id in the hex form the captions print it in.
std::u16string Hex(DWORD id) { return HexText(static_cast<uint32_t>(id)); }

// A thread that runs until told to stop, retrieving "messages" the way the
// framework's hooks make threads do: WaitWhilePaused before each round.
class TWorker {
 public:
  // Members get their initial values before the body runs, so the thread started here already sees
  // stop_ false and rounds_ zero.
  TWorker() { handle_ = CreateThread(nullptr, 0, Run, this, 0, &id_); }
  // The worker checks stop_ only after WaitWhilePaused returns, so a worker still held by a pause
  // cannot end within the wait; tests release pausing before their workers go out of scope.
  ~TWorker() {
    stop_ = true;
    WaitForSingleObject(handle_, 10000);
    CloseHandle(handle_);
  }
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;
  DWORD id() const { return id_; }
  HANDLE handle() const { return handle_; }
  long rounds() const { return rounds_; }

 private:
  // Each round waits in WaitWhilePaused first and only then counts, so rounds_ stops growing while
  // the thread is held.
  static DWORD WINAPI Run(void* self) {
    auto* worker = static_cast<TWorker*>(self);
    while (!worker->stop_) {
      WaitWhilePaused();
      ++worker->rounds_;
      Sleep(1);
    }
    return 0;
  }
  HANDLE handle_ = nullptr;
  DWORD id_ = 0;
  // Atomic because the test thread reads and sets these while the worker thread updates them.
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
};

class Threads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartThreadBook()); }
};

TEST_F(Threads, MainThreadIsRecordedAtStart) {
  ASSERT_NE(ThreadNameBuf(), nullptr);
  EXPECT_EQ(MainThreadId(), GetCurrentThreadId());
  // The main thread is named "main thread", and its id follows in parentheses.
  EXPECT_EQ(ThreadCaption(GetCurrentThreadId(), false), u"main thread (" + Hex(GetCurrentThreadId()) + u")");
  // Joining again changes nothing.
  EXPECT_TRUE(StartThreadBook());
}

// The naming notification's record comes from outside: its name pointer is
// read without faulting, a record of another kind is no naming request.
TEST_F(Threads, NamingRecordsFromOutside) {
  const char name[] = "named by record";
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0x406D1388;
  record.NumberParameters = 4;
  record.ExceptionInformation[0] = 0x1000;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(name);
  record.ExceptionInformation[2] = ULONG_PTR(-1);
  record.ExceptionInformation[3] = 0;
  // The name goes to the calling thread, as the caption check after it shows.
  EXPECT_TRUE(NameThreadFromRecord(record));
  EXPECT_EQ(ThreadCaption(GetCurrentThreadId(), true), u"named by record (" + Hex(GetCurrentThreadId()) + u")");

  // Each row gives the record fields and the value NameThreadFromRecord must return; the two
  // unreadable-name rows are accepted yet name nothing, so the caption afterwards is unchanged.
  const struct {
    ULONG_PTR type, text, thread, flags;
    DWORD count;
    bool request;
  } others[] = {
      {0x1000, 1, ULONG_PTR(-1), 0, 4, true},           // unreadable name: taken, nothing named
      {0x1000, 0x7FFE0000 - 1, ULONG_PTR(-1), 0, 4, true},
      {0x1001, reinterpret_cast<ULONG_PTR>("x"), ULONG_PTR(-1), 0, 4, false},  // another type
      {0x1000, reinterpret_cast<ULONG_PTR>("x"), ULONG_PTR(-1), 1, 4, false},  // flags set
      {0x1000, reinterpret_cast<ULONG_PTR>("x"), ULONG_PTR(-1), 0, 2, false},  // too short
  };
  for (const auto& o : others) {
    record.ExceptionInformation[0] = o.type;
    record.ExceptionInformation[1] = o.text;
    record.ExceptionInformation[2] = o.thread;
    record.ExceptionInformation[3] = o.flags;
    record.NumberParameters = o.count;
    EXPECT_EQ(NameThreadFromRecord(record), o.request) << o.type << " " << o.text;
  }
  EXPECT_EQ(ThreadCaption(GetCurrentThreadId(), true), u"named by record (" + Hex(GetCurrentThreadId()) + u")");
  // A name without its end is cut to 255 bytes.
  std::vector<char> endless(4096, 'n');
  record = {};
  record.NumberParameters = 4;
  record.ExceptionInformation[0] = 0x1000;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(endless.data());
  record.ExceptionInformation[2] = ULONG_PTR(-1);
  EXPECT_TRUE(NameThreadFromRecord(record));
  EXPECT_EQ(ThreadCaption(GetCurrentThreadId(), true),
            std::u16string(255, u'n') + u" (" + Hex(GetCurrentThreadId()) + u")");
  const std::u16string mainName = u"main thread";
  // Restores the main thread's name so captions of this thread read as they do at start.
  SetThreadInfo(GetCurrentThreadId(), nullptr, &mainName, 0, nullptr, nullptr);
}

TEST_F(Threads, CaptionsOfNamedClassNamedAndUnknownThreads) {
  TWorker named, classNamed, framework;
  SetThreadName(named.id(), u"worker");
  EXPECT_EQ(ThreadCaption(named.id(), false), u"worker (" + Hex(named.id()) + u")");

  const std::u16string className = u"TMyThread";
  // Any address works as the creator; the caption call hands it back unchanged.
  const void* creator = reinterpret_cast<const void*>(&Hex);
  SetThreadInfo(classNamed.id(), classNamed.handle(), nullptr, GetCurrentThreadId(), creator,
                &className);
  const void* creatorFound = nullptr;
  DWORD creatorThread = 0;
  // A class-named thread without a name reads "thread <id> (<class>)", and the optional outputs
  // return the creator address and creating thread.
  EXPECT_EQ(ThreadCaption(classNamed.id(), false, &creatorFound, &creatorThread),
            u"thread " + Hex(classNamed.id()) + u" (TMyThread)");
  EXPECT_EQ(creatorFound, creator);
  EXPECT_EQ(creatorThread, GetCurrentThreadId());

  // Renaming keeps the creator and the class.
  SetThreadName(classNamed.id(), u"renamed");
  EXPECT_EQ(ThreadCaption(classNamed.id(), false, &creatorFound, &creatorThread),
            u"renamed (" + Hex(classNamed.id()) + u")");
  EXPECT_EQ(creatorFound, creator);
  EXPECT_EQ(creatorThread, GetCurrentThreadId());
  const std::u16string none;
  // An empty name clears the name but keeps the class, so the caption returns to the class form.
  SetThreadInfo(classNamed.id(), nullptr, &none, 0, nullptr, nullptr);
  EXPECT_EQ(ThreadCaption(classNamed.id(), false), u"thread " + Hex(classNamed.id()) + u" (TMyThread)");

  // An id the book does not know gives "thread $" and its hex.
  EXPECT_EQ(ThreadCaption(0x7ffffff0, false), u"thread $7ffffff0");

  SetThreadName(framework.id(), u"Faxor - HandleExceptionThread");
  // This name gives an empty caption unless the second argument is true.
  EXPECT_EQ(ThreadCaption(framework.id(), false), u"");
  EXPECT_EQ(ThreadCaption(framework.id(), true),
            u"Faxor - HandleExceptionThread (" + Hex(framework.id()) + u")");

  // Names outside the 8-bit code page survive.
  SetThreadName(named.id(), u"\u0436\u0443\u043a");
  EXPECT_EQ(ThreadCaption(named.id(), false), u"\u0436\u0443\u043a (" + Hex(named.id()) + u")");

  // Dropping: neither name nor creator.
  SetThreadInfo(named.id(), nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(ThreadCaption(named.id(), false), u"thread " + Hex(named.id()));
}

TEST_F(Threads, DebuggersSeeTheName) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, wchar_t**);
  // GetThreadDescription is looked up at run time, and the test is skipped where the system lacks
  // it.
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "GetThreadDescription")));
  if (!get) GTEST_SKIP() << "no GetThreadDescription on this system";
  TWorker worker;
  SetThreadName(worker.id(), u"seen by debuggers");
  wchar_t* description = nullptr;
  ASSERT_GE(get(worker.handle(), &description), 0);
  EXPECT_EQ(FromWide(description), u"seen by debuggers");
  // The description is allocated by the system and must be released with LocalFree.
  LocalFree(description);
}

// Signals only after taking the list mutex, then holds it for a second so the test can query the
// book while the list is busy.
DWORD WINAPI HoldListMutex(void* held) {
  WaitForSingleObject(ThreadNameBuf()->listMutex, INFINITE);
  SetEvent(static_cast<HANDLE>(held));
  Sleep(1000);
  ReleaseMutex(ThreadNameBuf()->listMutex);
  return 0;
}

TEST_F(Threads, BusyListGivesPlainAnswersQuickly) {
  TWorker worker;
  SetThreadName(worker.id(), u"worker");
  SetThreadInfo(worker.id(), nullptr, nullptr, 0, reinterpret_cast<const void*>(&Hex), nullptr);
  ASSERT_TRUE(IsPausableThread(worker.id()));
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE holder = CreateThread(nullptr, 0, HoldListMutex, held, 0, nullptr);
  // Waiting for the event makes sure the mutex is already held before the queries below run.
  WaitForSingleObject(held, INFINITE);
  // Had they waited for the list, they would have found the entry.
  EXPECT_EQ(ThreadCaption(worker.id(), false), u"thread " + Hex(worker.id()));
  EXPECT_FALSE(IsPausableThread(worker.id()));
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);
  CloseHandle(held);
  // Once the holder has ended, the same query finds the entry and gives the full caption.
  EXPECT_EQ(ThreadCaption(worker.id(), false), u"worker (" + Hex(worker.id()) + u")");
}

DWORD WINAPI EndAtOnce(void*) { return 0; }

TEST_F(Threads, EndedThreadsAreDroppedByLaterRecordings) {
  DWORD id = 0;
  // Created suspended so the thread is still alive when named; it ends only after ResumeThread.
  HANDLE thread = CreateThread(nullptr, 0, EndAtOnce, nullptr, CREATE_SUSPENDED, &id);
  SetThreadName(id, u"short-lived");
  EXPECT_EQ(ThreadCaption(id, false), u"short-lived (" + Hex(id) + u")");
  ResumeThread(thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  // One ended entry goes per recording; earlier tests may have left some.
  TWorker other;
  // Ten recordings are made because each drops at most one ended entry, and earlier tests may have
  // left several.
  for (int i = 0; i < 10; ++i) SetThreadName(other.id(), u"other");
  EXPECT_EQ(ThreadCaption(id, false), u"thread " + Hex(id));
}

TEST_F(Threads, ListingAndOpening) {
  TWorker worker;
  std::vector<DWORD> threads = ListProcessThreads();
  EXPECT_NE(std::find(threads.begin(), threads.end(), GetCurrentThreadId()), threads.end());
  EXPECT_NE(std::find(threads.begin(), threads.end(), worker.id()), threads.end());
  // The list begins with the main thread.
  EXPECT_EQ(threads.front(), MainThreadId());

  HANDLE opened = OpenThreadById(worker.id(), SYNCHRONIZE | THREAD_QUERY_INFORMATION);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetThreadId(opened), worker.id());
  CloseHandle(opened);
  EXPECT_EQ(OpenThreadById(0x7ffffff0, SYNCHRONIZE), nullptr);
}

TEST_F(Threads, PausingSparesCallerMainAndSpared) {
  TWorker paused, spared, foreign;
  // Threads created from this program (it carries the framework's marker
  // resource) can be paused; one created from a system module cannot.
  const void* here = reinterpret_cast<const void*>(&EndAtOnce);
  // Sleep lives in a system module, so a creator there makes the foreign worker unpausable.
  const void* system = reinterpret_cast<const void*>(&Sleep);
  SetThreadInfo(paused.id(), paused.handle(), nullptr, 0, here, nullptr);
  SetThreadInfo(spared.id(), spared.handle(), nullptr, 0, here, nullptr);
  SetThreadInfo(foreign.id(), foreign.handle(), nullptr, 0, system, nullptr);
  EXPECT_TRUE(IsPausableThread(paused.id()));
  EXPECT_FALSE(IsPausableThread(foreign.id()));
  EXPECT_FALSE(IsPausableThread(0x7ffffff0));

  PauseOtherThreads(true, spared.id());
  // Gives the paused worker time to finish its current round and block in WaitWhilePaused before
  // the counts are taken.
  Sleep(100);  // the paused worker finishes its round and waits
  const long pausedBefore = paused.rounds(), sparedBefore = spared.rounds(),
             foreignBefore = foreign.rounds();
  Sleep(300);
  EXPECT_EQ(paused.rounds(), pausedBefore);
  EXPECT_GT(spared.rounds(), sparedBefore);
  EXPECT_GT(foreign.rounds(), foreignBefore);

  // The main thread is held by its own event.
  EXPECT_TRUE(LetMainThreadRun());
  // LetMainThreadRun reports true once per hold; the second call finds nothing to release until
  // HoldMainThread holds the main thread again.
  EXPECT_FALSE(LetMainThreadRun());
  HoldMainThread();
  EXPECT_TRUE(LetMainThreadRun());

  PauseOtherThreads(false, 0);
  Sleep(200);
  EXPECT_GT(paused.rounds(), pausedBefore);
  EXPECT_FALSE(LetMainThreadRun());
  // With pausing off, WaitWhilePaused does not block the caller.
  WaitWhilePaused();  // released: returns at once
}

}  // namespace

namespace {

TEST(ThreadHelpers, RegistryTextsRoundTrip) {
  const std::u16string key = u"Software\\VontrellTests\\Helpers";
  EXPECT_EQ(ReadRegText(HKEY_CURRENT_USER, key, u"Text"), u"");
  ASSERT_TRUE(WriteRegText(HKEY_CURRENT_USER, key, u"Text", u"value \u20ac"));
  EXPECT_EQ(ReadRegText(HKEY_CURRENT_USER, key, u"Text"), u"value \u20ac");
  EXPECT_TRUE(DeleteRegValue(HKEY_CURRENT_USER, key, u"Text"));
  // The value is already gone, so a second delete reports failure.
  EXPECT_FALSE(DeleteRegValue(HKEY_CURRENT_USER, key, u"Text"));
  EXPECT_EQ(ReadRegText(HKEY_CURRENT_USER, key, u"Text"), u"");
  // RegDeleteKeyW removes only keys without subkeys, so the child key is deleted before its
  // parent.
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VontrellTests\\Helpers");
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VontrellTests");
}

TEST(ThreadHelpers, ProcessFacts) {
  const std::u16string exe = ModuleFileName(nullptr);
  // 13 is the length of "win_tests.exe", so the substring is the executable's file name.
  EXPECT_EQ(exe.substr(exe.size() - 13), u"win_tests.exe");
  EXPECT_FALSE(ComputerName().empty());
  // The expectation holds only when the current directory is the executable's folder, since the
  // result is compared with that folder.
  EXPECT_EQ(AbsolutePath(u"sub\\..\\x.txt"), exe.substr(0, exe.size() - 13) + u"x.txt");

  bool sawSelf = false, sawKernel = false;
  for (const TModuleEntry& m : ListModules()) {
    // The module list must include this executable under its bare file name as well as
    // kernel32.dll.
    sawSelf = sawSelf || (m.module == GetModuleHandleW(nullptr) && m.fileName == u"win_tests.exe");
    sawKernel = sawKernel || m.module == GetModuleHandleW(L"kernel32.dll");
  }
  EXPECT_TRUE(sawSelf);
  EXPECT_TRUE(sawKernel);

  // 2026 lies about 13.4 billion seconds after 1601.
  EXPECT_GT(NowSeconds(), 13'000'000'000LL);
  EXPECT_LT(NowSeconds(), 14'000'000'000LL);
}

}  // namespace
