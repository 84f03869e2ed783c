/*
 * Splits and rebuilds backslash-separated paths as plain text, without asking the file system. The
 * name, folder and extension helpers each cut at the last backslash or dot. PathRoot finds the
 * drive or share prefix. ConvertPathComponents uses it to know where its walk from the end stops,
 * and AbsolutePathFrom uses it to borrow a drive.
 */
#include "support/paths.h"

namespace {

constexpr auto npos = std::u16string::npos;

}  // namespace

std::u16string FileNameOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == npos ? path : path.substr(slash + 1);
}

std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == npos ? std::u16string() : path.substr(0, slash + 1);
}

std::u16string FileExtOf(const std::u16string& path) {
  const size_t dot = path.rfind(u'.');
  return dot == npos ? std::u16string() : path.substr(dot);
}

std::u16string WithoutExtension(const std::u16string& path) {
  const size_t dot = path.rfind(u'.');
  return dot == npos ? path : path.substr(0, dot);
}

std::vector<std::u16string> LanguageModuleNames(const std::u16string& modulePath, const std::u16string& abbreviation) {
  std::vector<std::u16string> names;
  if (abbreviation.empty() || modulePath.empty()) return names;
  const size_t slash = modulePath.rfind(u'\\');
  const size_t dot = modulePath.rfind(u'.');
  // The ending is cut only when the last dot lies after the last backslash, so "C:\a.b\app" with
  // "DEU" gives "C:\a.b\app.DEU".
  const std::u16string base =
      dot != npos && (slash == npos || dot > slash) ? modulePath.substr(0, dot) : modulePath;
  names.push_back(base + u"." + abbreviation);
  // A two-letter abbreviation yields one name only, since its first two letters are the whole
  // text.
  if (abbreviation.size() > 2) names.push_back(base + u"." + abbreviation.substr(0, 2));
  return names;
}

std::u16string PathRoot(const std::u16string& path) {
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    // at starts at 1, so the first search begins at index 2, past the leading pair. Two more
    // backslashes end the root: "\\srv\sh\x" finds 5 then 8 and gives "\\srv\sh\". A missing
    // second backslash gives the whole path plus one.
    size_t at = 1;
    for (int found = 2; found < 4; ++found) {
      at = path.find(u'\\', at + 1);
      if (at == npos) return path + u"\\";
    }
    return path.substr(0, at) + u"\\";
  }
  if (path.size() >= 2 && path[1] == u':') return path.substr(0, 1) + u":\\";
  return path;
}

std::u16string ConvertPathComponents(
    const std::u16string& input,
    const std::function<std::u16string(const std::u16string&, const std::u16string&)>& convert) {
  std::u16string path = input;
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  const std::u16string root = PathRoot(path);
  // A relative path (its root is the path itself) stays as it is; so does a
  // bare root.
  if (root == path || root.size() > path.size()) return input;
  std::u16string result;
  for (;;) {
    const size_t slash = path.rfind(u'\\');
    // The walk stops once no backslash remains or the last one lies inside the root. For "C:\a\b"
    // with root "C:\", convert sees ("C:\a\b","b") then ("C:\a","a"), and the result is "C:" + "\"
    // + both answers joined.
    if (slash == npos || slash + 1 < root.size()) break;
    const std::u16string component = path.substr(slash + 1);
    // An empty component, from a doubled backslash, stays empty without a call to convert.
    const std::u16string converted = component.empty() ? component : convert(path, component);
    result = result.empty() ? converted : converted + u"\\" + result;
    path.resize(slash);
  }
  result = path + u"\\" + result;
  // The result ends in a backslash when the rebuilt components are empty text, for example when
  // the one component converts to "".
  if (!result.empty() && result.back() == u'\\') result.pop_back();
  return result;
}

std::u16string AbsolutePathFrom(const std::u16string& input, const std::u16string& baseFolder) {
  std::u16string path = input;
  // Rooted means a leading backslash or a drive colon in a text of at least three characters; "C:"
  // alone counts as relative and gets baseFolder in front.
  const bool rooted = path.size() >= 3 && (path[0] == u'\\' || path[1] == u':');
  if (!rooted) {
    path = baseFolder + path;
  } else if (path[0] == u'\\' && path[1] != u'\\') {
    // A single leading backslash takes the first two characters of the base folder's root, the
    // drive letter and colon for a drive folder.
    path = PathRoot(baseFolder).substr(0, 2) + path;
  }
  for (size_t at; (at = path.find(u"\\.\\")) != npos;) path.erase(at, 2);
  for (size_t at; (at = path.find(u"\\..\\")) != npos;) {
    const size_t folder = at == 0 ? npos : path.rfind(u'\\', at - 1);
    if (folder == npos) break;
    // "C:\a\b\..\c" has "\..\" at 6 and the folder backslash at 4; erasing 5 characters leaves
    // "C:\a\c". A "\..\" at the start or without a backslash before it stops the folding.
    path.erase(folder, at + 3 - folder);
  }
  return path;
}
