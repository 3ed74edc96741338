// Shared set-up of the sending and replay suites: a real store file holding external
// accounts, and a look at a Dovecot mailbox through our own IMAP client (append, list,
// contents with flags).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/mail_servers.h"
#include "imapsync/changes.h"
#include "imapsync/client.h"
#include "store/external_accounts.h"
#include "store/open.h"
#include "store/state.h"
#include "store/store_test_util.h"
#include "util/error.h"
#include "support/error_of.h"

namespace mail_test {

// An IMAP account on Dovecot's plain port (its SMTP side points nowhere until a test sets it).
inline store::ExternalAccountInput dovecot_account(const fakes::Dovecot& d, const std::string& user = fakes::Dovecot::kUser,
                                                   const std::string& password = fakes::Dovecot::kPassword) {
  store::ExternalAccountInput a;
  a.label = "Ext";
  a.email = "alice@example.org";
  a.protocol = "imap";
  a.in_host = "127.0.0.1";
  a.in_port = d.imap;
  a.in_security = "none";
  a.in_username = user;
  a.in_password = password;
  a.smtp_host = "127.0.0.1";
  a.smtp_port = 1;
  a.smtp_security = "none";
  a.smtp_username = "s";
  a.smtp_password = "p";
  return a;
}

struct Stored {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string bytes;
  bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

// Every message of a mailbox (EXAMINE, so nothing changes), in UID order.
inline std::vector<Stored> contents(const store::ExternalAccountInput& a, const std::string& mailbox) {
  auto s = imapsync::open_account(a);
  auto r = s.run(imapsync::Command("EXAMINE").string(mailbox));
  if (!r.ok()) throw util::Error("examine " + mailbox + ": " + r.description());
  r = s.run(imapsync::Command("UID FETCH").atom("1:*").atom("(UID FLAGS BODY.PEEK[])"));
  std::vector<Stored> out;
  for (const auto& u : r.untagged) {
    if (u.data.size() < 3 || !u.data[1].is_atom("FETCH")) continue;
    Stored m;
    const auto& items = u.data[2].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].is_atom("UID")) m.uid = items[i + 1].number().value_or(0);
      if (items[i].is_atom("FLAGS"))
        for (const auto& f : items[i + 1].items) m.flags.push_back(f.text);
      if (items[i].text.starts_with("BODY[")) m.bytes = items[i + 1].text;
    }
    out.push_back(std::move(m));
  }
  s.logout();
  std::sort(out.begin(), out.end(), [](const Stored& x, const Stored& y) { return x.uid < y.uid; });
  return out;
}

inline std::vector<std::uint32_t> uids(const store::ExternalAccountInput& a, const std::string& mailbox) {
  std::vector<std::uint32_t> out;
  for (const auto& m : contents(a, mailbox)) out.push_back(m.uid);
  return out;
}

// APPENDs a small message with the given flags ("" for none) and answers its UID.
inline std::uint32_t append(const store::ExternalAccountInput& a, const std::string& mailbox, const std::string& subject,
                            const std::string& flags = "") {
  const auto before = uids(a, mailbox);
  auto s = imapsync::open_account(a);
  const std::string msg = "From: x@example.org\r\nSubject: " + subject + "\r\n\r\nbody of " + subject + "\r\n";
  auto r = s.run(imapsync::Command("APPEND").string(mailbox).atom("(" + flags + ")").literal(msg));
  if (!r.ok()) throw util::Error("append: " + r.description());
  s.logout();
  const auto after = uids(a, mailbox);
  return after.empty() ? 0 : after.back();
}

// Raw mailbox names as Dovecot lists them.
inline std::vector<std::string> mailboxes(const store::ExternalAccountInput& a) {
  auto s = imapsync::open_account(a);
  auto r = s.run(imapsync::Command("LIST").string("").atom("*"));
  std::vector<std::string> out;
  for (const auto& u : r.untagged)
    if (u.data.size() >= 4 && u.data[0].is_atom("LIST")) out.push_back(u.data[3].text);
  s.logout();
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the mailbox under this raw name unless it exists.
inline void ensure_mailbox(const store::ExternalAccountInput& a, const std::string& name) {
  const auto have = mailboxes(a);
  if (std::find(have.begin(), have.end(), name) != have.end()) return;
  auto s = imapsync::open_account(a);
  auto r = s.run(imapsync::Command("CREATE").string(name));
  if (!r.ok()) throw util::Error("create " + name + ": " + r.description());
  s.logout();
}

// A store file with external accounts.
class StoreWithAccounts {
 public:
  StoreWithAccounts() { state.install(store::open(dir.path() / "store.db", store_test::test_key())); }
  void add(const std::string& id, const store::ExternalAccountInput& a) {
    state.with_db([&](store::Db& db) { store::insert_external_account(db, id, a); });
  }
  store_test::TempDir dir;
  store::StoreState state;
};

}  // namespace mail_test
