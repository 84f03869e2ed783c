#include "faxor/report/minidump_win.h"

#include <dbghelp.h>

#include <atomic>
#include <cstring>

#include "faxor/handling/folders_win.h"
#include "faxor/handling/handling_progress_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/minidump.h"
#include "faxor/report/report_file_win.h"
#include "support/paths.h"
#include "support/text_win.h"

namespace {

using TMiniDumpWriteDump = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                         PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// One dump, shared by the waiting thread and the writer; the last of the
// two to let go frees it, so that a writer given up may still end in peace.
struct TMiniDumpJob {
  std::atomic<int> references{2};
  // 0 writing, 1 the writer finished first, 2 the waiter gave up first.
  std::atomic<int> state{0};
  std::atomic<bool> cancel{false};
  std::u16string path, partPath;
  DWORD threadId = 0;
  bool withException = false;
  CONTEXT context{};
  EXCEPTION_RECORD record{};
  uint32_t typeFlags = 0;
  bool written = false;
};

void Release(TMiniDumpJob* job) {
  if (job->references.fetch_sub(1) == 1) delete job;
}

// dbghelp asks now and then whether to go on, and which threads to take:
// the writer itself is the framework's helper of the moment, not part of
// the incident. (Wine's dbghelp does not ask and lists the writer with
// the exception's context; the exception's own thread is the one the
// exception stream names all the same.)
BOOL CALLBACK DumpCallback(void* parameter, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
  if (input == nullptr || output == nullptr) return TRUE;
  switch (input->CallbackType) {
    case CancelCallback:
      output->CheckCancel = TRUE;
      output->Cancel = static_cast<TMiniDumpJob*>(parameter)->cancel.load() ? TRUE : FALSE;
      return TRUE;
    case IncludeThreadCallback:
      if (input->IncludeThread.ThreadId == GetCurrentThreadId()) output->ThreadWriteFlags = 0;
      return TRUE;
    default:
      return TRUE;
  }
}

bool WriteDump(TMiniDumpJob& job) {
  HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
  if (dbghelp == nullptr) return false;
  auto write = reinterpret_cast<TMiniDumpWriteDump>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  if (write == nullptr) return false;
  HANDLE file = CreateFileW(WideText(job.partPath), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD pid = GetCurrentProcessId();
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, pid);
  EXCEPTION_POINTERS pointers{&job.record, &job.context};
  MINIDUMP_EXCEPTION_INFORMATION exception{job.threadId, &pointers, FALSE};
  MINIDUMP_CALLBACK_INFORMATION callback{DumpCallback, &job};
  const bool ok = write(process != nullptr ? process : GetCurrentProcess(), pid, file,
                        static_cast<MINIDUMP_TYPE>(job.typeFlags), job.withException ? &exception : nullptr,
                        nullptr, &callback) != FALSE;
  if (process != nullptr) CloseHandle(process);
  CloseHandle(file);
  return ok;
}

DWORD WINAPI DumpThread(void* parameter) {
  auto* job = static_cast<TMiniDumpJob*>(parameter);
  bool ok = false;
  try {
    ok = WriteDump(*job);
  } catch (...) {
  }
  int running = 0;
  if (ok && job->state.compare_exchange_strong(running, 1)) {
    job->written = MoveFileExW(WideText(job->partPath), WideText(job->path), MOVEFILE_REPLACE_EXISTING) != FALSE;
  } else {
    job->state.store(job->state.load() == 2 ? 2 : 1);
  }
  if (!job->written) DeleteFileW(WideText(job->partPath));
  Release(job);
  return 0;
}

}  // namespace

bool WriteMiniDumpFile(const std::u16string& path, DWORD threadId, const CONTEXT* context,
                       const EXCEPTION_RECORD* record, uint32_t typeFlags, DWORD boundMs) {
  if (path.empty() || threadId == GetCurrentThreadId()) return false;
  auto* job = new TMiniDumpJob;
  job->path = path;
  job->partPath = path + u".part";
  job->threadId = threadId;
  job->typeFlags = typeFlags;
  if (context != nullptr) {
    job->withException = true;
    job->context = *context;
    if (record != nullptr) job->record = *record;
  }
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, DumpThread, job, 0, &id);
  if (thread == nullptr) {
    delete job;
    return false;
  }
  SetThreadName(id, u"Faxor - MiniDumpThread");
  DWORD waited;
  {
    THandlingWait wait(boundMs);
    waited = WaitForSingleObject(thread, boundMs);
  }
  NoteHandlingProgress();
  if (waited != WAIT_OBJECT_0) {
    int running = 0;
    if (job->state.compare_exchange_strong(running, 2)) {
      job->cancel = true;
    } else {
      // The writer finished just now and is naming the file.
      WaitForSingleObject(thread, 5000);
    }
  }
  CloseHandle(thread);
  const bool written = job->state.load() == 1 && job->written;
  Release(job);
  return written;
}

void WriteReportMiniDump(TIFaxorException& report) {
  try {
    const DWORD crashed = report.GetCrashedThreadId();
    if (crashed == 0 || crashed == GetCurrentThreadId()) return;
    CONTEXT context{};
    const TContextBytes* bytes = report.GetContext();
    if (bytes != nullptr) std::memcpy(&context, bytes->data(), sizeof context);
    EXCEPTION_RECORD record{};
    const TExceptionRecordBytes recordBytes = report.GetExceptionRecord();
    std::memcpy(&record, recordBytes.data(), sizeof record);
    const uint32_t flags = MiniDumpTypeFlags(report.GetMiniDumpType());

    const std::u16string path = MiniDumpPathBeside(ResolvedBugReportFile(report));
    if (path.empty()) return;
    if (ForceDir(path) &&
        WriteMiniDumpFile(path, crashed, bytes ? &context : nullptr, &record, flags, kMiniDumpBoundMs)) {
      report.SetMiniDumpFile(path);
      return;
    }
    // As the bug report file: a name without a folder falls back to the
    // application-data folder.
    const std::u16string configured = report.GetBugReportFile();
    if (configured.find(u'\\') != std::u16string::npos) return;
    // (The configured name is filled in already: not again.)
    const std::u16string fallback = SpecialFolder(0x1A, true) + WithoutExtension(FileNameOf(ModuleFileName(nullptr))) +
                                    u"\\" + MiniDumpPathBeside(configured);
    if (ForceDir(fallback) &&
        WriteMiniDumpFile(fallback, crashed, bytes ? &context : nullptr, &record, flags, kMiniDumpBoundMs))
      report.SetMiniDumpFile(fallback);
  } catch (...) {
  }
}
