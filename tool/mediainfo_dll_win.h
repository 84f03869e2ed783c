// Binding of the media-information library, loaded at run time.
#pragma once

#include <string>

// Loads the library from its full path (once) and resolves its entry
// points (every time). True as soon as the library file is loaded.
bool LoadMediaInfo(const std::u16string& libraryPath);

// The Cover_Data field of the file's general stream as 8-bit text; empty
// when there is none, the file is missing, or an entry point is missing.
std::string GetCoverData(const std::u16string& path);

// Number of entry points resolved by the last LoadMediaInfo (for tests).
int MediaInfoBoundEntryPoints();
