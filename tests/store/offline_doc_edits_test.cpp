// The document edit log: saves recorded, open entries marked synced once, listing limits.
#include "store/offline_fixture.h"
#include "store/doc_edits.h"

namespace {

using offline_test::StoreFixture;

// Checks the log of document saves through three store calls: one appends an entry, one marks a
// file's open entries with a version and a time, and one lists a file's entries newest first. The
// tests run on a fresh database from the fixture and move its manual clock between calls, so that
// expected times can be written as kT0 plus the seconds advanced.
class DocEdits : public StoreFixture {};

TEST_F(DocEdits, SavesAreListedNewestFirstAndOpen) {
  auto a = store::log_doc_edit(db(), "f", 3, "laptop");
  auto b = store::log_doc_edit(db(), "f", 3, "laptop");
  auto c = store::log_doc_edit(db(), "f", 4, "desk");
  // The first two saves have equal arguments and still get separate, growing ids: repeated saves
  // are not merged.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  auto list = store::doc_edits(db(), "f", 50);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, c);
  EXPECT_EQ(list[2].id, a);
  EXPECT_EQ(list[0].base_version, 4);
  EXPECT_EQ(list[0].device, "desk");
  EXPECT_EQ(list[0].saved_at, std::to_string(offline_test::kT0));
  auto j = store::to_json(list[0]);
  EXPECT_EQ(j.size(), 7u);
  EXPECT_TRUE(j["syncedAt"].is_null());
  EXPECT_TRUE(j["newVersion"].is_null());
  EXPECT_EQ(j["fileId"], "f");
}

TEST_F(DocEdits, MarkingSyncedTouchesOnlyOpenEntries) {
  for (int i = 0; i < 3; ++i) store::log_doc_edit(db(), "f", 1, "d");
  store::log_doc_edit(db(), "other", 1, "d");
  clock().advance(std::chrono::seconds(10));
  EXPECT_EQ(store::mark_doc_edits_synced(db(), "f", 2), 3);
  store::log_doc_edit(db(), "f", 2, "d");
  clock().advance(std::chrono::seconds(10));
  EXPECT_EQ(store::mark_doc_edits_synced(db(), "f", 3), 1);
  EXPECT_EQ(store::mark_doc_edits_synced(db(), "f", 4), 0);
  auto list = store::doc_edits(db(), "f", -1);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].new_version, 3);
  EXPECT_EQ(list[0].synced_at, std::to_string(offline_test::kT0 + 20));
  // These three were closed by the first call at kT0 + 10. The second call, at kT0 + 20, must
  // leave their version 2 and their time alone.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(list[i].new_version, 2);
    EXPECT_EQ(list[i].synced_at, std::to_string(offline_test::kT0 + 10));
  }
  EXPECT_FALSE(store::doc_edits(db(), "other", 5)[0].synced_at);
}

TEST_F(DocEdits, LimitsGoToTheDatabaseUnchanged) {
  for (int i = 0; i < 4; ++i) store::log_doc_edit(db(), "f", i, "d");
  store::log_doc_edit(db(), "g", 9, "d");
  auto two = store::doc_edits(db(), "f", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].base_version, 3);
  EXPECT_EQ(two[1].base_version, 2);
  EXPECT_TRUE(store::doc_edits(db(), "f", 0).empty());
  // SQLite reads a negative LIMIT as no limit, while 0 yields no rows.
  EXPECT_EQ(store::doc_edits(db(), "f", -1).size(), 4u);
  EXPECT_TRUE(store::doc_edits(db(), "none", 10).empty());
}

}  // namespace
