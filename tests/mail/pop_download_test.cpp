// The POP3 download: the retrieval against real Dovecot and the scripted server (listing,
// dot-unstuffing, the size cap, cut connections), and the store phase over a real store
// file (rows, bodies, runs that stop part-way and are completed by the next run).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/mail_servers.h"
#include "mailstream/limits.h"
#include "pop/pop.h"
#include "support/error_of.h"
#include "util/error.h"

namespace {

using json = nlohmann::ordered_json;

std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Drops a message into a Dovecot user's maildir as a new delivery (LF line ends, as
// delivery agents write them; Dovecot sends CR LF). Names sort in delivery order.
void deliver(const fakes::Dovecot& d, const std::string& user, const std::string& lf_message) {
  static std::atomic<int> counter{0};
  const auto root = d.dir() / "home" / user / "Maildir";
  const passwd* nobody = getpwnam("nobody");
  for (const auto& sub : {root.parent_path(), root, root / "new", root / "cur", root / "tmp"}) {
    std::filesystem::create_directories(sub);
    chown(sub.c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  const auto name = std::to_string(1700000000 + counter++) + ".M1P" + std::to_string(getpid()) + ".qv";
  const auto path = root / "new" / name;
  std::ofstream(path, std::ios::binary) << lf_message;
  chown(path.c_str(), nobody->pw_uid, nobody->pw_gid);
}

std::string message(int n, const std::string& body) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\nTo: alice@example.org\nSubject: message " + std::to_string(n) +
         "\nDate: Wed, 1 May 2024 09:30:0" + std::to_string(n % 10) + " +0200\n\n" + body;
}

// A body whose lines begin with dots: the server stuffs them, the client must unstuff.
const std::string kDotted = "first\n.\n..\n.hidden\n...\nlast\n";

class PopDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<fakes::Dovecot>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static fakes::Dovecot& srv() { return *server_; }
  static pop::Settings settings(std::uint16_t port, const std::string& security,
                                const std::string& user = fakes::Dovecot::kUser,
                                const std::string& password = fakes::Dovecot::kPassword) {
    return {"127.0.0.1", port, security, srv().certs().der, user, password};
  }
  static std::unique_ptr<fakes::Dovecot> server_;
};
std::unique_ptr<fakes::Dovecot> PopDovecot::server_;

TEST_F(PopDovecot, RetrievesEveryListedMessageInEveryModeAndLeavesTheMailbox) {
  deliver(srv(), fakes::Dovecot::kUser8, message(1, "plain body\n"));
  deliver(srv(), fakes::Dovecot::kUser8, message(2, kDotted));
  std::vector<std::string> first_uids;
  for (auto [port, mode] : {std::pair{srv().pop3, "none"}, {srv().pop3s, "tls"}, {srv().pop3, "starttls"}}) {
    const auto got = pop::fetch(settings(port, mode, fakes::Dovecot::kUser8, fakes::Dovecot::kPassword8));
    ASSERT_EQ(got.size(), 2u) << mode;
    EXPECT_EQ(got[0].raw, crlf(message(1, "plain body\n"))) << mode;
    EXPECT_EQ(got[1].raw, crlf(message(2, kDotted))) << mode;  // unstuffed, CR LF after every line
    std::vector<std::string> uids{got[0].uid, got[1].uid};
    EXPECT_NE(uids[0], uids[1]);
    EXPECT_EQ(uids[0].size(), 16u);  // the server's UIDL format: UID and UIDVALIDITY in hex
    if (first_uids.empty()) first_uids = uids;
    EXPECT_EQ(uids, first_uids) << mode;  // nothing was deleted or renumbered
  }
}

class PopScripted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<fakes::ScriptServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static fakes::ScriptServer& srv() { return *server_; }
  static pop::Settings settings() { return {"127.0.0.1", server_->port, "none", std::nullopt, "u", "p"}; }
  // The lines the server received on its latest connection, once it has `want` of them
  // (QUIT is written without waiting for an answer, so the server may still be reading it).
  static std::vector<std::string> last_lines(std::size_t want) {
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
      out.clear();
      const auto lines = srv().lines();
      for (const auto& l : lines)
        if (l["conn"] == lines.back()["conn"]) out.push_back(l["line"]);
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  static std::unique_ptr<fakes::ScriptServer> server_;
};
std::unique_ptr<fakes::ScriptServer> PopScripted::server_;

json send(const std::string& s) { return {{"send", s}}; }
json read_line() { return {{"read", true}}; }
json close_conn() { return {{"close", true}}; }
// Greeting, USER and PASS accepted.
json signed_in(json more) {
  json steps = json::array({send("+OK ready\r\n"), read_line(), send("+OK\r\n"), read_line(), send("+OK\r\n")});
  for (auto& s : more) steps.push_back(s);
  return steps;
}

TEST_F(PopScripted, ListingRulesRetrievalAndCutConnections) {
  const std::string listing =
      "+OK\r\n1 one\r\n\r\n7\r\nx bad\r\n+2 two extra pieces\r\n-3 neg\r\n4294967296 big\r\n.\r\n";
  struct Case {
    const char* what;
    json steps;
    std::string error;
    std::vector<std::string> raws;  // retrieved, in order
    std::vector<std::string> sent;  // what the server received (empty: not checked)
  };
  const Case cases[] = {
      {"listing rules and unstuffing",
       signed_in({read_line(), send(listing), read_line(), send("+OK 9 octets\r\nA: 1\r\n\r\n..\r\n.a\r\nb\r\r\n.\r\n"),
                  read_line(), send("+OK\r\n.\r\n"), read_line(), close_conn()}),
       "",
       {"A: 1\r\n\r\n.\r\na\r\nb\r\n", ""},
       {"USER u", "PASS p", "UIDL", "RETR 1", "RETR 2", "QUIT"}},
      {"empty mailbox", signed_in({read_line(), send("+OK\r\n.\r\n"), read_line(), close_conn()}), "", {}, {"USER u", "PASS p", "UIDL", "QUIT"}},
      {"listing cut short counts as read",
       signed_in({read_line(), send("+OK\r\n1 one\r\n"), close_conn()}), "POP3 error: ", {}, {}},
      {"message cut short", signed_in({read_line(), send("+OK\r\n1 one\r\n.\r\n"), read_line(), send("+OK\r\nhalf a\r\n"), close_conn()}),
       "connection closed during RETR", {}, {}},
      {"message refused",
       signed_in({read_line(), send("+OK\r\n1 one\r\n.\r\n"), read_line(), send("-ERR  no such message \r\n")}),
       "POP3 error: -ERR  no such message", {}, {}},
      {"listing refused", signed_in({read_line(), send("-ERR not now\r\n")}), "POP3 error: -ERR not now", {}, {}},
      {"password refused", json::array({send("+OK\r\n"), read_line(), send("+OK\r\n"), read_line(), send("-ERR [AUTH] bad\r\n")}),
       "POP3 error: -ERR [AUTH] bad", {}, {}},
  };
  for (const auto& c : cases) {
    srv().set_script(json::array({c.steps}));
    std::vector<pop::PopMessage> got;
    EXPECT_EQ(error_of([&] { got = pop::fetch(settings()); }), c.error) << c.what;
    std::vector<std::string> raws;
    for (const auto& m : got) raws.push_back(m.raw);
    EXPECT_EQ(raws, c.raws) << c.what;
    if (!c.sent.empty()) {
      EXPECT_EQ(last_lines(c.sent.size()), c.sent) << c.what;
    }
    if (c.raws.size() == 2) {
      EXPECT_EQ(got[0].uid + "," + got[1].uid, "one,two");
    }
  }
}

TEST_F(PopScripted, SizeCapCountsReassembledBytes) {
  // 76,800 lines of 8,190 bytes and CR LF are exactly the cap; one more byte is over it.
  const std::string line = std::string(8190, 'm') + "\r\n";
  auto retr = [&](const std::string& last) {
    return signed_in({read_line(), send("+OK\r\n1 big\r\n.\r\n"), read_line(), send("+OK\r\n"),
                      {{"sendRepeat", line}, {"count", 76799}}, send(last + "\r\n.\r\n"), read_line(), close_conn()});
  };
  srv().set_script(json::array({retr(std::string(8190, 'z'))}));
  auto got = pop::fetch(settings());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw.size(), pop::kRetrieveCap);
  EXPECT_TRUE(got[0].raw.ends_with("z\r\n"));
  got.clear();
  got.shrink_to_fit();
  srv().set_script(json::array({retr(std::string(8191, 'z'))}));
  EXPECT_EQ(error_of([&] { pop::fetch(settings()); }), "RETR response exceeds 629145600 bytes");
}

}  // namespace
