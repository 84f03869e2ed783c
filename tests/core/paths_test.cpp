/*
 * Checks the backslash path helpers: splitting a path into name, folder, extension and root,
 * stripping one ending, naming language modules, rewriting the components after the root through a
 * callback, and resolving paths against a base folder.
 */
#include "support/paths.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace {

// PathRoot keeps a drive, or a UNC server and share, with a closing backslash, and returns the
// whole path when it has neither; FileExtOf starts at the path's last dot even inside a folder, so
// "dir.d\file" gives ".d\file".
TEST(Paths, Pieces) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
    const char16_t* folder;
    const char16_t* ext;
    const char16_t* root;
  };
  const Case cases[] = {
      {u"C:\\dir\\file.txt", u"file.txt", u"C:\\dir\\", u".txt", u"C:\\"},
      {u"file", u"file", u"", u"", u"file"},
      {u"dir.d\\file", u"file", u"dir.d\\", u".d\\file", u"dir.d\\file"},
      {u"\\\\server\\share\\dir\\a.b.c", u"a.b.c", u"\\\\server\\share\\dir\\", u".c",
       u"\\\\server\\share\\"},
      {u"\\\\server\\share", u"share", u"\\\\server\\", u"", u"\\\\server\\share\\"},
      {u"\\\\server", u"server", u"\\\\", u"", u"\\\\server\\"},
      {u"C:", u"C:", u"", u"", u"C:\\"},
      {u"C", u"C", u"", u"", u"C"},
      {u"\\rooted\\x", u"x", u"\\rooted\\", u"", u"\\rooted\\x"},
      {u"", u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    const std::string label = TextToUtf8(c.path);
    EXPECT_EQ(FileNameOf(c.path), c.name) << label;
    EXPECT_EQ(FolderOf(c.path), c.folder) << label;
    EXPECT_EQ(FileExtOf(c.path), c.ext) << label;
    EXPECT_EQ(PathRoot(c.path), c.root) << label;
  }
  // Only the last ending of the file name goes; the dot in the folder "a.b" stays.
  EXPECT_EQ(WithoutExtension(u"C:\\a.b\\file.tar.gz"), u"C:\\a.b\\file.tar");
  EXPECT_EQ(WithoutExtension(u"file"), u"file");
}

// A three-letter code gives two names: the ending replaced by the code, then by its first two
// letters. A path without an ending gets the code appended, a two-letter code gives one name, and
// an empty code or path gives none.
TEST(Paths, LanguageModuleNamesReplaceTheFileEnding) {
  using Names = std::vector<std::u16string>;
  EXPECT_EQ(LanguageModuleNames(u"C:\\app\\app.exe", u"DEU"), (Names{u"C:\\app\\app.DEU", u"C:\\app\\app.DE"}));
  EXPECT_EQ(LanguageModuleNames(u"C:\\my.app\\prog", u"FRA"), (Names{u"C:\\my.app\\prog.FRA", u"C:\\my.app\\prog.FR"}))
      << "a dot of a folder is no ending";
  EXPECT_EQ(LanguageModuleNames(u"C:\\a\\lib.x.dll", u"ENU"), (Names{u"C:\\a\\lib.x.ENU", u"C:\\a\\lib.x.EN"}));
  EXPECT_EQ(LanguageModuleNames(u"C:\\a\\lib.dll", u"DE"), (Names{u"C:\\a\\lib.DE"}));
  EXPECT_TRUE(LanguageModuleNames(u"C:\\a\\lib.dll", u"").empty());
  EXPECT_TRUE(LanguageModuleNames(u"", u"DEU").empty());
}

// The callback gets the path up to a component and that component, last component first. The root
// is not passed, the closing backslash is dropped, and relative paths come back unchanged.
TEST(Paths, ComponentConversion) {
  std::vector<std::pair<std::u16string, std::u16string>> calls;
  const auto upper = [&](const std::u16string& upTo, const std::u16string& component) {
    calls.emplace_back(upTo, component);
    std::u16string result = component;
    for (char16_t& c : result) if (c >= u'a' && c <= u'z') c -= 32;
    return result;
  };
  EXPECT_EQ(ConvertPathComponents(u"C:\\dir\\file.txt\\", upper), u"C:\\DIR\\FILE.TXT");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, u"C:\\dir\\file.txt");
  EXPECT_EQ(calls[1].first, u"C:\\dir");
  EXPECT_EQ(ConvertPathComponents(u"\\\\srv\\share\\dir", upper), u"\\\\srv\\share\\DIR");
  calls.clear();
  EXPECT_EQ(ConvertPathComponents(u"relative\\dir", upper), u"relative\\dir");
  EXPECT_EQ(ConvertPathComponents(u"C:\\", upper), u"C:\\");
  EXPECT_TRUE(calls.empty());
}

// A leading backslash keeps only the base's drive, ".." climbs one folder, and a drive path
// ignores the base but still loses "." and "..".
TEST(Paths, AbsolutePaths) {
  const std::u16string base = u"D:\\apps\\tool\\";
  struct Case {
    const char16_t* path;
    const char16_t* absolute;
  };
  const Case cases[] = {
      {u"report.txt", u"D:\\apps\\tool\\report.txt"},
      {u"..\\logs\\a.txt", u"D:\\apps\\logs\\a.txt"},
      {u".\\a.txt", u"D:\\apps\\tool\\a.txt"},
      {u"\\temp\\a.txt", u"D:\\temp\\a.txt"},
      {u"C:\\x\\.\\y\\..\\z", u"C:\\x\\z"},
      {u"\\\\srv\\share\\a", u"\\\\srv\\share\\a"},
      {u"ab", u"D:\\apps\\tool\\ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(AbsolutePathFrom(c.path, base), c.absolute) << TextToUtf8(c.path);
}

}  // namespace
