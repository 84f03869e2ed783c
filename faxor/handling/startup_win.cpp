#include "faxor/handling/startup_win.h"

#include <vector>

#include "faxor/debuginfo/table_cache.h"
#include "faxor/handling/exception_texts.h"
#include "faxor/handling/faxor_message.h"
#include "faxor/handling/folders_win.h"
#include "faxor/handling/freeze_watch_win.h"
#include "faxor/handling/interception_win.h"
#include "faxor/handling/leak_library_win.h"
#include "faxor/handling/patches_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/handling/terminate_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/handling/trace_win.h"
#include "faxor/settings/settings_win.h"
#include "support/files_win.h"
#include "support/memory_win.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/text_win.h"
#include "support/zel_exception.h"

namespace {

volatile LONG started = 0;
volatile LONG stopped = 0;
bool hooksInstalled = false;
bool bookStarted = false;
bool freezeWatchStarted = false;
int64_t startTimeMs = 0;
// Lives to the end of the process: read from the finalisation.
TFaxorPtr<IFaxorModuleSettings>* globalSettings = nullptr;

// A program can take the framework's messages from the very start (before
// any code of its own runs) by exporting
//   extern "C" void FaxorMessageSink(const char* caption, const char* text)
using TExportedSink = void (*)(const char* caption, const char* text);

void CallExportedSink(void* context, const std::string& caption, const std::string& text) {
  reinterpret_cast<TExportedSink>(context)(caption.c_str(), text.c_str());
}

void TakeExportedSink() {
  auto sink = reinterpret_cast<TExportedSink>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "FaxorMessageSink")));
  if (sink) SetFaxorMessageSink(CallExportedSink, reinterpret_cast<void*>(sink));
}

int64_t NowMs() {
  LARGE_INTEGER counter, frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart < 1000) return GetTickCount();
  QueryPerformanceCounter(&counter);
  return counter.QuadPart / (frequency.QuadPart / 1000);
}

// The bytes of a module's file, mapped read-only.
class TMappedFile {
 public:
  explicit TMappedFile(const std::u16string& path) {
    file_ = CreateFileW(WideText(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_, &size) || size.QuadPart == 0 || size.QuadPart > 0x7FFFFFFF) return;
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping_) return;
    view_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (view_) size_ = size_t(size.QuadPart);
  }
  ~TMappedFile() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;
  const uint8_t* data() const { return view_; }
  size_t size() const { return size_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  const uint8_t* view_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

bool CheckImageChecksum(HMODULE module, const TFaxorPtr<IFaxorModuleSettings>& settings) {
  const std::u16string path = ModuleFileName(module);
  const TMappedFile file(path);
  if (file.data() && ImageFileChecksumValid(file.data(), file.size())) return true;
  std::u16string text = settings ? settings->GetBitFaultMsg() : std::u16string(u"The file seems to be corrupt!");
  ExpandPlaceholders(module, text, u"", u"", u"", nullptr);
  ShowFaxorMessage("", NarrowText(text));
  return false;
}

static double startupMs = 0;  // how long FaxorStartup took

// FAXOR_OFF set to anything but "" or "0".
static bool SwitchedOffByEnvironment() {
  wchar_t value[8];
  const DWORD length = GetEnvironmentVariableW(L"FAXOR_OFF", value, 8);
  if (length == 0) return false;
  return !(length == 1 && value[0] == L'0');
}

static double PreciseMs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return double(counter.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

void FaxorStartup() {
  if (InterlockedExchange(&started, 1)) return;
  struct TTimed {
    double start = PreciseMs();
    ~TTimed() { startupMs = PreciseMs() - start; }
  } timed;
  startTimeMs = NowMs();
  // The copy in the executable starts from the executable's static
  // initialisation, which runs in the process's first thread.
  if (FrameworkInExecutable()) NoteMainThreadIs(GetCurrentThreadId());
  TakeExportedSink();
  LoadSystemDecimalSeparator();
  TakeOverRestart();
  ClearTempFolder();
  globalSettings = new TFaxorPtr<IFaxorModuleSettings>(GetModuleSettings(nullptr));
  TFaxorPtr<IFaxorModuleSettings>& settings = *globalSettings;
  const bool valid = settings && settings->IsValid();
  if (!valid) {
    NoteMainThread();
    *globalSettings = nullptr;
    return;
  }
  // The leak-checking library is an outside component: searched and
  // version-tested only when leak reports are asked for (off here).
  if (settings->ReportLeaks()) LoadLeakLibrary(GetModuleHandleW(nullptr));
  // FAXOR_OFF in the environment switches the framework off for this run
  // as the settings' Enabled = False would: nothing checked or installed.
  const bool enabled = settings->Enabled() && !SwitchedOffByEnvironment();
  if (enabled && settings->CheckFileCrc()) {
    // A corrupt executable ends the program with exit code 1: the failure
    // is not reported as success.
    if (!CheckImageChecksum(GetModuleHandleW(nullptr), settings)) TerminateApplication();
    HMODULE own = FrameworkModule();
    if (own && own != GetModuleHandleW(nullptr) && !CheckImageChecksum(own, settings)) {
      std::u16string text = settings->GetBitFaultMsg();
      *globalSettings = nullptr;
      throw ZelException(text);
    }
  }
  if (!StartThreadBook()) {
    ShowFaxorMessage("Faxor", "internal error (opening global buffer)");
    TerminateApplication();
  }
  bookStarted = true;
  if (!enabled) return;
  SetPauseHookInstaller(InstallMessageHooks);
  InstallInterceptions();
  if (!StartHandlingThread()) StartStackOverflowRelay();
  // Threads are hooked by the copy of the framework in the executable only.
  if (FrameworkInExecutable()) InstallThreadHooks();
  if (settings->CheckForFreeze()) freezeWatchStarted = StartFreezeWatch(settings->FreezeTimeout());
  if (freezeWatchStarted) MakeMainMessageWindowNow();  // the watch made the window
  if (settings->GetWindowsLogo()) LoadSystemFaultReporter();
  // Where the heaps keep their locks: a fault inside the heap (from the
  // first moment on) is then reported in the thread that holds the lock.
  GuardedRun([] { NoteHeapLocks(); });
  TakeEmergencyReserve();
  hooksInstalled = true;
}

void FaxorShutdownStep(bool processEnding) {
  if (!started || InterlockedExchange(&stopped, 1)) return;
  if (hooksInstalled) {
    FreePatchList();  // also the retargeted call, the import entries and the message hooks
    if (freezeWatchStarted) StopFreezeWatch();
    freezeWatchStarted = false;
    // The threads' code stays only in the executable's copy.
    const bool join = !processEnding || !FrameworkInExecutable();
    RemoveInterceptions(join);
    StopHandlingThread(join);
  }
  if (bookStarted) StopThreadBook();
  bookStarted = false;
  if (hooksInstalled) ReleaseEmergencyReserve();
  hooksInstalled = false;
  if (globalSettings) *globalSettings = nullptr;
  // The process-wide caches go last: nothing of this copy names addresses
  // any more. A library that carries the framework frees its tables at
  // every unload.
  TableCacheClear();
}

bool FaxorStarted() { return started != 0; }
bool FaxorHooksInstalled() { return hooksInstalled; }
double FaxorStartupMs() { return startupMs; }
int64_t ProcessStartTimeMs() { return startTimeMs; }
TFaxorPtr<IFaxorModuleSettings> GlobalSettings() {
  return globalSettings ? *globalSettings : TFaxorPtr<IFaxorModuleSettings>();
}


extern "C" __declspec(dllexport) DWORD WINAPI zelTraceProcess(DWORD size) {
  const std::u16string name = u"Faxor - TraceProcessThread";
  // (Runs in a thread the other process made: nothing may end it.)
  GuardedRun([&] {
    SetThreadName(GetCurrentThreadId(), name);
    WriteTraceText(TraceReportText(), int32_t(size));
  });
  SetThreadInfo(GetCurrentThreadId(), nullptr, nullptr, 0, nullptr, nullptr);
  return 0;
}
// Exported under its plain name: the caller looks it up as "zelTraceProcess".
asm(".section .drectve\n\t.ascii \" -export:zelTraceProcess=zelTraceProcess@4\"\n\t.text");
