/*
 * Runs the IMAP, POP3 and SMTP clients, and the connection layer under them, against local fake
 * servers: logins, certificate decisions, refused upgrades, stalls and over-long answers. A test
 * calls a client entry point through outer_of or error_of and compares the text of the util::Error
 * it throws, with "" standing for success. The two fixtures keep one server alive for a whole
 * suite, so the scripted server's recorded lines and connection numbers carry over from test to
 * test. The time scale and the extra trusted roots are set through free functions and outlast a
 * test, so whatever a test changes must be put back before the next one.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/mail_servers.h"
#include "imapsync/client.h"
#include "imapsync/probe.h"
#include "mailstream/connect.h"
#include "mailstream/limits.h"
#include "pop/pop.h"
#include "smtp/smtp.h"
#include "util/error.h"

namespace {

using json = nlohmann::ordered_json;

// The error text a call fails with (outermost), or "" when it succeeds.
template <typename Fn>
std::string outer_of(Fn&& fn) {
  // Only util::Error is turned into text. Any other exception leaves the helper and fails the
  // test, so a stray standard exception cannot pass for an expected message.
  try {
    fn();
  } catch (const util::Error& e) {
    return e.outer();
  }
  return "";
}

// Like outer_of, but keeps the whole error so that a test can also look at root() and chain().
// Success gives an error with empty text, so outer() == "" means the call went through.
template <typename Fn>
util::Error error_of(Fn&& fn) {
  try {
    fn();
  } catch (const util::Error& e) {
    return e;
  }
  return util::Error("");
}

std::string chain_of(const util::Error& e) { return e.chain(); }

// Tests against one real IMAP and POP3 server, started once per suite and reached through server_.
// TearDown clears the extra roots because a test that adds the test CA would otherwise make a
// later test accept certificates it expects to be refused.
class Dovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<fakes::Dovecot>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void TearDown() override { mailstream::set_extra_roots_for_tests(""); }

  // The server's own certificate in DER form, which the tests hand to the clients as the pin.
  static std::vector<std::uint8_t> der() { return server_->certs().der; }
  static void login(const std::string& host, std::uint16_t port, const std::string& security,
                    const mailstream::TrustedCert& pin, const std::string& password = fakes::Dovecot::kPassword) {
    imapsync::test_connection(host, port, security, pin, fakes::Dovecot::kUser, password);
  }
  // The pin is filled in for every mode, "none" included. The tests change single fields of the
  // result to build their failing accounts.
  static pop::Settings pop_settings(std::uint16_t port, const std::string& security) {
    return {"127.0.0.1", port, security, der(), fakes::Dovecot::kUser, fakes::Dovecot::kPassword};
  }
  static std::unique_ptr<fakes::Dovecot> server_;
};
// Empty until SetUpTestSuite runs, so nothing may use the server while static objects are being
// set up.
std::unique_ptr<fakes::Dovecot> Dovecot::server_;

TEST_F(Dovecot, ImapLoginOverEveryModeAndWrongPassword) {
  const auto& s = *server_;
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", s.imap, "none", std::nullopt); }), "");
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", s.imaps, "tls", der()); }), "");
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", s.imap, "starttls", der()); }), "");

  // After login the session answers commands.
  auto session = imapsync::do_login(imapsync::connect("127.0.0.1", s.imaps, "tls", der()), fakes::Dovecot::kUser,
                                    fakes::Dovecot::kPassword);
  auto caps = session.capability();
  // find returns end() when the name is absent, so this holds only if the logged-in session got a
  // real capability list back.
  EXPECT_NE(std::find(caps.begin(), caps.end(), "IMAP4rev1"), caps.end());
  session.logout();

  // An 8-bit password travels as a literal.
  EXPECT_EQ(outer_of([&] {
              imapsync::test_connection("127.0.0.1", s.imap, "none", std::nullopt, fakes::Dovecot::kUser8,
                                        fakes::Dovecot::kPassword8);
            }),
            "");
  // rfind with position 0 can match only at the start, which makes it a prefix test. Only the
  // prefix is compared here, so the wording after it is free to change.
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", s.imap, "none", std::nullopt, "line\nbreak"); }).rfind("login failed: ", 0),
            0u);
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", 1, "TLS", std::nullopt); }), "unknown security mode: TLS");
  // The mode is neither trimmed nor lower-cased: the leading space is kept, which is why two
  // spaces follow the colon in the message.
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", 1, " tls", std::nullopt); }), "unknown security mode:  tls");
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", 1, "none", std::nullopt); }), "connect 127.0.0.1:1");

  // Last, as the server slows down later logins from an address that failed one.
  auto wrong = error_of([&] { login("127.0.0.1", s.imaps, "tls", der(), "not-the-password"); });
  EXPECT_EQ(wrong.outer(), "login failed: NO [AUTHENTICATIONFAILED] Authentication failed.");
  // The chain joins the outer text with its causes, so the password must not show up at any level
  // of the error.
  EXPECT_EQ(chain_of(wrong).find("not-the-password"), std::string::npos);
}

TEST_F(Dovecot, TrustedCertificateDecides) {
  const auto& s = *server_;
  auto off = der();
  // Flips the lowest bit of one byte in the middle. The pin keeps its length and differs in a
  // single bit, so only a comparison of the full contents can refuse it.
  off[off.size() / 2] ^= 1;
  auto tls_bad = error_of([&] { login("127.0.0.1", s.imaps, "tls", off); });
  EXPECT_EQ(tls_bad.outer(), "TLS handshake");
  // outer() names the step that failed and root() the innermost reason, so the two together tell a
  // pin mismatch from any other handshake failure.
  EXPECT_EQ(tls_bad.root(), mailstream::kPinMismatch);
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", s.imap, "starttls", off); }), "STARTTLS handshake");
  // The pin ignores names: "localhost" is in the certificate, 127.0.0.1 is not.
  EXPECT_EQ(outer_of([&] { login("localhost", s.imaps, "tls", der()); }), "");

  // Without a pin (or with an empty one) the public roots decide: our test CA is not one.
  for (const mailstream::TrustedCert& none : {mailstream::TrustedCert{}, mailstream::TrustedCert{std::vector<std::uint8_t>{}}}) {
    // The host is "localhost", which the certificate does cover, so the unknown issuer is the only
    // reason left for the refusal.
    auto e = error_of([&] { login("localhost", s.imaps, "tls", none); });
    EXPECT_EQ(e.outer(), "TLS handshake");
    EXPECT_NE(e.root().find("certificate verify failed"), std::string::npos) << e.root();
  }
  // With the CA trusted, the chain passes and the name must match.
  mailstream::set_extra_roots_for_tests(s.certs().ca_pem);
  EXPECT_EQ(outer_of([&] { login("localhost", s.imaps, "tls", std::nullopt); }), "");
  EXPECT_EQ(outer_of([&] { login("localhost", s.imap, "starttls", std::nullopt); }), "");
  // The same server and CA as in the passing logins above, with only the host changed to an
  // address the certificate does not list. The refusal must come from the name check.
  auto wrong_name = error_of([&] { login("127.0.0.1", s.imaps, "tls", std::nullopt); });
  EXPECT_EQ(wrong_name.outer(), "TLS handshake");
  EXPECT_NE(wrong_name.root().find("mismatch"), std::string::npos) << wrong_name.root();
}

TEST_F(Dovecot, ProbeCapturesWhatTheNextConnectionTrusts) {
  const auto& s = *server_;
  // The probe returns the certificate without judging it: no pin is given and the test CA is not
  // trusted at this point, yet the exact DER bytes come back.
  EXPECT_EQ(imapsync::probe_certificate("127.0.0.1", s.imaps, "tls"), der());
  EXPECT_EQ(imapsync::probe_certificate("127.0.0.1", s.imaps, "TLS"), der());  // unknown modes try TLS
  EXPECT_EQ(imapsync::probe_certificate("127.0.0.1", s.imap, "starttls"), der());
  EXPECT_EQ(imapsync::probe_certificate("127.0.0.1", s.pop3, "starttls"), der());  // STLS on a POP3 greeting
  // Port 1 again shows the order: the "none" account is turned down before a connection is tried.
  EXPECT_EQ(outer_of([&] { imapsync::probe_certificate("127.0.0.1", 1, "none"); }),
            "this account is set to no encryption, so there is no certificate");
  // The plain IMAP port answers with a text greeting instead of a TLS record, so the handshake is
  // what fails.
  EXPECT_EQ(outer_of([&] { imapsync::probe_certificate("127.0.0.1", s.imap, "tls"); }), "TLS handshake");

  // Round trip: what the probe returned is passed unchanged as the pin of the next login.
  const auto captured = imapsync::probe_certificate("127.0.0.1", s.imaps, "tls");
  EXPECT_EQ(outer_of([&] { login("127.0.0.1", s.imaps, "tls", captured); }), "");
  EXPECT_EQ(outer_of([&] { pop::test_login(pop_settings(s.pop3, "starttls")); }), "");
}

TEST_F(Dovecot, Pop3SessionsOverEveryMode) {
  const auto& s = *server_;
  EXPECT_EQ(outer_of([&] { pop::test_login(pop_settings(s.pop3, "none")); }), "");
  EXPECT_EQ(outer_of([&] { pop::test_login(pop_settings(s.pop3s, "tls")); }), "");
  EXPECT_EQ(outer_of([&] { pop::test_login(pop_settings(s.pop3, "starttls")); }), "");

  auto wrong = pop_settings(s.pop3, "none");
  wrong.password = "not-the-password";
  const auto refused = error_of([&] { pop::test_login(wrong); });
  // The server's refusal line is quoted in the error, while the password that was sent must stay
  // out of the whole chain.
  EXPECT_EQ(refused.outer(), "POP3 error: -ERR [AUTH] Authentication failed.");
  EXPECT_EQ(refused.chain().find("not-the-password"), std::string::npos);
  // POP3 commands are single lines, so a line break in the user name would end USER early and turn
  // the rest into a second command. With port 1 the check must fire before connecting, or a
  // connect error would be reported instead.
  auto bad_user = pop_settings(1, "none");
  bad_user.user = "al\nice";
  EXPECT_EQ(outer_of([&] { pop::test_login(bad_user); }), "username must not contain CR or LF");
  auto bad_pass = pop_settings(1, "none");
  bad_pass.password = "pw\r";
  EXPECT_EQ(outer_of([&] { pop::test_login(bad_pass); }), "password must not contain CR or LF");
  EXPECT_EQ(outer_of([&] { pop::test_login(pop_settings(1, "STARTTLS")); }), "unknown security mode: STARTTLS");
  auto off = pop_settings(s.pop3s, "tls");
  // The last byte of an X.509 certificate belongs to its signature. The names, dates and key in
  // this pin still match the server's, and it must be refused all the same.
  off.trusted->back() ^= 1;
  EXPECT_EQ(outer_of([&] { pop::test_login(off); }), "TLS handshake");
}

// Each mode gets a sink of its own, started for that mode, and runs both a good and a bad password
// against it. Cases that need a server of one particular mode sit in the branches below.
TEST(SmtpSink, SignsInOverEveryMode) {
  for (const std::string mode : {"none", "starttls", "tls"}) {
    fakes::SmtpSink sink(mode);
    smtp::Settings s{"127.0.0.1", sink.port, mode, fakes::SmtpSink::kUser, fakes::SmtpSink::kPassword, sink.certs().der};
    EXPECT_EQ(outer_of([&] { smtp::check_login(s); }), "") << mode;
    auto wrong = s;
    wrong.password = "not-it";
    const auto e = error_of([&] { smtp::check_login(wrong); });
    // 535 is the SMTP reply for rejected credentials, and the "permanent: " prefix marks it as a
    // failure that a retry would not cure. Only the start is compared, as the server's wording
    // follows.
    EXPECT_EQ(e.outer().rfind("permanent: 535", 0), 0u) << mode << ": " << e.outer();
    EXPECT_EQ(e.chain().find("not-it"), std::string::npos);
    if (mode == "none") {
      // A "none" server is never upgraded, and the stored certificate must still be usable.
      auto junk = s;
      // Three bytes that cannot be parsed as a certificate. The account is rejected for them even
      // though "none" would never start a handshake.
      junk.trusted = std::vector<std::uint8_t>{1, 2, 3};
      EXPECT_EQ(outer_of([&] { smtp::check_login(junk); }).rfind("stored certificate for this account is unusable: ", 0), 0u);
      auto upper = s;
      upper.security = "NONE";
      EXPECT_EQ(outer_of([&] { smtp::check_login(upper); }), "unknown SMTP security mode: NONE");
      // The sink was started without TLS while the account asks for an upgrade. The client must
      // stop with an error and not carry on in plain text.
      auto starttls = s;
      starttls.security = "starttls";
      EXPECT_EQ(outer_of([&] { smtp::check_login(starttls); }), "send failed: the server does not offer STARTTLS");
    }
    if (mode == "tls") {
      auto off = s;
      off.trusted->back() ^= 1;
      EXPECT_EQ(outer_of([&] { smtp::check_login(off); }), "send failed: TLS handshake");
    }
  }
}

// Tests against a server that plays back a list of steps and records the lines it reads. TearDown
// restores the time scale only, so a test that adds trusted roots must remove them itself.
class Scripted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<fakes::ScriptServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void TearDown() override { mailstream::set_time_scale(1.0); }
  static fakes::ScriptServer& srv() { return *server_; }
  static mailstream::TrustedCert pin() { return server_->certs().der; }
  static std::unique_ptr<fakes::ScriptServer> server_;
};
std::unique_ptr<fakes::ScriptServer> Scripted::server_;

// Builders for script steps. A step is an object whose key names the action, a list of steps is
// the dialogue for one connection, and set_script takes an array of such lists, hence the
// json::array around a single list in the tests.
json send(const std::string& s) { return {{"send", s}}; }
json read_line() { return {{"read", true}}; }
json tls() { return {{"tls", true}}; }
json stall() { return {{"stall", true}}; }

TEST_F(Scripted, GreetingsAndUpgradeAnswers) {
  struct Case {
    const char* what;
    mailstream::Dialogue dialogue;
    // Brace depth matters when a step is written out by hand. {{"close", true}} becomes an object,
    // as its one element is a pair headed by a string; one more pair of braces makes it a list
    // holding that single step.
    json steps;
    std::string error;
  };
  // The client tags its upgrade command A001 and skips lines without that tag, blank ones too,
  // until the tagged answer comes. Error texts quote the server's line without its line end, and a
  // closed connection leaves the quoted part empty. In the "not utf-8" case the byte that is not
  // valid text must appear as U+FFFD, written as EF BF BD.
  const Case cases[] = {
      {"ok", mailstream::Dialogue::Imap, {send("* OK hi\r\n"), read_line(), send("A001 OK go\r\n"), tls(), stall()}, ""},
      {"preauth", mailstream::Dialogue::Imap,
       {send("* PREAUTH hi\r\n"), read_line(), send("A001 OK go\r\n"), tls(), stall()}, ""},
      {"lower case", mailstream::Dialogue::Imap, {send("* ok hi\r\n"), stall()}, "unexpected IMAP greeting: * ok hi"},
      {"bye", mailstream::Dialogue::Imap, {send("* BYE busy\r\n"), stall()}, "unexpected IMAP greeting: * BYE busy"},
      {"short", mailstream::Dialogue::Imap, {send("* O\r\n"), stall()}, "unexpected IMAP greeting: * O"},
      {"closed", mailstream::Dialogue::Imap, {{{"close", true}}}, "unexpected IMAP greeting: "},
      {"not utf-8", mailstream::Dialogue::Imap, {{{"sendB64", "KiBCQUQg/yBncmVldGluZw0K"}}, stall()},
       "unexpected IMAP greeting: * BAD \xEF\xBF\xBD greeting"},
      {"untagged first", mailstream::Dialogue::Imap,
       {send("* OK hi\r\n"), read_line(), send("* CAPABILITY IMAP4rev1\r\n\r\nA001 OK go\r\n"), tls(), stall()}, ""},
      {"refused", mailstream::Dialogue::Imap,
       {send("* OK hi\r\n"), read_line(), send("A001 NO [X] not now\r\n"), stall()}, "STARTTLS refused: A001 NO [X] not now"},
      {"BAD mentioning OK", mailstream::Dialogue::Imap,
       {send("* OK hi\r\n"), read_line(), send("A001 BAD but OK\r\n"), tls(), stall()}, ""},
      {"closed in upgrade", mailstream::Dialogue::Imap, {send("* OK hi\r\n"), read_line(), {{"close", true}}},
       "connection closed during STARTTLS"},
      {"pop ok", mailstream::Dialogue::Pop3, {send("+OK pop\r\n"), read_line(), send("+OK go\r\n"), tls(), stall()}, ""},
      {"pop refused", mailstream::Dialogue::Pop3, {send("+OK pop\r\n"), read_line(), send("-ERR no tls\r\n"), stall()},
       "STLS refused: -ERR no tls"},
      {"pop closed", mailstream::Dialogue::Pop3, {send("+OK pop\r\n"), read_line(), {{"close", true}}}, "STLS refused: "},
      {"pop greeting", mailstream::Dialogue::Pop3, {send("-ERR go away\r\n"), stall()},
       "unexpected POP3 greeting: -ERR go away"},
      // Too late to be dropped with what was waiting: it reaches the handshake, which fails.
      {"plaintext after the client hello", mailstream::Dialogue::Imap,
       {send("* OK hi\r\n"), read_line(), send("A001 OK go\r\n"), {{"sleepMs", 100}}, send("* OK [INJECTED]\r\n"), stall()},
       "STARTTLS handshake"},
      {"handshake refused", mailstream::Dialogue::Imap,
       {send("* OK hi\r\n"), read_line(), send("A001 OK go\r\n"), {{"close", true}}}, "STARTTLS handshake"},
  };
  for (const auto& c : cases) {
    srv().set_script(json::array({c.steps}));
    const auto setup = mailstream::tls_config_for(pin());
    EXPECT_EQ(outer_of([&] {
                // The limit wrapper lets a failure through with its text unchanged, so the
                // expected errors name the inner step and not "connect".
                mailstream::timed("connect", [&] {
                  return mailstream::connect_starttls_with("127.0.0.1", srv().port, setup, c.dialogue);
                });
              }),
              c.error)
        << c.what;
  }
  // Connection 1 (the PREAUTH greeting) still got the upgrade command.
  const auto lines = srv().lines();
  // Connection numbers are counted from the first recorded line, which is the STARTTLS of the "ok"
  // case, so first + 1 is "preauth". That holds as long as this test is the first in the suite to
  // use the shared server.
  const int first = lines.empty() ? 0 : lines.front()["conn"].get<int>();
  bool sent_upgrade_after_preauth = false;
  for (const auto& l : lines) sent_upgrade_after_preauth |= l["conn"] == first + 1 && l["line"] == "A001 STARTTLS";
  EXPECT_TRUE(sent_upgrade_after_preauth);
}

TEST_F(Scripted, PlaintextAfterTheUpgradeAnswerIsDiscarded) {
  // The injected line would be taken for the first TLS record, or, buffered, for the answer
  // to LOGIN. The escaped LOGIN line is what the server receives.
  srv().set_script(json::array({json::array(
      {send("* OK hi\r\n"), read_line(), send("A001 OK go\r\n* OK [INJECTED]\r\nA0001 OK injected\r\n"), tls(),
       read_line(), send("A0001 OK logged in\r\n"), read_line(), send("* BYE\r\nA0002 OK bye\r\n")})}));
  // The injected "A0001 OK" carries the very tag the session gives its LOGIN, so a buffered copy
  // would look like a genuine answer. The upgrade uses the separate tag A001.
  EXPECT_EQ(outer_of([&] {
              imapsync::test_connection("127.0.0.1", srv().port, "starttls", pin(), "us\"er", "pa\\ss\"word");
            }),
            "");
  std::vector<std::string> got;
  const auto lines = srv().lines();
  // The server keeps lines from earlier tests as well, so only those of the latest connection are
  // picked out.
  for (const auto& l : lines)
    if (l["conn"] == lines.back()["conn"]) got.push_back(l["line"]);
  // Inside a quoted IMAP string a quote and a backslash each get a backslash in front: the
  // password pa\ss"word goes out as "pa\\ss\"word". The raw string shows the bytes as the server
  // saw them.
  EXPECT_EQ(got, (std::vector<std::string>{"A001 STARTTLS", R"(A0001 LOGIN "us\"er" "pa\\ss\"word")", "A0002 LOGOUT"}));
}

TEST_F(Scripted, StalledServersHitEachLimit) {
  // Messages state the unscaled limit: a step cut off after 100 ms still reports 20s. SMTP's 60 s
  // greeting limit shrinks to 300 ms.
  mailstream::set_time_scale(0.005);  // 20 s -> 100 ms, 120 s -> 600 ms
  struct Case {
    const char* what;
    json steps;
    std::function<void()> run;
    std::string error;
  };
  const auto port = srv().port;
  // Returns a closure that runs later, once the case's script is in place. It copies mode and pin,
  // since these parameters are gone by then.
  auto imap = [port](const std::string& mode, mailstream::TrustedCert pin) {
    return [=] { imapsync::test_connection("127.0.0.1", port, mode, pin, "u", "p"); };
  };
  // The variable hides the namespace of the same name, but a name before :: is looked up among
  // namespaces and types only, so pop::test_login still resolves.
  auto pop = [port](const std::string& mode, mailstream::TrustedCert pin) {
    return [=] { pop::test_login({"127.0.0.1", port, mode, pin, "u", "p"}); };
  };
  // The step named in the message depends on the mode: with "none" the greeting has its own limit,
  // while with "tls" and "starttls" the handshake, and any greeting before it, count towards
  // "connect". A trickled greeting has 5 + 400 + 2 = 407 bytes, which at one byte per 5 ms would
  // need about 2 s, so the limit must cover the whole step and not restart with each byte. Once
  // login has succeeded, a missing, refused or cut-off logout does not fail the check.
  const Case cases[] = {
      {"silent, none", {stall()}, imap("none", std::nullopt), "greeting timed out after 20s"},
      {"silent, tls", {stall()}, imap("tls", pin()), "connect timed out after 20s"},
      {"silent, starttls", {stall()}, imap("starttls", pin()), "connect timed out after 20s"},
      {"login unanswered", {send("* OK hi\r\n"), stall()}, imap("none", std::nullopt), "login timed out after 20s"},
      {"bye greeting", {send("* BYE busy\r\n"), {{"close", true}}}, imap("none", std::nullopt), "login failed: "},
      {"logout unanswered", {send("* OK hi\r\n"), read_line(), send("A0001 OK in\r\n"), stall()},
       imap("none", std::nullopt), ""},
      {"logout refused", {send("* OK hi\r\n"), read_line(), send("A0001 OK in\r\n"), read_line(), send("A0002 BAD no\r\n")},
       imap("none", std::nullopt), ""},
      {"closed after login", {send("* OK hi\r\n"), read_line(), send("A0001 OK in\r\n"), {{"close", true}}},
       imap("none", std::nullopt), ""},
      {"pop silent", {stall()}, pop("none", std::nullopt), "greeting"},
      {"pop user unanswered", {send("+OK hi\r\n"), stall()}, pop("none", std::nullopt), "login timed out after 120s"},
      {"greeting trickled", {{{"trickle", "* OK " + std::string(400, 'x') + "\r\n"}, {"everyMs", 5}}, stall()},
       imap("none", std::nullopt), "greeting timed out after 20s"},
      {"upgrade answer trickled",
       {send("* OK hi\r\n"), read_line(), {{"trickle", "A001 OK " + std::string(400, 'x') + "\r\n"}, {"everyMs", 5}}, stall()},
       imap("starttls", pin()), "connect timed out after 20s"},
      {"pop answer trickled", {send("+OK hi\r\n"), read_line(), {{"trickle", "+OK " + std::string(400, 'x') + "\r\n"}, {"everyMs", 5}}, stall()},
       pop("none", std::nullopt), "login timed out after 120s"},
      {"smtp greeting trickled", {{{"trickle", "220 " + std::string(400, 'x') + "\r\n"}, {"everyMs", 5}}, stall()},
       [port] { smtp::check_login({"127.0.0.1", port, "none", "u", "p", std::nullopt}); },
       "send failed: greeting timed out after 60s"},
      // Read a byte at a time, the flood never lets the socket run dry.
      {"untagged flood before the upgrade answer",
       {send("* OK hi\r\n"), read_line(), {{"sendRepeat", "* flood\r\n"}, {"count", 1000000}}, send("A001 OK go\r\n"), tls(),
        stall()},
       imap("starttls", pin()), "connect timed out after 20s"},
      {"pop quit unanswered", {send("+OK hi\r\n"), read_line(), send("+OK\r\n"), read_line(), send("+OK\r\n"), stall()},
       pop("none", std::nullopt), ""},
  };
  for (const auto& c : cases) {
    srv().set_script(json::array({c.steps}));
    const auto e = outer_of(c.run);
    // This expected text stands for a prefix, as the words after it come from the failed read. The
    // other cases are compared in full.
    if (c.error == "login failed: ") {
      EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.what << ": " << e;
    } else {
      EXPECT_EQ(e, c.error) << c.what;
    }
  }
  // POP3 wraps the timeout in an outer "greeting", which is all the "pop silent" case above can
  // see. The chain shows that the 120 s limit was the cause.
  srv().set_script(json::array({json::array({stall()})}));
  auto e = error_of(pop("none", std::nullopt));
  EXPECT_EQ(e.chain(), "greeting: greeting timed out after 120s");
}

TEST_F(Scripted, NoSignInGoesOutBeforeTheUpgradeTheAccountAsked) {
  // A server (or someone between) that strips or refuses the upgrade, or offers sign-in only
  // before it, gets no user name, password or AUTH line; lines it slips in after its upgrade
  // answer are not read as the protected session's first answer.
  struct Case {
    const char* what;
    json steps;
    std::function<void()> run;
    std::string error;
  };
  const auto port = srv().port;
  const std::string secret = "s3cret-pw";
  // Builds the call to run for a case, with port and password copied in. All three protocols use
  // the same password, so one search per recorded line finds a leak from any of them.
  auto smtp_login = [port, secret] {
    return [=] { smtp::check_login({"127.0.0.1", port, "starttls", "u", secret, pin()}); };
  };
  auto pop_login = [port, secret](const std::string& mode) {
    return [=] { pop::test_login({"127.0.0.1", port, mode, pin(), "u", secret}); };
  };
  auto imap_login = [port, secret] {
    return [=] { imapsync::test_connection("127.0.0.1", port, "starttls", pin(), "u", secret); };
  };
  // In a multi-line SMTP reply "250-" announces another line and "250 " ends it, so STARTTLS here
  // is the last capability offered.
  const json ehlo_tls = send("250-hi\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n");
  const Case cases[] = {
      {"smtp: STARTTLS stripped", {send("220 hi\r\n"), read_line(), send("250-hi\r\n250 AUTH PLAIN LOGIN\r\n"), stall()},
       smtp_login(), "send failed: the server does not offer STARTTLS"},
      {"smtp: STARTTLS refused", {send("220 hi\r\n"), read_line(), ehlo_tls, read_line(), send("454 4.7.0 not now\r\n"), stall()},
       smtp_login(), "send failed: 454 4.7.0 not now"},
      {"smtp: AUTH only before the upgrade",
       {send("220 hi\r\n"), read_line(), ehlo_tls, read_line(), send("220 go\r\n"), tls(), read_line(), send("250 hi\r\n"),
        stall()},
       smtp_login(), "send failed: the server offers neither PLAIN nor LOGIN authentication"},
      {"smtp: answer slipped in before the handshake",
       {send("220 hi\r\n"), read_line(), ehlo_tls, read_line(), send("220 go\r\n250 injected\r\n"), tls(), read_line(),
        send("250-hi\r\n250 AUTH PLAIN\r\n"), read_line(), send("235 ok\r\n"), read_line(), send("221 bye\r\n")},
       smtp_login(), ""},
      {"pop: STLS refused after an APOP greeting",
       {send("+OK POP3 <1896.697170952@example.org>\r\n"), read_line(), send("-ERR not here\r\n"), stall()},
       pop_login("starttls"), "STLS refused: -ERR not here"},
      {"pop: plaintext server on a TLS account", {send("+OK POP3 ready\r\n"), stall()}, pop_login("tls"), "TLS handshake"},
      {"imap: STARTTLS stripped and refused",
       {send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n"), read_line(), send("A001 BAD unknown command\r\n"), stall()},
       imap_login(), "STARTTLS refused: A001 BAD unknown command"},
  };
  for (const auto& c : cases) {
    srv().set_script(json::array({c.steps}));
    // The shared server's record keeps growing, so its size before the run marks where this case's
    // lines begin.
    const std::size_t seen = srv().lines().size();
    const auto e = error_of(c.run);
    EXPECT_EQ(e.outer(), c.error) << c.what;
    EXPECT_EQ(e.chain().find(secret), std::string::npos) << c.what;
    const auto lines = srv().lines();
    for (std::size_t i = seen; i < lines.size(); ++i) {
      const auto line = lines[i]["line"].get<std::string>();
      if (c.error.empty()) continue;  // signed in over TLS, as asked
      // These are compared with the start of the line only. "A0001" is the tag of the first IMAP
      // command after the upgrade, the LOGIN; "A001 STARTTLS" does not match it, as the two differ
      // at the fourth character. The AUTH prefix matters because SMTP sends credentials in Base64,
      // where a search for the plain password finds nothing.
      for (const char* word : {"LOGIN", "USER", "PASS", "AUTH", "A0001"})
        EXPECT_NE(line.rfind(word, 0), 0u) << c.what << ": " << line;
      EXPECT_EQ(line.find(secret), std::string::npos) << c.what;
    }
  }
}

// A server certificate for `dns`, valid from `from_days` to `to_days` (days from now),
// issued by the scripted server's test CA or by itself: DIR/{name}-cert.pem and -key.pem
// for the script's {"tls": name}, and its DER.
std::vector<std::uint8_t> make_cert(const std::filesystem::path& dir, const std::string& name, const std::string& dns,
                                    long from_days, long to_days, bool self_signed) {
  // Raised before each use, so the first certificate gets 1001 and no two from the same issuer
  // share a serial number.
  static long serial = 1000;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // The offset is in seconds from now and may be negative: -3 days gives -259200, a start in the
  // past.
  X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dns.c_str()), -1, -1, 0);
  // Both stay null for a self-signed certificate, and the choices below then fall back to the
  // certificate itself and its own key.
  X509* ca = nullptr;
  EVP_PKEY* ca_key = nullptr;
  if (!self_signed) {
    FILE* f = std::fopen((dir / "ca.pem").c_str(), "r");
    ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen((dir / "ca-key.pem").c_str(), "r");
    ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // Has to follow the subject entry above, because a self-signed certificate copies its own
  // subject as issuer and would otherwise copy an empty name.
  X509_set_issuer_name(x, X509_get_subject_name(ca ? ca : x));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca ? ca : x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + dns}, {NID_ext_key_usage, std::string("serverAuth")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so signing comes last; a change after it would
  // make the certificate invalid.
  X509_sign(x, ca_key ? ca_key : key, EVP_sha256());
  const auto cert_path = dir / (name + "-cert.pem"), key_path = dir / (name + "-key.pem");
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  chmod(key_path.c_str(), 0644);
  // The first i2d_X509 call, with a null output, only reports the length. The second writes the
  // bytes and moves the pointer it is given, so it gets the separate variable p.
  std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  // The OpenSSL free functions accept null, so the self-signed case needs no branch for ca and
  // ca_key.
  X509_free(x);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return der;
}

TEST_F(Scripted, CertificatesForAnotherNameExpiredOrSelfSignedAreRefusedUnlessPinned) {
  // The test CA stands for a public authority here; its own certificate for "localhost"
  // passes, on TLS and STARTTLS alike.
  mailstream::set_extra_roots_for_tests(srv().certs().ca_pem);
  const auto dir = srv().dir();
  struct Cert {
    const char* name;
    std::vector<std::uint8_t> der;
    std::string refusal;  // without a pin; "" when the chain and name pass
  };
  // Each of the last three differs from "good" in one respect, namely the name, the dates or the
  // issuer, so a refusal can be traced to that one property. "expired" ran from three days ago to
  // one day ago.
  const Cert certs[] = {
      {"good", make_cert(dir, "good", "localhost", 0, 2, false), ""},
      {"other", make_cert(dir, "other", "mail.example.org", 0, 2, false), "hostname mismatch"},
      {"expired", make_cert(dir, "expired", "localhost", -3, -1, false), "certificate has expired"},
      {"self", make_cert(dir, "self", "localhost", 0, 2, true), "self-signed certificate"},
  };
  auto connect = [&](const std::string& mode, const char* cert, const mailstream::TrustedCert& trusted) {
    // With "tls" the handshake is the first thing on the wire. With "starttls" the script must
    // first greet and answer the upgrade command, and then present the same named certificate.
    const json steps = mode == "tls" ? json::array({{{"tls", cert}}, stall()})
                                     : json::array({send("* OK hi\r\n"), read_line(), send("A001 OK go\r\n"),
                                                    {{"tls", cert}}, stall()});
    srv().set_script(json::array({steps}));
    return error_of([&] {
      mailstream::timed("connect", [&] { return mailstream::connect_stream("localhost", srv().port, mode, trusted); });
    });
  };
  for (const std::string mode : {"tls", "starttls"}) {
    const std::string handshake = mode == "tls" ? "TLS handshake" : "STARTTLS handshake";
    for (const auto& c : certs) {
      const auto unpinned = connect(mode, c.name, std::nullopt);
      if (c.refusal.empty()) {
        EXPECT_EQ(unpinned.outer(), "") << mode << " " << c.name;
      } else {
        EXPECT_EQ(unpinned.outer(), handshake) << mode << " " << c.name;
        EXPECT_NE(unpinned.root().find(c.refusal), std::string::npos) << mode << " " << c.name << ": " << unpinned.root();
      }
      // The user's own pin decides alone: that certificate passes whatever its dates, names
      // or issuer, and any other one (the server's certificate changed) is refused.
      EXPECT_EQ(connect(mode, c.name, c.der).outer(), "") << mode << " pinned " << c.name;
      // Pins the next certificate in the list: the index of c plus one, modulo 4, so "good" is
      // paired with "other" and "self", at index 3, wraps round to "good". The pointer arithmetic
      // needs c to be a reference into certs, not a copy.
      const auto changed = connect(mode, c.name, certs[(&c - certs + 1) % std::size(certs)].der);
      EXPECT_EQ(changed.outer(), handshake) << mode << " changed " << c.name;
      // The reason must be the pin even where the certificate served would also fail the ordinary
      // checks, as "expired" does.
      EXPECT_EQ(changed.root(), mailstream::kPinMismatch) << mode << " changed " << c.name;
    }
  }
  // The fixture's TearDown leaves the roots alone, so the test CA is dropped here.
  mailstream::set_extra_roots_for_tests("");
}

// The peak resident size of this process since the last reset, in bytes.
std::size_t peak_rss() {
  // Linux reports the high-water mark as "VmHWM: <n> kB", so the number is the word after the
  // label. If the label is not found, the result is 0.
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmHWM:") {
      std::size_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  return 0;
}
// Writing 5 to clear_refs makes Linux set the high-water mark back to the current resident size,
// so that an earlier peak does not hide growth in the next case.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(Scripted, LongAnnouncementsInGreetingsAndAnswersCostWhatWasSent) {
  // A literal announced in a greeting or an answer, and never sent, holds no memory ahead
  // of its bytes; over-long lines fail their step, plain or before the upgrade.
  struct Case {
    const char* what;
    std::string mode;
    json steps;
    std::string error;
  };
  // 2 << 20 is 2097152 bytes, or 2 MiB, of "x" without a line end, so the reader can never
  // complete the line and must give up on its length.
  const json long_line = {{"sendRepeat", "x"}, {"count", 2 << 20}};
  const Case cases[] = {
      {"greeting literal", "none", {send("* OK {600000000}\r\nab"), stall()}, "greeting timed out after 20s"},
      {"capability literal", "none",
       {send("* OK hi\r\n"), read_line(), send("* CAPABILITY {600000000}\r\n"), stall()}, "login timed out after 20s"},
      {"greeting line", "none", {send("* OK "), long_line, stall()}, "greeting read failed: response line too long"},
      {"line before the upgrade", "starttls", {send("* OK "), long_line, stall()}, "line too long"},
      {"capability line", "none", {send("* OK hi\r\n"), read_line(), send("* CAPABILITY "), long_line, stall()},
       "login failed: response line too long"},
  };
  for (const auto& c : cases) {
    // A literal that never comes waits out its step (20 s -> 100 ms); an over-long line must
    // fail as such, so its steps get room to read the 2 MiB on a loaded machine (20 s -> 2 s).
    mailstream::set_time_scale(c.error.find("timed out") != std::string::npos ? 0.005 : 0.1);
    srv().set_script(json::array({c.steps}));
    reset_peak_rss();
    // Taken right after the reset, this is about the size in use before the connection. The bound
    // added to it below, 128 MiB or 134217728 bytes, is less than a quarter of the 600000000 bytes
    // announced.
    const std::size_t before = peak_rss();
    EXPECT_EQ(outer_of([&] { imapsync::test_connection("127.0.0.1", srv().port, c.mode, pin(), "u", "p"); }), c.error)
        << c.what;
    // Well under the announced 600 MB; room above a plain build's few MiB for the sanitizer
    // build, which marks the reserved room in its shadow memory (an eighth of its size).
    EXPECT_LT(peak_rss(), before + (128u << 20)) << c.what;
  }
}

TEST(Stream, AStepPastItsDeadlineReadsNoMore) {
  // Bytes already waiting do not keep a step alive after its limit: a peer that never lets
  // the socket run dry is ended by the limit, not by how long it keeps sending.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The stream takes over fds[0]; the test itself closes only the peer's end, fds[1].
  auto s = mailstream::Stream::from_fd(fds[0]);
  // These bytes are in the socket before the step starts, so a read that did not look at the
  // deadline first would return at once and the step would pass.
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  mailstream::set_time_scale(0.0005);  // 20 s -> 10 ms
  const auto e = outer_of([&] {
    mailstream::timed("greeting", [&] {
      // Sleeps 30 ms, three times the scaled limit, so the deadline has gone by before the first
      // read.
      usleep(30000);
      std::uint8_t b[4];
      s.read_some(b);
    });
  });
  // This test has no fixture to restore the scale, so it is put back by hand before the result is
  // checked.
  mailstream::set_time_scale(1.0);
  EXPECT_EQ(e, "greeting timed out after 20s");
  close(fds[1]);
}

}  // namespace
