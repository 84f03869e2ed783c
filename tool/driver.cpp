/*
 * Runs the tool's command-line dialogue through an IToolHost. It prints a banner, picks a mode
 * from the argument count, and checks that the source file exists. In extract mode it also checks
 * that the base name's folder exists, then hands the selected cover picture to SaveArtwork, which
 * decodes it and writes it under the base name plus an extension chosen from the picture's kind.
 * In kind mode it prints the kind instead. The path helpers split a path at its last backslash or
 * colon.
 */
#include "tool/driver.h"

#include "support/text.h"
#include "tool/artwork.h"

namespace {

bool IsDelimiter(char16_t c) { return c == u'\\' || c == u':'; }

// Scans from the end and returns the index of the last backslash or colon, or npos when there is
// none; for "C:\a\b.mp3" it returns 4.
size_t LastDelimiter(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsDelimiter(path[i - 1])) return i - 1;
  }
  return std::u16string_view::npos;
}

}  // namespace

std::u16string DirectoryPart(std::u16string_view path) {
  const size_t i = LastDelimiter(path);
  if (i == std::u16string_view::npos) return {};
  // A backslash right after another delimiter, or at the very start, is
  // the delimiter of a root and stays.
  const bool root = path[i] == u':' || i == 0 || IsDelimiter(path[i - 1]);
  // For "C:\a\b" the delimiter at 4 follows 'a', so the result is "C:\a". For "C:\b" the delimiter
  // at 2 follows ':', so it stays: "C:\". For "C:b" the colon itself is kept: "C:".
  return std::u16string(path.substr(0, root ? i + 1 : i));
}

std::u16string FileNamePart(std::u16string_view path) {
  const size_t i = LastDelimiter(path);
  // Without a delimiter the whole path is the name; a path ending in a delimiter gives an empty
  // name.
  return std::u16string(i == std::u16string_view::npos ? path : path.substr(i + 1));
}

void PrintError(IToolHost& host, std::u16string_view message) {
  host.WriteLine(u"Error: " + std::u16string(message));
}

void PrintUsage(IToolHost& host) {
  host.WriteLine(u"Usage to extract artwork : vontrell.exe sourceaudiofile basefilename");
  host.WriteLine(u"Usage to get artwork kind: vontrell.exe sourceaudiofile");
  host.WriteLine(u"");
}

bool SaveArtwork(IToolHost& host, const std::string& coverText, const std::u16string& baseFileName) {
  if (coverText.empty()) {
    PrintError(host, u"Artwork data is empty.");
    return false;
  }
  host.WriteLine(u"Length of artwork data is " + DecText(coverText.size()) + u".");
  const std::vector<uint8_t> picture = DecodeArtworkText(coverText);
  const std::u16string extension = ArtworkExtension(GetArtworkKind(coverText));
  // An unknown kind gives no extension and so an empty file name. The saving line then shows an
  // empty name, and the next check returns false without writing anything.
  const std::u16string fileName = extension.empty() ? std::u16string() : baseFileName + extension;
  host.WriteLine(u"Saving image file as " + FileNamePart(fileName) + u".");
  if (fileName.empty()) return false;
  host.WriteNewFile(fileName, picture);
  return true;
}

int RunTool(IToolHost& host, const std::vector<std::u16string>& userArguments) {
  host.WriteLine(u"Vontrell - 0.1 Beta - with Faxor crash reporting");
  host.WriteLine(u"Simple tool to extract artwork from audio files.");
  host.WriteLine(u"Using MediaInfo 7.65.");

  const size_t count = userArguments.size();
  if (count == 3) {
    const std::u16string& source = userArguments[1];
    const std::u16string& baseFileName = userArguments[2];
    if (!host.FileExists(source)) {
      PrintError(host, u"Can't find source[1]: " + source);
      return kToolFailed;
    }
    const std::u16string folder = DirectoryPart(baseFileName);
    // A base name with no delimiter has no folder part, so it is rejected here even if the current
    // folder would do.
    if (folder.empty() || !host.DirectoryExists(folder)) {
      PrintError(host, u"Can't find output folder " + folder);
      return kToolFailed;
    }
    host.WriteLine(u"Source     : " + source);
    host.WriteLine(u"Destination: " + folder);
    host.WriteLine(u"Starting process.");
    return SaveArtwork(host, SelectCoverPicture(host.GetCoverData(source)), baseFileName) ? kToolSucceeded
                                                                                          : kToolFailed;
  }
  if (count == 2) {
    const std::u16string& source = userArguments[1];
    if (!host.FileExists(source)) {
      PrintError(host, u"Can't find source[2]: " + source);
      return kToolFailed;
    }
    // An empty line is the answer for a file without a picture we know.
    host.WriteLine(WidenLatin1(GetArtworkKind(SelectCoverPicture(host.GetCoverData(source)))));
    return kToolSucceeded;
  }
  // Any other count, including zero, ends with the usage text and a failure code.
  PrintError(host, u"Wrong parameter count. (" + DecText(count) + u").");
  PrintUsage(host);
  return kToolFailed;
}
