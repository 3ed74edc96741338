/*
 * Makes single changes on an external IMAP account: flags, moves, deletions, folders and the copy
 * of a sent message. Each call opens its own session, selects a mailbox when it works on messages
 * by UID, sends its commands and logs out, so nothing is shared between calls. Commands go out
 * through `send`, which gives failures fixed texts; `require_ok` also throws on a refusal, while
 * plain `send` leaves the answer to the caller. A UID validity, where given, is compared at
 * SELECT, before the UID is used.
 */
#include "imapsync/changes.h"

#include <algorithm>
#include <set>
#include <vector>

#include "imapsync/names.h"
#include "util/error.h"

namespace imapsync {
namespace {

// CR and LF end a command line in IMAP, so a name holding one would split the command; it is
// rejected before that command is sent.
void check_name(std::string_view name) {
  for (char c : name)
    if (c == '\r' || c == '\n')
      throw util::Error(std::string("validate: invalid character in input: '") + (c == '\r' ? "\\r" : "\\n") + "'");
}

// For names already spelled as the server has them, such as those from LIST; they go out without
// the encoding that user_mailbox adds.
Command& mailbox(Command& cmd, std::string_view name) {
  check_name(name);
  return cmd.string(name);
}

// The user's folder name as the server spells it (modified UTF-7), checked first.
Command& user_mailbox(Command& cmd, std::string_view name) {
  check_name(name);
  return cmd.string(encode_mailbox_name(name));
}

// Sends one command under the data limit; transport and parser failures get their fixed
// texts (a time-out keeps its own).
Reply send(Session& s, std::string_view label, Command& cmd) {
  try {
    return timed_for(label, mailstream::kDataLimit, [&] { return s.run(cmd); });
  } catch (const util::Error& e) {
    switch (e.kind()) {
      case util::ErrorKind::TimedOut:
        throw;
      case util::ErrorKind::Closed:
        throw util::Error("connection lost");
      case util::ErrorKind::Unparsable:
      case util::ErrorKind::TooLarge:
        throw util::Error("parse: " + e.outer());
      default:
        throw util::Error("io: " + e.outer());
    }
  }
}
Reply send(Session& s, std::string_view label, Command&& cmd) { return send(s, label, cmd); }

// Strips the status word so that it is not repeated: "NO Mailbox exists" becomes "no response:
// Mailbox exists". Any status but BAD gets the "no response: " text.
[[noreturn]] void refused(const Reply& r) {
  std::string rest = r.done.line;
  if (rest.starts_with(r.done.status)) rest.erase(0, r.done.status.size());
  if (rest.starts_with(' ')) rest.erase(0, 1);
  throw util::Error((r.done.status == "BAD" ? "bad response: " : "no response: ") + rest);
}

Reply require_ok(Session& s, std::string_view label, Command& cmd) {
  Reply r = send(s, label, cmd);
  if (!r.ok()) refused(r);
  return r;
}
Reply require_ok(Session& s, std::string_view label, Command&& cmd) { return require_ok(s, label, cmd); }

// A UID stands for a message only under one UIDVALIDITY. The check throws only when both the
// caller's and the server's value are known and differ; with either one absent, the selection
// stands.
void select(Session& s, std::string_view folder, std::optional<std::uint32_t> validity = std::nullopt) {
  Command cmd("SELECT");
  const Reply r = require_ok(s, "select", mailbox(cmd, folder));
  if (const auto now = uid_validity(r); validity && now && *validity != *now) throw util::Error(std::string(kRenumbered));
}

struct Listed {
  std::string name;
  bool has(std::string_view attr) const {
    return std::any_of(attrs.begin(), attrs.end(), [&](const std::string& a) { return a == attr; });
  }
  std::vector<std::string> attrs;  // lower case
};

// LIST "" *: the mailboxes in the order the server listed them (names still raw).
std::vector<Listed> list_all(const Reply& r) {
  std::vector<Listed> out;
  for (const auto& u : r.untagged) {
    // A LIST answer is the word, an attribute list, the delimiter and the name, so the name is at
    // index 3 and shorter data is skipped.
    if (u.data.size() < 4 || !u.data[0].is_atom("LIST") || u.data[1].kind != Value::Kind::List) continue;
    const Value& name = u.data[3];
    if (name.kind != Value::Kind::Atom && name.kind != Value::Kind::String) continue;
    Listed l;
    l.name = normalize_mailbox(name.text);
    for (const auto& a : u.data[1].items) {
      std::string lower = a.text;
      for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      l.attrs.push_back(std::move(lower));
    }
    out.push_back(std::move(l));
  }
  return out;
}

Reply list(Session& s) { return send(s, "list", Command("LIST").string("").atom("*")); }

// The mailbox carrying `attr` (the last one listed), else the first whose name passes
// `by_name`.
std::optional<std::string> special_folder(const std::vector<Listed>& listed, std::string_view attr,
                                          bool (*by_name)(std::string_view)) {
  std::optional<std::string> by_attr, named;
  for (const auto& l : listed) {
    if (l.has(attr)) by_attr = l.name;
    if (!named && by_name(l.name)) named = l.name;
  }
  return by_attr ? by_attr : named;
}

// "1:3,7" from a set of UIDs.
std::string uid_set(const std::set<std::uint32_t>& uids) {
  // Joins neighbours using the set's ascending order: {4,5,9} starts at 4, extends to 5, writes
  // "4:5", then adds ",9". An empty set gives "", which callers must not send.
  std::string out;
  for (auto it = uids.begin(); it != uids.end();) {
    std::uint32_t first = *it, last = *it;
    for (++it; it != uids.end() && *it == last + 1; ++it) last = *it;
    if (!out.empty()) out += ',';
    out += std::to_string(first);
    if (last != first) out += ":" + std::to_string(last);
  }
  return out;
}

// An early return inside `fn` still reaches the logout; an exception skips it and passes to the
// caller.
template <typename Fn>
void with_session(const store::ExternalAccountInput& account, Fn&& fn) {
  Session s = open_account(account);
  fn(s);
  s.logout();
}

}  // namespace

Session open_account(const store::ExternalAccountInput& a) {
  // Checked before the cast to 16 bits, which would turn 65537 into port 1.
  if (a.in_port < 0 || a.in_port > 65535) throw util::Error("invalid port: " + std::to_string(a.in_port));
  return do_login(connect(a.in_host, static_cast<std::uint16_t>(a.in_port), a.in_security, a.tls_pinned_cert),
                  a.in_username, a.in_password);
}

// +FLAGS and -FLAGS change only \Seen and leave the message's other flags alone. A refused SELECT
// throws; a refused STORE does not.
void set_seen(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid, bool seen,
              std::optional<std::uint32_t> validity) {
  with_session(account, [&](Session& s) {
    select(s, folder, validity);
    send(s, "store", Command("UID STORE").atom(std::to_string(uid)).atom(seen ? "+FLAGS" : "-FLAGS").atom("(\\Seen)"));
  });
}

void move_message(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid,
                  std::string_view target, std::optional<std::uint32_t> validity) {
  with_session(account, [&](Session& s) {
    select(s, folder, validity);
    Command cmd("UID MOVE");
    cmd.atom(std::to_string(uid));
    // `target` is sent as given, so it must be in the server's spelling.
    require_ok(s, "move", mailbox(cmd, target));
  });
}

void move_to_trash(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid,
                   std::optional<std::uint32_t> validity) {
  Session s = open_account(account);
  const Reply listing = list(s);
  // A refused LIST counts as no mailboxes, which ends in the "no Trash folder found" error below.
  const auto trash = special_folder(listing.ok() ? list_all(listing) : std::vector<Listed>{}, "\\trash", is_trash_name);
  if (!trash) {
    s.logout();
    throw util::Error("no Trash folder found");
  }
  select(s, folder, validity);
  Command cmd("UID MOVE");
  cmd.atom(std::to_string(uid));
  require_ok(s, "move", mailbox(cmd, *trash));
  s.logout();
}

void delete_forever(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid,
                    std::optional<std::uint32_t> validity) {
  with_session(account, [&](Session& s) {
    bool uidplus = false;
    try {
      const Reply caps = send(s, "capability", Command("CAPABILITY"));
      if (caps.ok())
        for (const auto& u : caps.untagged)
          if (!u.data.empty() && u.data[0].is_atom("CAPABILITY"))
            for (std::size_t i = 1; i < u.data.size(); ++i)
              if (u.data[i].kind == Value::Kind::Atom && u.data[i].text == "UIDPLUS") uidplus = true;
    } catch (const util::Error&) {
      // Taken as a server without UIDPLUS; the SELECT that follows finds out the rest.
    }
    select(s, folder, validity);
    const std::string id = std::to_string(uid);
    send(s, "store", Command("UID STORE").atom(id).atom("+FLAGS").atom("(\\Deleted)"));
    // UID EXPUNGE removes just this message, while a plain EXPUNGE removes every message marked
    // \Deleted in the mailbox, hence the longer way below for servers without it.
    if (uidplus) {
      send(s, "expunge", Command("UID EXPUNGE").atom(id));
      return;
    }
    // Other messages already marked \Deleted (by the user elsewhere, or another client)
    // must survive this EXPUNGE: unmark them for its duration.
    const Reply found = require_ok(s, "search", Command("UID SEARCH").atom("DELETED"));
    std::set<std::uint32_t> others;
    for (const auto& u : found.untagged) {
      if (u.data.empty() || !u.data[0].is_atom("SEARCH")) continue;
      for (std::size_t i = 1; i < u.data.size(); ++i)
        if (auto n = u.data[i].number(); n && *n != uid) others.insert(*n);
    }
    const std::string set = uid_set(others);
    // Must succeed before the EXPUNGE, or the others would be removed with this one; the same
    // holds for the search above. With 3, 4 and 8 marked and `uid` 8, the set is "3:4".
    if (!others.empty())
      require_ok(s, "store", Command("UID STORE").atom(set).atom("-FLAGS.SILENT").atom("(\\Deleted)"));
    send(s, "expunge", Command("EXPUNGE"));
    // Puts the mark back on the messages spared above.
    if (!others.empty()) send(s, "store", Command("UID STORE").atom(set).atom("+FLAGS.SILENT").atom("(\\Deleted)"));
  });
}

// No UIDVALIDITY is needed, since 1:* covers the whole mailbox and no stored UID is used.
void empty_folder(const store::ExternalAccountInput& account, std::string_view folder) {
  with_session(account, [&](Session& s) {
    select(s, folder);
    send(s, "store", Command("UID STORE").atom("1:*").atom("+FLAGS").atom("(\\Deleted)"));
    send(s, "expunge", Command("EXPUNGE"));
  });
}

void create_folder(const store::ExternalAccountInput& account, std::string_view name) {
  with_session(account, [&](Session& s) {
    Command cmd("CREATE");
    require_ok(s, "create", user_mailbox(cmd, name));
  });
}

// RENAME takes the old name first, and both are checked and encoded before the command goes out.
void rename_folder(const store::ExternalAccountInput& account, std::string_view from, std::string_view to) {
  with_session(account, [&](Session& s) {
    Command cmd("RENAME");
    user_mailbox(cmd, from);
    require_ok(s, "rename", user_mailbox(cmd, to));
  });
}

void delete_folder(const store::ExternalAccountInput& account, std::string_view name) {
  with_session(account, [&](Session& s) {
    Command cmd("DELETE");
    require_ok(s, "delete", user_mailbox(cmd, name));
  });
}

// Unlike in move_to_trash, a refused LIST is reported as the server's own refusal. The message is
// stored with \Seen, so the copy does not show up as unread.
void append_to_sent(const store::ExternalAccountInput& account, std::string_view message) {
  Session s = open_account(account);
  const Reply listing = list(s);
  if (!listing.ok()) refused(listing);
  const auto sent = special_folder(list_all(listing), "\\sent", is_sent_name);
  if (!sent) {
    s.logout();
    throw util::Error("no Sent folder found");
  }
  Command cmd("APPEND");
  mailbox(cmd, *sent).atom("(\\Seen)").literal(message);
  require_ok(s, "append", cmd);
  s.logout();
}

}  // namespace imapsync
