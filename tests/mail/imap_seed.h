// Seeding a test Dovecot's mailboxes over IMAP (plain connection, the test user): create
// and delete mailboxes, append messages with flags and an internal date, expunge by UID.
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

// Encoded words as servers hand them on, for the header fetch and the POP3 download alike:
// the From and Subject header values as written, and the name and subject the rows keep.
struct EncodedHeaders {
  std::string from, subject, name, decoded_subject;
};
inline const std::vector<EncodedHeaders>& encoded_header_cases() {
  static const std::vector<EncodedHeaders> cases = {
      {"=?UTF-8?B?SGk=?= =?UTF-8?B?***?= <a@example.org>",
       "=?UTF-8?B?R3LDvMOfZSBhdXMg?=\r\n =?UTF-8?B?S8O2bG4gdW5kIOadseQ=?=\r\n =?UTF-8?B?uqw=?=",
       "Hi =?UTF-8?B?***?=", "Gr\u00fc\u00dfe aus K\u00f6ln und \u6771\u4eac"},
      {"=?x-unknown?q?Ann?= <b@example.org>", "SGVsbG8=?=", "=?x-unknown?q?Ann?=", "SGVsbG8=?="},
      {"=?utf-8?q?J=C3=BCrgen?= <j@example.org>", "Re: =?iso-8859-1?q?Gr=FC=DFe?= aus Bern", "J\u00fcrgen",
       "Re: Gr\u00fc\u00dfe aus Bern"},
  };
  return cases;
}

class ImapSeeder {
 public:
  explicit ImapSeeder(const fakes::Dovecot& d)
      : session_(imapsync::do_login(imapsync::connect("127.0.0.1", d.imap, "none", std::nullopt),
                                    fakes::Dovecot::kUser, fakes::Dovecot::kPassword)) {}
  ~ImapSeeder() { session_.logout(); }

  void create(const std::string& mailbox) { check(session_.run(imapsync::Command("CREATE").string(mailbox))); }
  void remove(const std::string& mailbox) { check(session_.run(imapsync::Command("DELETE").string(mailbox))); }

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
