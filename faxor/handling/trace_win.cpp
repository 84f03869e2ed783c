#include "faxor/handling/trace_win.h"

#include <windows.h>

#include <cstring>

#include "faxor/handling/folders_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/settings/settings_win.h"
#include "support/memory_win.h"
#include "support/text.h"

namespace {

TTraceReportMaker traceReportMaker = nullptr;

std::u16string ThreadListReport() {
  std::u16string text = u"Process " + HexText(uint32_t(GetCurrentProcessId())) + u" (" +
                        ModuleFileName(nullptr) + u")\r\n";
  for (DWORD id : ListProcessThreads()) {
    text += u"thread " + HexText(uint32_t(id));
    const std::u16string caption = ThreadCaption(id, true);
    if (!caption.empty()) text += u": " + caption;
    text += u"\r\n";
  }
  return text;
}

}  // namespace

void SetTraceReportMaker(TTraceReportMaker maker) { traceReportMaker = maker; }
TTraceReportMaker TraceReportMaker() { return traceReportMaker; }

// The other process waits for an answer: when the complete report fails
// (a fault or a throw while it is made), the thread list answers instead.
std::u16string TraceReportText() {
  std::u16string text;
  const TTraceReportMaker maker = traceReportMaker;
  if (maker && GuardedRun([&] { text = maker(); }) && !text.empty()) return text;
  text.clear();
  if (!GuardedRun([&] { text = ThreadListReport(); })) text.clear();
  return text;
}

std::u16string WholeProcessReport() {
  // The settings of the module that carries this code (its own or the
  // ones it links in).
  TFaxorPtr<IFaxorModuleSettings> settings = GetAddressSettings(reinterpret_cast<const void*>(&WholeProcessReport));
  TExceptionRequest request{};
  request.threadId = GetCurrentThreadId();
  request.type = etFrozen;
  request.canContinue = true;
  request.source = esManual;
  TFaxorPtr<TIFaxorException> report = CreateExceptionReport(request, settings, false);
  report->SetShowPleaseWaitBox(false);
  report->SetListThreads(true);
  return report->GetBugReport(true);
}


bool WriteTraceText(const std::u16string& text, int32_t size) {
  if (text.empty()) return false;
  if (size < 1) {
    CopyToClipboard(text);
    return true;
  }
  const std::string utf8 = TextToUtf8(text);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\zelTraceProcessMap");
  if (!mapping) mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"zelTraceProcessMap");
  if (!mapping) return false;
  bool written = false;
  if (auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0))) {
    // Another process made the mapping and names the size: never write
    // beyond the view that was really mapped.
    MEMORY_BASIC_INFORMATION info;
    size_t room = 0;
    if (VirtualQuery(view, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT)
      room = info.RegionSize - size_t(view - static_cast<char*>(info.BaseAddress));
    size_t limit = size_t(size) < room ? size_t(size) : room;
    if (limit > 0) {
      const size_t count = utf8.size() < limit - 1 ? utf8.size() : limit - 1;
      std::memcpy(view, utf8.data(), count);
      view[count] = 0;
      written = true;
    }
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return written;
}

