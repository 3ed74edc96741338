// Commands that change things on the user's own mail servers: sending from an external
// account, and creating, renaming and deleting IMAP folders. The store lock is held only
// while the account is read; the protocol modules do the work.
#include <string>

#include "app/commands.h"
#include "imapsync/changes.h"
#include "smtp/send.h"
#include "store/external_accounts.h"
#include "store/state.h"
#include "util/error.h"
#include "util/wipe_on_exit.h"

namespace app {
namespace {

// The account's settings, wiped again when the command is done.
struct AccountFor {
  store::ExternalAccountInput account;
  util::WipeOnExit<store::ExternalAccountInput> wipe{account};
  AccountFor(Call& c, const std::string& id) {
    auto found = c.store().with_db([&](store::Db& db) { return store::get_external_account(db, id); });
    if (!found) throw util::Error("account not found");
    account = std::move(*found);
  }
};

}  // namespace

void register_send_commands(Registry& r) {
  r.add("smtp_send", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    smtp::SendRequest req;
    req.account_id = c.args.get<std::string>("accountId");
    req.to = c.args.get<std::vector<std::string>>("to");
    req.cc = c.args.get<std::vector<std::string>>("cc");
    req.subject = c.args.get<std::string>("subject");
    req.body = c.args.get<std::string>("body");
    req.encrypt_to = c.args.get<std::vector<std::string>>("encryptTo");
    req.body_html = c.args.get<std::string>("bodyHtml");
    req.attachments = c.args.get<std::vector<smtp::AttachmentInput>>("attachments");
    req.bcc = c.args.opt<std::vector<std::string>>("bcc").value_or(std::vector<std::string>{});
    // A reply names the message it answers (an encrypted one too: the headers stay outside).
    req.thread.in_reply_to = c.args.opt<std::string>("inReplyTo").value_or(std::string{});
    req.thread.references = c.args.opt<std::vector<std::string>>("references").value_or(std::vector<std::string>{});
    smtp::send_message(c.store(), req);
    return nullptr;
  });
  r.add("imap_create_folder", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("accountId");
    const auto name = c.args.get<std::string>("name");
    AccountFor a(c, id);
    imapsync::create_folder(a.account, name);
    return nullptr;
  });
  r.add("imap_rename_folder", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("accountId");
    const auto from = c.args.get<std::string>("from");
    const auto to = c.args.get<std::string>("to");
    AccountFor a(c, id);
    imapsync::rename_folder(a.account, from, to);
    return nullptr;
  });
  r.add("imap_delete_folder", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("accountId");
    const auto name = c.args.get<std::string>("name");
    AccountFor a(c, id);
    imapsync::delete_folder(a.account, name);
    return nullptr;
  });
}

}  // namespace app
