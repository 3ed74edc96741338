// The drive's key-value records on a real store: upload and promotion bookkeeping, the
// settings the page changes, the open-files notice and the activity log.
#include <gmock/gmock.h>

#include "drive/activity.h"
#include "drive/bookkeeping.h"
#include "drive/mod.h"
#include "drive/settings.h"
#include "files/fixture.h"
#include "store/kv.h"
#include "support/error_of.h"
#include "util/clock.h"

namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

// The fixture reaches the store directly through set and get, past the drive functions. Tests can
// therefore plant any stored text, malformed text included, and compare the exact text a call left
// behind.
class BookkeepingTest : public files_test::StoreTest {
 protected:
  void set(const std::string& key, const std::string& value) { store::set_kv(db(), key, value); }
  std::optional<std::string> get(const std::string& key) { return store::get_kv(db(), key); }
  std::vector<std::string> ids_of(const std::vector<drive::Activity>& log) {
    std::vector<std::string> out;
    for (const auto& a : log) out.push_back(a.id);
    return out;
  }
};

// Recording depends on the key "drive_inodes" being present; the empty object "{}" is already
// enough. Before that, both notes leave their keys absent rather than writing empty lists.
TEST_F(BookkeepingTest, UploadsAndPromotionsAreRecordedOnceADriveWasAttached) {
  drive::note_upload(db(), "f1", 3);
  drive::note_promotion(db(), "local:a", "s1");
  EXPECT_EQ(get("drive_uploads"), std::nullopt);  // no drive ever attached here
  EXPECT_EQ(get("drive_promotions"), std::nullopt);

  set("drive_inodes", "{}");
  drive::note_upload(db(), "f1", 3);
  drive::note_upload(db(), "f2", -1);
  drive::note_promotion(db(), "s9", "s10");  // not a local id
  drive::note_promotion(db(), "local:a", "s1");
  // The same local id with a second target is appended as its own pair; promotions are not merged
  // by id.
  drive::note_promotion(db(), "local:a", "s2");
  EXPECT_EQ(get("drive_uploads"), R"([["f1",3],["f2",-1]])");
  EXPECT_EQ(get("drive_promotions"), R"([["local:a","s1"],["local:a","s2"]])");

  EXPECT_EQ(drive::take_uploads(db()), (drive::UploadPairs{{"f1", 3}, {"f2", -1}}));
  // Taking a list leaves its key present with an empty text, so get returns "" here and not
  // nullopt. A second take then finds nothing.
  EXPECT_EQ(get("drive_uploads"), "");
  EXPECT_TRUE(drive::take_uploads(db()).empty());
  EXPECT_EQ(drive::take_promotions(db()).size(), 2u);

  // An unreadable list is replaced by the next note, and taken as empty (key reset).
  set("drive_uploads", "[[1,2]]");
  // This is valid JSON, but the pair starts with a number where a string id belongs, which is
  // enough to make the list unreadable.
  EXPECT_TRUE(drive::take_uploads(db()).empty());
  EXPECT_EQ(get("drive_uploads"), "");
  set("drive_uploads", "not json");
  drive::note_upload(db(), "f3", 4);
  EXPECT_EQ(get("drive_uploads"), R"([["f3",4]])");
}

TEST_F(BookkeepingTest, TheListsKeepTheNewestThousand) {
  set("drive_inodes", "{}");
  // The full list is planted in one write: f0 to f999, each paired with its own index, so the
  // pairs at both ends show which one was dropped.
  Json full = Json::array();
  for (int i = 0; i < 1000; ++i) full.push_back(Json::array({"f" + std::to_string(i), i}));
  set("drive_uploads", full.dump());
  // With 1000 pairs stored, this one goes to the end and f0 leaves the front, so the list runs
  // from f1 to f1000.
  drive::note_upload(db(), "f1000", 1000);  // the 1001st pair
  auto pairs = drive::take_uploads(db());
  ASSERT_EQ(pairs.size(), 1000u);
  EXPECT_EQ(pairs.front(), (std::pair<std::string, std::int64_t>{"f1", 1}));
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::int64_t>{"f1000", 1000}));
}

// Order and duplicates survive reading. One element of the wrong type voids the whole list:
// ["a",1] yields no ids, not just "a".
TEST_F(BookkeepingTest, SelectedFolders) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, {}}, {R"(["b","a","b"])", {"b", "a", "b"}}, {"[]", {}}, {R"(["a",1])", {}}, {"{", {}},
  };
  for (const auto& c : cases) {
    // The absent case writes nothing, so it has to come first, before another case has stored the
    // key.
    if (c.stored) set("drive_folders", *c.stored);
    EXPECT_EQ(drive::selected_folders(db()), c.ids) << c.stored.value_or("(absent)");
  }
}

TEST_F(BookkeepingTest, AutomaticDetachAndQuitChoice) {
  // Only "1" turns sleep on; "true" does not. Hours accept a leading plus, but a trailing space, a
  // minus or a lone sign gives 0. So does 4294967296, which is one more than 32 bits can hold.
  // Reading does not limit the choice: a stored 3 comes back as 3.
  struct Get {
    std::string sleep, hours;
    bool want_sleep;
    std::uint32_t want_hours;
  } gets[] = {
      {"1", "4", true, 4},  {"true", "+4", false, 4},      {"0", "4 ", false, 0}, {"1", "-4", true, 0},
      {"1", "+", true, 0},  {"1", "4294967296", true, 0}, {"1", "3", true, 3},
  };
  for (const auto& g : gets) {
    set("drive_detach_sleep", g.sleep);
    set("drive_idle_hours", g.hours);
    auto a = drive::drive_get_auto(&state);
    EXPECT_EQ(a.sleep, g.want_sleep) << g.sleep;
    EXPECT_EQ(a.idle_hours, g.want_hours) << g.hours;
  }

  // The setter is stricter than the getter: it refuses 3, the value the last table row left in the
  // store, before writing the hours.
  EXPECT_EQ(error_of([&] { drive::drive_set_auto(&state, {true, 3}); }), drive::kChooseHours);
  EXPECT_EQ(get("drive_idle_hours"), "3");  // unchanged
  drive::drive_set_auto(&state, {false, 0});
  EXPECT_EQ(get("drive_detach_sleep"), "0");
  EXPECT_EQ(get("drive_idle_hours"), "0");
  drive::drive_set_auto(&state, {true, 8});
  EXPECT_EQ(drive::drive_get_auto(&state).to_json().dump(), R"({"sleep":true,"idleHours":8})");

  EXPECT_EQ(drive::drive_get_quit(&state), "ask");
  set("drive_on_quit", "Remove");
  // An unrecognised stored choice reads as "ask", the same as an absent key, whereas the setter
  // throws for that same text.
  EXPECT_EQ(drive::drive_get_quit(&state), "ask");
  EXPECT_EQ(error_of([&] { drive::drive_set_quit(&state, "Remove"); }), drive::kChooseQuit);
  drive::drive_set_quit(&state, "keep");
  EXPECT_EQ(drive::drive_get_quit(&state), "keep");

  // Without an open store these getters fall back to their defaults, while the setters throw so
  // that a lost change is noticed. A null state behaves like a closed one.
  state.close();
  EXPECT_EQ(drive::drive_get_quit(&state), "ask");
  EXPECT_EQ(drive::drive_get_auto(nullptr).idle_hours, 0u);
  EXPECT_EQ(error_of([&] { drive::drive_set_quit(&state, "ask"); }), "store not open");
  EXPECT_EQ(error_of([&] { drive::drive_set_auto(nullptr, {true, 1}); }), "store not open");
}

TEST_F(BookkeepingTest, StatusFoldersWarningAndTheNotice) {
  drive::DriveState drive;
  EXPECT_EQ(drive::drive_status(drive, state).to_json().dump(),
            R"({"supported":true,"attached":false,"mountpoint":null,"warned":false,"copiesOnDisk":false,"leftOnDisk":false})");
  // The flag lives in the store and not in the DriveState, which is why the status below reads
  // false again once the store is closed.
  drive::drive_set_warned(state);
  EXPECT_TRUE(drive::drive_status(drive, state).warned);

  drive::drive_set_folders(drive, state, {"b", "a", "b"});  // as given; no drive, no rebuild
  EXPECT_EQ(get("drive_folders"), R"(["b","a","b"])");
  EXPECT_EQ(drive::drive_get_folders(state), (std::vector<std::string>{"b", "a", "b"}));
  // Choosing no folders is stored as an explicit empty list; the key is not removed.
  drive::drive_set_folders(drive, state, {});
  EXPECT_EQ(get("drive_folders"), "[]");
  EXPECT_TRUE(drive::drive_open_files(drive).empty());

  set("drive_notice", R"([{"path":"/a.txt","program":"gedit"}])");
  EXPECT_EQ(drive::drive_take_notice(&state).to_json().dump(), R"({"files":[{"path":"/a.txt","program":"gedit"}]})");
  EXPECT_EQ(get("drive_notice"), "");
  EXPECT_TRUE(drive::drive_take_notice(&state).files.empty());
  set("drive_notice", "garbage");
  // An unreadable notice yields no files and is still reset, so it is not parsed again on the next
  // take.
  EXPECT_TRUE(drive::drive_take_notice(&state).files.empty());
  EXPECT_EQ(get("drive_notice"), "");

  state.close();
  EXPECT_FALSE(drive::drive_status(drive, state).warned);
  EXPECT_EQ(error_of([&] { drive::drive_set_warned(state); }), "store not open");
  // Reading the folders throws on a closed store, unlike taking the notice, which just returns no
  // files.
  EXPECT_EQ(error_of([&] { drive::drive_get_folders(state); }), "store not open");
  EXPECT_TRUE(drive::drive_take_notice(&state).files.empty());
}

TEST_F(BookkeepingTest, ActivityLogKeepsTheLatestChangeFirst) {
  drive::note_activity(db(), "a", std::string("a.txt"), "queued", "");
  drive::note_activity(db(), "b", std::string("b.txt"), "queued", "");
  drive::note_activity(db(), "zzz", std::nullopt, "sent", "");  // unknown id: nothing
  // Updates apply in order and each moves its entry to the front: a goes first, then b passes it,
  // giving b, a.
  drive::drive_activity_update(state, {{"a", "attention", "quota full"}, {"b", "sent", ""}});
  auto log = drive::drive_activity(state);
  ASSERT_THAT(ids_of(log), ElementsAre("b", "a"));  // the batch's last update first
  EXPECT_EQ(log[1].name, "a.txt");                  // kept by an update without a name
  EXPECT_EQ(log[1].state, "attention");
  EXPECT_EQ(log[1].why, "quota full");
  EXPECT_THAT(log[1].at, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  drive::note_activity(db(), "a", std::string("renamed.txt"), "queued", "");
  EXPECT_THAT(ids_of(drive::read_activity(db())), ElementsAre("a", "b"));  // one entry per id

  // Stored form: keys in their order; a missing "why" reads empty, a missing "name" makes
  // the whole log unreadable (and the next note starts afresh).
  EXPECT_THAT(*get("drive_activity"), ::testing::StartsWith(R"([{"id":"a","name":"renamed.txt","state":"queued","why":"","at":")"));
  set("drive_activity", R"([{"id":"x","name":"x","state":"sent","at":"t","extra":1}])");
  EXPECT_EQ(drive::read_activity(db()), (std::vector<drive::Activity>{{"x", "x", "sent", "", "t"}}));
  set("drive_activity", R"([{"id":"x","state":"sent","at":"t"}])");
  EXPECT_TRUE(drive::read_activity(db()).empty());

  // Clearing writes an empty list, where taking uploads or a notice leaves an empty text.
  drive::drive_activity_clear(state);
  EXPECT_EQ(get("drive_activity"), "[]");
  EXPECT_TRUE(drive::drive_activity(state).empty());
  state.close();
  EXPECT_EQ(error_of([&] { drive::drive_activity(state); }), "store not open");
  // Even a batch with no updates needs an open store.
  EXPECT_EQ(error_of([&] { drive::drive_activity_update(state, {}); }), "store not open");
}

TEST_F(BookkeepingTest, ActivityLogIsCappedAtTwoHundred) {
  // Each new entry goes to the front, so the log now runs from f199 down to f0, and f0 is next to
  // fall off.
  for (int i = 0; i < 200; ++i) drive::note_activity(db(), "f" + std::to_string(i), std::string("n"), "queued", "");
  // The update moves f0 from the back to the front, which leaves f1 as the oldest and the count at
  // 200.
  drive::note_activity(db(), "f0", std::nullopt, "sent", "");  // already there: nothing dropped
  auto log = drive::read_activity(db());
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().id, "f0");
  EXPECT_EQ(log.back().id, "f1");
  // A new id would make 201 entries, so f1 is dropped and f2 becomes the last.
  drive::note_activity(db(), "new", std::string("n"), "queued", "");
  log = drive::read_activity(db());
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().id, "new");
  EXPECT_EQ(log.back().id, "f2");  // the oldest change fell off
}

}  // namespace
