// ZIP archives of whole files (bug reports, screenshots, attachments).
#pragma once

#include <string>
#include <vector>

// Writes the files, in the order given, into a new archive (replacing an
// existing one). Entry i is named names[i] when that is given and not empty, else the
// file's name without its folder; its time is the file's last change in
// local time and its attributes are the file's. A file that cannot be read
// is left out. True when the archive holds at least one entry; otherwise,
// and when writing failed, no archive is left behind.
bool ZipFiles(const std::u16string& archivePath, const std::vector<std::u16string>& files,
              const std::vector<std::u16string>& names = {});
