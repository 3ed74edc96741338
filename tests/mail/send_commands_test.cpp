// The sending, folder and push commands as the page calls them, through the headless
// command runner: argument decoding, the answers and their texts, against the SMTP sink and
// Dovecot.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mail/external_fixture.h"
#include "util/base64.h"
#include "support/qv_run.h"
#include "util/random.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

using test_run::cmd;
using test_run::err;
using test_run::ok;

// One qv-run process per script over a data home kept for the test.
struct Runner : test_run::Runner {
  Runner() : test_run::Runner(QV_RUN_PATH, "qv-send-commands") {}
};

TEST(SendCommands, SendFoldersAndPushThroughTheRunner) {
  fakes::Dovecot dovecot;
  fakes::SmtpSink sink("starttls");
  Runner runner;
  auto gen = runner.run({cmd("crypto_generate_key", {{"userId", "ann <ann@example.com>"}, {"passphrase", "pw"}})});
  ASSERT_EQ(gen.size(), 1u);
  const std::string priv = gen[0]["ok"]["privateKeyArmored"];
  // Each script runs in a process of its own, so the unlocked key and the open store are gone by
  // the next one and have to be set up again in front of the caller's commands. The answers to
  // those two setup commands are cut off, so that answer i belongs to the caller's command i.
  auto with_store = [&](std::vector<json> script) {
    script.insert(script.begin(), {cmd("crypto_unlock", {{"blob", priv}, {"passphrase", "pw"}}),
                                   cmd("store_open", {{"username", "ann"}})});
    auto answers = runner.run(script);
    EXPECT_EQ(answers.size(), script.size());
    // The guard keeps the erase inside the vector when the runner gave fewer than two answers.
    if (answers.size() >= 2) answers.erase(answers.begin(), answers.begin() + 2);
    return answers;
  };

  // Run without the setup commands: the missing store is reported before the unknown account "x"
  // is.
  EXPECT_EQ(runner.run({cmd("imap_create_folder", {{"accountId", "x"}, {"name", "n"}})}),
            (std::vector<json>{err("store not open")}));

  // Mail is read from Dovecot without TLS and sent to the sink with STARTTLS, whose certificate
  // the account pins.
  json account = {{"label", "Ext"},
                  {"email", "alice@example.org"},
                  {"protocol", "imap"},
                  {"inHost", "127.0.0.1"},
                  {"inPort", dovecot.imap},
                  {"inSecurity", "none"},
                  {"inUsername", fakes::Dovecot::kUser},
                  {"inPassword", fakes::Dovecot::kPassword},
                  {"smtpHost", "127.0.0.1"},
                  {"smtpPort", sink.port},
                  {"smtpSecurity", "starttls"},
                  {"smtpUsername", fakes::SmtpSink::kUser},
                  {"smtpPassword", fakes::SmtpSink::kPassword},
                  {"tlsPinnedCert", sink.certs().der}};
  auto added = with_store({cmd("store_add_external_account", {{"account", account}})});
  ASSERT_EQ(added.size(), 1u);
  const std::string id = added[0]["ok"];
  auto in = mail_test::dovecot_account(dovecot);

  const json send_args = {{"accountId", id},
                          {"to", {"bob@example.net"}},
                          {"cc", json::array()},
                          {"bcc", {"hidden@example.net"}},
                          {"subject", "Report"},
                          {"body", "See the attachment."},
                          {"encryptTo", json::array()},
                          {"bodyHtml", ""},
                          {"attachments", {{{"filename", "r.txt"}, {"contentType", "text/plain"}, {"bytesBase64", "cmVwb3J0"}}}}};
  // Each of these copies differs from the good arguments in one value, so its refusal can come
  // from that value alone.
  json bad_attachment = send_args;
  bad_attachment["attachments"][0]["bytesBase64"] = "not base64!";
  json no_account = send_args;
  no_account["accountId"] = "nobody";

  const std::string folder = "Entw\xC3\xBC" "rfe";
  // The order counts: "Sent" has to exist before the first smtp_send can leave its copy there, and
  // the second creation of the same folder has to come before the rename frees that name.
  auto r = with_store({
      cmd("imap_create_folder", {{"accountId", id}, {"name", "Sent"}}),
      cmd("imap_create_folder", {{"accountId", id}, {"name", folder}}),
      cmd("imap_create_folder", {{"accountId", id}, {"name", folder}}),
      cmd("imap_rename_folder", {{"accountId", id}, {"from", folder}, {"to", folder + " 2024"}}),
      cmd("imap_delete_folder", {{"accountId", "nobody"}, {"name", "Sent"}}),
      cmd("imap_create_folder", {{"accountId", id}, {"name", "line\nbreak"}}),
      cmd("smtp_send", send_args),
      cmd("smtp_send", bad_attachment),
      cmd("smtp_send", no_account),
  });
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0], ok(nullptr));
  EXPECT_EQ(r[1], ok(nullptr));
  // Just the start of the text is compared, because what follows it is the server's own wording.
  ASSERT_TRUE(r[2].contains("err")) << r[2];
  EXPECT_TRUE(r[2]["err"].get<std::string>().starts_with("no response: ")) << r[2];
  EXPECT_EQ(r[3], ok(nullptr));
  EXPECT_EQ(r[4], err("account not found"));
  EXPECT_EQ(r[5], err("validate: invalid character in input: '\\n'"));
  EXPECT_EQ(r[6], ok(nullptr));
  // In "not base64!" the first character outside the alphabet is the blank after "not": character
  // code 32 at offset 3.
  EXPECT_EQ(r[7], err("bad attachment 'r.txt': Invalid symbol 32, offset 3."));
  EXPECT_EQ(r[8], err("account not found"));
  // The list also shows what the refused commands left alone: "Sent" is still there and no folder
  // with a line break in its name was made.
  EXPECT_EQ(mail_test::mailboxes(in), (std::vector<std::string>{"Entw&APw-rfe 2024", "INBOX", "Sent"}));

  // One message, Bcc in the envelope only, its copy in Sent.
  const auto got = sink.messages();
  // Of the three smtp_send commands one reached the sink; the bad attachment and the unknown
  // account were stopped before that.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["to"], nlohmann::json::parse(R"(["bob@example.net","hidden@example.net"])"));
  const std::string wire = util::b64_decode_string(got[0]["dataB64"].get<std::string>());
  EXPECT_EQ(wire.find("hidden"), std::string::npos);
  EXPECT_NE(wire.find("cmVwb3J0"), std::string::npos);
  const auto sent = mail_test::contents(in, "Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, wire);

  // The push marks it read on the server and empties the queue.
  const std::string mid = "ext:" + id + ":Sent:" + std::to_string(sent[0].uid);
  // The two changes undo each other, so their order shows: were "mark_read" replayed first,
  // "unread" would leave the message without \Seen and the last check would fail.
  auto pushed = with_store({
      cmd("outbox_enqueue", {{"kind", "unread"}, {"payloadJson", json{{"id", mid}}.dump()}}),
      cmd("outbox_enqueue", {{"kind", "mark_read"}, {"payloadJson", json{{"id", mid}}.dump()}}),
      cmd("sync_push"),
      cmd("store_list_outbox"),
  });
  ASSERT_EQ(pushed.size(), 4u);
  EXPECT_EQ(pushed[2], ok(json::parse(R"({"pushed":2,"dropped":0,"failed":0,"lastError":null})")));
  EXPECT_EQ(pushed[3], ok(json::array()));
  EXPECT_TRUE(mail_test::contents(in, "Sent")[0].has("\\Seen"));
}

}  // namespace
