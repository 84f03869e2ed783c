/*
 * Works out the parts of sending a report that need no system calls: the sender's name and
 * address, the grouping of attachments into archives, and whether the original report file may be
 * deleted. PlanMailAttachments walks the attachments once. It sends plain ones as they are and
 * gives each new archive name one plan entry, whose sources collect every attachment packed into
 * it.
 */
#include "faxor/delivery/report_delivery.h"

#include "faxor/delivery/mail_text.h"
#include "support/paths.h"
#include "support/text.h"

namespace {

std::u16string LowerAscii(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return text;
}

// The last path component (either slash).
std::u16string LastName(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::u16string BugReportSender(const std::u16string& mailFrom, const std::u16string& mailAddr) {
  if (!mailFrom.empty()) return mailFrom;
  std::u16string list = mailAddr;
  if (CountMailAddresses(list) == 0) return {};
  const size_t comma = list.find(u',');
  const std::u16string first = comma == std::u16string::npos ? list : list.substr(0, comma);
  // Only the text before the first comma is taken as the first recipient.
  return u"Faxor " + WidenLatin1(FormatMailAddress(first, false));
}

TMailAttachmentPlan PlanMailAttachments(const std::vector<TMailAttachment>& attachments,
                                        const std::u16string& tempFolder) {
  TMailAttachmentPlan plan;
  std::vector<std::u16string> zipKeys;
  std::u16string folder = tempFolder;
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  std::vector<size_t> archiveAt;  // the plan entry of each archive
  for (size_t source = 0; source < attachments.size(); ++source) {
    const TMailAttachment& entry = attachments[source];
    if (entry.file.empty()) continue;
    const std::u16string name = entry.sendAs.empty() ? LastName(entry.file) : entry.sendAs;
    if (entry.zip.empty()) {
      plan.files.push_back(entry.file);
      plan.sendAs.push_back(name);
      plan.fields.push_back(entry.field);
      plan.sources.push_back({source});
      continue;
    }
    // Only the archive's own name: a path in the ZIP name never leaves the
    // temporary folder. Without that folder there is no place for it.
    const std::u16string zipName = LastName(entry.zip);
    if (zipName.empty() || folder.empty()) continue;
    const std::u16string key = LowerAscii(zipName);
    // This is a linear search for an archive with the same case-folded name.
    size_t index = 0;
    while (index < zipKeys.size() && zipKeys[index] != key) ++index;
    if (index == zipKeys.size()) {
      zipKeys.push_back(key);
      plan.archives.push_back({folder + zipName, {}, {}});
      plan.files.push_back(folder + zipName);
      plan.sendAs.push_back(zipName);
      plan.fields.push_back(zipName);
      plan.sources.push_back({});
      archiveAt.push_back(plan.files.size() - 1);
    }
    // archiveAt maps an archive index to its plan entry. If a.zip is opened by attachment 1 after
    // plain attachment 0, its entry is 1, and a later attachment 3 with A.ZIP adds 3 to that
    // entry's sources.
    plan.sources[archiveAt[index]].push_back(source);
    plan.archives[index].files.push_back(entry.file);
    // Inside the archive a file is named by the last part of its send-as name, or of its own path.
    plan.archives[index].names.push_back(LastName(name));
  }
  return plan;
}

bool MayDeleteAfterSend(const TFileStamp& whenCopied, const TFileStamp& now) {
  // Both stamps must be valid: a missing file, or a stamp dropped during copying, forbids
  // deletion.
  return whenCopied.valid && now.valid && whenCopied == now;
}
