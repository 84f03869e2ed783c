/*
 * Checks the decisions made before a bug report is sent: which sender address a mail gets, how
 * attachments are grouped into files to send and ZIP archives to build in a temporary folder, and
 * whether a copied file may be deleted after sending. PlanMailAttachments returns files, sendAs,
 * fields and sources as parallel vectors with one slot per sent file. It also returns the archives
 * that must be written before those files exist.
 */
#include <gtest/gtest.h>

#include "faxor/delivery/report_delivery.h"

// A set sender is used as given. Otherwise the first address of the recipient list, cut at ',' or
// ';', is wrapped with the program's display name. A list of only blanks and separators yields an
// empty sender.
TEST(BugReportSenderTest, FromSettingOrFirstRecipient) {
  struct Case {
    std::u16string from, addr, expected;
  };
  const Case cases[] = {
      {u"me@example.org", u"a@example.org", u"me@example.org"},
      {u"", u"dev@example.org", u"Faxor <dev@example.org>"},
      {u"", u"first@example.org, second@example.org", u"Faxor <first@example.org>"},
      {u"", u"first@example.org;second@example.org", u"Faxor <first@example.org>"},
      {u"", u" , ", u""},
      {u"", u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(BugReportSender(c.from, c.addr), c.expected);
}

// Entries 0 and 2 have ZIP names that differ only in case, so they fill one archive that keeps the
// first spelling. The empty-path entry is dropped. Inside the archive an entry is named by its
// send-as name, or by its file name when that is empty (extra.log).
TEST(PlanMailAttachmentsTest, GroupsZipEntriesIntoTempArchives) {
  const std::vector<TMailAttachment> list = {
      {u"C:\\t\\bugreport.txt", u"report.txt", u"Report.zip", u"BugReport"},
      {u"C:\\t\\screenShot.png", u"shot.png", u"", u"ScreenShot"},
      {u"C:\\data\\extra.log", u"", u"report.ZIP", u"Extra"},
      {u"C:\\data\\other.bin", u"", u"..\\..\\evil.zip", u"Other"},
      {u"", u"nothing", u"", u"Empty"},
  };
  const TMailAttachmentPlan plan = PlanMailAttachments(list, u"C:\\temp");
  ASSERT_EQ(plan.files.size(), 3u);
  EXPECT_EQ(plan.files[0], u"C:\\temp\\Report.zip");
  EXPECT_EQ(plan.sendAs[0], u"Report.zip");
  // An archive is uploaded under its own name, not its first entry's field.
  EXPECT_EQ(plan.fields[0], u"Report.zip");
  EXPECT_EQ(plan.files[1], u"C:\\t\\screenShot.png");
  EXPECT_EQ(plan.sendAs[1], u"shot.png");
  EXPECT_EQ(plan.fields[1], u"ScreenShot");
  // A path in the ZIP name stays inside the temporary folder.
  EXPECT_EQ(plan.files[2], u"C:\\temp\\evil.zip");
  EXPECT_EQ(plan.fields[2], u"evil.zip");
  // What each sent file carries: the archive both grouped entries.
  EXPECT_EQ(plan.sources, (std::vector<std::vector<size_t>>{{0, 2}, {1}, {3}}));
  ASSERT_EQ(plan.archives.size(), 2u);
  EXPECT_EQ(plan.archives[0].files,
            (std::vector<std::u16string>{u"C:\\t\\bugreport.txt", u"C:\\data\\extra.log"}));
  EXPECT_EQ(plan.archives[0].names, (std::vector<std::u16string>{u"report.txt", u"extra.log"}));
  EXPECT_EQ(plan.archives[1].path, u"C:\\temp\\evil.zip");
}

// Entries with a ZIP name are dropped rather than sent unpacked, and the other entries keep their
// input indices.
TEST(PlanMailAttachmentsTest, WithoutTempFolderArchivedEntriesAreLeftOut) {
  // No archive may land in whatever folder is current.
  const std::vector<TMailAttachment> list = {
      {u"C:\\t\\bugreport.txt", u"", u"report.zip", u"BugReport"},
      {u"C:\\t\\screenShot.png", u"", u"", u"ScreenShot"},
  };
  const TMailAttachmentPlan plan = PlanMailAttachments(list, u"");
  EXPECT_EQ(plan.files, (std::vector<std::u16string>{u"C:\\t\\screenShot.png"}));
  EXPECT_EQ(plan.sources, (std::vector<std::vector<size_t>>{{1}}));
  EXPECT_TRUE(plan.archives.empty());
}

TEST(PlanMailAttachmentsTest, NothingToAttach) {
  const TMailAttachmentPlan plan = PlanMailAttachments({}, u"C:\\temp\\");
  EXPECT_TRUE(plan.files.empty());
  EXPECT_TRUE(plan.archives.empty());
}

// Deleting is allowed only when both stamps are valid and every field matches.
TEST(MayDeleteAfterSendTest, OnlyAnUnchangedFile) {
  const TFileStamp copied{true, 100, 5000};
  EXPECT_TRUE(MayDeleteAfterSend(copied, {true, 100, 5000}));
  EXPECT_FALSE(MayDeleteAfterSend(copied, {true, 180, 5000}));   // appended
  EXPECT_FALSE(MayDeleteAfterSend(copied, {true, 100, 5001}));   // rewritten, same size
  EXPECT_FALSE(MayDeleteAfterSend(copied, {false, 0, 0}));       // gone or unreadable
  EXPECT_FALSE(MayDeleteAfterSend({}, {true, 100, 5000}));       // no stamp taken
}
