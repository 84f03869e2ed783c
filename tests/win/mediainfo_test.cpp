// The binding against the real library, in this process. The library stays
// loaded for the life of the process, so the steps run in one test.
#include "tool/mediainfo_dll_win.h"

#include <gtest/gtest.h>

#include "process_runner.h"
#include "support/coding.h"

namespace {

std::u16string Fixture(const char16_t* name) {
  return EnvironmentText(u"VONTRELL_FIXTURES") + u"\\" + name;
}

std::string Base64Of(const std::string& bytes) {
  return Base64Encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(MediaInfoBinding, LoadsOnceAndReadsCoverData) {
  const std::u16string bin = EnvironmentText(u"VONTRELL_BIN");
  ASSERT_FALSE(bin.empty());
  EXPECT_FALSE(LoadMediaInfo(bin + u"\\no-such-library.dll"));
  // Without a library no entry point is bound and the query stays empty.
  EXPECT_EQ(GetCoverData(Fixture(u"id3-jpg.mp3")), "");

  ASSERT_TRUE(LoadMediaInfo(bin + u"\\mediainfo.dll"));
  EXPECT_EQ(MediaInfoBoundEntryPoints(), 20);
  // Once loaded, the path no longer matters: the names are bound again.
  EXPECT_TRUE(LoadMediaInfo(bin + u"\\no-such-library.dll"));
  EXPECT_EQ(MediaInfoBoundEntryPoints(), 20);

  EXPECT_EQ(GetCoverData(Fixture(u"id3-jpg.mp3")), Base64Of(ReadWholeFile(Fixture(u"cover.jpg"))));
  EXPECT_EQ(GetCoverData(Fixture(u"m4a.m4a")), Base64Of(ReadWholeFile(Fixture(u"cover.png"))));
  EXPECT_EQ(GetCoverData(Fixture(u"id3-two.mp3")),
            Base64Of(ReadWholeFile(Fixture(u"cover.jpg"))) + " / " +
                Base64Of(ReadWholeFile(Fixture(u"cover2.jpg"))));
  EXPECT_TRUE(GetCoverData(Fixture(u"vorbis.ogg")).starts_with("AAAAAw"));
  EXPECT_EQ(GetCoverData(Fixture(u"nocover.mp3")), "");
  EXPECT_EQ(GetCoverData(EnvironmentText(u"VONTRELL_FIXTURES")), "");  // a folder
  EXPECT_EQ(GetCoverData(Fixture(u"missing.mp3")), "");
  // Many queries in a row: every handle is closed again.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(GetCoverData(Fixture(u"flac.flac")).empty());
}

}  // namespace
