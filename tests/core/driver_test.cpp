/*
 * Tests RunTool, SaveArtwork and the path splitters against a FakeHost that records console lines
 * and written files instead of touching the system. Each test builds its own host, runs the tool
 * with arguments whose first entry is ignored, and compares the exit code, the recorded dialogue
 * and the written files. Every expected dialogue starts with the three banner lines, which
 * WithBanner prepends so that each case lists only what follows them.
 */
#include "tool/driver.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "support/coding.h"
#include "support/text.h"

namespace {

// Records the dialogue and files instead of touching the system.
class FakeHost : public IToolHost {
 public:
  std::vector<std::string> lines;
  std::set<std::u16string> files;
  std::set<std::u16string> folders;
  // Base64 cover text for each source. A source with no entry gets an empty string through map
  // operator[], which the tool reports as having no picture.
  std::map<std::u16string, std::string> covers;
  std::map<std::u16string, std::string> written;
  // When set, WriteNewFile throws before it records anything, so a test can check that file errors
  // propagate out of SaveArtwork.
  bool failWrites = false;

  void WriteLine(std::u16string_view line) override { lines.push_back(TextToUtf8(line)); }
  bool FileExists(const std::u16string& path) override { return files.count(path) != 0; }
  bool DirectoryExists(const std::u16string& path) override { return folders.count(path) != 0; }
  std::string GetCoverData(const std::u16string& source) override { return covers[source]; }
  void WriteNewFile(const std::u16string& path, std::span<const uint8_t> bytes) override {
    if (failWrites) throw std::runtime_error("cannot create");
    written[path] = std::string(bytes.begin(), bytes.end());
  }
};

const std::vector<std::string> kBanner = {
    "Vontrell - 0.1 Beta - with Faxor crash reporting",
    "Simple tool to extract artwork from audio files.",
    "Using MediaInfo 7.65.",
};

std::vector<std::string> WithBanner(std::vector<std::string> rest) {
  std::vector<std::string> all = kBanner;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// The length is given explicitly as 9. Its Base64 text is 12 characters, the length the extract
// cases print, so the tool reports the encoded text's length and not the byte count.
const std::string kJpegBytes("\xff\xd8\xff\xe0 jpeg", 9);
const std::string kJpegText = Base64Encode({reinterpret_cast<const uint8_t*>(kJpegBytes.data()),
                                            kJpegBytes.size()});
// 20 Base64 characters whose kind the tool does not recognise: kind mode prints an empty line, and
// extract mode names no file and writes nothing.
const std::string kGifText = "R0lGODlhAQABAAAAACw=";

FakeHost StandardHost() {
  FakeHost host;
  // Only these paths count as files, and the two folders count only as folders, so passing a
  // folder as a source fails the source check.
  host.files = {u"song.mp3", u"C:\\music\\gif.mp3", u"C:\\music\\plain.mp3"};
  host.folders = {u"C:\\out", u"C:\\"};
  host.covers[u"song.mp3"] = kJpegText;
  host.covers[u"C:\\music\\gif.mp3"] = kGifText;
  return host;
}

struct RunCase {
  const char* name;
  std::vector<std::u16string> arguments;
  std::vector<std::string> lines;  // after the banner
  int exitCode;
};

TEST(RunTool, DispatchesOnTheArgumentCount) {
  const std::vector<std::string> usage = {
      "Usage to extract artwork : vontrell.exe sourceaudiofile basefilename",
      "Usage to get artwork kind: vontrell.exe sourceaudiofile", ""};
  auto wrongCount = [&](const char* count) {
    std::vector<std::string> v = {std::string("Error: Wrong parameter count. (") + count + ")."};
    v.insert(v.end(), usage.begin(), usage.end());
    return v;
  };
  // With two arguments the tool reports the kind of the second one. With three it extracts from
  // the second into the folder part of the third. A base name without a backslash or drive colon
  // has an empty folder part, which is why that error ends in a bare space.
  const RunCase cases[] = {
      {"no arguments", {}, wrongCount("0"), 1},
      {"one argument", {u"song.mp3"}, wrongCount("1"), 1},
      {"four arguments", {u"x", u"song.mp3", u"C:\\out\\c", u"y"}, wrongCount("4"), 1},
      {"kind mode ignores the first argument", {u"song.mp3", u"song.mp3"}, {"jpg"}, 0},
      {"kind mode as the usage line reads", {u"song.mp3", u"cover"},
       {"Error: Can't find source[2]: cover"}, 1},
      {"kind mode, unknown picture", {u"x", u"C:\\music\\gif.mp3"}, {""}, 0},
      {"kind mode, no picture", {u"x", u"C:\\music\\plain.mp3"}, {""}, 0},
      {"kind mode, folder as source", {u"x", u"C:\\out"}, {"Error: Can't find source[2]: C:\\out"}, 1},
      {"extract mode, missing source", {u"x", u"nothing.mp3", u"C:\\out\\c"},
       {"Error: Can't find source[1]: nothing.mp3"}, 1},
      {"extract mode, base name without folder", {u"x", u"song.mp3", u"cover"},
       {"Error: Can't find output folder "}, 1},
      {"extract mode, missing folder", {u"x", u"song.mp3", u"C:\\nope\\cover"},
       {"Error: Can't find output folder C:\\nope"}, 1},
      {"extract mode, jpeg",
       {u"x", u"song.mp3", u"C:\\out\\cover"},
       {"Source     : song.mp3", "Destination: C:\\out", "Starting process.",
        "Length of artwork data is 12.", "Saving image file as cover.jpg."},
       0},
      {"extract mode into a root folder",
       {u"x", u"song.mp3", u"C:\\cover"},
       {"Source     : song.mp3", "Destination: C:\\", "Starting process.",
        "Length of artwork data is 12.", "Saving image file as cover.jpg."},
       0},
      {"extract mode, unknown picture",
       {u"x", u"C:\\music\\gif.mp3", u"C:\\out\\cover"},
       {"Source     : C:\\music\\gif.mp3", "Destination: C:\\out", "Starting process.",
        "Length of artwork data is 20.", "Saving image file as ."},
       1},
      {"extract mode, no picture",
       {u"x", u"C:\\music\\plain.mp3", u"C:\\out\\cover"},
       {"Source     : C:\\music\\plain.mp3", "Destination: C:\\out", "Starting process.",
        "Error: Artwork data is empty."},
       1},
  };
  for (const auto& c : cases) {
    // A fresh host for each case keeps lines and files from earlier cases out of the comparison.
    FakeHost host = StandardHost();
    EXPECT_EQ(RunTool(host, c.arguments), c.exitCode) << c.name;
    EXPECT_EQ(host.lines, WithBanner(c.lines)) << c.name;
  }
}

TEST(RunTool, WritesOnlyRecognisedPictures) {
  FakeHost host = StandardHost();
  RunTool(host, {u"x", u"song.mp3", u"C:\\out\\cover"});
  ASSERT_EQ(host.written.size(), 1u);
  // The file name is the base name plus the kind's extension, and the stored content is the
  // decoded bytes, not the Base64 text.
  EXPECT_EQ(host.written[u"C:\\out\\cover.jpg"], kJpegBytes);

  FakeHost other = StandardHost();
  RunTool(other, {u"x", u"C:\\music\\gif.mp3", u"C:\\out\\cover"});
  EXPECT_TRUE(other.written.empty());
}

TEST(SaveArtwork, LetsFileErrorsTravelOn) {
  FakeHost host = StandardHost();
  host.failWrites = true;
  EXPECT_THROW(SaveArtwork(host, kJpegText, u"C:\\out\\cover"), std::runtime_error);
  // The saving line is written before the file is created, so it is still the last line when the
  // write throws.
  EXPECT_EQ(host.lines.back(), "Saving image file as cover.jpg.");
}

TEST(PathParts, FollowBackslashesAndDriveColons) {
  const std::tuple<std::u16string, std::u16string, std::u16string> cases[] = {
      // path, directory part, file name part
      {u"C:\\out\\cover", u"C:\\out", u"cover"},
      {u"C:\\x", u"C:\\", u"x"},
      {u"C:x", u"C:", u"x"},
      {u"\\x", u"\\", u"x"},
      {u"a\\b\\c", u"a\\b", u"c"},
      {u"\\\\server\\share\\x", u"\\\\server\\share", u"x"},
      {u"cover", u"", u"cover"},
      {u"dir/cover", u"", u"dir/cover"},
      {u"", u"", u""},
      {u"C:\\out\\", u"C:\\out", u""},
  };
  for (const auto& [path, directory, name] : cases) {
    EXPECT_EQ(TextToUtf8(DirectoryPart(path)), TextToUtf8(directory)) << TextToUtf8(path);
    EXPECT_EQ(TextToUtf8(FileNamePart(path)), TextToUtf8(name)) << TextToUtf8(path);
  }
}

}  // namespace
