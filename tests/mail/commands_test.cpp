/*
 * Runs scripts of JSON commands through the qv-run program against a Dovecot server and compares
 * the answers by position. Each test first makes a key, then sends its scripts through with_store,
 * which unlocks that key and opens the store ahead of them. Accounts and messages stay in the
 * Runner's data home, so later scripts use the ids that earlier ones returned. Within a script the
 * order matters too: pins, updates and deletes change what the commands after them answer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/mail_servers.h"
#include "mail/imap_seed.h"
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
  Runner() : test_run::Runner(QV_RUN_PATH, "qv-mail-commands") {}
};

json account(const std::string& label, const std::string& protocol, std::uint16_t port, const std::string& security,
             const std::string& password) {
  return {{"label", label},
          {"email", label + "@example.org"},
          {"protocol", protocol},
          {"inHost", "127.0.0.1"},
          {"inPort", port},
          {"inSecurity", security},
          {"inUsername", fakes::Dovecot::kUser},
          {"inPassword", password},
          {"smtpHost", "127.0.0.1"},
          {"smtpPort", 1},
          {"smtpSecurity", "none"},
          {"smtpUsername", "s"},
          {"smtpPassword", "smtp-secret"}};
}

TEST(MailCommands, AccountsProbeAndConnectionTestThroughTheRunner) {
  fakes::Dovecot dovecot;
  Runner runner;
  auto gen = runner.run({cmd("crypto_generate_key", {{"userId", "ann <ann@example.com>"}, {"passphrase", "pw one"}})});
  ASSERT_EQ(gen.size(), 1u);
  ASSERT_TRUE(gen[0].contains("ok")) << gen[0];
  const std::string priv = gen[0]["ok"]["privateKeyArmored"];
  const std::vector<json> open = {cmd("crypto_unlock", {{"blob", priv}, {"passphrase", "pw one"}}),
                                  cmd("store_open", {{"username", "ann"}})};
  // Puts the two opening commands before the script and drops their two answers again, so indexes
  // match the script as passed in: four commands go out as six, and added[0] answers the first of
  // the four. The unlock and open are repeated for each script because each one runs in a new
  // process.
  auto with_store = [&](std::vector<json> script) {
    script.insert(script.begin(), open.begin(), open.end());
    auto answers = runner.run(script);
    EXPECT_EQ(answers.size(), script.size());
    // The guard keeps the erase within bounds when the process answered fewer than two commands.
    // The size assertions after each call then stop the test before it indexes into a short answer
    // list.
    if (answers.size() >= 2) answers.erase(answers.begin(), answers.begin() + 2);
    return answers;
  };

  // No store yet: the connection test answers as every store command does.
  EXPECT_EQ(runner.run({cmd("imap_test_connection", {{"id", "x"}})}), (std::vector<json>{err("store not open")}));

  auto added = with_store({
      cmd("store_add_external_account", {{"account", account("imap", "imap", dovecot.imaps, "tls", fakes::Dovecot::kPassword)}}),
      cmd("store_add_external_account", {{"account", account("pop", "POP3", dovecot.pop3, "starttls", fakes::Dovecot::kPassword)}}),
      cmd("store_list_external_accounts"),
      cmd("imap_test_connection", {{"id", "no-such-account"}}),
  });
  ASSERT_EQ(added.size(), 4u);
  const std::string imap_id = added[0]["ok"], pop_id = added[1]["ok"];
  EXPECT_EQ(imap_id.size(), 32u);
  EXPECT_NE(imap_id, pop_id);
  ASSERT_EQ(added[2]["ok"].size(), 2u);
  EXPECT_EQ(added[2]["ok"][0]["inPort"], dovecot.imaps);
  // The listing is searched both for the value of a stored password and for the name of a password
  // field, so neither may appear in what it returns.
  EXPECT_EQ(added[2]["ok"].dump().find("smtp-secret"), std::string::npos);
  EXPECT_EQ(added[2]["ok"].dump().find("inPassword"), std::string::npos);
  EXPECT_EQ(added[3], err("account not found"));

  const json der = dovecot.certs().der;
  // A certificate of the same length that differs in one bit: the lowest bit of the last byte is
  // flipped, so 6 would become 7 and 7 would become 6.
  json off = der;
  off[off.size() - 1] = off[off.size() - 1].get<int>() ^ 1;
  auto wrong_pw = account("imap renamed", "imap", dovecot.imaps, "tls", "wrong password");
  // The same rename as wrong_pw but with an empty password, which an update takes as "keep the
  // stored one".
  auto keep_pw = account("imap renamed", "imap", dovecot.imaps, "tls", "");
  keep_pw["tlsPinnedCert"] = off;  // ignored by an update
  // The script moves through states: no pin, right pin, update with an empty password, wrong pin,
  // right pin with a wrong password. A connection test follows each state, so moving or inserting
  // a command changes what the tests after it see, and shifts the indexes below.
  auto r = with_store({
      cmd("imap_test_connection", {{"id", imap_id}}),
      cmd("imap_test_connection", {{"id", pop_id}}),
      cmd("imap_probe_certificate", {{"host", "127.0.0.1"}, {"port", dovecot.imaps}, {"security", "tls"}}),
      cmd("imap_probe_certificate", {{"host", "127.0.0.1"}, {"port", dovecot.pop3}, {"security", "starttls"}}),
      cmd("imap_probe_certificate", {{"host", "127.0.0.1"}, {"port", dovecot.imap}, {"security", "none"}}),
      cmd("store_set_pinned_cert", {{"id", imap_id}, {"der", der}}),
      cmd("store_set_pinned_cert", {{"id", pop_id}, {"der", der}}),
      cmd("imap_test_connection", {{"id", imap_id}}),
      cmd("imap_test_connection", {{"id", pop_id}}),
      cmd("store_update_external_account", {{"id", imap_id}, {"account", keep_pw}}),
      cmd("imap_test_connection", {{"id", imap_id}}),
      cmd("store_set_pinned_cert", {{"id", imap_id}, {"der", off}}),
      cmd("imap_test_connection", {{"id", imap_id}}),
      cmd("store_set_pinned_cert", {{"id", imap_id}, {"der", der}}),
      cmd("store_update_external_account", {{"id", imap_id}, {"account", wrong_pw}}),
      cmd("imap_test_connection", {{"id", imap_id}}),
      cmd("store_list_external_accounts"),
  });
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(r[0], err("TLS handshake"));  // the test CA is no public root
  EXPECT_EQ(r[1], err("STARTTLS handshake"));
  EXPECT_EQ(r[2], ok(der));
  EXPECT_EQ(r[3], ok(der));
  EXPECT_EQ(r[4], err("this account is set to no encryption, so there is no certificate"));
  EXPECT_EQ(r[5], ok(nullptr));
  EXPECT_EQ(r[6], ok(nullptr));
  EXPECT_EQ(r[7], ok(nullptr));
  EXPECT_EQ(r[8], ok(nullptr));  // "POP3" in capitals is tested over POP3
  EXPECT_EQ(r[9], ok(nullptr));
  EXPECT_EQ(r[10], ok(nullptr));  // empty password kept, pin untouched by the update
  // The one-bit-off certificate is now really pinned, by store_set_pinned_cert at r[11], and the
  // handshake fails. That gives r[10] its meaning: had the update stored the same bytes, it would
  // have failed here as well.
  EXPECT_EQ(r[12], err("TLS handshake"));
  // The right pin was put back at r[13], so the handshake passes and the failure comes from the
  // login with the password changed at r[14].
  EXPECT_EQ(r[15], err("login failed: NO [AUTHENTICATIONFAILED] Authentication failed."));
  EXPECT_EQ(r[16]["ok"][0]["label"], "imap renamed");

  auto keys = with_store({
      cmd("store_set_external_key", {{"accountId", imap_id}, {"privateKey", priv}, {"passphrase", "pw one"}}),
      cmd("store_has_external_key", {{"accountId", imap_id}}),
      cmd("store_set_external_key", {{"accountId", imap_id}, {"privateKey", priv}, {"passphrase", "nope"}}),
      cmd("store_set_external_key", {{"accountId", "missing"}, {"privateKey", priv}, {"passphrase", "pw one"}}),
      cmd("store_delete_external_account", {{"id", imap_id}}),
      cmd("store_has_external_key", {{"accountId", imap_id}}),
      cmd("imap_test_connection", {{"id", imap_id}}),
      cmd("store_delete_external_key", {{"accountId", pop_id}}),
      cmd("store_list_external_accounts"),
  });
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys[0], ok(nullptr));
  EXPECT_EQ(keys[1], ok(true));
  EXPECT_EQ(keys[2], err("Couldn't unlock that key. Check the key and passphrase (wrong passphrase)."));
  // Key and passphrase are the same good pair as in keys[0], so the refusal is due to the account
  // id alone and arrives as the database's own constraint text.
  EXPECT_EQ(keys[3], err("FOREIGN KEY constraint failed"));
  EXPECT_EQ(keys[4], ok(nullptr));
  // Deleting the account took its key along, and asking about a deleted account answers false, not
  // an error.
  EXPECT_EQ(keys[5], ok(false));
  EXPECT_EQ(keys[6], err("account not found"));
  // No key was ever set for this account; deleting one anyway succeeds.
  EXPECT_EQ(keys[7], ok(nullptr));
  ASSERT_EQ(keys[8]["ok"].size(), 1u);
  EXPECT_EQ(keys[8]["ok"][0]["id"], pop_id);
}

TEST(MailCommands, FolderAndHeaderFetchThroughTheRunner) {
  fakes::Dovecot dovecot;
  {
    // Two messages in INBOX, one of them already seen, and one in Work: the fetch counts and the
    // unread count checked below follow from these.
    mail_test::ImapSeeder seed(dovecot);
    seed.create("Work");
    seed.append("INBOX", mail_test::message("Bob <bob@example.net>", "alice@example.org", "one"), "(\\Seen)");
    seed.append("INBOX", mail_test::message("bob@example.net", "alice@example.org", "two"));
    seed.append("Work", mail_test::message("bob@example.net", "alice@example.org", "work"));
  }
  Runner runner;
  auto gen = runner.run({cmd("crypto_generate_key", {{"userId", "ann <ann@example.com>"}, {"passphrase", "pw one"}})});
  ASSERT_TRUE(gen.at(0).contains("ok")) << gen[0];
  const std::vector<json> open = {cmd("crypto_unlock", {{"blob", gen[0]["ok"]["privateKeyArmored"]}, {"passphrase", "pw one"}}),
                                  cmd("store_open", {{"username", "ann"}})};
  auto with_store = [&](std::vector<json> script) {
    script.insert(script.begin(), open.begin(), open.end());
    auto answers = runner.run(script);
    EXPECT_EQ(answers.size(), script.size());
    if (answers.size() >= 2) answers.erase(answers.begin(), answers.begin() + 2);
    return answers;
  };
  EXPECT_EQ(runner.run({cmd("imap_fetch", {{"id", "x"}}), cmd("imap_fetch_folder", {{"accountId", "x"}, {"folderId", "x:INBOX"}})}),
            (std::vector<json>{err("store not open"), err("store not open")}));

  auto imap = account("imap", "imap", dovecot.imaps, "tls", fakes::Dovecot::kPassword);
  imap["inHost"] = "localhost";
  // Adding an account does store the pin sent with it, unlike an update. Without it the fetches
  // below would stop at the TLS handshake, as the test CA is no public root.
  imap["tlsPinnedCert"] = dovecot.certs().der;
  auto added = with_store({cmd("store_add_external_account", {{"account", imap}}),
                           cmd("store_add_external_account", {{"account", account("pop", "Pop3", dovecot.pop3, "none", "x")}}),
                           cmd("store_add_external_account",
                               {{"account", account("pop", "pOP3", dovecot.pop3, "none", fakes::Dovecot::kPassword)}})});
  ASSERT_EQ(added.size(), 3u);
  const std::string id = added[0]["ok"], pop = added[1]["ok"], pop_in = added[2]["ok"];
  auto r = with_store({
      cmd("imap_fetch", {{"id", "missing"}}),
      cmd("imap_fetch", {{"id", id}}),
      cmd("imap_fetch", {{"id", id}}),
      cmd("imap_fetch_folder", {{"accountId", id}, {"folderId", id + ":Work"}}),
      cmd("imap_fetch_folder", {{"accountId", pop}, {"folderId", pop + ":INBOX"}}),
      cmd("imap_fetch_folder", {{"accountId", "missing"}, {"folderId", "missing:INBOX"}}),
      cmd("store_list_accounts"),
      cmd("store_list_folder", {{"accountId", id}, {"folderId", id + ":INBOX"}}),
      cmd("imap_fetch", {{"id", pop_in}}),  // the same inbox over POP3: downloaded with bodies
      cmd("imap_fetch", {{"id", pop_in}}),
      cmd("store_list_folder", {{"accountId", pop_in}, {"folderId", pop_in + ":INBOX"}}),
  });
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0], err("account not found"));
  EXPECT_EQ(r[1], ok(2));
  // The second fetch of the same inbox answers 0 because only messages new to the store are
  // counted over IMAP.
  EXPECT_EQ(r[2], ok(0));
  EXPECT_EQ(r[3], ok(1));
  // Refreshing a single folder of a POP3 account is no error; it answers that nothing was fetched.
  EXPECT_EQ(r[4], ok(0));
  EXPECT_EQ(r[5], err("account not found"));
  json mailbox;
  // Three accounts exist by now, so the IMAP one is picked by id. If it is not listed, mailbox
  // stays null and the assertion after the loop ends the test.
  for (const auto& a : r[6]["ok"])
    if (a["id"] == id) mailbox = a;
  ASSERT_TRUE(mailbox.is_object()) << r[6];
  EXPECT_EQ(mailbox["kind"], "external");
  ASSERT_EQ(mailbox["folders"].size(), 2u);
  EXPECT_EQ(mailbox["folders"][0]["name"], "Inbox");
  EXPECT_EQ(mailbox["folders"][0]["unread"], 1);
  EXPECT_EQ(mailbox["folders"][1]["name"], "Work");
  ASSERT_EQ(r[7]["ok"].size(), 2u);
  // Only message "one" was sent with a display name. The check does not depend on the order of the
  // two rows: when the first has no name, the second is taken.
  EXPECT_EQ(r[7]["ok"][0]["fromName"].is_null() ? r[7]["ok"][1]["fromName"] : r[7]["ok"][0]["fromName"], "Bob");
  EXPECT_EQ(r[8], ok(2));
  // Unlike IMAP, a repeated POP3 fetch counts both messages again. The listing at r[10] still
  // holds two rows, so the repeat adds no duplicates.
  EXPECT_EQ(r[9], ok(2));
  ASSERT_EQ(r[10]["ok"].size(), 2u) << r[10];
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: each id must begin with "ext:", the account id and ":INBOX:".
  for (const auto& m : r[10]["ok"]) EXPECT_EQ(m["id"].get<std::string>().rfind("ext:" + pop_in + ":INBOX:", 0), 0u) << m;
}

}  // namespace
