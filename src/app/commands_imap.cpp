// Commands that reach the user's own mail servers: the folder and header fetch, the folder
// refresh, the body fetch, the certificate probe and the connection test. The store lock
// is held only while the store is read or written, never across a network wait; the
// protocol modules do the work.
#include <cstdint>
#include <string>

#include "app/commands.h"
#include "imapsync/body.h"
#include "imapsync/fetch.h"
#include "imapsync/probe.h"
#include "pop/download.h"
#include "pop/pop.h"
#include "store/external_accounts.h"
#include "store/state.h"
#include "util/error.h"
#include "util/secret_buffer.h"
#include "util/strings.h"
#include "util/wipe_on_exit.h"

namespace app {
namespace {

std::uint16_t port_of(std::int64_t port) {
  if (port < 0 || port > 65535) throw util::Error("invalid port: " + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

store::ExternalAccountInput read_account(Call& c, const std::string& id) {
  auto account = c.store().with_db([&](store::Db& db) { return store::get_external_account(db, id); });
  if (!account) throw util::Error("account not found");
  return std::move(*account);
}

}  // namespace

void register_imap_commands(Registry& r) {
  // The folder list and inbox headers (IMAP), or the POP3 download.
  r.add("imap_fetch", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    auto account = read_account(c, id);
    util::WipeOnExit wipe{account};
    if (util::to_lower_ascii(account.protocol) == "pop3") return pop::pop3_fetch_into_store(c.crypto(), c.store(), id, account);
    return imapsync::fetch_into_store(c.store(), id, account);
  });
  // One folder's new headers, then the rows of messages gone from the server removed.
  r.add("imap_fetch_folder", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    const auto account_id = c.args.get<std::string>("accountId");
    const auto folder_id = c.args.get<std::string>("folderId");
    auto account = read_account(c, account_id);
    util::WipeOnExit wipe{account};
    if (util::to_lower_ascii(account.protocol) == "pop3") return 0;
    return imapsync::refresh_folder(c.store(), account_id, account, folder_id);
  });
  r.add("imap_fetch_body", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    return imapsync::fetch_body(c.store(), c.crypto(), c.args.get<std::string>("id"));
  });
  r.add("imap_probe_certificate", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    const auto host = c.args.get<std::string>("host");
    const auto port = c.args.get<std::uint16_t>("port");
    const auto security = c.args.get<std::string>("security");
    return imapsync::probe_certificate(host, port, security);
  });
  r.add("imap_test_connection", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    auto account = read_account(c, id);
    util::WipeOnExit wipe{account};
    const std::uint16_t port = port_of(account.in_port);
    if (util::to_lower_ascii(account.protocol) == "pop3") {
      pop::Settings s{account.in_host, port, account.in_security, account.tls_pinned_cert, account.in_username,
                      account.in_password};
      util::WipeOnExit wipe_copy{s.password};
      pop::test_login(s);
      return nullptr;
    }
    imapsync::test_connection(account.in_host, port, account.in_security, account.tls_pinned_cert,
                              account.in_username, account.in_password);
    return nullptr;
  });
}

}  // namespace app
