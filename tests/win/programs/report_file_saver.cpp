// Saves reports into one bug report file, for the test of several
// processes saving at once: report_file_saver FILE ID COUNT. Each process
// saves COUNT reports of its own (large, with a checksum line) and one
// report of an incident all of them share (folded into one with a count).
// Exit code: the number of saves that failed.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "faxor/report/exception_report.h"
#include "faxor/report/report_file_win.h"
#include "support/text.h"

namespace {

std::u16string Line(const char16_t* label, const std::u16string& value) {
  std::u16string line = label;
  line.resize(18, u' ');
  return line + u": " + value + u"\r\n";
}

std::u16string Report(const std::u16string& id, const std::u16string& number, const std::u16string& crc) {
  std::u16string payload;
  for (int i = 0; i < 300; ++i) payload += id + u"-" + number + u";";
  uint32_t sum = 0;
  for (char16_t c : payload) sum = sum * 31 + c;
  std::u16string text = Line(u"date/time", u"2026-01-01, 00:00:00, 0ms") + Line(u"executable", u"report_file_saver.exe") +
                        Line(u"version", u"1.0") + Line(u"saver", id) + Line(u"report no", number) +
                        Line(u"callstack crc", crc) + Line(u"exception class", u"ETest") +
                        Line(u"payload sum", DecText(sum));
  text += u"\r\npayload:\r\n" + payload;
  return text;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 100;
  if (argc != 4) return 100;
  const std::u16string file = reinterpret_cast<const char16_t*>(argv[1]);
  const std::u16string id = reinterpret_cast<const char16_t*>(argv[2]);
  const int count = _wtoi(argv[3]);
  TFaxorPtr<TIFaxorException> settings(new TIFaxorException(0));
  settings->SetAppendBugReports(true);
  settings->SetNoDupExcepts(true);
  settings->SetDupExceptDef(ddAllStacksIdentical);
  settings->SetBugReportFileSize(0);
  int failed = 0;
  for (int i = 0; i <= count; ++i) {
    const std::u16string number = DecText(i);
    // The last one is the shared incident.
    const std::u16string crc = i < count ? HexText(_wtoi(argv[2]) * 1000 + i, 8) + u", $00000000, $00000000"
                                         : u"$abcdef01, $abcdef02, $abcdef03";
    if (!SaveBugReportToFile(file, Report(i < count ? id : u"shared", i < count ? number : u"0", crc), nullptr,
                             settings.get(), false))
      ++failed;
  }
  std::printf("failed %d\n", failed);
  return failed;
}
