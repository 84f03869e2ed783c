// Pieces of file paths. Backslash is the only separator; drive colons and
// \\server\share prefixes are known, nothing else.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Everything after the last backslash (the whole path when there is none).
std::u16string FileNameOf(const std::u16string& path);
// Everything up to and including the last backslash; empty without one.
std::u16string FolderOf(const std::u16string& path);
// From the last '.' (included) to the end; empty without a '.'. The search
// does not stop at a backslash.
std::u16string FileExtOf(const std::u16string& path);
// \\server\share\ for a share path, "X:\" for a drive path, the path itself
// otherwise (relative paths, one-character paths).
std::u16string PathRoot(const std::u16string& path);
// The text up to, not including, its last '.'; unchanged without one.
std::u16string WithoutExtension(const std::u16string& path);

// The files that may hold a module's resources in another language, in the
// order to try: the module's path with the ending of its file name replaced
// by the language's abbreviation ("app.DEU"), then by the abbreviation's
// first two letters ("app.DE"). None for an empty abbreviation.
std::vector<std::u16string> LanguageModuleNames(const std::u16string& modulePath, const std::u16string& abbreviation);

// Rebuilds an absolute path component by component from its end, passing
// each component after the root to convert (given the path up to and
// including that component and the component; it answers the replacement).
// A trailing backslash of the input and of the result is removed; a
// relative path is returned unchanged. Short and long path forms are this
// walk with the file system's names.
std::u16string ConvertPathComponents(
    const std::u16string& path,
    const std::function<std::u16string(const std::u16string& upTo, const std::u16string& component)>&
        convert);

// An absolute form of a path: relative paths get the given folder (with its
// trailing backslash) in front, paths with a single leading backslash the
// folder's drive; then "\.\" folds to "\" and "name\..\" disappears.
std::u16string AbsolutePathFrom(const std::u16string& path, const std::u16string& baseFolder);
