// Sending from an external account against real peers: the aiosmtpd sink in its three
// modes, Dovecot for the Sent copy, GnuPG for the signed and encrypted forms, and the
// scripted server for refusals and the LOGIN mechanism.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/external_fixture.h"
#include "mime/decode.h"
#include "smtp/send.h"
#include "support/gpg_home.h"
#include "support/test_clock.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/strings.h"

namespace {

using nlohmann::json;

// Random call n fills its bytes with n, so that two builds of one input are equal.
void counting_random() {
  // The count sits behind a shared pointer so that copies of the callback go on with one sequence.
  // A new call of this function starts a new sequence, whose first fill is made of bytes of value
  // 1.
  auto n = std::make_shared<int>(0);
  util::set_random_source([n](void* out, std::size_t size) { std::memset(out, ++*n, size); });
}

// The destructor takes the counting source out again even when a failed ASSERT leaves the test
// early; otherwise later tests, and the keys they generate, would run on predictable bytes.
struct RandomGuard {
  ~RandomGuard() { util::set_random_source({}); }
};

std::string sink_bytes(const json& m) { return util::b64_decode_string(m["dataB64"].get<std::string>()); }

// Two GnuPG homes: the account's own key in one, a correspondent's key in the other, each
// knowing the other's public key.
struct Keys {
  static constexpr const char* kOwnPass = "own pass";
  static constexpr const char* kPeerPass = "peer pass";
  testing_gpg::GpgHome own_home, peer_home;
  std::string own_fpr, peer_fpr;
  smtp::ExternalKeyText own;
  std::string peer_public;
  // The subkeys are added before the exports, since an export holds the key as it stands at that
  // moment. The imports come last and go both ways: the peer's home needs the account's public key
  // to check its signatures.
  Keys() {
    own_fpr = own_home.generate("Alice <alice@example.org>", kOwnPass);
    own_home.add_subkey(own_fpr, kOwnPass);
    peer_fpr = peer_home.generate("Bob <bob@example.net>", kPeerPass);
    peer_home.add_subkey(peer_fpr, kPeerPass);
    own = {own_home.export_secret(own_fpr, kOwnPass), kOwnPass, own_home.export_public(own_fpr)};
    peer_public = peer_home.export_public(peer_fpr);
    own_home.import(peer_public);
    peer_home.import(own.public_key);
  }
};
// The keys are generated at the first call and then shared by the tests of this process, as
// generating them is slow. Tests must therefore not change the two homes in a way that others
// would notice.
Keys& keys() {
  static Keys k;
  return k;
}

// The part of a MIME message between "--{boundary}\r\n" and the CRLF before the next
// delimiter, and the body of its last part (after the blank line) up to the closing one.
struct Parts {
  std::string first, last_body;
};
// Works on a message with two parts whose boundary is 24 characters long. The first "boundary="
// found is the outer one, because the message's own headers come before any nested part.
Parts split_two_parts(const std::string& m) {
  const auto bpos = m.find("boundary=\"");
  // The 10 skips the text boundary=" with its opening quote.
  const std::string b = m.substr(bpos + 10, 24);
  const std::string delim = "--" + b + "\r\n";
  const auto p1 = m.find(delim) + delim.size();
  // The CRLF in front of a delimiter belongs to the delimiter, not to the part. It has to stay out
  // of the first part, or a signature over that part would not verify.
  const auto p2 = m.find("\r\n--" + b + "\r\n", p1);
  Parts out;
  out.first = m.substr(p1, p2 - p1);
  // The search starts behind the CRLF and dashes of the second delimiter and stops at the blank
  // line that ends the last part's headers. The body taken from there keeps the CRLF before the
  // closing delimiter, which does no harm after an armored block.
  const auto body = m.find("\r\n\r\n", p2 + 4) + 4;
  out.last_body = m.substr(body, m.find("--" + b + "--", body) - body);
  return out;
}

smtp::SendRequest request(const std::string& account) {
  smtp::SendRequest r;
  r.account_id = account;
  r.to = {"bob@example.net"};
  r.cc = {"carol@example.net"};
  // The literal is split before the "e" because that letter is a hex digit too: written together,
  // \x9Fe would be read as one escape.
  r.subject = "Gr\xC3\xBC\xC3\x9F" "e";
  // The line ends are bare LF, and several lines begin with a dot. A line holding a single dot
  // would end the message in SMTP if the sender did not double leading dots.
  r.body = "Hello Bob,\n.a line with a leading dot\n..and two\n.\nend\n";
  return r;
}

class SendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dovecot_ = std::make_unique<fakes::Dovecot>(); }
  static void TearDownTestSuite() { dovecot_.reset(); }

  // Incoming mail goes to the shared Dovecot and outgoing mail to the given sink. The sink's
  // certificate is pinned in every mode, including "none", where no TLS takes place.
  store::ExternalAccountInput account_for(const fakes::SmtpSink& sink, const std::string& mode) {
    auto a = mail_test::dovecot_account(*dovecot_);
    a.smtp_port = sink.port;
    a.smtp_security = mode;
    a.smtp_username = fakes::SmtpSink::kUser;
    a.smtp_password = fakes::SmtpSink::kPassword;
    a.tls_pinned_cert = sink.certs().der;
    return a;
  }

  // Started once for the whole suite, so mailboxes and messages outlive the test that made them;
  // tests that count messages have to compare with the count before. The store below is new for
  // each test.
  static std::unique_ptr<fakes::Dovecot> dovecot_;
  mail_test::StoreWithAccounts store_;
};
std::unique_ptr<fakes::Dovecot> SendTest::dovecot_;

TEST(BuildForAccount, EveryFormIsBuiltInWireForm) {
  // The send hands the built message to the server as it is: plain, signed, and encrypted
  // with and without the account's key, whatever the texts' line ends.
  struct Text {
    const char* body;
    const char* html;
  };
  // The texts mix bare LF, CRLF, a lone CR and empty parts, in the body and in the HTML.
  const Text texts[] = {{"a\nb\n.\n", ""}, {"a\r\nb", "<p>\nx</p>\n"}, {"lone\r", "\r\n"}, {"", "<b>"}};
  for (const auto& t : texts) {
    // Form 0 is plain, 1 signed, 2 encrypted with the account's key at hand, and 3 encrypted
    // without it.
    for (int form = 0; form < 4; ++form) {
      smtp::SendRequest req = request("any");
      req.body = t.body;
      req.body_html = t.html;
      req.attachments = {{"a.bin", "application/octet-stream", "AAECAw=="}};
      if (form >= 2) req.encrypt_to = {keys().peer_public};
      std::optional<smtp::ExternalKeyText> key;
      if (form == 1 || form == 2) key = keys().own;
      const std::string m =
          smtp::build_for_account("alice@example.org", key, req, smtp::decode_attachments(req.attachments));
      // Putting a message into wire form a second time must change nothing. A copy is passed so
      // that the original is still there to compare with.
      EXPECT_EQ(smtp::wire_form(std::string(m)), m) << form << " " << t.body;
    }
  }
}

TEST_F(SendTest, PlainMessageInEveryModeArrivesAsBuiltWithBccOnlyInTheEnvelope) {
  RandomGuard guard;
  // The clock is fixed and the random source is counted because the message is built twice, once
  // here and once inside the send. A different date or random value would make the two differ.
  test_clock::Scope<> clock(1'750'000'000, test_clock::Steady::Real);
  for (const std::string mode : {"none", "starttls", "tls"}) {
    SCOPED_TRACE(mode);
    fakes::SmtpSink sink(mode);
    auto a = account_for(sink, mode);
    a.protocol = "pop3";  // no Sent copy here
    store_.add("acc-" + mode, a);
    auto req = request("acc-" + mode);
    req.bcc = {"hidden@example.com"};
    req.body_html = "<p>Hello</p>";
    // Blanks and a line end around the base64 text are accepted; a line break inside it is
    // refused, as the refusal test further down shows.
    req.attachments = {{"notes.txt", "text/plain", "  aGVsbG8=\n"}};

    // The count is restarted before each of the two builds. Without the second restart the send
    // would draw other bytes than the build it is compared with.
    counting_random();
    const std::string expected = smtp::wire_form(smtp::build_plain(
        a.email, req.to, req.cc, req.subject, req.body, req.body_html, smtp::decode_attachments(req.attachments)));
    counting_random();
    smtp::send_message(store_.state, req);

    const auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["from"], "alice@example.org");
    // The envelope lists To, then Cc, then Bcc, and is the one place where the hidden address
    // appears.
    EXPECT_EQ(got[0]["to"], json::parse(R"(["bob@example.net","carol@example.net","hidden@example.com"])"));
    EXPECT_EQ(sink_bytes(got[0]), expected);
    EXPECT_EQ(expected.find("hidden"), std::string::npos);
    // Since the sink received exactly these bytes, finding the dot lines here with their own dots
    // means that the doubling done for the transfer was undone and no line ended the message
    // early.
    EXPECT_NE(expected.find("\r\n.a line with a leading dot\r\n..and two\r\n.\r\nend\r\n"), std::string::npos);
  }
}

TEST_F(SendTest, SignsInWithLoginWhenThatIsAllTheServerOffers) {
  fakes::SmtpSink sink("tls", /*login_only=*/true);
  auto a = account_for(sink, "tls");
  a.protocol = "pop3";
  store_.add("login", a);
  EXPECT_EQ(error_of([&] { smtp::send_message(store_.state, request("login")); }), "");
  EXPECT_EQ(sink.messages().size(), 1u);
  // The new password goes under a second account name, so the first, working account stays as it
  // was. Reply 535 means refused credentials, and it is reported as permanent.
  a.smtp_password = "wrong";
  store_.add("login-wrong", a);
  EXPECT_TRUE(error_of([&] { smtp::send_message(store_.state, request("login-wrong")); }).starts_with("permanent: 535"));
}

TEST_F(SendTest, SignedMessageVerifiesWithGnuPGAndItsCopyLandsInSent) {
  fakes::SmtpSink sink("starttls");
  const auto a = account_for(sink, "starttls");
  store_.add("signed", a);
  // A stored key and no recipient keys in the request: this combination gives a signed message
  // that is not encrypted.
  store_.state.with_db([&](store::Db& db) {
    store::set_external_key(db, "signed", {keys().own.private_key, keys().own.passphrase, keys().own.public_key});
  });
  mail_test::ensure_mailbox(a, "Sent");
  // The mailbox is shared with other tests of the suite, so the copy is later found by comparing
  // with the messages already there.
  const auto before = mail_test::uids(a, "Sent");

  auto req = request("signed");
  req.attachments = {{"a.bin", "application/octet-stream", "AAECAw=="}};
  smtp::send_message(store_.state, req);

  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  const std::string wire = sink_bytes(got[0]);
  EXPECT_NE(wire.find("Content-Type: multipart/signed; micalg=\"pgp-sha512\""), std::string::npos);
  // A subject with non-ASCII letters has to travel as an encoded word, since plain header text is
  // limited to ASCII.
  EXPECT_NE(wire.find("\r\nSubject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nMessage-ID: <"), std::string::npos);

  // The signature covers the first part byte for byte, its own headers included, so the part is
  // written to disk exactly as it was cut out and checked against the detached signature from the
  // second part.
  const Parts parts = split_two_parts(wire);
  const std::string dir = testing_gpg::make_temp_dir("qv-signed-");
  testing_gpg::write_file(dir + "/data", parts.first);
  testing_gpg::write_file(dir + "/data.asc", parts.last_body);
  // The check runs in the correspondent's home, which holds just the public half of the signing
  // key, as a real recipient's would.
  const auto verify = keys().peer_home.run({"--verify", dir + "/data.asc", dir + "/data"});
  EXPECT_EQ(verify.rc, 0) << verify.err;
  EXPECT_NE(verify.err.find("Good signature"), std::string::npos) << verify.err;
  // A changed byte in the signed part fails.
  testing_gpg::write_file(dir + "/data", parts.first + "x");
  EXPECT_NE(keys().peer_home.run({"--verify", dir + "/data.asc", dir + "/data"}).rc, 0);
  std::filesystem::remove_all(dir);

  // The copy in Sent holds the same bytes, marked read.
  const auto sent = mail_test::contents(a, "Sent");
  // Checked with ASSERT because the next lines take the last message, which must exist and be the
  // new one.
  ASSERT_EQ(sent.size(), before.size() + 1);
  EXPECT_EQ(sent.back().bytes, wire);
  EXPECT_TRUE(sent.back().has("\\Seen"));
}

// What a relay may do to a message on its way: blanks and tabs at line ends dropped, and a
// line that starts "From " written ">From " (mbox-style stores and gateways).
std::string relayed(const std::string& wire) {
  std::string out;
  for (std::string line : util::split(wire, '\n')) {
    // After the split at LF a line of a wire form message still ends in CR. It is taken off first,
    // as the blanks to be dropped stand before it, and put back at the end. The empty piece after
    // the last LF has no CR, so no extra line is added.
    const bool crlf = line.ends_with('\r');
    if (crlf) line.pop_back();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.starts_with("From ")) line.insert(0, ">");
    out += line;
    if (crlf) out += "\r\n";
  }
  return out;
}

// The span points into the caller's text and copies nothing, so that text has to outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(SendTest, SignaturesSurviveARelayThatStripsTrailingBlanks) {
  // Text with blanks at line ends (a signature separator "-- ", a typed trailing blank), a
  // line that starts "From ", a long paragraph, in the text and in the HTML: the signed form
  // still verifies once a relay has touched it, and the recipient reads the text as written.
  fakes::SmtpSink sink("none");
  auto a = account_for(sink, "none");
  a.protocol = "pop3";
  store_.add("relay", a);
  // The second account has the same settings and key; it serves the encrypted send.
  store_.add("relay-enc", a);
  store_.state.with_db([&](store::Db& db) {
    for (const char* id : {"relay", "relay-enc"})
      store::set_external_key(db, id, {keys().own.private_key, keys().own.passphrase, keys().own.public_key});
  });
  // The run of 90 letters is longer than the 76 characters that an encoded line may have in MIME,
  // so an encoder has to break it, and the break must be gone again once the text is decoded.
  const std::string body = "Hello Bob, \nFrom here on\tit rains\t\n" + std::string(90, 'w') + " end\n-- \nAlice \n";
  const std::string html = "<p>Hello Bob, </p>\nFrom <b>here</b> \n<p>" + std::string(90, 'h') + "</p>";
  auto req = request("relay");
  req.body = body;
  req.body_html = html;
  smtp::send_message(store_.state, req);
  // The same request is sent again with a recipient key added, so the first message at the sink is
  // the signed one and the second the encrypted one.
  req.account_id = "relay-enc";
  req.encrypt_to = {keys().peer_public};
  smtp::send_message(store_.state, req);

  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 2u);
  // The helper is checked first: "a", a blank and a tab come out as "a", and "From b" as ">From
  // b". If it changed nothing, the checks below would prove nothing.
  ASSERT_EQ(relayed("a \t\r\nFrom b\r\n"), "a\r\n>From b\r\n");
  // The signature is checked over what the relay passed on. That works if the signed part holds no
  // blank at a line end and no line starting with "From " as it travels, so the builder has to
  // encode both.
  const std::string wire = relayed(sink_bytes(got[0]));
  const Parts parts = split_two_parts(wire);
  const std::string dir = testing_gpg::make_temp_dir("qv-relayed-");
  testing_gpg::write_file(dir + "/data", parts.first);
  testing_gpg::write_file(dir + "/data.asc", parts.last_body);
  const auto verify = keys().peer_home.run({"--verify", dir + "/data.asc", dir + "/data"});
  EXPECT_EQ(verify.rc, 0) << verify.err << parts.first;
  EXPECT_NE(verify.err.find("Good signature"), std::string::npos) << verify.err;
  std::filesystem::remove_all(dir);
  const auto content = mime::extract_content(as_bytes(parts.first));
  // Decoding has to give back each trailing blank and the unchanged "From " lines. Line ends are
  // the one difference allowed: the text was written with LF and is read with CRLF.
  EXPECT_EQ(content.text, smtp::canonical_crlf(body));
  ASSERT_TRUE(content.html.has_value());
  EXPECT_EQ(*content.html, smtp::canonical_crlf(html));

  // Encrypted and signed: the signature travels inside the ciphertext, which a relay
  // leaves as it is.
  const std::string armored = split_two_parts(relayed(sink_bytes(got[1]))).last_body;
  // The recipient's home both decrypts and checks the signature, for which it needs the sender's
  // public key imported earlier.
  const auto peer = keys().peer_home.run({"--passphrase", Keys::kPeerPass, "--decrypt"}, armored);
  EXPECT_NE(peer.err.find("Good signature"), std::string::npos) << peer.err;
  EXPECT_NE(peer.out.find("Content-Type: multipart/alternative"), std::string::npos);
}

TEST_F(SendTest, EncryptedMessageOpensWithEitherKeyAndHidesItsRecipients) {
  fakes::SmtpSink sink("tls");
  auto a = account_for(sink, "tls");
  a.protocol = "pop3";
  store_.add("enc", a);
  store_.state.with_db([&](store::Db& db) {
    store::set_external_key(db, "enc", {keys().own.private_key, keys().own.passphrase, keys().own.public_key});
  });
  auto req = request("enc");
  req.encrypt_to = {keys().peer_public};
  req.body_html = "<p>Hi</p>";
  smtp::send_message(store_.state, req);
  // The second account is given no key. Its message is encrypted to the correspondent alone and
  // carries no signature, which the two branches at the end of the loop tell apart by index.
  store_.add("enc-nokey", a);
  req.account_id = "enc-nokey";
  smtp::send_message(store_.state, req);

  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string wire = sink_bytes(got[i]);
    EXPECT_NE(wire.find("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\""), std::string::npos);
    // The body must not be readable in the bytes that travel.
    EXPECT_EQ(wire.find("Hello Bob"), std::string::npos);
    const std::string armored = split_two_parts(wire).last_body;
    // A key ID of zeros is OpenPGP's way to leave the recipient unnamed: whoever gets the message
    // has to try the keys at hand.
    for (const auto& id : keys().peer_home.pkesk_keyids(armored)) EXPECT_EQ(id, "0000000000000000");

    auto peer = keys().peer_home.run({"--passphrase", Keys::kPeerPass, "--decrypt"}, armored);
    // The correspondent can open both messages, whether or not the sender had a key.
    ASSERT_EQ(peer.rc, 0) << peer.err;
    EXPECT_NE(peer.out.find("Content-Type: multipart/alternative"), std::string::npos);
    EXPECT_NE(peer.out.find("Hello Bob,\n.a line"), std::string::npos);
    auto own = keys().own_home.run({"--passphrase", Keys::kOwnPass, "--decrypt"}, armored);
    if (i == 0) {
      // With the account's own key: readable by the sender too, and signed by it. (GnuPG
      // first tries its key on the correspondent's key packet and notes that failure in
      // its exit code, so the plaintext is what counts here.)
      EXPECT_NE(own.err.find("okay, we are the anonymous recipient"), std::string::npos) << own.err;
      // Both recipients get the same plaintext, because one message is encrypted to two keys.
      EXPECT_EQ(own.out, peer.out);
      EXPECT_NE(peer.err.find("Good signature"), std::string::npos) << peer.err;
    } else {
      // Without a key of its own the account cannot read back what it sent: its home fails to
      // decrypt and puts out nothing.
      EXPECT_NE(own.rc, 0);
      EXPECT_EQ(own.out, "");
      EXPECT_EQ(peer.err.find("Good signature"), std::string::npos);
    }
  }
}

TEST_F(SendTest, RefusalsBeforeAnythingIsSent) {
  fakes::SmtpSink sink("none");
  auto a = account_for(sink, "none");
  store_.add("r", a);
  // The mode is compared with upper and lower case kept apart, so "TLS" is unknown although "tls"
  // is valid.
  auto bad_mode = a;
  bad_mode.smtp_security = "TLS";
  store_.add("mode", bad_mode);
  auto bad_cert = a;
  // Three bytes are no DER certificate. The account's mode is "none", yet the unusable certificate
  // still stops the send.
  bad_cert.tls_pinned_cert = std::vector<std::uint8_t>{1, 2, 3};
  store_.add("cert", bad_cert);
  store_.add("badpass", a);
  store_.state.with_db([&](store::Db& db) {
    // A wrong passphrase can be stored; it is noticed when the send needs the private key.
    store::set_external_key(db, "badpass", {keys().own.private_key, "not the passphrase", keys().own.public_key});
  });

  struct Case {
    std::string account;
    std::function<void(smtp::SendRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"r", [](auto& r) { r.attachments = {{"x.bin", "a/b", "aGVs\nbG8="}}; }, "bad attachment 'x.bin': Invalid symbol 10, offset 4."},
      {"nobody", [](auto&) {}, "account not found"},
      {"r", [](auto& r) { r.to.clear(); }, "add at least one recipient"},
      {"r", [](auto& r) { r.to = {"Bob <bob@example.net>"}; }, "invalid recipient 'Bob <bob@example.net>': invalid local part"},
      {"r", [](auto& r) { r.bcc = {"not an address"}; }, "invalid recipient 'not an address': missing '@'"},
      {"mode", [](auto&) {}, "unknown SMTP security mode: TLS"},
      {"cert", [](auto&) {}, "stored certificate for this account is unusable: not a DER X.509 certificate"},
      {"r", [](auto& r) { r.encrypt_to = {"not a key"}; }, "parse recipient key"},
      {"badpass", [](auto&) {}, "wrong passphrase"},
  };
  for (const auto& c : cases) {
    auto req = request(c.account);
    c.change(req);
    EXPECT_EQ(error_of([&] { smtp::send_message(store_.state, req); }), c.error);
  }
  // Checked once after the loop, this covers all the cases: none of them may have delivered a
  // message before it failed.
  EXPECT_TRUE(sink.messages().empty());

  // This store was never opened, and that is reported before the account is looked up.
  store::StoreState closed;
  EXPECT_EQ(error_of([&] { smtp::send_message(closed, request("r")); }), "store not open");
}

TEST_F(SendTest, TheSentCopyIsBestEffort) {
  fakes::SmtpSink sink("none");
  // Bob's mailbox has no Sent folder; a wrong incoming password makes no copy either. Both
  // sends succeed.
  auto no_sent = account_for(sink, "none");
  // Another Dovecot user, so the "Sent" folder that a different test made for the usual one is not
  // visible here.
  no_sent.in_username = fakes::Dovecot::kUser8;
  no_sent.in_password = fakes::Dovecot::kPassword8;
  store_.add("nosent", no_sent);
  EXPECT_EQ(error_of([&] { smtp::send_message(store_.state, request("nosent")); }), "");
  // The send must not create the missing folder either.
  EXPECT_EQ(mail_test::mailboxes(no_sent), (std::vector<std::string>{"INBOX"}));

  auto wrong = account_for(sink, "none");
  wrong.in_password = "wrong";
  store_.add("wrong", wrong);
  EXPECT_EQ(error_of([&] { smtp::send_message(store_.state, request("wrong")); }), "");
  // Both messages arrived at the sink; an error-free return alone would not show that.
  EXPECT_EQ(sink.messages().size(), 2u);
}

// The scripted server: AUTH LOGIN when PLAIN is not offered, PLAIN when both are, and the
// two kinds of refusal.
TEST(SmtpScript, MechanismsAndRefusals) {
  fakes::ScriptServer script;
  // The opening shared by both connections: the greeting, the client's EHLO, and an answer whose
  // last line names the mechanisms on offer.
  auto greet = [](const std::string& auth) {
    return json::array({{{"send", "220 script ESMTP\r\n"}}, {{"read", true}}, {{"send", "250-script\r\n250 " + auth + "\r\n"}}});
  };
  auto conn = [&](const std::string& auth, json rest) {
    json c = greet(auth);
    for (auto& s : rest) c.push_back(s);
    return c;
  };
  // LOGIN takes three client lines: the command, then the user name and the password, each after a
  // 334 answer.
  const json login = json::array({{{"read", true}}, {{"send", "334 VXNlcm5hbWU6\r\n"}}, {{"read", true}},
                                  {{"send", "334 UGFzc3dvcmQ6\r\n"}}, {{"read", true}}, {{"send", "235 ok\r\n"}}});
  json c1 = conn("AUTH LOGIN", login);  // LOGIN, then 550 at RCPT
  for (auto s : json::array({{{"read", true}}, {{"send", "250 ok\r\n"}}, {{"read", true}},
                             {{"send", "550 5.1.1 no such user\r\n"}}, {{"stall", true}}}))
    c1.push_back(s);
  // PLAIN needs one client line, as the credentials stand on the command itself. The 451 that
  // follows therefore answers MAIL FROM.
  json c2 = conn("AUTH LOGIN PLAIN", json::array({{{"read", true}}, {{"send", "235 ok\r\n"}}, {{"read", true}},
                                                  {{"send", "451 4.3.0 try later\r\n"}}, {{"stall", true}}}));
  script.set_script(json::array({c1, c2}));

  smtp::Settings s{"127.0.0.1", script.port, "none", "user", "pw", std::nullopt};
  const auto env = smtp::check_envelope("a@example.org", {"b@example.org"}, {}, {});
  // The first call uses the first connection's script. A 5xx reply becomes "permanent", while the
  // 451 of the next call is reported as "send failed"; both keep the server's text.
  EXPECT_EQ(error_of([&] { smtp::send_raw(s, env, "x\r\n"); }), "permanent: 550 5.1.1 no such user");
  EXPECT_EQ(error_of([&] { smtp::send_raw(s, env, "x\r\n"); }), "send failed: 451 4.3.0 try later");

  std::vector<std::string> lines;
  for (const auto& l : script.lines()) lines.push_back(std::to_string(l["conn"].get<int>()) + " " + l["line"].get<std::string>());
  // PLAIN is chosen on the second connection although LOGIN is listed first. Its credentials are
  // joined by NUL bytes, so the literal is given its length: 1 + 4 + 1 + 2 = 8. Without it the
  // string would end at the first NUL and be empty.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "0 EHLO localhost", "0 AUTH LOGIN", "0 " + util::b64_encode(std::string("user")),
                       "0 " + util::b64_encode(std::string("pw")), "0 MAIL FROM:<a@example.org>",
                       "0 RCPT TO:<b@example.org>", "1 EHLO localhost",
                       "1 AUTH PLAIN " + util::b64_encode(std::string("\0user\0pw", 8)), "1 MAIL FROM:<a@example.org>"}));

  // Nobody listening.
  smtp::Settings closed{"127.0.0.1", 1, "none", "u", "p", std::nullopt};
  EXPECT_TRUE(error_of([&] { smtp::send_raw(closed, env, "x\r\n"); }).starts_with("send failed: "));
}

// The Sent folder choice: the last mailbox with \Sent, else the first Sent name.
TEST(ImapScript, SentCopyGoesToTheFolderCarryingTheAttribute) {
  fakes::ScriptServer script;
  auto account = [&] {
    store::ExternalAccountInput a;
    a.in_host = "127.0.0.1";
    a.in_port = script.port;
    a.in_security = "none";
    a.in_username = "u";
    a.in_password = "p";
    return a;
  }();
  // Tag A0003 falls on the step after the listing: APPEND when a folder was found, LOGOUT when
  // not. With an append, the server first has to answer "+" before the client sends the message
  // itself, and LOGOUT moves on to A0004.
  auto conn = [](const std::string& listing, bool append) {
    json c = json::array({{{"send", "* OK hi\r\n"}}, {{"read", true}}, {{"send", "A0001 OK logged in\r\n"}},
                          {{"read", true}}, {{"send", listing + "A0002 OK done\r\n"}}, {{"read", true}}});
    if (append) {
      c.push_back({{"send", "+ go\r\n"}});
      c.push_back({{"read", true}});  // the literal and the line end
      c.push_back({{"send", "A0003 OK appended\r\n"}});
      c.push_back({{"read", true}});
      c.push_back({{"send", "* BYE\r\nA0004 OK bye\r\n"}});
    } else {
      c.push_back({{"send", "* BYE\r\nA0003 OK bye\r\n"}});
    }
    return c;
  };
  // In the first listing two folders carry \Sent and the later one, "Outbox", wins over the plain
  // name "Sent". In the second none carries it, and "Sent Mail" wins because it is listed before
  // "Sent". The third has no candidate.
  script.set_script(json::array({
      conn("* LIST () \"/\" Sent\r\n* LIST (\\Sent) \"/\" \"Sent Items\"\r\n* LIST (\\Sent) \"/\" Outbox\r\n", true),
      conn("* LIST () \"/\" Drafts\r\n* LIST () \"/\" \"Sent Mail\"\r\n* LIST () \"/\" Sent\r\n", true),
      conn("* LIST () \"/\" INBOX\r\n", false),
  }));
  // Three equal calls, each on a new connection that takes the next script.
  EXPECT_EQ(error_of([&] { imapsync::append_to_sent(account, "m"); }), "");
  EXPECT_EQ(error_of([&] { imapsync::append_to_sent(account, "m"); }), "");
  EXPECT_EQ(error_of([&] { imapsync::append_to_sent(account, "m"); }), "no Sent folder found");
  std::vector<std::string> appends;
  for (const auto& l : script.lines()) {
    const std::string line = l["line"];
    // The A0003 line of each connection shows its choice, so the other lines are left out.
    if (line.starts_with("A0003 ")) appends.push_back(line);
  }
  // The {1} is the length in bytes of the message "m", announced before it is sent. The copy is
  // stored with \Seen, so it does not show up as unread mail.
  EXPECT_EQ(appends, (std::vector<std::string>{"A0003 APPEND \"Outbox\" (\\Seen) {1}", "A0003 APPEND \"Sent Mail\" (\\Seen) {1}",
                                               "A0003 LOGOUT"}));
}

}  // namespace
