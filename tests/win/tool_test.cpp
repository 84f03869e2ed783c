// End to end: the real vontrell.exe with the real mediainfo.dll on real
// audio files, checked byte for byte on standard output and on disk.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>

#include "process_runner.h"
#include "support/text.h"
#include "support/text_win.h"

namespace {

// Every expected output here where mediainfo.dll loaded starts with these three CRLF-ended lines.
// Outputs are compared byte for byte, so any change to the banner text must be made here too.
const std::string kBanner =
    "Vontrell - 0.1 Beta - with Faxor crash reporting\r\n"
    "Simple tool to extract artwork from audio files.\r\n"
    "Using MediaInfo 7.65.\r\n";

// Printed after the wrong-parameter-count error; the usage ends with an empty line.
const std::string kUsage =
    "Usage to extract artwork : vontrell.exe sourceaudiofile basefilename\r\n"
    "Usage to get artwork kind: vontrell.exe sourceaudiofile\r\n"
    "\r\n";

// Returns empty when the variable is unset, and SetUp rejects that before any test body runs.
std::u16string Fixtures() { return EnvironmentText(u"VONTRELL_FIXTURES"); }
std::u16string Bin() { return EnvironmentText(u"VONTRELL_BIN"); }
// The fixture name is given in UTF-8 and joined to the fixture folder with a backslash.
std::u16string Fixture(const std::string& name) { return Fixtures() + u"\\" + Utf8ToText(name); }
// Expected outputs hold paths as UTF-8, matching the bytes the tool writes.
std::string U8(const std::u16string& text) { return TextToUtf8(text); }

ProcessResult Vontrell(const std::vector<std::u16string>& arguments) {
  return RunProcess(Bin() + u"\\vontrell.exe", arguments);
}

struct ManifestEntry {
  std::string audio;
  std::string picture;  // first embedded picture, "-" for none
  std::string kind;     // "jpg", "png" or "-"
};

// Reads whitespace-separated triples of audio, picture and kind, so names can't contain blanks.
// Reading stops at the first incomplete triple. The file is read again on every call.
std::vector<ManifestEntry> Manifest() {
  std::istringstream in(ReadWholeFile(Fixtures() + u"\\manifest.txt"));
  std::vector<ManifestEntry> entries;
  ManifestEntry e;
  while (in >> e.audio >> e.picture >> e.kind) entries.push_back(e);
  return entries;
}

// Length of padded Base64 text for a byte count; the tool reports this text length, not the
// decoded size. For example, 10 bytes gives (10 + 2) / 3 * 4 = 16.
size_t Base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Fixtures().empty()) << "VONTRELL_FIXTURES is not set";
    ASSERT_FALSE(Bin().empty()) << "VONTRELL_BIN is not set";
    // At least ten entries, so a missing or cut-short manifest fails every test instead of letting
    // the loops over it pass with nothing checked.
    ASSERT_GE(Manifest().size(), 10u);
  }
};

TEST_F(ToolTest, WrongArgumentCountsPrintTheUsage) {
  // Argument lists with 0, 1, 4 and 5 arguments, each with the count the tool prints. Empty
  // strings still count; two and three arguments are the valid modes.
  const std::pair<std::vector<std::u16string>, const char*> cases[] = {
      {{}, "0"}, {{u"a"}, "1"}, {{u"a", u"b", u"c", u"d"}, "4"}, {{u"", u"", u"", u"", u""}, "5"}};
  for (const auto& [arguments, count] : cases) {
    const ProcessResult r = Vontrell(arguments);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, kBanner + "Error: Wrong parameter count. (" + count + ").\r\n" + kUsage);
  }
}

TEST_F(ToolTest, ExtractsTheFirstPictureOfEveryFormat) {
  for (const auto& entry : Manifest()) {
    SCOPED_TRACE(entry.audio);
    TempFolder out;
    const std::u16string source = Fixture(entry.audio);
    // The first argument is ignored (kind mode passes "ignored" there). The second is the source
    // and the third is the destination folder plus base name.
    const ProcessResult r = Vontrell({u"x", source, out / u"cover"});
    // Without a picture of a kind it can save, the tool failed.
    EXPECT_EQ(r.exitCode, entry.picture == "-" || entry.kind == "-" ? 1u : 0u);
    // The Destination line shows only the folder, not the base name.
    std::string expected = kBanner + "Source     : " + U8(source) + "\r\nDestination: " +
                           U8(out.path()) + "\r\nStarting process.\r\n";
    if (entry.picture == "-") {
      expected += "Error: Artwork data is empty.\r\n";
    } else {
      const std::string picture = ReadWholeFile(Fixture(entry.picture));
      ASSERT_FALSE(picture.empty());
      // A picture of kind "-" leaves the name empty: the tool prints "Saving image file as ." and
      // writes nothing, and the exit code above is 1.
      const std::string name = entry.kind == "-" ? "" : "cover." + entry.kind;
      expected += "Length of artwork data is " + std::to_string(Base64Length(picture.size())) +
                  ".\r\nSaving image file as " + name + ".\r\n";
      if (!name.empty()) {
        EXPECT_EQ(ReadWholeFile(out / Utf8ToText(name)), picture);
      }
    }
    EXPECT_EQ(r.output, expected);
    // Nothing else lands in the folder.
    for (const char16_t* other : {u"cover.jpg", u"cover.png"}) {
      // Only the file of the expected kind may exist. With kind "-", both cover.jpg and cover.png
      // must be absent.
      if (entry.kind == "-" || u"cover." + Utf8ToText(entry.kind) != other) {
        EXPECT_EQ(GetFileAttributesW(WideText(out / other)), INVALID_FILE_ATTRIBUTES);
      }
    }
  }
}

TEST_F(ToolTest, KindModeNamesThePicture) {
  for (const auto& entry : Manifest()) {
    const ProcessResult r = Vontrell({u"ignored", Fixture(entry.audio)});
    EXPECT_EQ(r.exitCode, 0u) << entry.audio;
    // Kind mode exits with 0 even without a picture, and then prints just an empty line after the
    // banner.
    EXPECT_EQ(r.output, kBanner + (entry.kind == "-" ? "" : entry.kind) + "\r\n") << entry.audio;
  }
}

TEST_F(ToolTest, ReportsMissingSourcesAndFolders) {
  TempFolder out;
  const std::u16string missing = out / u"missing.mp3";
  const std::u16string song = Fixture("id3-jpg.mp3");
  // "source[1]" marks the three-argument extract mode and "source[2]" the two-argument kind mode.
  // A folder given as the source counts as not found. A bare base name has an empty folder, and
  // "no\\cover" reports its missing folder "no".
  const std::pair<std::vector<std::u16string>, std::string> cases[] = {
      {{u"x", missing, out / u"c"}, "Error: Can't find source[1]: " + U8(missing)},
      {{u"x", out.path(), out / u"c"}, "Error: Can't find source[1]: " + U8(out.path())},
      {{u"x", song, u"cover"}, "Error: Can't find output folder "},
      {{u"x", song, out / u"no\\cover"}, "Error: Can't find output folder " + U8(out / u"no")},
      {{u"x", missing}, "Error: Can't find source[2]: " + U8(missing)},
      {{u"x", out.path()}, "Error: Can't find source[2]: " + U8(out.path())},
      {{song, u"cover"}, "Error: Can't find source[2]: cover"},
  };
  for (const auto& [arguments, line] : cases) {
    const ProcessResult r = Vontrell(arguments);
    EXPECT_EQ(r.exitCode, 1u) << line;
    EXPECT_EQ(r.output, kBanner + line + "\r\n");
  }
}

TEST_F(ToolTest, HandlesNonAsciiPaths) {
  TempFolder folder;
  // Folder and file names mix accented Latin, CJK and, in the file name, a character outside the
  // BMP that takes a surrogate pair in UTF-16.
  const std::u16string subfolder = folder / u"\u00c9t\u00e9 \u65e5\u672c";
  ASSERT_TRUE(CreateDirectoryW(WideText(subfolder), nullptr));
  const std::u16string song = subfolder + u"\\\u0141\u00f3d\u017a \U0001F3B5.mp3";
  ASSERT_TRUE(CopyFileTo(Fixture("id3-png.mp3"), song));

  // The extension is appended to the non-ASCII base name, giving übersicht.png in the new
  // subfolder.
  const ProcessResult r = Vontrell({u"x", song, subfolder + u"\\\u00fcbersicht"});
  EXPECT_EQ(r.output, kBanner + "Source     : " + U8(song) + "\r\nDestination: " + U8(subfolder) +
                          "\r\nStarting process.\r\nLength of artwork data is " +
                          std::to_string(Base64Length(ReadWholeFile(Fixture("cover.png")).size())) +
                          ".\r\nSaving image file as \u00fcbersicht.png.\r\n");
  EXPECT_EQ(ReadWholeFile(subfolder + u"\\\u00fcbersicht.png"), ReadWholeFile(Fixture("cover.png")));
  EXPECT_EQ(Vontrell({u"x", song}).output, kBanner + "png\r\n");
}

TEST_F(ToolTest, ReplacesAnExistingPicture) {
  TempFolder out;
  // The existing cover.jpg is a copy of the larger big.jpg, so the comparison below also shows the
  // old file is not left longer than the new picture.
  ASSERT_TRUE(CopyFileTo(Fixture("big.jpg"), out / u"cover.jpg"));
  const ProcessResult r = Vontrell({u"x", Fixture("id3-jpg.mp3"), out / u"cover"});
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(ReadWholeFile(out / u"cover.jpg"), ReadWholeFile(Fixture("cover.jpg")));
}

TEST_F(ToolTest, PrintsAFileCreationErrorAndFails) {
  TempFolder out;
  // A folder where the picture should go cannot be replaced by a file.
  ASSERT_TRUE(CreateDirectoryW(WideText(out / u"cover.jpg"), nullptr));
  const ProcessResult r = Vontrell({u"x", Fixture("id3-jpg.mp3"), out / u"cover"});
  EXPECT_EQ(r.exitCode, 1u);
  // The reason that follows this prefix comes from the system and is not compared, only its shape.
  const std::string prefix = "Saving image file as cover.jpg.\r\nFileCreateError: Cannot create file \"" +
                             U8(out / u"cover.jpg") + "\". ";
  const size_t at = r.output.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string reason = r.output.substr(at + prefix.size());
  // More than the closing CRLF, so the reason is not empty.
  EXPECT_GT(reason.size(), 2u);
  EXPECT_TRUE(reason.ends_with("\r\n"));
  // The only line break is the final one, so the reason is a single line.
  EXPECT_EQ(reason.find("\r\n"), reason.size() - 2) << "one line only";
}

// Output that cannot be written (a file opened only for reading, a pipe
// whose reader has gone) is an error like any other: the tool says so on
// standard error and ends with 1.
TEST_F(ToolTest, OutputThatCannotBeWrittenFailsTheRun) {
  TempFolder folder;
  const std::u16string file = folder / u"out.txt";
  ASSERT_TRUE(CopyFileTo(Fixture("manifest.txt"), file));
  const std::vector<std::vector<std::u16string>> runs = {
      {u"x", Fixture("id3-jpg.mp3")}, {u"x", Fixture("id3-jpg.mp3"), folder / u"cover"}, {}};
  for (const char* where : {"read-only file", "pipe without a reader"}) {
    for (const auto& arguments : runs) {
      SCOPED_TRACE(std::string(where) + ", " + std::to_string(arguments.size()) + " arguments");
      HANDLE out = INVALID_HANDLE_VALUE;
      if (where[0] == 'r') {
        // Opened for reading only, so writes through this handle fail.
        out = CreateFileW(WideText(file), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      } else {
        HANDLE reader = nullptr;
        ASSERT_TRUE(CreatePipe(&reader, &out, nullptr, 0));
        // Closing the read end at once leaves a pipe whose writes fail.
        CloseHandle(reader);
      }
      ASSERT_NE(out, INVALID_HANDLE_VALUE);
      // What the tool writes to standard error comes back as the output.
      const ProcessResult r = RunProcess(Bin() + u"\\vontrell.exe", arguments, 60000, {}, 0, out);
      // The handle was only lent to the child; our copy is closed after each run.
      CloseHandle(out);
      EXPECT_EQ(r.exitCode, 1u);
      EXPECT_TRUE(r.output.starts_with("OutputWriteError: Cannot write to standard output. ")) << r.output;
      EXPECT_TRUE(r.output.ends_with("\r\n")) << r.output;
      EXPECT_EQ(GetFileAttributesW(WideText(folder / u"cover.jpg")), INVALID_FILE_ATTRIBUTES);
    }
  }
}

TEST_F(ToolTest, EndsWithCodeOneWithoutTheLibrary) {
  TempFolder alone;
  ASSERT_TRUE(CopyFileTo(Bin() + u"\\vontrell.exe", alone / u"vontrell.exe"));
  for (const auto& arguments : std::vector<std::vector<std::u16string>>{
           {}, {u"x", Fixture("id3-jpg.mp3")}, {u"x", Fixture("id3-jpg.mp3"), alone / u"c"}}) {
    const ProcessResult r = RunProcess(alone / u"vontrell.exe", arguments);
    EXPECT_EQ(r.exitCode, 1u);
    // The same two lines for every argument count, with no banner and no parameter-count error, so
    // loading the library comes before the arguments are checked.
    EXPECT_EQ(r.output, "Error: Cannot load mediainfo.dll.\r\nExiting.\r\n");
  }
  // Even the three-argument run writes no picture.
  EXPECT_EQ(GetFileAttributesW(WideText(alone / u"c.jpg")), INVALID_FILE_ATTRIBUTES);
}

// The tool's end right after its output, again and again: the framework's
// idle threads are left as they are at the process's end (not woken or
// ended while the runtime and the loader tear the process down), so no run
// ends in a crash of the process's end. (A longer loop: scripts/exit-loop.)
TEST_F(ToolTest, EndsCleanlyEveryTimeAfterItsOutput) {
  TempFolder out;
  const std::u16string source = Fixture("id3-png.mp3");
  for (int run = 0; run < 100; ++run) {
    const ProcessResult r = Vontrell({u"x", source, out / u"cover"});
    // ASSERT stops at the first failing run, and the run number and output show which one it was.
    ASSERT_EQ(r.exitCode, 0u) << "run " << run << "\n" << r.output;
    ASSERT_TRUE(r.output.ends_with("Saving image file as cover.png.\r\n")) << "run " << run << "\n" << r.output;
  }
}

TEST_F(ToolTest, RunsWithALibraryThatExportsNothingItNeeds) {
  TempFolder alone;
  wchar_t system[MAX_PATH];
  // GetSystemDirectoryW returns 0 on failure.
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  ASSERT_TRUE(CopyFileTo(Bin() + u"\\vontrell.exe", alone / u"vontrell.exe"));
  // Any library loads; without the entry points there is simply no cover.
  ASSERT_TRUE(CopyFileTo(FromWide(system) + u"\\version.dll", alone / u"mediainfo.dll"));
  ProcessResult r = RunProcess(alone / u"vontrell.exe", {u"x", Fixture("id3-jpg.mp3")});
  EXPECT_EQ(r.exitCode, 0u);
  // Kind mode finds no picture and prints an empty kind, with exit code 0.
  EXPECT_EQ(r.output, kBanner + "\r\n");
  r = RunProcess(alone / u"vontrell.exe", {u"x", Fixture("id3-jpg.mp3"), alone / u"c"});
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(r.output.ends_with("Starting process.\r\nError: Artwork data is empty.\r\n"));
}

}  // namespace
