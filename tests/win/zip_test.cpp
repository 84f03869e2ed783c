// ZipFiles on real files. The archives, their sources and a manifest go to
// the folder in VONTRELL_ZIP_OUT, where tests/zip_check.py reads them on
// the host with Python's zipfile and unzip -t.
#include "support/zip_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "process_runner.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

void WriteFile(const std::u16string& path, const std::string& bytes) {
  // Binary mode, so report text keeps its CRLFs unchanged; an existing file is replaced.
  std::ofstream(std::filesystem::path(WideText(path)), std::ios::binary) << bytes;
}

// Last change 2023-07-15 13:45:37 local time (an odd second: DOS times
// keep even seconds).
void SetKnownTime(const std::u16string& path) {
  // Fields are year, month, day of week (0 here), day, hour, minute, second and milliseconds.
  SYSTEMTIME local{2023, 7, 0, 15, 13, 45, 37, 0};
  FILETIME localTime, utc;
  ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime));
  // The local time is converted to UTC for storage, so it reads back as 13:45:37 local.
  ASSERT_TRUE(LocalFileTimeToFileTime(&localTime, &utc));
  HANDLE h = CreateFileW(WideText(path), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Only the last-write time is set; creation and access times are left as they are.
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &utc));
  CloseHandle(h);
}

std::string ReportText() {
  std::string text;
  // 2000 lines that differ only in their numbers.
  for (int i = 0; i < 2000; ++i) text += "0040" + std::to_string(1000 + i) + " vontrell.exe Unit1 " +
                                         std::to_string(i * 7) + " +3 TForm1.Button1Click\r\n";
  return text;
}

std::string RandomBytes(size_t size) {
  // A fixed seed gives the same 20000 bytes on every run; each 32-bit value is cut to one char.
  std::mt19937 random(3);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Little-endian: starts from the byte at at+3 and shifts earlier bytes in below it.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

class ZipFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = EnvironmentText(u"VONTRELL_ZIP_OUT");
    // Without VONTRELL_ZIP_OUT, a temporary folder owned by temp_ takes its place.
    if (out_.empty()) {
      temp_ = std::make_unique<TempFolder>();
      out_ = temp_->path();
    }
    CreateDirectoryW(WideText(out_), nullptr);
    const std::pair<std::u16string, std::string> sources[] = {
        {u"report.txt", ReportText()}, {u"Bild \u00e4\u65e5.png", RandomBytes(20000)}, {u"empty.log", ""}};
    for (const auto& [name, bytes] : sources) {
      // Resets the attributes, including the hidden ones given to empty.log below by an earlier
      // SetUp, so every test starts from the same plain files.
      SetFileAttributesW(WideText(out_ + u"\\" + name), FILE_ATTRIBUTE_NORMAL);
      WriteFile(out_ + u"\\" + name, bytes);
      SetKnownTime(out_ + u"\\" + name);
    }
    // Hidden and archive attributes, so the attributes recorded for empty.log differ from those of
    // the other sources.
    SetFileAttributesW(WideText(Path(u"empty.log")), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  }

  std::u16string Path(const std::u16string& name) const { return out_ + u"\\" + name; }

  // One manifest line per archive and per expected entry.
  void Expect(const std::u16string& archive, bool present,
              const std::vector<std::pair<std::u16string, std::u16string>>& entries = {}) {
    // Tab-separated. Each entry carries its source's attributes as a decimal number, read when
    // Expect is called.
    manifest_ += "archive\t" + TextToUtf8(archive) + "\t" + (present ? "present" : "absent") + "\n";
    for (const auto& [name, source] : entries) {
      const DWORD attributes = GetFileAttributesW(WideText(Path(source)));
      manifest_ += "entry\t" + TextToUtf8(name) + "\t" + TextToUtf8(source) + "\t" +
                   std::to_string(attributes) + "\n";
    }
  }

  void TearDown() override {
    // Rewritten after each test from the shared text, so the file left at the end holds the lines
    // of all tests in the run.
    std::ofstream(std::filesystem::path(WideText(Path(u"manifest.txt"))), std::ios::binary) << manifest_;
  }

  std::unique_ptr<TempFolder> temp_;
  std::u16string out_;
  // Static, so lines build up across all tests rather than per fixture object.
  static inline std::string manifest_;  // all tests of the run
};

TEST_F(ZipFilesTest, WritesEntriesInOrderWithNamesTimesAndAttributes) {
  const std::u16string picture = u"Bild \u00e4\u65e5.png";
  ASSERT_TRUE(ZipFiles(Path(u"two.zip"), {Path(u"report.txt"), Path(picture)}));
  Expect(u"two.zip", true, {{u"report.txt", u"report.txt"}, {picture, picture}});
  // Two directory records: 92 bytes and the two names.
  const std::string archive = ReadWholeFile(Path(u"two.zip"));
  ASSERT_GT(archive.size(), 22u);
  // With no archive comment, the end-of-central-directory record is the last 22 bytes.
  const size_t end = archive.size() - 22;
  EXPECT_EQ(U32(archive, end), 0x06054B50u);
  // Reads two 16-bit counts at once: 2 entries on this disk and 2 in total.
  EXPECT_EQ(U32(archive, end + 8), 0x00020002u);
  // Two 46-byte directory headers make 92; "report.txt" adds 10 bytes and the UTF-8 picture name
  // the rest.
  EXPECT_EQ(U32(archive, end + 12), 92 + 10 + TextToUtf8(picture).size());

  ASSERT_TRUE(ZipFiles(Path(u"renamed.zip"), {Path(u"report.txt"), Path(u"empty.log")},
                       {u"logs/bug report \u00fc.txt"}));
  Expect(u"renamed.zip", true, {{u"logs/bug report \u00fc.txt", u"report.txt"}, {u"empty.log", u"empty.log"}});
}

TEST_F(ZipFilesTest, MissingFilesAreLeftOut) {
  ASSERT_TRUE(ZipFiles(Path(u"gap.zip"), {Path(u"report.txt"), Path(u"missing.txt"), Path(u"empty.log")}));
  Expect(u"gap.zip", true, {{u"report.txt", u"report.txt"}, {u"empty.log", u"empty.log"}});

  // Only missing files: no archive, also none left of an older one.
  WriteFile(Path(u"none.zip"), "an older archive");
  // Nothing to add: the older none.zip must be gone, not left in place.
  EXPECT_FALSE(ZipFiles(Path(u"none.zip"), {Path(u"missing.txt"), Path(u"missing2.txt")}));
  EXPECT_EQ(GetFileAttributesW(WideText(Path(u"none.zip"))), INVALID_FILE_ATTRIBUTES);
  Expect(u"none.zip", false);
  EXPECT_FALSE(ZipFiles(Path(u"nothing.zip"), {}));
  Expect(u"nothing.zip", false);

  // An archive that cannot be created.
  EXPECT_FALSE(ZipFiles(Path(u"no such folder\\x.zip"), {Path(u"report.txt")}));
  // An archive open elsewhere cannot be replaced; the open file stays.
  HANDLE locked = CreateFileW(WideText(Path(u"locked.zip")), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  // Share mode 0 on the open handle keeps ZipFiles from opening the file.
  EXPECT_FALSE(ZipFiles(Path(u"locked.zip"), {Path(u"report.txt")}));
  CloseHandle(locked);
  // Deleted so locked.zip, which has no manifest line, is not left for the host check.
  DeleteFileW(WideText(Path(u"locked.zip")));
}

}  // namespace
