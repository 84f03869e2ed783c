// The text and list logic of sending a bug report: the sender's address,
// the grouping of attachments into ZIP archives, the state that decides
// whether the original bug report file may go after a background send.
// The sending itself is report_delivery_win.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The sender of a report: MailFrom when set; else "Faxor " and the first
// recipient's address in angle brackets; else empty.
std::u16string BugReportSender(const std::u16string& mailFrom, const std::u16string& mailAddr);

// One file to attach with its send-as name, ZIP archive name (empty: sent
// as it is) and upload field name.
struct TMailAttachment {
  std::u16string file, sendAs, zip, field;
};

// One ZIP archive to pack: its path and the files with their names inside.
struct TZipArchivePlan {
  std::u16string path;
  std::vector<std::u16string> files, names;
};

// What is sent: parallel lists of files, send-as names and field names,
// and the archives to pack first. Entries with the same ZIP name (compared
// without regard to case) share one archive in the temporary folder, sent
// at the place of its first entry with the ZIP name as send-as and field
// name; an entry without a send-as name keeps its file's own name. Without
// a temporary folder the archives' entries are left out. sources[i] lists
// the indexes of the given attachments that file i carries.
struct TMailAttachmentPlan {
  std::vector<std::u16string> files, sendAs, fields;
  std::vector<std::vector<size_t>> sources;
  std::vector<TZipArchivePlan> archives;
};
TMailAttachmentPlan PlanMailAttachments(const std::vector<TMailAttachment>& attachments,
                                        const std::u16string& tempFolder);

// The size and last-write time of a file, as seen when its copy was
// taken. The original is deleted after sending only when it still has the
// same stamp (a report appended in the meantime keeps the file).
struct TFileStamp {
  bool valid = false;
  uint64_t size = 0, writeTime = 0;
  bool operator==(const TFileStamp&) const = default;
};
bool MayDeleteAfterSend(const TFileStamp& whenCopied, const TFileStamp& now);
