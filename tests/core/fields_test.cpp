/*
 * Tests a list of name/content pairs that ignores data until AcceptData is called. Names are
 * matched with letter case folded, content is trimmed, and blank content deletes the name. New
 * names go in at an add index that follows inserts and deletes. Changes are reported to a report
 * owner inside update brackets and saved to a settings owner as "AddFields". An attachment list is
 * tested the same way with its own defaults. The spies record the owner calls, and Filled builds
 * an accepted list in which each content is "c " plus the name.
 */
#include "faxor/report/fields.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A report owner that records its calls; one change event per outermost
// update bracket with a change inside, as a report fires it.
struct TReportSpy : IFaxorReportOwner {
  // depth counts open BeginUpdate brackets, modified counts SetModified calls, and events counts
  // outermost brackets that closed with a change pending.
  int depth = 0, modified = 0, events = 0;
  bool pending = false;
  void BeginUpdate() override { ++depth; }
  void EndUpdate() override {
    // A change is turned into an event only when depth returns to 0, so nested brackets give one
    // event in all.
    if (--depth == 0 && pending) {
      ++events;
      pending = false;
    }
  }
  void SetModified() override {
    ++modified;
    pending = true;
  }
};

struct TSettingsSpy : IFaxorSettingsOwner {
  // Every write is kept in order, so tests can check the last one or count them.
  std::vector<std::pair<std::u16string, std::u16string>> writes;
  void SetPropStr(std::u16string_view name, const std::u16string& value) override {
    writes.emplace_back(name, value);
  }
};

std::vector<std::u16string> Names(IFaxorFields& fields) {
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < fields.GetItemCount(); ++i) names.push_back(fields.GetItem(i));
  return names;
}

// AcceptData comes first because the list ignores data before it. Giving "Alpha" the content "c
// Alpha" lets later tests make calls that change nothing.
std::shared_ptr<TIFaxorFields> Filled(std::initializer_list<const char16_t*> names,
                                      IFaxorReportOwner* report = nullptr) {
  auto fields = TIFaxorFields::Create(report);
  fields->AcceptData();
  for (const char16_t* name : names) fields->Add(name, std::u16string(u"c ") + name);
  return fields;
}

TEST(Fields, IgnoreDataUntilAccepted) {
  auto fields = TIFaxorFields::Create();
  fields->SetContent(u"a", u"1");
  fields->Insert(0, u"b", u"2");
  // Both calls made before AcceptData left the list empty.
  EXPECT_EQ(fields->GetItemCount(), 0);
  fields->AcceptData();
  fields->SetContent(u"a", u"  1 \r\n");
  // The blanks and the line break are trimmed, and the name is found although it is looked up in
  // another letter case.
  EXPECT_EQ(fields->GetContent(u"A"), u"1");
  EXPECT_EQ(fields->FindItem(u"missing"), -1);
  EXPECT_EQ(fields->GetContent(u"missing"), u"");
  // Indices below or past the list give an empty name rather than failing.
  EXPECT_EQ(fields->GetItem(1), u"");
  EXPECT_EQ(fields->GetItem(-1), u"");
}

TEST(Fields, SetContentRenamesReplacesAndDeletes) {
  TReportSpy report;
  auto fields = Filled({u"Alpha", u"Beta"}, &report);
  // Taking a baseline after filling means only the changes below are counted.
  const int before = report.modified;

  fields->SetContent(u"Alpha", u"c Alpha");  // same name and content: no change
  EXPECT_EQ(report.modified, before);
  fields->SetContent(u"ALPHA", u"c Alpha");  // other letter case: renamed
  EXPECT_EQ(report.modified, before + 1);
  EXPECT_EQ(Names(*fields), (std::vector<std::u16string>{u"ALPHA", u"Beta"}));
  fields->SetContent(u"beta", u" \t ");     // only blanks: deleted
  EXPECT_EQ(Names(*fields), (std::vector<std::u16string>{u"ALPHA"}));
  fields->SetContent(u"gone", u"");         // deleting what is not there changes nothing
  // Only the rename and the delete counted; the two calls that change nothing did not.
  EXPECT_EQ(report.modified, before + 2);
  EXPECT_EQ(report.depth, 0);
  // Case folding stops at 255: these are two names.
  fields->SetContent(u"\u0100", u"x");
  fields->SetContent(u"\u0101", u"y");
  EXPECT_EQ(fields->GetItemCount(), 3);
}

TEST(Fields, AddIndexFollowsInsertsAndDeletes) {
  auto fields = Filled({u"a", u"b", u"c", u"d", u"e"});
  // New names go in at 3, and each add moves the index one on.
  fields->SetAddIndex(3);
  fields->SetContent(u"new", u"x");
  EXPECT_EQ(fields->FindItem(u"new"), 3);
  fields->SetContent(u"newer", u"y");  // at 4, where the add index moved
  EXPECT_EQ(fields->FindItem(u"newer"), 4);
  fields->Delete(0);
  fields->Delete(0);
  fields->SetContent(u"third", u"z");  // each delete before it moved the add index back: 3
  EXPECT_EQ(Names(*fields), (std::vector<std::u16string>{u"c", u"new", u"newer", u"third", u"d", u"e"}));
  fields->Delete(u"E");
  // Delete by name ignores case, and index 17 is past the end, so 6 − 1 = 5 items remain.
  fields->Delete(17);
  EXPECT_EQ(fields->GetItemCount(), 5);
}

TEST(Fields, InsertMovesAnExistingName) {
  struct Case {
    int32_t index;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {0, {u"a", u"b", u"c", u"d"}},    // same place, same content: nothing
      {2, {u"b", u"A", u"c", u"d"}},    // one lower: the old item stood before
      {99, {u"b", u"c", u"d", u"A"}},   // clamped to the end
      {-5, {u"A", u"b", u"c", u"d"}},   // clamped to 0
  };
  for (const auto& c : cases) {
    auto fields = Filled({u"a", u"b", u"c", u"d"});
    // Inserting under "A" takes the new letter case. Content other than "c a" makes every case but
    // index 0 a real move.
    fields->Insert(c.index, u"A", c.index == 0 ? u"c a" : u"moved");
    EXPECT_EQ(Names(*fields), c.expected) << c.index;
  }
  auto fields = Filled({u"a", u"b"});
  fields->Insert(1, u"b", u"");  // empty content: ignored
  EXPECT_EQ(fields->GetContent(u"b"), u"c b");
}

TEST(Fields, SetItemKeepsNamesUnique) {
  auto fields = Filled({u"a", u"b"});
  // An item may take another letter case of its own name. A name held by another item, or an index
  // past the end, is ignored.
  fields->SetItem(0, u"A");
  fields->SetItem(1, u"a");  // held by item 0
  fields->SetItem(5, u"z");
  EXPECT_EQ(Names(*fields), (std::vector<std::u16string>{u"A", u"b"}));
}

TEST(Fields, SettingsOwnerStoresAddFields) {
  TSettingsSpy settings;
  auto fields = TIFaxorFields::Create(nullptr, &settings);
  fields->AcceptData();
  fields->Add(u"a", u"1");
  fields->Add(u"b", u"2");
  ASSERT_FALSE(settings.writes.empty());
  // Items are saved as name=content pairs joined by '|', in list order.
  EXPECT_EQ(settings.writes.back(), (std::pair<std::u16string, std::u16string>{u"AddFields", u"a=1|b=2"}));
  fields->ClearMesParent();
  fields->Add(u"c", u"3");
  // Each Add wrote once. After ClearMesParent the third Add wrote nothing.
  EXPECT_EQ(settings.writes.size(), 2u);
}

TEST(Fields, LockedBatchGivesOneChangeEvent) {
  TReportSpy report;
  auto fields = Filled({}, &report);
  // Filling may already have raised events, so the count is reset first.
  report.events = 0;
  // Lock holds one bracket open until Unlock, so the three changes inside fire a single event.
  fields->Lock();
  fields->Add(u"a", u"1");
  fields->Add(u"b", u"2");
  fields->Delete(u"a");
  EXPECT_EQ(report.events, 0);
  fields->Unlock();
  EXPECT_EQ(report.events, 1);
  EXPECT_EQ(report.depth, 0);
  // An owner that goes away while the list is locked is not called back.
  fields->Lock();
  fields->ClearExcParent();
  fields->Unlock();
  // The spy's bracket from this Lock is never closed, so depth stays at 1.
  EXPECT_EQ(report.depth, 1);
}

TEST(Fields, CloneIsFreeStandingAndAcceptsData) {
  TReportSpy report;
  auto fields = Filled({u"x", u"y"}, &report);
  const int modified = report.modified;
  // The copy takes Add without AcceptData. Neither the original's items nor its owner see the
  // change.
  auto copy = fields->Clone();
  copy->Add(u"z", u"3");
  EXPECT_EQ(Names(*copy), (std::vector<std::u16string>{u"x", u"y", u"z"}));
  EXPECT_EQ(fields->GetItemCount(), 2);
  EXPECT_EQ(report.modified, modified);
}

TEST(Fields, ManyThreads) {
  auto fields = Filled({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fields, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread uses "n", its own letter and one of 20 letters, so there are at most 4 × 20
        // = 80 names, which bounds the count below.
        const std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                                    std::u16string(1, static_cast<char16_t>(u'A' + i % 20));
        fields->SetContent(name, u"v");
        fields->GetContent(name);
        if (i % 3 == 0) fields->Delete(name);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(fields->GetItemCount(), 80);
}

TEST(Attachments, DefaultsForNamesAndFields) {
  TSettingsSpy settings;
  auto list = TIFaxorAttachments::Create(&settings);
  // By default, sendAs is the path's file name and field is that name without its last extension,
  // so "data.tar.gz" gives "data.tar".
  list->Add(u"C:\\logs\\app.log");
  list->Add(u"C:\\logs\\trace.txt", u"report");
  list->Add(u"");  // ignored
  // Explicit empty sendAs and field strings still take the defaults.
  list->Add(u"data.tar.gz", u"", u"pack.zip", u"");
  ASSERT_EQ(list->GetItemCount(), 3);
  std::u16string org, sendAs, zip, field;
  ASSERT_TRUE(list->GetItem(0, org, sendAs, zip, field));
  EXPECT_EQ(sendAs, u"app.log");
  EXPECT_EQ(zip, u"");
  EXPECT_EQ(field, u"app");
  ASSERT_TRUE(list->GetItem(1, org, sendAs, zip, field));
  EXPECT_EQ(field, u"report");
  ASSERT_TRUE(list->GetItem(2, org, sendAs, zip, field));
  EXPECT_EQ(field, u"data.tar");
  EXPECT_FALSE(list->GetItem(3, org, sendAs, zip, field));
  EXPECT_EQ(settings.writes.back().first, u"AddAttachs");
  // Each item is saved as org>sendAs>zip>field, and items are joined by '|'.
  EXPECT_EQ(settings.writes.back().second,
            u"C:\\logs\\app.log>app.log>>app|C:\\logs\\trace.txt>report>>report|data.tar.gz>data.tar.gz>pack.zip>data.tar");
}

TEST(Attachments, DeleteClearAndClone) {
  TSettingsSpy settings;
  auto list = TIFaxorAttachments::Create(&settings);
  list->Clear();
  // Clearing a list that is already empty writes nothing.
  EXPECT_TRUE(settings.writes.empty());  // an empty list signals nothing
  list->Add(u"C:\\a.txt", u"a.txt", u"all.zip", u"file1");
  list->Add(u"C:\\b.txt");
  // The copy is taken before the delete, so it keeps both items and their zip and field values.
  auto copy = list->Clone();
  EXPECT_FALSE(list->Delete(u"C:\\missing.txt"));
  // Paths are matched ignoring letter case.
  EXPECT_TRUE(list->Delete(u"c:\\A.TXT"));
  EXPECT_EQ(list->GetItemCount(), 1);
  list->Clear();
  // Clearing a filled list saves an empty string.
  EXPECT_EQ(settings.writes.back().second, u"");
  const size_t writes = settings.writes.size();
  list->ClearParent();
  list->Add(u"x");
  // After ClearParent, adds no longer write to the settings owner.
  EXPECT_EQ(settings.writes.size(), writes);

  ASSERT_EQ(copy->GetItemCount(), 2);
  std::u16string org, sendAs, zip, field;
  ASSERT_TRUE(copy->GetItem(0, org, sendAs, zip, field));
  EXPECT_EQ(zip, u"all.zip");
  EXPECT_EQ(field, u"file1");
  copy->Add(u"y");  // no owner
  EXPECT_EQ(settings.writes.size(), writes);
}

}  // namespace
