/*
 * Tests the Windows file helpers: telling files from folders, WriteNewFile replacing contents and
 * reporting failures, SystemMessage text and ExecutablePath.
 */
#include "support/files_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "support/text_win.h"

namespace {

TEST(FileTests, TellFilesFromFolders) {
  TempFolder folder;
  const std::u16string file = folder / u"a.bin";
  WriteNewFile(file, std::vector<uint8_t>{1, 2, 3});
  // Only an existing path counts; a missing path, a path under a missing folder and the empty path
  // are neither file nor folder.
  const std::tuple<std::u16string, bool, bool> cases[] = {
      {file, true, false},
      {folder.path(), false, true},
      {folder / u"missing", false, false},
      {folder / u"missing\\deeper", false, false},
      {u"", false, false},
  };
  for (const auto& [path, isFile, isFolder] : cases) {
    EXPECT_EQ(FileExists(path), isFile);
    EXPECT_EQ(DirectoryExists(path), isFolder);
  }
}

TEST(WriteNewFile, ReplacesAndReportsFailures) {
  TempFolder folder;
  const std::u16string file = folder / u"p.bin";
  WriteNewFile(file, std::vector<uint8_t>(100000, 7));
  // Writing one byte over 100000 bytes must truncate, so the read gives back just that byte.
  WriteNewFile(file, std::vector<uint8_t>{9});
  EXPECT_EQ(ReadWholeFile(file), "\x09");
  // An empty vector still leaves the file in place, with no bytes.
  WriteNewFile(file, {});
  EXPECT_EQ(ReadWholeFile(file), "");
  EXPECT_TRUE(FileExists(file));

  // A folder's own path and a file in a missing folder must both throw FileCreateError.
  for (const std::u16string& bad : {folder.path(), folder / u"missing\\x.bin"}) {
    try {
      WriteNewFile(bad, std::vector<uint8_t>{1});
      ADD_FAILURE() << "no error";
    } catch (const FileCreateError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("Cannot create file \"")) << message;
      // The message must stay on one line.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      EXPECT_EQ(message.find('\r'), std::string::npos) << message;
    }
  }
}

TEST(SystemMessage, HasNoLineBreak) {
  // Every code, including an arbitrary value, must give non-empty text without a line feed.
  for (unsigned long code : {2ul, 5ul, 0x12345678ul}) {
    const std::u16string text = SystemMessage(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(u'\n'), std::u16string::npos);
  }
}

TEST(ExecutablePath, NamesThisProgram) {
  const std::u16string path = ExecutablePath();
  EXPECT_TRUE(path.ends_with(u"win_tests.exe"));
  EXPECT_TRUE(FileExists(path));
}

}  // namespace
