// Seeding a test Dovecot's mailboxes over IMAP (plain connection, the test user): create
// mailboxes, append messages with flags and an internal date, expunge by UID.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/mail_servers.h"
#include "imapsync/client.h"

namespace mail_test {

// A small RFC 5322 message with CR LF line ends.
inline std::string message(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& body = "Hello.") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
         "@test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

class ImapSeeder {
 public:
  explicit ImapSeeder(const fakes::Dovecot& d)
      : session_(imapsync::do_login(imapsync::connect("127.0.0.1", d.imap, "none", std::nullopt),
                                    fakes::Dovecot::kUser, fakes::Dovecot::kPassword)) {}
  ~ImapSeeder() { session_.logout(); }

  void create(const std::string& mailbox) { check(session_.run(imapsync::Command("CREATE").string(mailbox))); }

  // Answers the new message's UID.
  std::uint32_t append(const std::string& mailbox, const std::string& raw, const std::string& flags = "()",
                       const std::string& internal_date = "07-Dec-2026 10:00:00 +0000") {
    auto reply = session_.run(imapsync::Command("APPEND").string(mailbox).atom(flags).string(internal_date).string(raw));
    check(reply);
    // OK [APPENDUID validity uid]
    if (reply.done.code.size() == 3 && reply.done.code[0].is_atom("APPENDUID"))
      if (auto uid = reply.done.code[2].number()) return *uid;
    throw std::runtime_error("no APPENDUID: " + reply.description());
  }

  void expunge(const std::string& mailbox, const std::vector<std::uint32_t>& uids) {
    check(session_.run(imapsync::Command("SELECT").string(mailbox)));
    for (auto uid : uids)
      check(session_.run(imapsync::Command("UID STORE").atom(std::to_string(uid)).atom("+FLAGS.SILENT").atom("(\\Deleted)")));
    check(session_.run(imapsync::Command("EXPUNGE")));
    check(session_.run(imapsync::Command("CLOSE")));
  }

 private:
  static void check(const imapsync::Reply& r) {
    if (!r.ok()) throw std::runtime_error("seeding failed: " + r.description());
  }
  imapsync::Session session_;
};

}  // namespace mail_test
