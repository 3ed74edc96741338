// The offline commands through the dispatcher: argument keys, defaults, results, "store not
// open", and the spool commands that answer as they do without a spool.
#include <regex>

#include "app/commands.h"
#include "store/offline_fixture.h"
#include "spool/spool.h"
#include "store/state.h"

namespace {

// Runs offline commands by name and JSON arguments, as a client would, and checks the answer or
// error text that comes back. The fixture registers the commands once and points the services at
// its own store and spool. Each call then goes through a fresh dispatcher, so what one command
// leaves for the next lives in the fixture's members. The store starts closed, and a test must
// call open_store() before it expects stored data; several tests use the closed state on purpose
// to see what is checked first.
class InlineTasks final : public ipc::TaskRunner {
 public:
  // Runs the task on the calling thread before returning, so work handed to this runner is
  // finished when spawn() comes back, and an exception from it reaches the caller.
  void spawn(std::function<void()> task) override { task(); }
};

// Tests talk to the commands through ok() and err(), which also assert which of the two outcomes
// they got.
class OfflineCommands : public offline_test::StoreFixture {
 protected:
  OfflineCommands() {
    app::register_offline_commands(registry_);
    // services_ keeps plain addresses of members of this same fixture, so they stay valid for as
    // long as the fixture lives.
    services_.store = &store_;
    services_.spool = &spool_;
  }
  // Until this runs, store_ has no database installed and store commands answer "store not open".
  void open_store() { store_.install(store::open(dir() / "cmd.db", store_test::test_key(3))); }
  ipc::Answer call(const std::string& name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    ipc::Dispatcher d(registry_, services_, tasks_);
    return d.call(name, args);
  }
  // Uses EXPECT, not ASSERT, so a failed command is reported with its name and the test goes on
  // with the error value in place of a result.
  nlohmann::ordered_json ok(const std::string& name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string err(const std::string& name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
    // A string error is returned without JSON quotes, so tests can compare plain text; anything
    // else comes back as its JSON dump.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  ipc::Registry registry_;
  store::StoreState store_;
  spool::SpoolState spool_;
  ipc::Services services_;
  InlineTasks tasks_;
};

using json = nlohmann::ordered_json;

// The arguments are complete and well formed, so a decoding error can't hide the answer under
// test. Even contentB64 must be real base64: "AQI=" decodes to the bytes 1 and 2.
TEST_F(OfflineCommands, EveryStoreCommandAnswersStoreNotOpenWhileClosed) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"store_list_outbox", json::object()},
      {"outbox_enqueue", {{"kind", "flag"}, {"payloadJson", "{}"}}},
      {"outbox_remove", {{"id", 1}}},
      {"outbox_bump", {{"id", 1}}},
      {"store_list_contacts", json::object()},
      {"store_upsert_contact", {{"id", "a"}, {"blob", "b"}, {"updatedAt", "t"}, {"pending", true}}},
      {"store_delete_contact", {{"id", "a"}}},
      {"store_clear_contact_pending", {{"id", "a"}}},
      {"store_promote_contact", {{"localId", "a"}, {"serverId", "b"}}},
      {"store_reconcile_contacts", {{"rows", json::array()}}},
      {"store_sync_contact_keys", {{"keys", json::array()}}},
      {"store_log_doc_edit", {{"fileId", "f"}, {"baseVersion", 1}, {"device", "d"}}},
      {"store_mark_doc_edits_synced", {{"fileId", "f"}, {"newVersion", 2}}},
      {"store_doc_edits", {{"fileId", "f"}}},
      {"store_list_boards", json::object()},
      {"store_upsert_board",
       {{"board", {{"id", "b"}, {"state", "active"}, {"createdAt", "c"}, {"unread", 0}, {"membersJson", "[]"}}}}},
      {"store_delete_board", {{"id", "b"}}},
      {"store_prune_boards", {{"keepIds", json::array()}}},
      {"store_list_board_messages", {{"boardId", "b"}}},
      {"store_set_board_message_status", {{"id", "m"}, {"isRead", true}, {"readByJson", nullptr}}},
      {"store_board_message_ids", {{"boardId", "b"}}},
      {"store_mark_board_read", {{"boardId", "b"}}},
      {"store_board_unread_total", json::object()},
      {"store_board_attachment", {{"id", "a"}}},
      {"store_put_board_attachment",
       {{"id", "a"}, {"boardMessageId", "m"}, {"filename", "f"}, {"mime", "x/y"}, {"contentB64", "AQI="}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), "store not open") << name;
}

TEST_F(OfflineCommands, ClosedStoreAnswersWithoutTakingTheSpoolLock) {
  // Held by this thread: a command that reached for the spool would never return.
  std::lock_guard held(spool_.mu);
  EXPECT_EQ(err("outbox_enqueue", {{"kind", "flag"}, {"payloadJson", "{}"}}), "store not open");
  EXPECT_EQ(err("outbox_remove", {{"id", 1}}), "store not open");
}

// Nothing here sets up a spool in spool_, and the answers must be the same before and after the
// store opens: true for sending_ready, null for the other two.
TEST_F(OfflineCommands, SpoolCommandsAnswerAsWithoutASpool) {
  EXPECT_EQ(ok("sending_ready"), true);
  EXPECT_TRUE(ok("sending_done").is_null());
  EXPECT_TRUE(ok("app_foreground", {{"on", true}}).is_null());
  open_store();
  EXPECT_EQ(ok("sending_ready"), true);
  EXPECT_TRUE(ok("app_foreground", {{"on", false}}).is_null());
}

TEST_F(OfflineCommands, QueueEnqueueListBumpRemove) {
  open_store();
  auto a = ok("outbox_enqueue", {{"kind", "flag"}, {"payloadJson", R"({"id":"m","flag":"red"})"}});
  // Neither the kind nor the payload is checked when queued: an unknown kind and text that isn't
  // JSON are both stored as given.
  auto b = ok("outbox_enqueue", {{"kind", "mystery"}, {"payloadJson", "not json"}});
  ASSERT_TRUE(a.is_string());
  EXPECT_TRUE(std::regex_match(a.get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  auto list = ok("store_list_outbox");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["opId"], a);
  EXPECT_EQ(list[1]["payloadJson"], "not json");
  // Bump and remove take the numeric row id from the list, not the 32-digit operation id that
  // enqueue answered.
  std::int64_t first = list[0]["id"];
  EXPECT_TRUE(ok("outbox_bump", {{"id", first}}).is_null());
  // An id with no row is not an error, and the attempts count of 1 below shows that this call did
  // not touch the first row.
  EXPECT_TRUE(ok("outbox_bump", {{"id", first + 99}}).is_null());
  EXPECT_EQ(ok("store_list_outbox")[0]["attempts"], 1);
  EXPECT_EQ(ok("store_list_outbox")[0]["lastAttemptAt"], std::to_string(offline_test::kT0));
  EXPECT_TRUE(ok("outbox_remove", {{"id", first}}).is_null());
  // Removing the same id twice gives null both times, so a caller can repeat a removal; the other
  // row stays.
  EXPECT_TRUE(ok("outbox_remove", {{"id", first}}).is_null());
  EXPECT_EQ(ok("store_list_outbox").size(), 1u);
  EXPECT_EQ(err("outbox_enqueue", {{"kind", "flag"}}),
            "invalid args `payloadJson` for command `outbox_enqueue`: command outbox_enqueue missing required key "
            "payloadJson");
}

TEST_F(OfflineCommands, ContactsRoundTrip) {
  open_store();
  ok("store_upsert_contact", {{"id", "local:1"}, {"blob", "b1"}, {"updatedAt", "2024-05-01"}, {"pending", true}});
  // The local row is not in this set but survives because it is pending; "s" arrives as a row that
  // is not pending.
  ok("store_reconcile_contacts", {{"rows", json::array({{{"id", "s"}, {"blob", "bs"}, {"updatedAt", "2024-05-02"}}})}});
  auto list = ok("store_list_contacts");
  ASSERT_EQ(list.size(), 2u);
  // ordered_json compares objects with their key order, so this fixes the order of the fields as
  // well as their values.
  EXPECT_EQ(list[0], (json{{"id", "s"}, {"blob", "bs"}, {"updatedAt", "2024-05-02"}, {"pending", false}}));
  EXPECT_EQ(list[1]["pending"], true);
  ok("store_promote_contact", {{"localId", "local:1"}, {"serverId", "s2"}});
  EXPECT_EQ(ok("store_list_contacts")[1]["id"], "s2");
  // A bad element inside the array is reported against the whole argument `rows`, with the missing
  // field named after it.
  EXPECT_EQ(err("store_reconcile_contacts", {{"rows", json::array({{{"id", "x"}, {"blob", "b"}}})}}),
            "invalid args `rows` for command `store_reconcile_contacts`: missing field `updatedAt`");
  ok("store_sync_contact_keys", {{"keys", json::array({{{"email", "Zoë@X.org"}, {"publicKey", "K"}}})}});
  // Reads the table directly, since a lookup through the store code would lower-case the address
  // itself and hide how it was stored.
  store_.with_db([](store::Db& db) {
    EXPECT_EQ(db.query_opt_text("SELECT public_key FROM contact_keys WHERE email='zoë@x.org'"), "K");
  });
}

TEST_F(OfflineCommands, DocEditsDefaultLimitAndDecodingErrors) {
  open_store();
  // 55 edits are five more than the default limit of 50, so a default that was not applied would
  // show up as 55.
  for (int i = 0; i < 55; ++i) ok("store_log_doc_edit", {{"fileId", "f"}, {"baseVersion", i}, {"device", "d"}});
  EXPECT_EQ(ok("store_doc_edits", {{"fileId", "f"}}).size(), 50u);
  // An explicit null limit counts as a missing one.
  EXPECT_EQ(ok("store_doc_edits", {{"fileId", "f"}, {"limit", nullptr}}).size(), 50u);
  EXPECT_EQ(ok("store_doc_edits", {{"fileId", "f"}, {"limit", 2}}).size(), 2u);
  // The answer is the number of edits marked. All 55 count, although their base versions run from
  // 0 to 54 and the new version is 9, so base version does not filter them.
  EXPECT_EQ(ok("store_mark_doc_edits_synced", {{"fileId", "f"}, {"newVersion", 9}}), 55);
  auto e = err("store_log_doc_edit", {{"fileId", "f"}, {"baseVersion", 1}});
  EXPECT_EQ(e, "invalid args `device` for command `store_log_doc_edit`: command store_log_doc_edit missing required "
               "key device");
  // A negative limit means no limit. Getting 55 also shows that synced edits stay listed and that
  // the refused call above added none.
  EXPECT_EQ(ok("store_doc_edits", {{"fileId", "f"}, {"limit", -1}}).size(), 55u);
}

TEST_F(OfflineCommands, BoardsThroughTheDispatcher) {
  open_store();
  // A board may come as an array with its fields in order instead of as an object; here 3 is the
  // unread count and the nulls are fields left unset.
  ok("store_upsert_board", {{"board", json::array({"b", nullptr, "active", "2024", nullptr, 3, "[]"})}});
  EXPECT_EQ(ok("store_board_unread_total"), 3);
  ok("store_upsert_board_message",
     {{"message", {{"id", "m"}, {"boardId", "b"}, {"sender", "s"}, {"mine", false}, {"date", "d"}, {"createdAt", "c"},
                   {"isRead", false}, {"body", "hi"}, {"attachmentsJson", "[]"}, {"sigStatus", "none"}}}});
  EXPECT_EQ(ok("store_board_message_ids", {{"boardId", "b"}}), json::array({"m"}));
  // Marking a board read clears both places that hold the state: the board's unread count goes
  // from 3 to 0 and the message's own isRead becomes true.
  ok("store_mark_board_read", {{"boardId", "b"}});
  EXPECT_EQ(ok("store_board_unread_total"), 0);
  EXPECT_EQ(ok("store_list_board_messages", {{"boardId", "b"}})[0]["isRead"], true);
  // A bare string is neither of the accepted shapes, object or array, so it is refused with the
  // type that was expected.
  EXPECT_EQ(err("store_upsert_board", {{"board", "b"}}),
            "invalid args `board` for command `store_upsert_board`: invalid type: string \"b\", expected struct "
            "BoardRow");
  ok("store_set_board_message_status", {{"id", "m"}, {"isRead", false}, {"readByJson", R"(["x"])"}});
  EXPECT_EQ(ok("store_list_board_messages", {{"boardId", "b"}})[0]["readByJson"], R"(["x"])");
  // An empty keep list is taken literally: no board is kept.
  ok("store_prune_boards", {{"keepIds", json::array()}});
  EXPECT_TRUE(ok("store_list_boards").empty());
}

TEST_F(OfflineCommands, AttachmentsAreBase64BothWays) {
  EXPECT_EQ(err("store_put_board_attachment", {{"id", "a"}, {"boardMessageId", "m"}, {"filename", "f"},
                                               {"mime", "x/y"}, {"contentB64", "!!!"}}),
            "bad base64");  // refused before the (closed) store is looked at
  open_store();
  EXPECT_TRUE(ok("store_board_attachment", {{"id", "a"}}).is_null());
  // Line breaks inside the base64 are skipped on input. The text decodes to the bytes 0 to 4 and
  // is encoded again without the break, as "AAECAwQ=".
  ok("store_put_board_attachment",
     {{"id", "a"}, {"boardMessageId", "m"}, {"filename", "f.bin"}, {"mime", "x/y"}, {"contentB64", "AAEC\r\nAwQ="}});
  // A second put under an existing id is accepted but changes nothing: the name, type and content
  // of the first put are what comes back.
  ok("store_put_board_attachment",
     {{"id", "a"}, {"boardMessageId", "m"}, {"filename", "g"}, {"mime", "z/z"}, {"contentB64", "/w=="}});
  EXPECT_EQ(ok("store_board_attachment", {{"id", "a"}}),
            (json{{"filename", "f.bin"}, {"mime", "x/y"}, {"contentB64", "AAECAwQ="}}));
  // One base64 character carries only 6 bits, less than a byte, so it can't be decoded; the lookup
  // below shows nothing was stored under "b".
  EXPECT_EQ(err("store_put_board_attachment", {{"id", "b"}, {"boardMessageId", "m"}, {"filename", "f"},
                                               {"mime", "x/y"}, {"contentB64", "A"}}),
            "bad base64");
  EXPECT_TRUE(ok("store_board_attachment", {{"id", "b"}}).is_null());
}

}  // namespace
