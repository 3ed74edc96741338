// The mail half of the store: views, unread summary, search (query building, ranking,
// and that search text never changes the SQL), content, work lists, the attachment cache,
// forgetting folders, purge marks and the local trash; the commands through the dispatcher.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/json_rows.h"
#include "ipc/dispatcher.h"
#include "ipc/log_capture.h"
#include "ipc/message.h"
#include "store/external_accounts.h"
#include "store/kv.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/state.h"
#include "store/structure.h"
#include "store_test_util.h"
#include "util/base64.h"

namespace {

using store_test::TempDir;

// Runs a task on the calling thread before spawn returns. Tests that hand the dispatcher a
// callback can therefore read the answer right after the invoke, without waiting or locking.
class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> t) override { t(); }
};

// Gives each test a new encrypted store file, a stopped clock and a dispatcher over the same
// store. A test can write a row with SQL, run a command by name and look at the row again, because
// all three go through the one open connection in state_.
class Mail : public ::testing::Test {
 protected:
  // The clock stands at 2025-03-01 10:00:00 UTC, which is the stamp the purge and tombstone tests
  // expect. It moves only when a test advances it, so two stamps written without an advance are
  // equal.
  Mail() : clock_(1740823200), registry_(app::build_registry()), dispatcher_(registry_, services_, tasks_) {
    auto key = store_test::test_key();
    auto db = store::open(dir_ / "s.db", key);
    // Adds the account with the id "quorvelle". The account list test expects it in first place,
    // and the structure test expects it to be pruned.
    store::ensure_quorvelle_account(db);
    // The odd values are there for particular tests: the empty item in 'bob,,carol' must be
    // dropped, and 'not json' must read as no share. Account "a" has no rows for sent, drafts,
    // junk or blocked, so the structure test can see them being added. Custom folders start at
    // position 1000, behind the system ones.
    db.exec(
        "INSERT INTO accounts(id,label,address,kind,shared_with,share_json) VALUES "
        "('ext1','Home','h@x','external','',NULL),"
        "('a','Work','w@x','quorvelle','bob,,carol','{\"id\":\"s1\",\"version\":3,\"fingerprint\":\"ff\","
        "\"publicKeyArmored\":\"PK\"}'),"
        "('b','Other','o@x','quorvelle','','not json');"
        "INSERT INTO folders(id,account_id,name,glyph,kind,position) VALUES "
        "('a:inbox','a','Inbox','inbox','system',0),('a:unread','a','Unread','unread','system',1),"
        "('a:flagged','a','Flagged','flag','system',2),('a:trash','a','Trash','trash','system',7),"
        "('a:archive','a','Archive','archive','system',5),('c1','a','Projects','folder','custom',1000),"
        "('ext1:INBOX','ext1','INBOX','inbox','system',0),('b:inbox','b','Inbox','inbox','system',0);");
    // The services hold a pointer to state_, not to the database itself. Installing the database
    // afterwards, or closing it later in a test, is therefore seen by the commands without
    // building the dispatcher again.
    services_.store = &state_;
    state_.install(std::move(db));
  }
  // Needs an installed database. A test that has called state_.close() must go through call() from
  // then on, since there is no longer a database to refer to.
  store::Db& db() { return *state_.db; }
  // Inserts the row directly, past the sync and upsert code, so a test can set up states those
  // would not produce. The time is plain text and sorts as text, which is why "1" and "2" are
  // enough for an order. The folder need not have a row. The default body is empty text, not NULL:
  // get_body returns "" for it, and the body work list still counts the message as lacking one.
  void msg(const std::string& id, const std::string& account, const std::string& folder, const std::string& at,
           const std::string& subject, const std::string& body = "", int read = 0) {
    db().run("INSERT INTO messages(id,account_id,folder_id,received_at,from_name,from_email,subject,preview,"
             "body_plaintext,is_read) VALUES(?1,?2,?3,?4,'Sender','s@example.org',?5,'',?6,?7)",
             id, account, folder, at, subject, body, read);
  }
  // Keeps the order of the rows, so comparing the result also checks the sorting.
  std::vector<std::string> ids(const std::vector<store::MessageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  // Arguments pass as a JSON tree, in which an object holds one value per key. Tests for repeated
  // keys need call_text instead.
  ipc::Answer call(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return dispatcher_.call(name, args);
  }
  // A call given as the page's message text, where a key can occur twice.
  ipc::Answer call_text(const char* text) {
    // The reader notes repeated keys separately in msg->repeats, because the parsed tree can no
    // longer show them. Without handing that on, the command could not refuse a record with two
    // `mime` fields.
    auto msg = ipc::read_message(text);
    if (!msg) return ipc::Answer::error("malformed IPC message");
    return dispatcher_.call(msg->cmd, *msg->args, nullptr, nullptr, msg->repeats);
  }

  // Members are built in this order and destroyed in reverse. The directory comes first so that it
  // outlives the open database in state_, and the registry, services and task runner come before
  // the dispatcher that is built from them.
  TempDir dir_;
  test_clock::Scope<> clock_;
  store::StoreState state_;
  InlineTasks tasks_;
  ipc::Services services_;
  ipc::Registry registry_;
  ipc::Dispatcher dispatcher_;
};

// White space separates the terms, each term is put in double quotes, and the last one gets a star
// so that it matches as a prefix while the user is still typing. A quotation mark inside a term
// becomes a space: say "hi" splits into two terms, and the second turns into " hi "*. Text without
// a letter or digit gives no query at all.
TEST(FtsQuery, BuildsQuotedConjunctionWithPrefixLastTerm) {
  // Some literals are broken in two, as in "\x9f" "e", because a hex escape takes in all hex
  // digits that follow it; unbroken, the "e" would become part of the escape.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"quarterly report", R"("quarterly" "report"*)"},
      {"re: budget", R"("re:" "budget"*)"},
      {"say \"hi\"", R"("say" " hi "*)"},
      {"Gr\xc3\xbc\xc3\x9f" "e 2024", "\"Gr\xc3\xbc\xc3\x9f" "e\" \"2024\"*"},
      {"--", std::nullopt},
      {"   \t\n ", std::nullopt},
      {"* \xe2\x80\x9c \xe2\x80\x9d", std::nullopt},           // lone star, typographic quotes
      {"a\xe2\x80\x83" "b", R"("a" "b"*)"},                      // em space is white space
      {"\xe2\x85\xa0", "\"\xe2\x85\xa0\"*"},                      // a letter number (Roman numeral one)
      {"NEAR(x y) OR z", R"q("NEAR(x" "y)" "OR" "z"*)q"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(store::build_fts_query(text), want) << text;
}

// The body hit is newer than the subject hit and still comes last, so the rank decides before the
// date. "sched" finds "schedule" because it is the last term.
TEST_F(Mail, SearchRanksSubjectOverBodyAndHidesTrashUnlessPurged) {
  msg("body-hit", "a", "a:inbox", "2024-01-03", "lunch", "the harbour schedule");
  msg("subject-hit", "a", "a:inbox", "2024-01-01", "harbour schedule", "nothing");
  msg("trashed", "a", "a:inbox", "2024-01-04", "harbour schedule", "");
  msg("retained", "a", "a:inbox", "2024-01-05", "harbour schedule", "");
  // Both messages are in the trash, but only "retained" is also marked as purged on the server.
  // That mark is what brings it back into the results, since the local copy is then the one left
  // to find.
  db().exec("UPDATE messages SET deleted_at='t' WHERE id IN ('trashed','retained');"
            "UPDATE messages SET server_purged_at='p' WHERE id='retained'");
  auto hits = ids(store::search_messages(db(), "harbour sched", 200));
  // Equal scores fall back to the newest first.
  EXPECT_EQ(hits, (std::vector<std::string>{"retained", "subject-hit", "body-hit"}));
  // The limit counts rows after ranking. A negative limit means no limit, so -1 gives all three
  // visible hits.
  EXPECT_EQ(store::search_messages(db(), "harbour", 1).size(), 1u);
  EXPECT_EQ(store::search_messages(db(), "harbour", -1).size(), 3u);
  // Text that yields no query finds nothing; it does not fall back to listing every message.
  EXPECT_TRUE(store::search_messages(db(), "--", 200).empty());
}

// Every term reaches the index as a quoted string, so operators, column filters, carets and
// brackets lose their meaning. Unquoted, several of these texts would be syntax errors in the
// index's query language, and the search would throw while the user is typing.
TEST_F(Mail, SearchTextNeverChangesTheQuery) {
  msg("m1", "a", "a:inbox", "1", "plain words", "");
  msg("m2", "a", "a:inbox", "2", "OR NOT AND", "");
  // Query-language syntax in the text is searched as words; nothing errors or widens.
  for (const char* text : {"plain OR words", "\"", "subject:plain", "plain*", "NEAR(plain words)", "^plain",
                           "'); DROP TABLE messages; --", "plain AND NOT words", "{subject}: plain", "OR"}) {
    EXPECT_NO_THROW(store::search_messages(db(), text, 200)) << text;
  }
  EXPECT_TRUE(store::search_messages(db(), "plain OR words", 200).size() <= 1u);
  // As operators these two words would not form a valid query. As quoted words they find the one
  // message whose subject contains both.
  EXPECT_EQ(ids(store::search_messages(db(), "OR NOT", 200)), std::vector<std::string>{"m2"});
  // Both rows are still there after the text with DROP TABLE in it, because the search text is not
  // run as SQL.
  EXPECT_EQ(db().query_int("SELECT count(*) FROM messages"), 2);
}

TEST_F(Mail, SearchTextWithANulCharacterIsSearchedAsTheIndexReadsIt) {
  // The index reads its query as C text; a NUL inside a quoted word would end the query
  // there, an unterminated string. It separates words as any control character does.
  msg("m1", "a", "a:inbox", "1", "plain words", "");
  msg("m2", "a", "a:inbox", "2", "plain other", "");
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "plain". Five letters, the NUL and five letters make 11.
  const std::string text("plain\0words", 11);
  // The NUL becomes a space inside one quoted term, not a break between two terms. The result is a
  // phrase: "plain" must be followed directly by a word starting with "words", so m1 matches and
  // m2 does not.
  EXPECT_EQ(store::build_fts_query(text), std::optional<std::string>(R"("plain words"*)"));
  EXPECT_EQ(ids(store::search_messages(db(), text, 200)), std::vector<std::string>{"m1"});
  // A leading NUL leaves a space before the word inside the quotes, which the index ignores, so
  // both messages match.
  EXPECT_EQ(ids(store::search_messages(db(), std::string("\0plain", 6), 200)).size(), 2u);
  // A JSON string can carry a NUL too, so the same text must survive the way through the command
  // arguments.
  const auto answer = call("store_search_messages", {{"query", text}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value.size(), 1u);
}

// A folder id can name a stored folder or a view worked out from message state. The inbox leaves
// out trashed messages, the unread and flagged views reach across the folders of one account, and
// the unread message of account "b" must not show up in the lists of "a".
TEST_F(Mail, FolderViews) {
  msg("old", "a", "a:inbox", "2024-01-01", "s", "", 1);
  msg("new", "a", "a:inbox", "2024-02-01", "s");
  msg("arch", "a", "a:archive", "2024-01-15", "s");
  msg("gone", "a", "a:inbox", "2024-03-01", "s");
  msg("other", "b", "b:inbox", "2024-01-01", "s");
  // A flagged message in the trash shows in the trash view only.
  db().exec("UPDATE messages SET deleted_at='x' WHERE id='gone'; UPDATE messages SET flag='red' WHERE id IN "
            "('arch','gone')");
  struct Case {
    const char* folder;
    std::vector<std::string> want;
  };
  // The view is recognised by the bare word or by what follows the colon, so "anything:trash"
  // works as well as "a:trash". The match is exact: "xtrash" has no colon before the word and
  // "a:Trash" differs in case, so both are taken as ordinary folder ids and find nothing. Where
  // two messages are wanted, the newer comes first.
  const Case cases[] = {
      {"a:inbox", {"new", "old"}},
      {"a:trash", {"gone"}},
      {"anything:trash", {"gone"}},
      {"trash", {"gone"}},
      {"unread", {"new", "arch"}},
      {"a:flagged", {"arch"}},
      {"xtrash", {}},
      {"a:Trash", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(store::list_folder(db(), "a", c.folder)), c.want) << c.folder;
}

// The external message is the newest of the inbox messages and still comes last, so the kind of
// account counts before the date. Within account "a" the newer message leads.
TEST_F(Mail, UnreadSummaryPutsServiceMailboxesFirst) {
  msg("e1", "ext1", "ext1:INBOX", "2024-05-01", "ext");
  msg("b1", "b", "b:inbox", "2024-01-01", "b");
  msg("a1", "a", "a:inbox", "2024-01-01", "a old");
  msg("a2", "a", "a:inbox", "2024-02-01", "a new");
  // Unread mail outside an inbox is not part of the summary. Nor is a message whose folder id has
  // no folder row, since nothing then says that it lies in an inbox.
  msg("a3", "a", "a:archive", "2024-03-01", "not an inbox");
  msg("a4", "a", "nowhere", "2024-03-01", "no folder row");
  auto rows = store::list_all_unread(db());
  std::vector<std::string> got;
  for (auto& r : rows) got.push_back(r.id);
  EXPECT_EQ(got, (std::vector<std::string>{"a2", "a1", "b1", "e1"}));
  // The label and address come from the account row, so the page can show a summary line without a
  // second lookup.
  EXPECT_EQ(rows[0].account_label, "Work");
  EXPECT_EQ(rows[0].account_address, "w@x");
}

// With u1 and u2 unread and r1 read, the inbox counts 1, c1 counts 1 and the unread view counts 2
// across both folders. The flagged view reports 0 even though u1 is flagged and unread: that view
// carries no unread count.
TEST_F(Mail, AccountsWithFoldersSharesAndCounts) {
  msg("u1", "a", "a:inbox", "1", "s");
  msg("u2", "a", "c1", "2", "s");
  msg("r1", "a", "a:inbox", "3", "s", "", 1);
  db().exec("UPDATE messages SET flag='red' WHERE id='u1'");
  auto accounts = store::list_accounts(db());
  std::vector<std::string> order;
  for (auto& a : accounts) order.push_back(a.id);
  EXPECT_EQ(order, (std::vector<std::string>{"quorvelle", "a", "b", "ext1"}));
  const auto& a = accounts[1];
  // The stored list 'bob,,carol' is split at the commas and the empty piece between them is left
  // out.
  EXPECT_EQ(a.shared_with, (std::vector<std::string>{"bob", "carol"}));
  ASSERT_TRUE(a.share);
  EXPECT_EQ(a.share->version, 3u);
  EXPECT_FALSE(accounts[2].share);  // unparsable share text is null, not a failure
  // A key given twice makes the whole share unreadable. Taking either of the two versions would be
  // a guess about which one was meant.
  EXPECT_FALSE(store::parse_account_share(R"({"id":"s","version":1,"version":2,"fingerprint":"f","publicKeyArmored":"k"})"));
  std::map<std::string, std::int64_t> unread;
  for (auto& f : a.folders) unread[f.id] = f.unread;
  EXPECT_EQ(unread["a:inbox"], 1);
  EXPECT_EQ(unread["a:unread"], 2);
  EXPECT_EQ(unread["a:flagged"], 0);
  EXPECT_EQ(unread["c1"], 1);
  EXPECT_EQ(a.folders.back().id, "c1");  // by position
  auto j = store::to_json(a);
  EXPECT_EQ(j["share"]["publicKeyArmored"], "PK");
  EXPECT_EQ(j["folders"][0]["parentId"], nullptr);
}

// Readers tell a missing row or NULL (no value) from stored empty text (""). Setters on an id
// without a row change nothing and raise no error.
TEST_F(Mail, ContentRoundTripsAndSetters) {
  msg("m", "a", "a:inbox", "1", "s");
  EXPECT_EQ(store::get_body(db(), "nope"), std::nullopt);
  EXPECT_EQ(store::get_body(db(), "m"), "");  // inserted as empty text
  store::set_body(db(), "m", "hello");
  EXPECT_EQ(store::get_body(db(), "m"), "hello");
  store::set_html(db(), "m", "<p>x</p>");
  EXPECT_EQ(store::get_html(db(), "m"), "<p>x</p>");
  store::set_html(db(), "m", std::nullopt);
  EXPECT_EQ(store::get_html(db(), "m"), std::nullopt);
  store::set_raw(db(), "m", "From: a\r\n\r\nbody");
  EXPECT_EQ(store::get_raw(db(), "m"), "From: a\r\n\r\nbody");
  store::set_body(db(), "nope", "x");  // no row: no error

  // Only the exact word "good" sets signed_ok, so "Good" counts as unsigned, yet the word is
  // stored as it came. The command also marks the message as encrypted, so the joined columns read
  // "11good", "10failed" and "10Good".
  const std::pair<const char*, int> sigs[] = {{"good", 1}, {"failed", 0}, {"Good", 0}};
  for (auto [word, signed_ok] : sigs) {
    ASSERT_TRUE(call("store_set_message_sig", {{"id", "m"}, {"sigStatus", word}}).ok);
    EXPECT_EQ(db().query_opt_text("SELECT encrypted || signed_ok || sig_status FROM messages WHERE id='m'"),
              "1" + std::to_string(signed_ok) + word);
  }
  ASSERT_TRUE(call("store_set_flag", {{"id", "m"}, {"flag", "red"}}).ok);
  EXPECT_EQ(db().query_opt_text("SELECT flag FROM messages WHERE id='m'"), "red");
  // Leaving out the flag clears it, because the argument is optional. The `read` argument below is
  // required: leaving it out fails the call and the row keeps its value.
  ASSERT_TRUE(call("store_set_flag", {{"id", "m"}}).ok);
  EXPECT_EQ(db().query_opt_text("SELECT flag FROM messages WHERE id='m'"), std::nullopt);
  auto missing = call("store_set_read", {{"id", "m"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `read` for command `store_set_read`: command store_set_read missing required key read");
  EXPECT_EQ(db().query_int("SELECT is_read FROM messages WHERE id='m'"), 0);
  ASSERT_TRUE(call("store_set_read", {{"id", "m"}, {"read", true}}).ok);
  EXPECT_EQ(db().query_int("SELECT is_read FROM messages WHERE id='m'"), 1);
  // Restoring a message from the trash clears deleted_at but leaves the purge mark, because the
  // server's copy stays gone whatever happens locally. The joined result "-p" shows the two
  // columns going separate ways.
  db().exec("UPDATE messages SET server_purged_at='p' WHERE id='m'");
  ASSERT_TRUE(call("store_set_deleted", {{"id", "m"}, {"deletedAt", "t"}}).ok);
  ASSERT_TRUE(call("store_set_deleted", {{"id", "m"}, {"deletedAt", nullptr}}).ok);
  EXPECT_EQ(db().query_opt_text("SELECT coalesce(deleted_at,'-') || server_purged_at FROM messages WHERE id='m'"),
            "-p");
}

// The work lists name messages whose content still has to be fetched. Here s1 has an empty body
// and s2 a filled one, while s3 is in the trash and the fourth belongs to an external account.
TEST_F(Mail, WorkListsSkipExternalAndTrashedMessages) {
  msg("s1", "a", "a:inbox", "1", "s");
  msg("s2", "a", "a:inbox", "2", "s", "has body");
  msg("ext:x:INBOX:1", "ext1", "ext1:INBOX", "3", "s");
  msg("s3", "a", "a:inbox", "4", "s");
  // Sets the attachment mark on the external and the trashed message too, so their absence from
  // the list below comes from the filter and not from a missing mark.
  db().exec("UPDATE messages SET deleted_at='t' WHERE id='s3'; UPDATE messages SET has_attachments=1");
  EXPECT_EQ(store::messages_needing_body(db(), 10), std::vector<std::string>{"s1"});
  EXPECT_TRUE(store::messages_needing_body(db(), 0).empty());
  // Newest first, so recent mail is fetched before old mail.
  EXPECT_EQ(store::messages_needing_attachments(db(), 10), (std::vector<std::string>{"s2", "s1"}));
  store::replace_attachments(db(), "s2", {{"a.txt", "text/plain", {65}}});
  // Storing an empty list clears the attachment mark. Without that, s1 would still claim
  // attachments but have no rows, and the work list would ask for it again on every round.
  store::replace_attachments(db(), "s1", {});
  EXPECT_TRUE(store::messages_needing_attachments(db(), 10).empty());
  EXPECT_EQ(db().query_int("SELECT has_attachments FROM messages WHERE id='s1'"), 0);
  // A negative limit is refused here, unlike in the search, where it means no limit.
  EXPECT_FALSE(call("store_messages_needing_body", {{"limit", -1}}).ok);
  EXPECT_EQ(call("store_messages_needing_body", {{"limit", 5}}).value, nlohmann::ordered_json::array({"s1"}));
}

TEST(StrictBase64, DecoderMessages) {
  // Padding is allowed only in the last group of four, so in "QQ==QQ==" the first "=" is reported
  // as a bad symbol at offset 2. "QR==" fails because two symbols carry 12 bits for one byte and
  // the 4 left over must be zero; R is 17, or 010001, which leaves 0001. Five symbols leave one
  // over, too few bits for a byte. Spaces and line breaks are not skipped.
  const std::pair<const char*, const char*> bad[] = {
      {"QU*D", "Invalid symbol 42, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJDR", "Invalid input length: 5"},
      {"QQ", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJD====", "Invalid padding"},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QUJD\nQQ==", "Invalid symbol 10, offset 4."},
  };
  for (auto [in, msg] : bad) {
    try {
      util::b64_decode_strict(in);
      // Reached only when the decoder accepts a bad text. Without this line such a case would pass
      // unnoticed, since the comparison sits in the catch block.
      ADD_FAILURE() << in;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.outer(), msg) << in;
    }
  }
  // Empty text is valid and gives no bytes, which is how the empty attachment b.bin is stored
  // further down.
  EXPECT_EQ(util::b64_decode_strict(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(util::b64_decode_strict("QQ=="), std::vector<std::uint8_t>{'A'});
  EXPECT_EQ(util::b64_decode_strict("QUI="), (std::vector<std::uint8_t>{'A', 'B'}));
  EXPECT_EQ(util::b64_decode_strict("QUJD"), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
}

// A put replaces the whole list of one message, and all entries are decoded before any row is
// touched. A bad entry anywhere therefore leaves the previous list as it was.
TEST_F(Mail, AttachmentCacheThroughTheCommands) {
  msg("m", "a", "a:inbox", "1", "s");
  auto put = [&](nlohmann::ordered_json list) { return call("store_put_attachments", {{"messageId", "m"}, {"attachments", list}}); };
  ASSERT_TRUE(put({{{"filename", "old.txt"}, {"mime", "text/plain"}, {"bytesB64", "QQ=="}}}).ok);
  // The first entry is valid and the second is not. Still finding one row afterwards shows that
  // old.txt was neither removed nor joined by the valid entry.
  auto bad = put({{{"filename", "a"}, {"mime", "b"}, {"bytesB64", "QUJD"}},
                  {{"filename", "c"}, {"mime", "d"}, {"bytesB64", "QU*D"}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "Invalid symbol 42, offset 2.");
  EXPECT_EQ(store::list_attachments(db(), "m").size(), 1u);  // earlier rows kept
  auto no_mime = put({{{"filename", "a"}, {"bytesB64", "QQ=="}}});
  EXPECT_FALSE(no_mime.ok);
  // Sent as text because the tree built by call() could not hold `mime` twice.
  auto twice = call_text(R"({"cmd":"store_put_attachments","args":{"messageId":"m",
      "attachments":[{"filename":"a","mime":"text/plain","mime":"text/html","bytesB64":"QQ=="}]}})");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.value, "invalid args `attachments` for command `store_put_attachments`: duplicate field `mime`");
  EXPECT_EQ(store::list_attachments(db(), "m").size(), 1u);
  // The size sent by the page is ignored and counted from the decoded bytes: "QUJD" is ABC, so 3
  // is stored and not 99.
  ASSERT_TRUE(put({{{"filename", "a.txt"}, {"mime", "text/plain"}, {"bytesB64", "QUJD"}, {"size", 99}},
                   {{"filename", "b.bin"}, {"mime", "application/octet-stream"}, {"bytesB64", ""}}})
                  .ok);
  auto list = call("store_list_attachments", {{"messageId", "m"}});
  ASSERT_TRUE(list.ok);
  // An attachment id is the message id, "#" and the place in the list, counted from 0. Ids
  // therefore start again with each put, and old.txt is gone.
  EXPECT_EQ(list.value, nlohmann::ordered_json::parse(R"([{"id":"m#0","filename":"a.txt","mime":"text/plain","size":3},
      {"id":"m#1","filename":"b.bin","mime":"application/octet-stream","size":0}])"));
  EXPECT_EQ(call("store_attachment_b64", {{"id", "m#0"}}).value, "QUJD");
  auto missing = call("store_attachment_b64", {{"id", "m#7"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "attachment not found");
}

// The messages go before their folder, and each step writes its own record. The log is read newest
// first, so the folder is at index 0 and the messages at index 1.
TEST_F(Mail, ForgetFolderLogsMessagesAndFolder) {
  msg("m1", "a", "c1", "1", "s");
  msg("m2", "a", "c1", "2", "s");
  // A trashed message in the folder is deleted and counted too, hence 2 rows in the message
  // record.
  db().exec("UPDATE messages SET deleted_at='t' WHERE id='m2'");
  ASSERT_TRUE(call("store_forget_folder", {{"folderId", "c1"}}).ok);
  EXPECT_EQ(db().query_int("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(db().query_int("SELECT count(*) FROM folders WHERE id='c1'"), 0);
  auto log = store::recent_deletions(db(), 10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].what + "/" + std::to_string(log[1].rows) + "/" + log[1].detail, "message/2/in folder c1");
  EXPECT_EQ(log[0].what + "/" + std::to_string(log[0].rows) + "/" + log[0].detail, "folder/1/c1");
  // A folder with no messages still records the folder.
  ASSERT_TRUE(call("store_forget_folder", {{"folderId", "never"}}).ok);
  EXPECT_EQ(store::recent_deletions(db(), 10).size(), 3u);
}

// Marking says that the server no longer has the trashed messages; emptying then deletes them
// locally. Both commands pass over external accounts, so of the three trashed messages two are
// affected.
TEST_F(Mail, PurgeMarksAndTheLocalTrash) {
  msg("a1", "a", "a:inbox", "1", "s");
  msg("a2", "a", "a:inbox", "2", "findme");
  msg("b1", "b", "b:inbox", "3", "s");
  msg("b2", "b", "b:inbox", "4", "s");
  msg("ext:1", "ext1", "ext1:INBOX", "5", "s");
  db().exec("UPDATE messages SET deleted_at='t' WHERE id IN ('a2','b2','ext:1')");
  // Moves the clock off the full second so that the stamp must show its milliseconds. On a full
  // second they are left out, as the other stamp tests expect.
  clock_.clock->advance(std::chrono::milliseconds(250));
  // A null account id means all accounts, and so does leaving it out, as the next call does. An
  // unknown id matches nothing and is no error.
  auto marked = call("store_mark_trashed_server_purged", {{"accountId", nullptr}});
  EXPECT_EQ(marked.value, 2);
  // DISTINCT folds equal stamps together and NULLs are skipped, so a single value in the result
  // means that both marked rows got the same time.
  EXPECT_EQ(db().query_opt_text("SELECT group_concat(DISTINCT server_purged_at) FROM messages"),
            "2025-03-01T10:00:00.250+00:00");
  // Rows that already have a mark are not marked or counted again, so a repeated call answers 0
  // and the first time stays.
  EXPECT_EQ(call("store_mark_trashed_server_purged").value, 0);
  EXPECT_EQ(call("store_mark_trashed_server_purged", {{"accountId", "nobody"}}).value, 0);
  store::replace_attachments(db(), "a2", {{"x", "y", {1}}});
  db().exec("UPDATE messages SET has_attachments=1 WHERE id='a2'");

  auto emptied = call("store_empty_local_trash");
  ASSERT_TRUE(emptied.ok);
  EXPECT_EQ(emptied.value, 2);
  EXPECT_EQ(db().query_int("SELECT count(*) FROM messages WHERE id='ext:1'"), 1);
  EXPECT_EQ(store::list_attachments(db(), "a2").size(), 1u);  // cached attachments stay
  // Deleting the row also takes its words out of the search index.
  EXPECT_TRUE(store::search_messages(db(), "findme", 10).empty());
  auto recent = call("store_recent_deletions");
  EXPECT_EQ(recent.value[0]["detail"], "local trash emptied by the user");
  EXPECT_EQ(recent.value[0]["rows"], 2);
  // Emptying an empty trash deletes nothing and writes no record, so the log still holds the
  // single record that covers both rows.
  EXPECT_EQ(call("store_empty_local_trash").value, 0);
  EXPECT_EQ(call("store_recent_deletions").value.size(), 1u);
}

// The cursor is kept as text in the key-value table. Resetting it writes "0", so a store that had
// no cursor has one afterwards.
TEST_F(Mail, ResyncCreatesTheCursor) {
  ASSERT_TRUE(call("store_resync_account").ok);
  EXPECT_EQ(call("store_kv_get", {{"key", "sync_cursor"}}).value, "0");
}

// A closed store gives a plain error answer from every command tried here, so the page can show it
// like other failures.
TEST_F(Mail, EveryMailCommandNeedsAnOpenStore) {
  state_.close();
  for (const char* name : {"store_list_accounts", "store_list_all_unread", "store_resync_account",
                           "store_empty_local_trash", "store_mark_trashed_server_purged"}) {
    EXPECT_EQ(call(name).value, "store not open") << name;
  }
  EXPECT_EQ(call("store_get_body", {{"id", "m"}}).value, "store not open");
  EXPECT_EQ(call("store_put_attachments", {{"messageId", "m"}, {"attachments", nlohmann::ordered_json::array()}}).value,
            "store not open");
  // The same command on the same closed store reports the bad base64 instead, because arguments
  // are decoded before the store is asked for. A lone "*" is also too short, but the symbol is
  // named before the length.
  EXPECT_EQ(call("store_put_attachments",
                 {{"messageId", "m"}, {"attachments", {{{"filename", "a"}, {"mime", "b"}, {"bytesB64", "*"}}}}})
                .value,
            "Invalid symbol 42, offset 0.");
}

}  // namespace

namespace {

// Tests the sync functions directly on a database, without the dispatcher. The directory is
// declared before the database so that the file is closed before the directory goes.
class SyncedMail : public ::testing::Test {
 protected:
  SyncedMail() {
    auto key = store_test::test_key();
    db = store::open(dir / "s.db", key);
    db.exec("INSERT INTO accounts(id,label,address,kind) VALUES ('a','A','a@x','quorvelle'),('b','B','b@x','x'),"
            "('x1','X','x@x','external')");
  }
  // A complete message for account "a" that tests then vary. There is no row for the folder
  // "a:inbox" in this store, so an upsert does not depend on the folder having arrived first.
  // Fields not set here, such as is_read and deleted_at, keep their defaults.
  static store::SyncedMessage sample(const std::string& id) {
    store::SyncedMessage m;
    m.id = id;
    m.account_id = "a";
    m.folder_id = "a:inbox";
    m.received_at = "2024-01-01";
    m.from_name = "Ann";
    m.from_email = "ann@x";
    m.subject = "first subject";
    m.headers_json = "{}";
    m.flag = "red";
    return m;
  }
  store_test::TempDir dir;
  store::Db db;
};

// The server owns the state of a message, such as its subject, read mark, trash time and flag, and
// a second upsert overwrites those. The account, the received time and locally cached content
// belong to the first insert and stay.
TEST_F(SyncedMail, UpsertKeepsFirstAccountAndTimeAndNeverTouchesContent) {
  store::upsert_synced_message(db, sample("m"));
  // A new row starts as encrypted, not signed, with the status "none" and an empty preview, which
  // joins to "10none[]".
  EXPECT_EQ(db.query_opt_text("SELECT encrypted || signed_ok || sig_status || '[' || preview || ']' FROM messages"),
            "10none[]");
  store::set_body(db, "m", "cached body");
  db.exec("UPDATE messages SET sig_status='good', signed_ok=1, body_html='<b>', raw_eml='raw'");
  auto again = sample("m");
  again.account_id = "b";
  again.received_at = "2030-01-01";
  again.subject = "second subject";
  again.is_read = true;
  again.deleted_at = "t";
  // An absent flag in the incoming message clears the stored one; it does not mean "unchanged".
  again.flag = std::nullopt;
  store::upsert_synced_message(db, again);
  // Account "b" and the year 2030 were offered and not taken, while subject, read mark and trash
  // time are the new ones and the flag is gone.
  EXPECT_EQ(db.query_opt_text("SELECT account_id || received_at || subject || is_read || deleted_at || "
                              "coalesce(flag,'-') FROM messages"),
            "a2024-01-01second subject1t-");
  EXPECT_EQ(db.query_opt_text("SELECT body_plaintext || body_html || raw_eml || sig_status || signed_ok FROM messages"),
            "cached body<b>rawgood1");
  // The search index must follow the update: the new subject is found and the word from the old
  // one no longer is.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'second'"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'first'"), 0);
  // The database refuses a message for an account that does not exist, so accounts have to be
  // stored before their mail.
  auto orphan = sample("n");
  orphan.account_id = "nobody";
  EXPECT_THROW(store::upsert_synced_message(db, orphan), util::Error);  // foreign key
}

// Messages whose number is missing from the server's list are deleted. Rows that cannot be judged
// are left alone, namely those with an unreadable number, and so are rows already in the trash.
TEST_F(SyncedMail, PruneFollowsTheServersUidList) {
  // "+4" reads as 4. "abc" is no number, and 4294967296 is one more than 32 bits can hold, so both
  // count as unreadable.
  for (const char* id : {"ext:x1:INBOX:1", "ext:x1:INBOX:2", "ext:x1:INBOX:3", "ext:x1:INBOX:+4",
                         "ext:x1:INBOX:abc", "ext:x1:INBOX:4294967296", "ext:x1:INBOX:9"}) {
    auto m = sample(id);
    m.account_id = "x1";
    m.folder_id = "x1:INBOX";
    store::upsert_synced_message(db, m);
  }
  db.exec("UPDATE messages SET deleted_at='t' WHERE id='ext:x1:INBOX:9'");
  // Number 2 is the only readable one missing from the list, as 9 is in the trash. Repeating 3 in
  // the list makes no difference.
  EXPECT_EQ(store::prune_external_folder(db, "x1:INBOX", {1, 3, 3, 4}), 1);
  auto log = store::recent_deletions(db, 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].detail, "ext:x1:INBOX:2");
  EXPECT_EQ(log[0].reason, "authoritative_prune");
  // An empty list is taken at its word: the server has nothing left in the folder. A caller whose
  // listing failed must therefore not pass an empty list.
  EXPECT_EQ(store::prune_external_folder(db, "x1:INBOX", {}), 3);  // 1, 3 and +4; not the unreadable ones
  EXPECT_EQ(db.query_opt_text("SELECT group_concat(id, ' ') FROM (SELECT id FROM messages ORDER BY id)"),
            "ext:x1:INBOX:4294967296 ext:x1:INBOX:9 ext:x1:INBOX:abc");
  EXPECT_EQ(store::prune_external_folder(db, "x1:Empty", {}), 0);
  // The number is what follows the last colon, or the whole text if there is none. Leading zeros
  // are fine; a minus sign or an empty ending gives no number.
  EXPECT_EQ(store::uid_of("ext:a:b:0042"), 42u);
  EXPECT_EQ(store::uid_of("7"), 7u);
  EXPECT_EQ(store::uid_of("ext:a:b:-1"), std::nullopt);
  EXPECT_EQ(store::uid_of("ext:a:b:"), std::nullopt);
  EXPECT_EQ(store::uid_of("ext:a:b:4294967295"), 4294967295u);
}

}  // namespace

namespace {

// Holds every required field of an external account. The pinned certificate is optional and left
// to the caller.
nlohmann::ordered_json account_json(const std::string& label, const std::string& in_pw, const std::string& smtp_pw) {
  return {{"label", label},        {"email", label + "@example.org"}, {"protocol", "imap"},
          {"inHost", "imap.x"},     {"inPort", 993},                   {"inSecurity", "tls"},
          {"inUsername", "u"},      {"inPassword", in_pw},             {"smtpHost", "smtp.x"},
          {"smtpPort", 465},        {"smtpSecurity", "tls"},           {"smtpUsername", "u"},
          {"smtpPassword", smtp_pw}};
}

// Follows one account through adding, listing, updating and deleting. Passwords and the
// certificate may be read through the store functions, but must not appear in anything the page is
// sent.
TEST_F(Mail, ExternalAccountsKeepSecretsOutOfTheList) {
  auto first = account_json("one", "in-secret", "smtp-secret");
  first["tlsPinnedCert"] = {48, 130};
  auto added = call("store_add_external_account", {{"account", first}});
  ASSERT_TRUE(added.ok) << added.value;
  const std::string id = added.value.get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  // The clock stands still otherwise, so without this step both accounts would be added at the
  // same instant and nothing in time would set "one" before "two".
  clock_.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(call("store_add_external_account", {{"account", account_json("two", "a", "b")}}).ok);

  auto list = call("store_list_external_accounts");
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0]["label"], "one");
  EXPECT_EQ(list.value[0].size(), 13u);
  // Whether a certificate is trusted is listed, the certificate itself is not.
  EXPECT_EQ(list.value[0]["certificatePinned"], true);
  EXPECT_EQ(list.value.dump().find("tlsPinnedCert"), std::string::npos);
  // Both passwords of the first account contain this word, so one search through the whole answer
  // covers them.
  EXPECT_EQ(list.value.dump().find("secret"), std::string::npos);

  // Empty passwords keep the stored ones; the pin is untouched by an update.
  auto update = account_json("renamed", "", "new-smtp");
  // This certificate must be ignored. The pin has its own command, so editing an account's
  // settings cannot replace it by the way.
  update["tlsPinnedCert"] = nlohmann::ordered_json::array({1, 2, 3});
  ASSERT_TRUE(call("store_update_external_account", {{"id", id}, {"account", update}}).ok);
  auto stored = store::get_external_account(db(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->label, "renamed");
  EXPECT_EQ(stored->in_password, "in-secret");
  EXPECT_EQ(stored->smtp_password, "new-smtp");
  EXPECT_EQ(stored->tls_pinned_cert, (std::vector<std::uint8_t>{0x30, 0x82}));
  EXPECT_EQ(stored->in_port, 993);
  // A null certificate removes the pin, and the list then reports the account as not pinned.
  ASSERT_TRUE(call("store_set_pinned_cert", {{"id", id}, {"der", nullptr}}).ok);
  EXPECT_FALSE(store::get_external_account(db(), id)->tls_pinned_cert);
  EXPECT_EQ(call("store_list_external_accounts").value[0]["certificatePinned"], false);
  EXPECT_FALSE(store::get_external_account(db(), "nope"));

  auto missing = account_json("x", "", "");
  missing.erase("smtpPort");
  auto bad = call("store_add_external_account", {{"account", missing}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("missing field `smtpPort`"), std::string::npos);

  // The key row goes with the account.
  store::set_external_key(db(), id, {"PRIV", "pass phrase", "PUB"});
  // An account has one key at most, so a second call replaces the first; the passphrase read back
  // is the later one.
  store::set_external_key(db(), id, {"PRIV2", "pass phrase 2", "PUB2"});
  EXPECT_EQ(call("store_has_external_key", {{"accountId", id}}).value, true);
  EXPECT_EQ(store::get_external_key(db(), id)->passphrase, "pass phrase 2");
  ASSERT_TRUE(call("store_delete_external_account", {{"id", id}}).ok);
  EXPECT_EQ(call("store_has_external_key", {{"accountId", id}}).value, false);
  EXPECT_FALSE(store::get_external_key(db(), id));

  // The key text cannot be read as a key. Finding the advice at position 0 means that the message
  // starts with it, and the submitted text must not be repeated in it.
  auto refused = call("store_set_external_key", {{"accountId", "x"}, {"privateKey", "nonsense"}, {"passphrase", "p"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>().rfind("Couldn't unlock that key. Check the key and passphrase (", 0), 0u);
  EXPECT_EQ(refused.value.get<std::string>().find("nonsense"), std::string::npos);

  // The page gets the advice alone; app.log keeps the unlock failure under it, and neither
  // holds the key or its passphrase.
  ipc_test::LogCapture log;
  // The log capture has to exist before this call, which is why the refused key is sent a second
  // time.
  const std::string page = call("store_set_external_key",
                                {{"accountId", "x"}, {"privateKey", "nonsense"}, {"passphrase", "pass-secret"}})
                               .value.get<std::string>();
  // Cuts the cause out of the page's message, between the first "(" and the last ").". The log
  // line must hold the message followed by that same cause.
  const std::size_t open = page.find('('), close = page.rfind(").");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << page;
  const std::string cause = page.substr(open + 1, close - open - 1);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("command store_set_external_key failed: " + page + ": " + cause), std::string::npos) << logged;
  EXPECT_EQ(logged.find("nonsense"), std::string::npos);
  EXPECT_EQ(logged.find("pass-secret"), std::string::npos);
}

}  // namespace

namespace {

// The smallest mailbox the reader accepts. Everything left out takes its default: not locked, not
// suspended, listed and without a share.
nlohmann::ordered_json mailbox(const std::string& id, nlohmann::ordered_json folders = nlohmann::ordered_json::array()) {
  return {{"id", id}, {"label", "L " + id}, {"address", id + "@x"}, {"folders", folders}};
}

// Walks one store through the cases of a structure replace: pruning, re-filing, locking, unlocking
// and refused input. Each stage builds on the rows the previous one left, so the order matters.
TEST_F(Mail, StructureReplaceTable) {
  // Start: mailbox "a" (from the fixture, unlocked, one custom folder c1) with messages.
  msg("a-in", "a", "a:inbox", "1", "s");
  msg("a-c1", "a", "c1", "2", "s");
  msg("a-c1b", "a", "c1", "3", "s");
  msg("b-1", "b", "b:inbox", "1", "s");
  msg("b-kept", "b", "b:inbox", "2", "s");
  // A message purged before the replace is one to retain. It is the reason why account "b" is kept
  // and marked where "quorvelle" is deleted.
  db().exec("UPDATE messages SET server_purged_at='p', deleted_at='d' WHERE id='b-kept'");

  // Folder c1 is left out on purpose, and c3 names c2 as its parent. The unknown key "extra" in
  // the share must not reach the stored text.
  auto a = mailbox("a", {{{"id", "c2"}, {"name", "Two"}}, {{"id", "c3"}, {"name", "Three"}, {"parentId", "c2"}}});
  a["sharedWith"] = {"bob", "carol"};
  a["share"] = {{"id", "s"}, {"version", 2}, {"fingerprint", "f"}, {"publicKeyArmored", "k"}, {"extra", 1}};
  a["listed"] = false;
  auto locked = mailbox("new-locked");
  locked["locked"] = true;
  locked["lockedUnread"] = 5;
  ASSERT_TRUE(call("store_replace_structure", {{"accounts", {a, locked}}, {"authoritative", true}}).ok);

  // "quorvelle" (no retained messages) is pruned, "b" is kept but marked, the external one stays.
  auto ids = db().query_opt_text("SELECT group_concat(id, ',') FROM (SELECT id FROM accounts ORDER BY id)");
  EXPECT_EQ(ids, "a,b,ext1,new-locked");
  EXPECT_EQ(db().query_opt_text("SELECT server_purged_at FROM accounts WHERE id='b'"), "2025-03-01T10:00:00+00:00");
  // The message of the vanished mailbox gets both marks at the time of the replace. The one that
  // was already marked keeps its "d" and "p".
  EXPECT_EQ(db().query_opt_text("SELECT deleted_at || '|' || server_purged_at FROM messages WHERE id='b-1'"),
            "2025-03-01T10:00:00+00:00|2025-03-01T10:00:00+00:00");
  EXPECT_EQ(db().query_opt_text("SELECT deleted_at || '|' || server_purged_at FROM messages WHERE id='b-kept'"),
            "d|p");
  // c1 left out: its messages go to a:inbox, one folder record with the re-filed count.
  EXPECT_EQ(db().query_int("SELECT count(*) FROM messages WHERE folder_id='a:inbox'"), 3);
  auto log = store::recent_deletions(db(), 10);
  std::vector<std::string> details;
  for (auto& r : log) details.push_back(r.what + ":" + r.reason + ":" + r.detail);
  // The two messages in c1 are moved before the folder goes, so removing a folder on the server
  // does not lose mail. Together with a-in the inbox then holds three.
  EXPECT_NE(std::find(details.begin(), details.end(), "folder:authoritative_prune:c1 (2 message(s) re-filed to inbox)"),
            details.end());
  EXPECT_NE(std::find(details.begin(), details.end(), "account:authoritative_prune:quorvelle"), details.end());
  // A mailbox arriving locked for the first time has nothing to delete: no record.
  for (auto& d : details) EXPECT_EQ(d.find("mailbox_locked"), std::string::npos) << d;

  auto accounts = store::list_accounts(db());
  const auto& ra = accounts[0];
  EXPECT_EQ(ra.id, "a");
  EXPECT_EQ(ra.shared_with, (std::vector<std::string>{"bob", "carol"}));
  EXPECT_FALSE(ra.listed);
  ASSERT_TRUE(ra.share);
  EXPECT_EQ(db().query_opt_text("SELECT share_json FROM accounts WHERE id='a'"),
            R"({"id":"s","version":2,"fingerprint":"f","publicKeyArmored":"k"})");
  std::vector<std::string> folders;
  for (auto& f : ra.folders) folders.push_back(f.id + "@" + std::to_string(f.unread));
  // System folders come first in a fixed order, followed by the custom ones in the order they were
  // sent. The unread view counts the same three messages as the inbox.
  EXPECT_EQ(folders, (std::vector<std::string>{"a:inbox@3", "a:unread@3", "a:flagged@0", "a:sent@0", "a:drafts@0", "a:archive@0",
                                               "a:junk@0", "a:blocked@0", "a:trash@0", "c2@0", "c3@0"}));  // the fixture's own archive folder stays
  EXPECT_EQ(ra.folders.back().parent_id, "c2");
  // Custom positions are 1000 plus the place in the list, so c2 gets 1000 and c3 gets 1001.
  EXPECT_EQ(db().query_int("SELECT position FROM folders WHERE id='c3'"), 1001);

  // Unlocked mailbox "a" becomes locked: its messages go with one record.
  auto a_locked = mailbox("a");
  a_locked["locked"] = true;
  // A value other than "0", so the two steps below can tell whether the cursor was left alone or
  // restarted.
  store::set_kv(db(), "sync_cursor", "9");
  ASSERT_TRUE(call("store_replace_structure", {{"accounts", {a_locked}}, {"authoritative", false}}).ok);
  EXPECT_EQ(db().query_int("SELECT count(*) FROM messages WHERE account_id='a'"), 0);
  EXPECT_EQ(store::recent_deletions(db(), 1)[0].reason, "mailbox_locked");
  // One record stands for all three messages of the mailbox, rather than one record per message.
  EXPECT_EQ(store::recent_deletions(db(), 1)[0].rows, 3);
  EXPECT_EQ(db().query_int("SELECT count(*) FROM accounts"), 4);  // not authoritative: nothing pruned
  EXPECT_EQ(store::get_kv(db(), "sync_cursor"), "9");
  // And unlocked again: the cursor restarts.
  ASSERT_TRUE(call("store_replace_structure", {{"accounts", {mailbox("a")}}, {"authoritative", false}}).ok);
  // Locking removed the local messages, so reading on from the old cursor would not bring them
  // back. Starting from "0" makes the sync deliver them again.
  EXPECT_EQ(store::get_kv(db(), "sync_cursor"), "0");

  // Decoding failures write nothing.
  EXPECT_FALSE(call("store_replace_structure", {{"accounts", {mailbox("zzz")}}}).ok);
  auto bad_share = mailbox("zzz");
  bad_share["share"] = {{"id", "s"}, {"version", 1}, {"fingerprint", "f"}};
  auto answer = call("store_replace_structure", {{"accounts", {bad_share}}, {"authoritative", false}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("missing field `publicKeyArmored`"), std::string::npos);
  // The whole input is decoded before the first write, so a mailbox with a broken share leaves no
  // account row.
  EXPECT_EQ(db().query_int("SELECT count(*) FROM accounts WHERE id='zzz'"), 0);
}

// A null target means the inbox of the message's own account, put together as "a:inbox" from its
// account id.
TEST_F(Mail, SetFolderMovesToTheInboxWithoutATarget) {
  msg("m", "a", "c1", "1", "s");
  ASSERT_TRUE(call("store_set_folder", {{"id", "m"}, {"parentId", nullptr}}).ok);
  EXPECT_EQ(db().query_opt_text("SELECT folder_id FROM messages WHERE id='m'"), "a:inbox");
  ASSERT_TRUE(call("store_set_folder", {{"id", "m"}, {"parentId", "c1"}}).ok);
  EXPECT_EQ(db().query_opt_text("SELECT folder_id FROM messages WHERE id='m'"), "c1");
}

}  // namespace

namespace {

// A tombstone says that the server deleted a message. Drafts are deleted with a record; other mail
// is kept and marked as purged, so the user's copy survives. An unknown id is ignored.
TEST_F(Mail, TombstonesDeleteDraftsAndRetainTheRest) {
  // There is no folder row for "a:drafts" in the fixture, so the message is recognised as a draft
  // by its folder id alone.
  msg("draft", "a", "a:drafts", "1", "s");
  msg("kept", "a", "a:inbox", "2", "s");
  db().exec("UPDATE messages SET deleted_at='earlier' WHERE id='kept'");
  store::apply_message_tombstone(db(), "draft");
  store::apply_message_tombstone(db(), "kept");
  store::apply_message_tombstone(db(), "unknown");
  EXPECT_EQ(db().query_int("SELECT count(*) FROM messages WHERE id='draft'"), 0);
  EXPECT_EQ(store::recent_deletions(db(), 5)[0].reason, "server_tombstone");
  // The earlier trash time is kept and only the purge mark is added.
  EXPECT_EQ(db().query_opt_text("SELECT deleted_at || '|' || server_purged_at FROM messages WHERE id='kept'"),
            "earlier|2025-03-01T10:00:00+00:00");
  // Without moving the clock, a second mark would look just like the first. A rewritten one would
  // now end in 10:00:05.
  clock_.clock->advance(std::chrono::seconds(5));
  store::mark_message_server_purged(db(), "kept");  // keeps its first mark
  EXPECT_EQ(db().query_opt_text("SELECT server_purged_at FROM messages WHERE id='kept'"), "2025-03-01T10:00:00+00:00");
  EXPECT_EQ(store::get_from_email(db(), "kept"), "s@example.org");
}

// A cursor past the start in a store without messages would make the sync skip everything before
// it, so it goes back to "0". One message is enough to take the cursor as valid and leave it.
TEST_F(Mail, ImpossibleCursorIsHealedOnlyOnAnEmptyStore) {
  store::set_kv(db(), "sync_cursor", "12");
  store::heal_impossible_cursor(db());
  EXPECT_EQ(store::get_kv(db(), "sync_cursor"), "0");
  store::set_kv(db(), "sync_cursor", "12");
  msg("m", "a", "a:inbox", "1", "s");
  store::heal_impossible_cursor(db());
  EXPECT_EQ(store::get_kv(db(), "sync_cursor"), "12");
}

}  // namespace

namespace {

// Input records given as arrays of their values in field order decode like the object form.
TEST_F(Mail, InputRecordsInArrayForm) {
  // Fourteen values by position, with the certificate last. Most of them are distinct, so the
  // joined check below would show a field that had slipped by one place.
  const nlohmann::ordered_json account = nlohmann::ordered_json::array(
      {"arr", "arr@example.org", "pop3", "pop.x", 995, "tls", "u", "in-pw", "smtp.x", 587, "starttls", "su", "out-pw",
       nlohmann::ordered_json::array({48, 130})});
  auto added = call("store_add_external_account", {{"account", account}});
  ASSERT_TRUE(added.ok) << added.value;
  auto stored = store::get_external_account(db(), added.value.get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->protocol + stored->in_host + std::to_string(stored->in_port) + stored->smtp_security +
                stored->in_password + stored->smtp_password,
            "pop3pop.x995starttlsin-pwout-pw");
  EXPECT_EQ(stored->tls_pinned_cert, (std::vector<std::uint8_t>{0x30, 0x82}));

  const nlohmann::ordered_json share = nlohmann::ordered_json::array({"s1", 7, "ff", "PK"});
  const nlohmann::ordered_json folders =
      nlohmann::ordered_json::array({nlohmann::ordered_json::array({"p", "Parent", nullptr}),
                             nlohmann::ordered_json::array({"k", "Kid", "p"})});
  // In the array form every place has to be filled, so optional fields without a value are written
  // as null. The folders come last, after the share and the fields that follow it.
  const nlohmann::ordered_json mailbox_arr = nlohmann::ordered_json::array(
      {"m", "Mine", "m@x", false, 0, nlohmann::ordered_json::array({"ann"}), nullptr, false, share, true, nullptr, folders});
  ASSERT_TRUE(call("store_replace_structure", {{"accounts", nlohmann::ordered_json::array({mailbox_arr})}, {"authoritative", false}}).ok);
  auto listed = call("store_list_accounts").value;
  nlohmann::ordered_json m;
  for (const auto& a : listed) if (a["id"] == "m") m = a;
  ASSERT_FALSE(m.is_null());
  EXPECT_EQ(m["share"], nlohmann::ordered_json::parse(R"({"id":"s1","version":7,"fingerprint":"ff","publicKeyArmored":"PK"})"));
  EXPECT_EQ(m["sharedWith"], nlohmann::ordered_json::array({"ann"}));
  // A new mailbox gets eight system folders at places 0 to 7, so its own folders start at 8.
  EXPECT_EQ(m["folders"][8]["id"], "p");
  EXPECT_EQ(m["folders"][9]["parentId"], "p");

  msg("att", "a", "a:inbox", "1", "s");
  ASSERT_TRUE(call("store_put_attachments",
                   {{"messageId", "att"}, {"attachments", nlohmann::ordered_json::array({nlohmann::ordered_json::array({"a.txt", "text/plain", "QUJD"})})}})
                  .ok);
  EXPECT_EQ(call("store_list_attachments", {{"messageId", "att"}}).value[0]["size"], 3);
}

// A whole record of the wrong JSON type, or an array of the wrong length, fails the call
// with the reader's text for that argument and writes nothing.
TEST_F(Mail, WrongRecordShapesNameTheRecord) {
  // Starts from a valid mailbox and lays the given fields over it, so each case has exactly one
  // thing wrong and the error can only come from that.
  auto box = [](nlohmann::ordered_json extra) {
    nlohmann::ordered_json b = {{"id", "z"}, {"label", "Z"}, {"address", "z@x"}, {"folders", nlohmann::ordered_json::array()}};
    b.update(extra);
    return nlohmann::ordered_json::array({b});
  };
  struct Case {
    const char* command;
    nlohmann::ordered_json args;
    const char* error;
  };
  // The error names the innermost record that failed: a bad folder inside a mailbox is reported as
  // StructureFolder, though the argument is still `accounts`. An array that is too short is told
  // how many values are needed, as 2 against 14, while one that is too long is only told to have
  // fewer.
  const Case cases[] = {
      {"store_add_external_account", {{"account", "x"}},
       R"(invalid args `account` for command `store_add_external_account`: invalid type: string "x", expected struct ExternalAccountInput)"},
      {"store_update_external_account", {{"id", "i"}, {"account", nlohmann::ordered_json::array({"l", "e"})}},
       "invalid args `account` for command `store_update_external_account`: invalid length 2, expected struct "
       "ExternalAccountInput with 14 elements"},
      {"store_replace_structure", {{"accounts", {7}}, {"authoritative", true}},
       "invalid args `accounts` for command `store_replace_structure`: invalid type: integer `7`, expected struct "
       "StructureAccount"},
      {"store_replace_structure", {{"accounts", box({{"folders", {true}}})}, {"authoritative", true}},
       "invalid args `accounts` for command `store_replace_structure`: invalid type: boolean `true`, expected struct "
       "StructureFolder"},
      {"store_replace_structure", {{"accounts", box({{"share", "s"}})}, {"authoritative", true}},
       R"(invalid args `accounts` for command `store_replace_structure`: invalid type: string "s", expected struct AccountShare)"},
      {"store_replace_structure",
       {{"accounts", box({{"share", nlohmann::ordered_json::array({"s", 1, "f", "k", "extra"})}})}, {"authoritative", true}},
       "invalid args `accounts` for command `store_replace_structure`: invalid length 5, expected fewer elements in "
       "array"},
      {"store_put_attachments", {{"messageId", "m"}, {"attachments", nlohmann::ordered_json::array({nullptr})}},
       "invalid args `attachments` for command `store_put_attachments`: invalid type: null, expected struct "
       "AttachmentPayload"},
      {"store_put_attachments", {{"messageId", "m"}, {"attachments", nlohmann::ordered_json::array({nlohmann::ordered_json::array({"a", "b"})})}},
       "invalid args `attachments` for command `store_put_attachments`: invalid length 2, expected struct "
       "AttachmentPayload with 3 elements"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_EQ(db().query_int("SELECT count(*) FROM accounts WHERE id='z'"), 0);
  EXPECT_EQ(db().query_int("SELECT count(*) FROM external_accounts"), 0);
}

}  // namespace

namespace {

// Deleting an id that has no row succeeds but writes no record, so the log lists only what really
// went. Cached attachments are kept apart from the message row and stay readable by its id.
TEST_F(Mail, LocalDeleteLogsOnlyRealDeletesAndKeepsAttachments) {
  msg("m", "a", "a:inbox", "1", "s");
  store::replace_attachments(db(), "m", {{"a.txt", "text/plain", {65}}});
  ASSERT_TRUE(call("store_delete_message_local", {{"id", "m"}}).ok);
  ASSERT_TRUE(call("store_delete_message_local", {{"id", "never"}}).ok);
  EXPECT_EQ(db().query_int("SELECT count(*) FROM messages"), 0);
  auto log = store::recent_deletions(db(), 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what + "/" + std::to_string(log[0].rows) + "/" + log[0].reason + "/" + log[0].detail,
            "message/1/user_action/m");
  EXPECT_EQ(call("store_list_attachments", {{"messageId", "m"}}).value.size(), 1u);
}

TEST_F(Mail, ExternalMessageLocationUidsAndSignature) {
  for (const char* id : {"ext:ext1:INBOX:7", "ext:ext1:INBOX:12", "ext:ext1:INBOX:abc", "ext:ext1:INBOX:9"}) {
    msg(id, "ext1", "ext1:INBOX", "1", "s");
  }
  db().exec("UPDATE messages SET deleted_at='t' WHERE id='ext:ext1:INBOX:12'");  // trashed ones count
  // The numbers are compared as numbers; as text, "9" would come after "12". The unreadable "abc"
  // is passed over, and a folder without messages has no highest number.
  EXPECT_EQ(store::max_uid_in_folder(db(), "ext1:INBOX"), 12u);
  EXPECT_EQ(store::max_uid_in_folder(db(), "ext1:Empty"), std::nullopt);
  EXPECT_EQ(store::get_message_location(db(), "ext:ext1:INBOX:7"),
            (std::pair<std::string, std::string>{"ext1", "ext1:INBOX"}));
  EXPECT_EQ(store::get_message_location(db(), "nope"), std::nullopt);
  // External mail records an unencrypted message's verdict as such.
  store::set_message_sig(db(), "ext:ext1:INBOX:7", /*encrypted=*/false, "good");
  // The store function takes the encrypted state from its caller, unlike the command, which sets
  // it to 1. A good signature on plain mail therefore reads "01good".
  EXPECT_EQ(db().query_opt_text("SELECT encrypted || signed_ok || sig_status FROM messages WHERE id='ext:ext1:INBOX:7'"),
            "01good");
  EXPECT_EQ(call("store_get_headers", {{"id", "nope"}}).value, nullptr);
}

TEST_F(Mail, SearchCommandLimitsAndWholeWordTerms) {
  // One transaction around the 205 inserts saves a commit for every message.
  db().transaction([&] {
    for (int i = 0; i < 205; ++i) msg("m" + std::to_string(i), "a", "a:inbox", std::to_string(1000 + i), "common");
  });
  msg("w", "a", "a:inbox", "1", "hello world");
  // Five messages more than the default limit of 200, so the cut is visible. A null limit counts
  // as left out, and -1 returns all 205.
  EXPECT_EQ(call("store_search_messages", {{"query", "common"}}).value.size(), 200u);
  EXPECT_EQ(call("store_search_messages", {{"query", "common"}, {"limit", nullptr}}).value.size(), 200u);
  EXPECT_EQ(call("store_search_messages", {{"query", "common"}, {"limit", -1}}).value.size(), 205u);
  EXPECT_EQ(call("store_search_messages", {{"query", "..."}}).value, nlohmann::ordered_json::array());
  // Only the last term is a prefix.
  EXPECT_EQ(call("store_search_messages", {{"query", "world hel"}}).value.size(), 1u);
  // "wor" is not the last term and must match a whole word, so "world" does not satisfy it.
  EXPECT_EQ(call("store_search_messages", {{"query", "wor hel"}}).value.size(), 0u);
  state_.close();
  // This text has no searchable term, yet the closed store is reported: the store is checked
  // before the query can come out as empty.
  EXPECT_EQ(call("store_search_messages", {{"query", "--"}}).value, "store not open");
}

// Unknown keys are ignored at both levels, and a null parentId equals a missing one. A mailbox is
// listed unless the input says otherwise, so older input without that field does not hide it.
TEST(StructureInput, DefaultsAndNulls) {
  using util::json::read;
  auto a = read<store::StructureAccount>(nlohmann::ordered_json::parse(
      R"({"id":"m","label":"L","address":"m@x","folders":[{"id":"f","name":"F"},{"id":"g","name":"G","parentId":null,"x":1}],"unknown":true})"));
  EXPECT_FALSE(a.locked);
  EXPECT_EQ(a.locked_unread, 0);
  EXPECT_TRUE(a.shared_with.empty());
  EXPECT_FALSE(a.granted_by);
  EXPECT_FALSE(a.suspended);
  EXPECT_FALSE(a.share);
  EXPECT_TRUE(a.listed);
  EXPECT_FALSE(a.holder);
  ASSERT_EQ(a.folders.size(), 2u);
  EXPECT_FALSE(a.folders[0].parent_id);
  EXPECT_FALSE(a.folders[1].parent_id);

  // Being optional is not the same as accepting null: `locked` may be left out but must be a
  // boolean when given. `folders` is required even if empty, and a version must fit an unsigned
  // 32-bit number.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":"m","label":"L","address":"m@x","folders":[],"locked":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"m","label":"L","address":"m@x","folders":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"m","label":"L","address":"m@x"})", "missing field `folders`"},
      {R"({"id":"m","label":"L","address":"m@x","folders":[],"share":{"id":"s","version":-1,"fingerprint":"f","publicKeyArmored":"k"}})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (auto [text, want] : bad) {
    try {
      read<store::StructureAccount>(nlohmann::ordered_json::parse(text));
      ADD_FAILURE() << text;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.outer(), want) << text;
    }
  }
  auto listed_false = read<store::StructureAccount>(
      nlohmann::ordered_json::parse(R"({"id":"m","label":"L","address":"m@x","folders":[],"listed":false,"share":null})"));
  EXPECT_FALSE(listed_false.listed);
  EXPECT_FALSE(listed_false.share);
}

// The replace runs as one transaction. A failure halfway must not leave mailboxes pruned or
// messages moved while the new folders are missing.
TEST_F(Mail, FailedStructureReplaceLeavesTheStoreAsItWas) {
  msg("c1-msg", "a", "c1", "1", "s");
  // Any failing statement inside the replace: here the upsert of one custom folder.
  db().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON folders WHEN NEW.id = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'folder refused'); END;");
  // Puts accounts, folders and messages into one sorted text, with their marks and the number of
  // log records. NULLs are turned into empty text because joining with NULL would drop the whole
  // entry.
  auto dump = [&] {
    return db().query_opt_text(
               "SELECT group_concat(x, ';') FROM (SELECT id || ',' || coalesce(server_purged_at,'') AS x FROM accounts "
               "UNION ALL SELECT id || ',' || account_id FROM folders UNION ALL SELECT id || ',' || folder_id || ',' || "
               "coalesce(deleted_at,'') FROM messages ORDER BY 1)")
               .value_or("") +
           "|" + std::to_string(db().query_int("SELECT count(*) FROM deletion_log"));
  };
  const auto before = dump();
  // Had it gone through, this input would have re-filed c1-msg, removed c1 and pruned the other
  // mailboxes, so each of those changes would show in the second dump.
  auto box = nlohmann::ordered_json{{"id", "a"}, {"label", "W"}, {"address", "w@x"},
                            {"folders", nlohmann::ordered_json::array({{{"id", "boom"}, {"name", "B"}}})}};
  auto answer = call("store_replace_structure", {{"accounts", nlohmann::ordered_json::array({box})}, {"authoritative", true}});
  EXPECT_FALSE(answer.ok);
  // The trigger's own text comes through as the answer, without a prefix.
  EXPECT_EQ(answer.value, "folder refused");
  EXPECT_EQ(dump(), before);  // no prune, no re-filing, no records
}

}  // namespace

namespace {

// Compares complete answers, so a renamed, missing or added field fails. Stored 0 and 1 become
// booleans, and a NULL purge mark stays in the row as null.
TEST_F(Mail, ListingCommandsAnswerTheRowsAsThePageReadsThem) {
  msg("m", "a", "a:inbox", "2024-01-01", "Subject");
  db().exec("UPDATE messages SET flag='red', has_attachments=1, sig_status='good', signed_ok=1 WHERE id='m'");
  auto folder = call("store_list_folder", {{"accountId", "a"}, {"folderId", "a:inbox"}});
  ASSERT_TRUE(folder.ok) << folder.value;
  EXPECT_EQ(folder.value, nlohmann::ordered_json::parse(R"([{"id":"m","accountId":"a","folderId":"a:inbox",
      "receivedAt":"2024-01-01","isRead":false,"hasAttachments":true,"encrypted":true,"signedOk":true,
      "sigStatus":"good","fromName":"Sender","fromEmail":"s@example.org","subject":"Subject","preview":"",
      "flag":"red","answered":false,"forwarded":false,"serverPurgedAt":null}])"));
  auto unread = call("store_list_all_unread");
  ASSERT_TRUE(unread.ok) << unread.value;
  EXPECT_EQ(unread.value, nlohmann::ordered_json::parse(R"([{"id":"m","accountId":"a","accountLabel":"Work",
      "accountAddress":"w@x","folderId":"a:inbox","receivedAt":"2024-01-01","fromName":"Sender",
      "fromEmail":"s@example.org","subject":"Subject"}])"));
  EXPECT_FALSE(call("store_list_folder", {{"accountId", "a"}}).ok);
}

TEST_F(Mail, FolderListTextIsTheBytesOfTheRowsDump) {
  // The list is written as text; its bytes must be those of the rows' JSON dumped with
  // non-ASCII characters escaped, whatever the columns hold.
  msg("plain", "a", "a:inbox", "2024-01-03", "Weekly report", "", 1);
  msg("odd", "a", "a:inbox", "2024-01-02", "");
  msg("gone", "a", "a:inbox", "2024-01-01", "trashed");
  // Mixes what a hand-written JSON text has to get right: quotes, control characters, a character
  // beyond 16 bits, a lone surrogate, stray bytes, and a sequence cut off at the end of the
  // preview. The NULL sender name must come out the same way as well.
  db().run("UPDATE messages SET subject=?2, preview=?3, from_name=NULL, flag='blue', answered=1, forwarded=1, "
           "server_purged_at='2024-02-01T00:00:00+00:00', sig_status='failed' WHERE id=?1",
           "odd", std::string("say \"hi\"\n\t\x1b Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 bad \xc3( \xed\xa0\x80 \xff"),
           std::string("back\\slash \x7f \xe2\x82"));
  db().exec("UPDATE messages SET deleted_at='x', is_read=1, has_attachments=1 WHERE id='gone'");
  for (const char* folder : {"a:inbox", "a:trash", "unread", "a:flagged", "a:archive"}) {
    std::optional<ipc::Answer> answer;
    const auto args = std::make_shared<const nlohmann::ordered_json>(
        nlohmann::ordered_json{{"accountId", "a"}, {"folderId", folder}});
    // Calls invoke directly to get the answer before its text is parsed. The callback has run by
    // the time this returns, because the task runner works inline.
    ASSERT_TRUE(dispatcher_.invoke("store_list_folder", args, nullptr, nullptr, [&](ipc::Answer a) { answer = a; }));
    ASSERT_TRUE(answer && answer->ok && answer->text) << folder;
    const nlohmann::ordered_json tree{{"ok", app::json_list(store::list_folder(db(), "a", folder))}};
    const std::string text = ipc::envelope_text(*answer);
    // The dump escapes everything beyond ASCII and puts a replacement character where bytes are no
    // valid UTF-8. The archive folder has no messages here, so the empty list is compared too.
    EXPECT_EQ(text, tree.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace)) << folder;
  }
}

// The message texts are written as text; the page must receive the bytes it received when
// they were answered as values (the dump, made ASCII by the shell), whatever the columns hold
// and however large: NULL, no row, escapes, DEL, text beyond ASCII, bytes that are no UTF-8.
TEST_F(Mail, MessageTextAnswersAreTheBytesThePageReceivedForTheValues) {
  msg("m", "a", "a:inbox", "1", "s");
  std::string large = "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n\r\n";
  while (large.size() < 200000) large += "Zeile \"eins\"\t\x7f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\r\n";
  db().run("UPDATE messages SET body_plaintext=?2, body_html=NULL, raw_eml=?3 WHERE id='m'",
           std::string("say \"hi\"\n\t\x1b\x7f Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80"), large);
  msg("odd", "a", "a:inbox", "2", "s");
  const std::string invalid = large + "\xc3( \xed\xa0\x80 \xff";
  // Stored as blobs so that the bytes go in unchanged, including those that are no UTF-8. The
  // empty HTML here stands against the NULL in message "m": one must be answered as "" and the
  // other as null.
  db().run("UPDATE messages SET body_plaintext=?2, body_html='', raw_eml=?3 WHERE id='odd'",
           store::blob(std::vector<std::uint8_t>(invalid.begin(), invalid.end())),
           store::blob(std::vector<std::uint8_t>(large.begin(), large.end())));
  const std::pair<const char*, const char*> commands[] = {
      {"store_get_body", "body_plaintext"}, {"store_get_html", "body_html"}, {"store_get_raw", "raw_eml"}};
  for (const auto& [name, column] : commands) {
    for (const char* id : {"m", "odd", "nope"}) {
      std::optional<ipc::Answer> answer;
      const auto args = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"id", id}});
      ASSERT_TRUE(dispatcher_.invoke(name, args, nullptr, nullptr, [&](ipc::Answer a) { answer = std::move(a); }));
      ASSERT_TRUE(answer && answer->ok && answer->text) << name << " " << id;
      // Reads the column directly, so the expected value does not pass through the command under
      // test. Only the column name is joined into the SQL, and it comes from the table above; the
      // id is bound.
      const auto value = db().query_opt_text("SELECT " + std::string(column) + " FROM messages WHERE id=?1",
                                             std::string(id));
      // Builds what the page used to receive: the value in an answer, dumped and then made ASCII.
      // A NULL column and a missing row both end up as null.
      const std::string received = *ipc::ascii_json(ipc::envelope_text(
          ipc::Answer::success(value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr))));
      EXPECT_EQ(ipc::envelope_text(std::move(*answer)), received) << name << " " << id;
    }
  }
}

}  // namespace
