// The offline address book: pending marks, promotion, the reconcile with the service's set
// and the contact keys with Unicode lower-casing.
#include <sqlite3.h>

#include "store/offline_fixture.h"
#include "store/contacts.h"
#include "store/deletion_log.h"

namespace {

using offline_test::StoreFixture;

// Checks the contact and contact key tables by calling the store functions directly on the
// fixture's open database. Contacts change one at a time or through a reconcile, which takes the
// server's set as the truth except for rows still marked pending. Contact keys are replaced as a
// whole list under lower-cased addresses. Both bulk operations must apply fully or not at all, and
// they leave one record in the deletion log when they remove rows, which many tests read to see
// what was deleted.
class Contacts : public StoreFixture {
 protected:
  std::vector<store::ContactRow> rows() { return store::list_contacts(db()); }
  // Searches the full list and returns a copy, or nullopt when the id is absent. Tests that use ->
  // on the result rely on the row being there.
  std::optional<store::ContactRow> row(const std::string& id) {
    for (auto& r : rows())
      if (r.id == id) return r;
    return std::nullopt;
  }
  // Counts log records, not deleted contacts: one record can stand for many rows through its own
  // `rows` field.
  std::int64_t deletion_records(const char* what) {
    return db().query_int("SELECT count(*) FROM deletion_log WHERE what=?1", what);
  }
};

TEST_F(Contacts, ListIsNewestUpdatedAtFirst) {
  // The older row goes in first, so a list in insertion order would fail the checks below.
  store::upsert_contact(db(), "a", "ba", "2024-05-01T09:00:00Z", false);
  store::upsert_contact(db(), "b", "bb", "2024-05-02T10:00:00Z", true);
  auto list = rows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_TRUE(list[0].pending);
  EXPECT_EQ(list[1].id, "a");
  EXPECT_FALSE(list[1].pending);
  EXPECT_EQ(store::to_json(list[0]),
            (nlohmann::ordered_json{{"id", "b"}, {"blob", "bb"}, {"updatedAt", "2024-05-02T10:00:00Z"}, {"pending", true}}));
}

TEST_F(Contacts, OfflineCreateEditDeleteWithPendingMarks) {
  store::upsert_contact(db(), "local:1", "v1", "t1", true);
  // An upsert under an existing id overwrites the blob and leaves a single row.
  store::upsert_contact(db(), "local:1", "v2", "t2", true);
  EXPECT_EQ(row("local:1")->blob, "v2");
  EXPECT_TRUE(row("local:1")->pending);
  store::upsert_contact(db(), "s1", "x", "t", true);
  store::clear_contact_pending(db(), "s1");
  EXPECT_FALSE(row("s1")->pending);
  // Clearing or deleting an unknown id is a silent no-op, not an error.
  store::clear_contact_pending(db(), "nobody");
  store::delete_contact(db(), "s1");
  store::delete_contact(db(), "nobody");
  EXPECT_FALSE(row("s1"));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Contacts, PromotionReplacesARowAlreadyUnderTheServerId) {
  store::upsert_contact(db(), "local:1", "mine", "t2", true);
  store::upsert_contact(db(), "srv", "theirs", "t1", false);
  // The promoted row takes over the server id, and the row that held it is dropped. The local
  // content wins, and the pending mark goes because the contact now exists on the server.
  store::promote_contact(db(), "local:1", "srv");
  auto list = rows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "srv");
  EXPECT_EQ(list[0].blob, "mine");
  EXPECT_FALSE(list[0].pending);
  // Promoting an id that has no row must not create one under the server id.
  store::promote_contact(db(), "local:404", "other");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_FALSE(row("other"));
}

TEST_F(Contacts, ReconcileKeepsPendingRowsAndDeletesTheRest) {
  store::upsert_contact(db(), "p", "local edit", "t-local", true);
  store::upsert_contact(db(), "gone", "g", "t", false);
  store::upsert_contact(db(), "kept", "old", "t0", false);
  // The set covers each case: "p" is known to the server but pending, so the local edit wins;
  // "kept" is overwritten; "fresh" is added; "gone" is missing from the set and not pending, so it
  // is deleted.
  store::reconcile_contacts(db(), {{"p", "server", "t-server"}, {"kept", "new", "t1"}, {"fresh", "f", "t2"}});
  EXPECT_EQ(row("p")->blob, "local edit");
  EXPECT_EQ(row("p")->updated_at, "t-local");
  EXPECT_TRUE(row("p")->pending);
  EXPECT_EQ(row("kept")->blob, "new");
  EXPECT_EQ(row("kept")->updated_at, "t1");
  EXPECT_FALSE(row("fresh")->pending);
  EXPECT_FALSE(row("gone"));
  auto log = store::recent_deletions(db(), 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "contact");
  EXPECT_EQ(log[0].rows, 1);
  EXPECT_EQ(log[0].reason, "replace");
  EXPECT_EQ(log[0].detail, "no longer on the server");
}

TEST_F(Contacts, ReconcileWithAnEmptySetKeepsOnlyPendingRows) {
  store::upsert_contact(db(), "p", "b", "t", true);
  store::upsert_contact(db(), "a", "b", "t", false);
  store::upsert_contact(db(), "b", "b", "t", false);
  // An empty set is valid input and means the server has no contacts, so both rows that aren't
  // pending go, logged as one record with a count of 2.
  store::reconcile_contacts(db(), {});
  auto list = rows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "p");
  EXPECT_EQ(store::recent_deletions(db(), 10).at(0).rows, 2);
}

// Rows that are only written again with the same id must not count as deletions, and a reconcile
// that deletes nothing must not add a record with a count of 0.
TEST_F(Contacts, ReconcileOfTheSameSetDeletesNothingAndLogsNothing) {
  store::reconcile_contacts(db(), {{"a", "1", "t"}, {"b", "2", "t"}});
  store::reconcile_contacts(db(), {{"a", "1", "t"}, {"b", "2", "t"}});
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(deletion_records("contact"), 0);
}

TEST_F(Contacts, FailureInTheMiddleOfAReconcileLeavesTheTableAsBefore) {
  store::upsert_contact(db(), "a", "old-a", "t", false);
  store::upsert_contact(db(), "b", "old-b", "t", false);
  // The trigger makes the insert of one chosen id fail partway through the set. Being TEMP, it
  // belongs to this connection and is not written to the database file.
  db().exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON contacts WHEN NEW.id = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  // RAISE(ABORT) undoes only the statement it stops, so getting "old-a" back and losing "c" again
  // depends on rolling back a transaction around the whole reconcile.
  EXPECT_EQ(error_of([&] { store::reconcile_contacts(db(), {{"a", "new-a", "t2"}, {"c", "c", "t"}, {"boom", "x", "t"}}); }),
            "boom refused");
  auto list = rows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(row("a")->blob, "old-a");
  EXPECT_EQ(row("b")->blob, "old-b");
  // A transaction left open after the error would draw later writes on this connection into it.
  EXPECT_FALSE(db().in_transaction());
}

// As many ids as one statement binds, and more: the same outcome as a small set.
TEST_F(Contacts, ReconcileAboveTheBindLimitKeepsTheSetAndDeletesTheRest) {
  // Passing -1 reads the limit without changing it, so the test follows whatever this SQLite build
  // allows.
  const int limit = sqlite3_limit(db().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  store::upsert_contact(db(), "old", "o", "t", false);
  store::upsert_contact(db(), "mine", "m", "t", true);
  store::upsert_contact(db(), "c7", "stale", "t0", false);
  // The first size fills one statement's bindings exactly and the second goes past them, which a
  // single list of bound ids could not hold.
  for (int n : {limit, limit + 2}) {
    SCOPED_TRACE(n);
    std::vector<store::ContactRowInput> set;
    for (int i = 0; i < n; ++i) set.push_back({"c" + std::to_string(i), "b", "t"});
    store::reconcile_contacts(db(), set);
    // "mine" is pending and so not counted, which makes the total exactly n once "old" is gone.
    EXPECT_EQ(db().query_int("SELECT count(*) FROM contacts WHERE pending = 0"), n);
    EXPECT_EQ(row("c7")->blob, "b");
    EXPECT_TRUE(row("mine")->pending);
    EXPECT_FALSE(row("old"));
  }
  // The first reconcile took "old"; the second, a larger set, took nothing.
  auto log = store::recent_deletions(db(), 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rows, 1);
  std::vector<store::ContactRowInput> fewer;
  // One id fewer than the last set. With a limit of 100 the table holds c0 to c101 and this set
  // holds c0 to c100, so only c101 is deleted, while the last id kept still lies past the first
  // 100.
  for (int i = 0; i < limit + 1; ++i) fewer.push_back({"c" + std::to_string(i), "b", "t"});
  store::reconcile_contacts(db(), fewer);
  log = store::recent_deletions(db(), 10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rows, 1);  // c<limit+1>
  EXPECT_EQ(log[0].detail, "no longer on the server");
  EXPECT_FALSE(row("c" + std::to_string(limit + 1)));
  EXPECT_TRUE(row("c" + std::to_string(limit)));
}

TEST(UnicodeLower, FullMappingIndependentOfLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alice@Example.COM", "alice@example.com"},
      {"ÉLODIE@ÉCOLE.FR", "élodie@école.fr"},
      {"ΟΔΥΣΣΕΥΣ@x.gr", "οδυσσευς@x.gr"},  // final sigma before "@"
      {"İ", "i\xCC\x87"},                   // dotted capital I: i + combining dot above
      {"STRASSE", "strasse"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(store::unicode_lower(in), want) << in;
}

TEST_F(Contacts, KeysAreStoredAndFoundUnderTheLowerCasedAddress) {
  // Addresses are folded both when stored and when looked up, so any mix of case finds the key.
  // The direct query at the end confirms the stored form, which the lookups alone would not show.
  store::replace_contact_keys(db(), {{"Émile@Example.ORG", "KEY-E"}, {"bob@x", "KEY-B"}});
  EXPECT_EQ(store::get_contact_key(db(), "émile@example.org"), "KEY-E");
  EXPECT_EQ(store::get_contact_key(db(), "ÉMILE@EXAMPLE.ORG"), "KEY-E");
  EXPECT_EQ(store::get_contact_key(db(), "BoB@X"), "KEY-B");
  EXPECT_EQ(store::get_contact_key(db(), "nobody@x"), std::nullopt);
  EXPECT_EQ(db().query_opt_text("SELECT email FROM contact_keys WHERE public_key='KEY-E'"), "émile@example.org");
}

TEST_F(Contacts, KeyReplacementDropsEmptyKeysAndLaterDuplicatesWin) {
  store::replace_contact_keys(db(), {{"a@x", "A1"}, {"b@x", "B1"}});
  // "B@x" and "b@X" fold to the same address, so they compete for one row and the later key, B3,
  // stays. An empty key is not stored, which leaves a@x without one.
  store::replace_contact_keys(db(), {{"a@x", ""}, {"B@x", "B2"}, {"b@X", "B3"}});
  EXPECT_EQ(store::get_contact_key(db(), "a@x"), std::nullopt);
  EXPECT_EQ(store::get_contact_key(db(), "b@x"), "B3");
  auto log = store::recent_deletions(db(), 10);
  ASSERT_EQ(log.size(), 1u);  // the first replacement removed nothing and logged nothing
  EXPECT_EQ(log[0].what, "contact_key");
  // Both old rows count as removed, even though b@x returns with a new key, because the old list
  // is cleared as a whole.
  EXPECT_EQ(log[0].rows, 2);
  EXPECT_EQ(log[0].reason, "replace");
  EXPECT_EQ(log[0].detail, "refreshed from server");
}

TEST_F(Contacts, EmptyKeyListEmptiesTheTable) {
  store::replace_contact_keys(db(), {{"a@x", "A"}, {"b@x", "B"}, {"c@x", "C"}});
  store::replace_contact_keys(db(), {});
  EXPECT_EQ(db().query_int("SELECT count(*) FROM contact_keys"), 0);
  EXPECT_EQ(store::recent_deletions(db(), 1).at(0).rows, 3);
}

TEST_F(Contacts, FailedKeyReplacementKeepsThePreviousKeys) {
  store::replace_contact_keys(db(), {{"a@x", "A"}});
  // The trigger matches the lower-cased address, so it fires for "BAD@x" only because folding
  // happens before the insert.
  db().exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON contact_keys WHEN NEW.email = 'bad@x' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { store::replace_contact_keys(db(), {{"c@x", "C"}, {"BAD@x", "B"}}); }), "refused");
  EXPECT_EQ(store::get_contact_key(db(), "a@x"), "A");
  EXPECT_EQ(store::get_contact_key(db(), "c@x"), std::nullopt);
  // The log record belongs to the same transaction as the deletion, so a failed replacement must
  // not leave a record of keys that are still there.
  EXPECT_EQ(deletion_records("contact_key"), 0);
}

}  // namespace
