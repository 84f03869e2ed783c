// A stand-in image editor for the shell's "edit" verb of .bmp files, as a
// person uses one: opens the picture named by its argument, draws a red
// mark over (10, 10)-(60, 40), saves it in place and stays open for 1.5 s.
// Appends "started", then "saved" (or "unreadable") as lines to the file
// that FAXOR_TEST_EDITOR_LOG names.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "faxor/ui/nv_bitmap_win.h"
#include "support/text_win.h"

namespace {

void Log(const char* line) {
  wchar_t path[1024] = {};
  if (GetEnvironmentVariableW(L"FAXOR_TEST_EDITOR_LOG", path, 1024) == 0) return;
  if (FILE* f = _wfopen(path, L"ab")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  Log("started");
  if (argc < 2) return 2;
  const std::u16string file = FromWide(argv[1]);
  TNVBitmapPtr picture = LoadBitmapFile(file);
  auto* dib = dynamic_cast<TINVBitmap*>(picture.get());
  if (dib == nullptr) {
    Log("unreadable");
    return 1;
  }
  const RECT mark{10, 10, 60, 40};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dib->DC(), &mark, red);
  DeleteObject(red);
  GdiFlush();
  Log(picture->SaveBmp(file) ? "saved" : "not saved");
  Sleep(1500);
  return 0;
}
