// The outbox table: row order and ids, attempts, the stamp, look-ups by file and the
// rewriters of queued upload payloads.
#include <regex>

#include "store/offline_fixture.h"
#include "store/offline_queue.h"
#include "store/outbox.h"

namespace {

using offline_test::StoreFixture;

// Checks the table of queued operations, from single rows up to the routines that rewrite upload
// payloads in place. The fixture tests enqueue rows, call a routine and read the table back in row
// order, because both the answer and the stored text matter. The payload readers and the kind
// check need no database and are plain tests. Routines differ on a payload they cannot read: the
// look-up by file fails with the database's error, while the id collection and the rewriters pass
// over it.
class Outbox : public StoreFixture {};

TEST_F(Outbox, EmptyTableListsNothingAndStampsZero) {
  EXPECT_TRUE(store::list_outbox(db()).empty());
  // The stamp is a pair of the highest row id present and the number of rows, so an empty table
  // gives 0 and 0.
  EXPECT_EQ(store::outbox_stamp(db()), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(Outbox, RowsKeepEnqueueOrderAndIdsAreNeverReused) {
  store::enqueue(db(), "a1", "flag", R"({"id":"m1","flag":"red"})");
  store::enqueue(db(), "a2", "trash", R"({"id":"m2"})");
  auto rows = store::list_outbox(db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].op_id, "a1");
  EXPECT_EQ(rows[0].kind, "flag");
  EXPECT_EQ(rows[0].payload_json, R"({"id":"m1","flag":"red"})");
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_FALSE(rows[0].last_attempt_at);
  EXPECT_EQ(rows[1].op_id, "a2");
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_EQ(db().query_opt_text("SELECT created_at FROM outbox WHERE id=?1", rows[0].id),
            std::to_string(offline_test::kT0));

  // The row deleted is the one with the highest id. That is the telling case, since SQLite without
  // AUTOINCREMENT would give the next row the highest remaining id plus one, which is the deleted
  // id again.
  const std::int64_t newest = rows[1].id;
  EXPECT_EQ(store::delete_outbox_row(db(), newest), 1);
  EXPECT_EQ(store::outbox_stamp(db()), std::make_pair(rows[0].id, std::int64_t{1}));
  store::enqueue(db(), "a3", "restore", R"({"id":"m3"})");
  auto after = store::list_outbox(db());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_GT(after[1].id, newest);
  EXPECT_EQ(store::outbox_stamp(db()), std::make_pair(after[1].id, std::int64_t{2}));
}

TEST_F(Outbox, BumpCountsAttemptsAndStampsTimeButNotTheStamp) {
  store::enqueue(db(), "a1", "flag", "{}");
  auto id = store::list_outbox(db())[0].id;
  auto stamp = store::outbox_stamp(db());
  // Moving the clock before the bumps keeps the attempt time, kT0 + 42, apart from the creation
  // time kT0.
  clock().advance(std::chrono::seconds(42));
  store::bump_outbox_attempt(db(), id);
  store::bump_outbox_attempt(db(), id);
  auto row = store::list_outbox(db())[0];
  EXPECT_EQ(row.attempts, 2);
  EXPECT_EQ(row.last_attempt_at, std::to_string(offline_test::kT0 + 42));
  // Bumping changes neither the highest id nor the row count, so anyone comparing stamps sees no
  // change after a retry.
  EXPECT_EQ(store::outbox_stamp(db()), stamp);
  store::bump_outbox_attempt(db(), id + 100);  // no such row: no error
  EXPECT_EQ(store::list_outbox(db())[0].attempts, 2);
}

TEST_F(Outbox, OpIdLookUp) {
  store::enqueue(db(), "abc", "flag", "{}");
  auto id = store::list_outbox(db())[0].id;
  EXPECT_EQ(store::outbox_op_id(db(), id), "abc");
  EXPECT_EQ(store::outbox_op_id(db(), id + 1), std::nullopt);
}

TEST_F(Outbox, EntryJsonCarriesAllSixNames) {
  store::enqueue(db(), "abc", "flag", R"({"id":"m"})");
  auto j = store::to_json(store::list_outbox(db())[0]);
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["opId"], "abc");
  EXPECT_EQ(j["kind"], "flag");
  EXPECT_EQ(j["payloadJson"], R"({"id":"m"})");
  EXPECT_EQ(j["attempts"], 0);
  EXPECT_TRUE(j["lastAttemptAt"].is_null());
  EXPECT_TRUE(j["id"].is_number_integer());
}

TEST_F(Outbox, FileOpsFindQueuedUploadsAndReplacesOfOneFile) {
  store::enqueue(db(), "o1", "file_upload", R"({"id":"f1","parentId":"p"})");
  store::enqueue(db(), "o2", "file_rename", R"({"id":"f1","headersBlob":"h"})");
  store::enqueue(db(), "o3", "file_blob_replace", R"({"id":"f1","expectedVersion":2})");
  store::enqueue(db(), "o4", "file_upload", R"({"id":"f2"})");
  // The rename o2 names the same file but is left out, and o4 is an upload of another file. What
  // remains comes back in row order.
  auto ops = store::outbox_file_ops(db(), "f1");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].op_id, "o1");
  EXPECT_EQ(ops[1].op_id, "o3");
  EXPECT_TRUE(store::outbox_file_ops(db(), "f9").empty());
}

TEST_F(Outbox, FileOpsFailWithTheDatabasesJsonErrorOnABrokenUploadPayload) {
  // The payload is read by SQLite's own JSON functions, so one broken upload row makes the look-up
  // for any file fail, not just for the file it was meant for.
  store::enqueue(db(), "o1", "file_upload", "{not json");
  EXPECT_EQ(error_of([&] { store::outbox_file_ops(db(), "f1"); }), "malformed JSON");
}

TEST_F(Outbox, PendingFileIdsReadFileKindsOnly) {
  store::enqueue(db(), "o1", "file_trash", R"({"id":"t1"})");
  store::enqueue(db(), "o2", "FILE_MOVE", R"({"id":"t2","parentId":"x"})");  // LIKE ignores ASCII case
  // In a LIKE pattern a bare underscore matches any one character, so 'file_%' would accept filex
  // too. The id no1 must stay out, which needs the underscore matched literally.
  store::enqueue(db(), "o3", "filex", R"({"id":"no1"})");
  store::enqueue(db(), "o4", "flag", R"({"id":"no2"})");
  // This row and the next two hold a number as id, text that is not JSON, and an array. They are
  // skipped without an error, and the second t1 further down merges into the set.
  store::enqueue(db(), "o5", "file_upload", R"({"id":7})");
  store::enqueue(db(), "o6", "file_upload", "not json");
  store::enqueue(db(), "o7", "file_upload", R"(["id"])");
  store::enqueue(db(), "o8", "file_delete", R"({"id":"t1"})");
  EXPECT_EQ(store::pending_file_ids(db()), (std::set<std::string>{"t1", "t2"}));
}

// The one reader of file payloads: the file an operation belongs to and a replacement's
// expected version, none for anything else.
TEST(OutboxPayloads, TheFileIdAndTheExpectedVersionAreReadOrNone) {
  struct Case {
    const char* payload;
    std::optional<std::string> id;
    std::optional<std::int64_t> version;
  } cases[] = {
      {R"({"expectedVersion":4,"id":"f1","sizeBytes":3})", "f1", 4},
      {R"({ "id" : "local:a", "expectedVersion": null })", "local:a", std::nullopt},
      {R"({"id":7,"expectedVersion":-2})", std::nullopt, -2},
      {R"({"id":"f","expectedVersion":1.5})", "f", std::nullopt},
      {R"({"id":"f","expectedVersion":18446744073709551615})", "f", std::nullopt},
      {R"(["id","f"])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  // Both readers run on every payload, since one value may be readable while the other is not. The
  // value 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, and must give
  // none instead of wrapping to -1. A fraction gives none too, while -2 passes because no range is
  // checked.
  for (const auto& c : cases) {
    EXPECT_EQ(store::payload_file_id(c.payload), c.id) << c.payload;
    EXPECT_EQ(store::payload_expected_version(c.payload), c.version) << c.payload;
  }
}

TEST_F(Outbox, RenameRewritesEveryQueuedUploadOfTheFileCompactlyWithSortedKeys) {
  store::enqueue(db(), "o1", "file_upload", R"({ "parentId": "p", "id": "f1", "sizeBytes": 5, "headersBlob": "old" })");
  store::enqueue(db(), "o2", "file_rename", R"({"id":"f1","headersBlob":"old"})");
  store::enqueue(db(), "o3", "file_upload", R"({"id":"f1","zeta":{"b":1,"a":[1, 2]},"headersBlob":"old"})");
  store::enqueue(db(), "o4", "file_upload", R"({"id":"f2","headersBlob":"old"})");
  // The answer pairs each op id with its new payload, in row order. Rewriting parses the text and
  // writes it again, and nlohmann's default object type sorts its keys: spaces vanish and a comes
  // before b inside zeta as well, while arrays keep their order.
  auto pairs = store::rename_queued_upload(db(), "f1", "new");
  const std::string p1 = R"({"earlierManifests":["old"],"headersBlob":"new","id":"f1","parentId":"p","sizeBytes":5})";
  const std::string p3 = R"({"earlierManifests":["old"],"headersBlob":"new","id":"f1","zeta":{"a":[1,2],"b":1}})";
  EXPECT_EQ(pairs, (store::RewrittenOps{{"o1", p1}, {"o3", p3}}));
  auto rows = store::list_outbox(db());
  EXPECT_EQ(rows[0].payload_json, p1);
  EXPECT_EQ(rows[1].payload_json, R"({"id":"f1","headersBlob":"old"})");
  EXPECT_EQ(rows[2].payload_json, p3);
  EXPECT_EQ(rows[3].payload_json, R"({"id":"f2","headersBlob":"old"})");
}

// A try under a manifest the upload had may have made the file on the service: the rename
// keeps each one once, the newest 32, never the new manifest itself.
TEST_F(Outbox, RenameKeepsTheManifestsTheUploadHadBefore) {
  std::string many;
  // Builds the quoted list m0 to m39, with a comma before each name but the first.
  for (int i = 0; i < 40; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  const struct {
    std::string payload;
    std::string rewritten;
  } cases[] = {
      {R"({"id":"f1","headersBlob":"b","earlierManifests":["a"]})", R"({"earlierManifests":["a","b"],"headersBlob":"c","id":"f1"})"},
      {R"({"id":"f1","headersBlob":"a","earlierManifests":["a","c",7,""]})", R"({"earlierManifests":["a"],"headersBlob":"c","id":"f1"})"},
      {R"({"id":"f1","headersBlob":"c"})", R"({"headersBlob":"c","id":"f1"})"},
      {R"({"id":"f1","earlierManifests":"a"})", R"({"headersBlob":"c","id":"f1"})"},
      {R"({"id":"f1","headersBlob":"m40","earlierManifests":[)" + many + "]}", ""},
  };
  // In the second case the list a, c, 7 and an empty string shrinks to a: c is the new manifest, 7
  // is not a string, empty names are dropped and the current a is already there. When nothing is
  // left to keep, as in the third and fourth cases, the key is absent instead of holding an empty
  // array.
  for (const auto& c : cases) {
    // Clears the row of the previous case, so that exactly one upload is rewritten each time. On
    // the first pass there is nothing to delete.
    store::delete_outbox_op(db(), "o1");
    store::enqueue(db(), "o1", "file_upload", c.payload);
    auto pairs = store::rename_queued_upload(db(), "f1", "c");
    ASSERT_EQ(pairs.size(), 1u) << c.payload;
    if (!c.rewritten.empty()) {
      EXPECT_EQ(pairs[0].second, c.rewritten) << c.payload;
      continue;
    }
    // An empty expected text marks the long case, which is checked by its size and ends. The 40
    // listed names and the current m40 make 41; keeping 32 drops the oldest nine, m0 to m8, so the
    // list runs from m9 to m40.
    auto kept = nlohmann::json::parse(pairs[0].second)["earlierManifests"];
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept.front(), "m9");
    EXPECT_EQ(kept.back(), "m40");
  }
}

TEST_F(Outbox, RebaseSetsTheExpectedVersionOfQueuedReplacesOnly) {
  store::enqueue(db(), "o1", "file_upload", R"({"id":"f1"})");
  store::enqueue(db(), "o2", "file_blob_replace", R"({"id":"f1","sizeBytes":3,"expectedVersion":1})");
  // The upload of the same file is missing from the answer: it has no version to expect, and only
  // the replacement gets the 4.
  EXPECT_EQ(store::rebase_blob_replaces(db(), "f1", 4),
            (store::RewrittenOps{{"o2", R"({"expectedVersion":4,"id":"f1","sizeBytes":3})"}}));
}

TEST_F(Outbox, RewritersSkipPayloadsTheyCannotRead) {
  // All but the first are valid JSON, yet none is an object with the exact string f1 under id. F1
  // shows that ids are compared with case.
  const std::vector<std::string> unreadable = {
      "{broken", R"({"id":1})", R"({"id":null})", R"(["f1"])", R"("f1")", R"({"id":"F1"})", R"({"parentId":"f1"})",
  };
  for (const auto& p : unreadable) store::enqueue(db(), "o", "file_upload", p);
  store::enqueue(db(), "k", "File_upload", R"({"id":"f1"})");  // kinds match exactly
  EXPECT_TRUE(store::rename_queued_upload(db(), "f1", "h").empty());
  EXPECT_TRUE(store::rebase_blob_replaces(db(), "f1", 1).empty());
  auto rows = store::list_outbox(db());
  for (std::size_t i = 0; i < unreadable.size(); ++i) EXPECT_EQ(rows[i].payload_json, unreadable[i]);
}

TEST_F(Outbox, RewriteOfAFileWithoutQueuedUploadsWritesNothing) {
  store::enqueue(db(), "o1", "file_upload", R"({"id": "f2"})");
  EXPECT_TRUE(store::rename_queued_upload(db(), "f1", "h").empty());
  // The space after the colon is the evidence: a payload that had been parsed and written again
  // would have lost it.
  EXPECT_EQ(store::list_outbox(db())[0].payload_json, R"({"id": "f2"})");
}

TEST_F(Outbox, DeleteByOpIdRemovesEveryRowOfThatOperation) {
  store::enqueue(db(), "same", "flag", "{}");
  store::enqueue(db(), "same", "flag", "{}");
  store::enqueue(db(), "other", "flag", "{}");
  // Op ids are not unique in the table, so the answer is a count of rows and can exceed one.
  EXPECT_EQ(store::delete_outbox_op(db(), "same"), 2);
  EXPECT_EQ(store::list_outbox(db()).size(), 1u);
}

// --- the offline queue routines

TEST_F(Outbox, EnqueueOpAnswersFreshLowerHexIdsInRowOrder) {
  auto a = store::enqueue_op(db(), nullptr, "flag", R"({"id":"m","flag":"red"})");
  auto b = store::enqueue_op(db(), nullptr, "no_such_kind", "not json at all");
  // The ids have 32 lower-case hex digits, and regex_match has to cover the whole text, so a
  // longer id fails too. The second call shows that neither the kind nor the payload is checked
  // when an operation is queued.
  const std::regex hex("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_TRUE(std::regex_match(b, hex)) << b;
  EXPECT_NE(a, b);
  auto rows = store::list_outbox(db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].op_id, a);
  EXPECT_EQ(rows[1].op_id, b);
  EXPECT_EQ(rows[1].kind, "no_such_kind");
  EXPECT_EQ(rows[1].payload_json, "not json at all");
}

TEST_F(Outbox, EnqueueOpFailureAnswersTheStoreErrorAndInsertsNothing) {
  // RAISE(ABORT) undoes the insert and hands its text to the caller as the error message. A TEMP
  // trigger belongs to this connection and is not written into the store's own schema.
  db().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(error_of([&] { store::enqueue_op(db(), nullptr, "flag", "{}"); }), "disk says no");
  EXPECT_EQ(db().query_int("SELECT count(*) FROM outbox"), 0);
}

TEST_F(Outbox, RemoveOpOfAMissingRowIsNoError) {
  auto op = store::enqueue_op(db(), nullptr, "flag", "{}");
  auto id = store::list_outbox(db())[0].id;
  // Removing an id that was not given out must neither throw nor touch the row that is there.
  store::remove_op(db(), nullptr, id + 5);
  EXPECT_EQ(store::list_outbox(db()).size(), 1u);
  store::remove_op(db(), nullptr, id);
  EXPECT_TRUE(store::list_outbox(db()).empty());
  (void)op;
}

TEST(FlushedByTs, ExactlyThePagesOwnKinds) {
  for (const char* k : {"compose", "board_send", "board_mark_read", "file_upload", "file_blob_replace",
                        "contact_create", "contact_update", "contact_delete"}) {
    EXPECT_TRUE(store::flushed_by_ts(k)) << k;
  }
  // The comparison is exact: different case, a trailing space and the empty string all fail, and
  // so does mark_read without its board_ prefix.
  for (const char* k : {"send", "flag", "file_rename", "COMPOSE", "File_upload", "compose ", "", "mark_read"}) {
    EXPECT_FALSE(store::flushed_by_ts(k)) << k;
  }
}

}  // namespace
