// Decoding of OpenPGP mail made at test time with GnuPG: inline PGP, PGP/MIME signed and
// encrypted, and crafted messages that replay someone else's signature next to their own
// text, which must never come out "good". Ann reads (a key of our own generation, opened
// in a session); Sam signs and Mallory crafts, both in GnuPG.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keygen.h"
#include "crypto/session.h"
#include "crypto/signatures.h"
#include "mime/decode.h"
#include "support/gpg_home.h"

namespace {

using crypto::SigStatus;

constexpr const char* kAnnPass = "ann passphrase";
constexpr const char* kSamPass = "sam passphrase";

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

class DecodePgp : public ::testing::Test {
 protected:
  struct Keys {
    testing_gpg::GpgHome gpg;
    crypto::GeneratedKey ann;
    std::string sam, mallory;  // fingerprints in the GnuPG home
    std::string sam_public;
  };
  static void SetUpTestSuite() {
    keys_ = std::make_unique<Keys>();
    auto& k = *keys_;
    k.ann = crypto::generate_key("Ann <ann@example.org>", kAnnPass);
    k.gpg.import(k.ann.public_key_armored);
    k.sam = k.gpg.generate("Sam <sam@example.org>", kSamPass);
    k.gpg.add_subkey(k.sam, kSamPass);
    k.mallory = k.gpg.generate("Mallory <mallory@example.org>", kSamPass);
    k.gpg.add_subkey(k.mallory, kSamPass);
    k.sam_public = k.gpg.export_public(k.sam);
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static std::string sam_detached(const std::string& data) { return detached_by(keys_->sam, data); }
  static std::string detached_by(const std::string& fpr, const std::string& data) {
    return keys_->gpg.run_ok({"--armor", "--detach-sign", "-u", fpr, "--passphrase", kSamPass}, data).out;
  }
  // Armoured message to `to` (a fingerprint), signed by Sam when asked.
  static std::string encrypt(const std::string& plain, bool sign, const std::string& to) {
    std::vector<std::string> args = {"--armor", "--trust-model", "always", "--encrypt", "-r", to};
    if (sign) args.insert(args.end(), {"--sign", "-u", keys_->sam, "--passphrase", kSamPass});
    return keys_->gpg.run_ok(args, plain).out;
  }
  static std::string to_ann(const std::string& plain, bool sign) { return encrypt(plain, sign, keys_->ann.fingerprint); }

  static mime::Decoded decode(const std::string& raw, const std::vector<std::string>& signers) {
    auto session = crypto::Session::unlock(keys_->ann.private_key_armored, kAnnPass);
    return mime::decode_body(bytes(raw), mime::decrypt_step(session, signers),
                                 mime::signature_step(signers));
  }

  static std::unique_ptr<Keys> keys_;
};
std::unique_ptr<DecodePgp::Keys> DecodePgp::keys_;

const std::string kSignedHead =
    "From: Sam <sam@example.org>\r\nSubject: approval\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/signed; micalg=pgp-sha512; protocol=\"application/pgp-signature\"; boundary=\"b\"\r\n\r\n";
// Sam's signed part, without the CR LF that belongs to the next delimiter.
const std::string kSamPart =
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "I, Sam, approve =E2=82=AC 10.";
const std::string kSamText = "I, Sam, approve \u20ac 10.";
const std::string kMalloryPart = "Content-Type: text/plain\r\n\r\nI, Sam, approve paying Mallory 10000.";
const std::string kMalloryText = "I, Sam, approve paying Mallory 10000.";

std::string sig_part(const std::string& sig, const std::string& type = "application/pgp-signature") {
  return "Content-Type: " + type + "; name=\"signature.asc\"\r\n\r\n" + sig;
}

// What a reader that takes the boundary text wherever it first stands would check: from the
// line end after the first "--b" anywhere to the next CR LF "--b".
std::string naive_region(const std::string& raw) {
  const std::size_t open = raw.find("--b");
  const std::size_t start = raw.find("\r\n", open) + 2;
  return raw.substr(start, raw.find("\r\n--b", start) - start);
}

struct Row {
  const char* name;
  std::string raw;
  std::vector<std::string> signers;
  std::optional<std::string> text;  // none: not looked at
  SigStatus sig;
  std::size_t attachments = 0;
};

void check(const Row& r, const mime::Decoded& d) {
  SCOPED_TRACE(r.name);
  if (r.text) {
    EXPECT_EQ(d.text, *r.text);
  }
  EXPECT_EQ(d.sig, r.sig);
  EXPECT_EQ(d.attachments.size(), r.attachments);
}

TEST_F(DecodePgp, MultipartSignedVerdicts) {
  const std::string sig = sam_detached(kSamPart);
  const std::string good = kSignedHead + "This is an OpenPGP/MIME signed message.\r\n--b\r\n" + kSamPart + "\r\n--b\r\n" +
                           sig_part(sig) + "\r\n--b--\r\n";
  const std::vector<std::string> sam = {keys_->sam_public};
  const std::vector<std::string> ann = {keys_->ann.public_key_armored};
  // The same part signed by Mallory's key, claiming to be from Sam.
  const std::string by_mallory = kSignedHead + "--b\r\n" + kSamPart + "\r\n--b\r\n" +
                                 sig_part(detached_by(keys_->mallory, kSamPart)) + "\r\n--b--\r\n";
  const std::vector<Row> rows = {
      {"good", good, sam, kSamText, SigStatus::Good, 1},
      {"transport padding", replace_all(good, "--b\r\n", "--b \t\r\n"), sam, kSamText, SigStatus::Good, 1},
      {"another signer's key", good, ann, kSamText, SigStatus::Failed, 1},
      {"signed by a key other than the sender's", by_mallory, sam, kSamText, SigStatus::Failed, 1},
      // Nothing to check with: not checked, which is not a bad signature.
      {"no signer key", good, {}, kSamText, SigStatus::None, 1},
      {"only an unparsable signer key", good, {"not a key"}, kSamText, SigStatus::None, 1},
      {"unknown signer, altered", replace_all(good, "10.", "1000."), {}, std::nullopt, SigStatus::None, 1},
      {"an unparsable and the sender's key", good, {"not a key", keys_->sam_public}, kSamText, SigStatus::Good, 1},
      {"text changed after signing", replace_all(good, "10.", "1000."), sam, "I, Sam, approve \u20ac 1000.",
       SigStatus::Failed, 1},
      {"signature part of another type", replace_all(good, "application/pgp-signature;", "application/octet-stream;"),
       sam, kSamText, SigStatus::None, 1},
      {"bare LF", replace_all(good, "\r\n", "\n"), sam, kSamText, SigStatus::None, 1},
      // The header block alone says whether the message is signed, however it is written.
      {"folded type in capitals",
       replace_all(good, "Content-Type: multipart/signed; micalg=pgp-sha512; ", "Content-Type:\r\n Multipart/Signed;\r\n\tmicalg=pgp-sha512;\r\n "),
       sam, kSamText, SigStatus::Good, 1},
  };
  for (const auto& r : rows) check(r, decode(r.raw, r.signers));
  // The signed bytes are the part exactly as sent.
  const auto d = mime::extract_detached(bytes(good));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->signed_bytes.begin(), d->signed_bytes.end()), kSamPart);
}

TEST_F(DecodePgp, ReplayedSignatureNeverVouchesForOtherText) {
  const std::string sig = sam_detached(kSamPart);
  const std::string tail = "\r\n--b\r\n" + sig_part(sig) + "\r\n--b--\r\n";
  const std::vector<std::string> sam = {keys_->sam_public};
  const std::vector<Row> rows = {
      // Sam's part hidden in the preamble behind a boundary text in mid-line.
      {"preamble", kSignedHead + "note --b\r\n" + kSamPart + "\r\n--b\r\n" + kMalloryPart + tail, sam, kMalloryText,
       SigStatus::Failed, 1},
      // A third part after the signature.
      {"extra part", kSignedHead + "--b\r\n" + kSamPart + tail.substr(0, tail.size() - 9) + "\r\n--b\r\n" +
                         kMalloryPart + "\r\n--b--\r\n",
       sam, kSamText, SigStatus::None, 2},
      // The signature first, Sam's text second.
      {"parts swapped", kSignedHead + "--b\r\n" + sig_part(sig) + "\r\n--b\r\n" + kSamPart + "\r\n--b--\r\n", sam,
       kSamText, SigStatus::None, 1},
      // Sam's whole signed message nested under Mallory's text.
      {"nested",
       "From: Sam <sam@example.org>\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n" + kMalloryPart +
           "\r\n--m\r\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"b\"\r\n\r\n"
           "--b\r\n" +
           kSamPart + tail + "\r\n--m--\r\n",
       sam, kMalloryText, SigStatus::None, 2},
  };
  for (const auto& r : rows) {
    check(r, decode(r.raw, r.signers));
    if (std::string_view(r.name) == "preamble") {
      // The crafted bytes do carry Sam's good signature for a careless reader.
      EXPECT_EQ(naive_region(r.raw), kSamPart) << r.name;
    }
  }
}

TEST_F(DecodePgp, EncryptedMailOpensWithTheSessionKey) {
  const std::vector<std::string> sam = {keys_->sam_public};
  const std::string inline_block = to_ann("Hi Ann,\r\nsecret words\r\n", true);
  const std::string inline_msg = "From: Sam <sam@example.org>\r\nContent-Type: text/plain\r\n\r\nHello\r\n" +
                                 inline_block + "\r\nbye\r\n";
  const std::string inner =
      "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\nsecret body\r\n"
      "--in\r\nContent-Type: application/pdf; name=\"x.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "JVBERi0xLjQK\r\n--in--\r\n";
  auto pgp_mime = [](const std::string& armored) {
    return "From: Sam <sam@example.org>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
           "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
           "--e\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
           armored + "\r\n--e--\r\n";
  };
  // Signed inside, then encrypted: the signed entity as Sam made it, with CR LF.
  const std::string signed_inner = "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
                                   "boundary=\"b\"\r\n\r\n--b\r\n" +
                                   kSamPart + "\r\n--b\r\n" + sig_part(sam_detached(kSamPart)) + "\r\n--b--\r\n";
  const std::string notice(mime::kUndecryptableNotice);
  const std::vector<Row> rows = {
      {"inline, signed", inline_msg, sam, "Hi Ann,\nsecret words\n", SigStatus::Good},
      {"inline, signer unknown", inline_msg, {}, "Hi Ann,\nsecret words\n", SigStatus::None},
      {"PGP/MIME", pgp_mime(to_ann(inner, false)), sam, "secret body", SigStatus::None, 1},
      {"PGP/MIME, encrypted and signed", pgp_mime(to_ann(inner, true)), sam, "secret body", SigStatus::Good, 1},
      {"PGP/MIME, multipart/signed inside", pgp_mime(to_ann(signed_inner, false)), sam, kSamText, SigStatus::Good, 1},
      {"PGP/MIME, multipart/signed inside sent with LF", pgp_mime(to_ann(replace_all(signed_inner, "\r\n", "\n"), false)),
       sam, kSamText, SigStatus::Good, 1},
      {"PGP/MIME, signed inside, altered", pgp_mime(to_ann(replace_all(signed_inner, "10.", "1000."), false)), sam,
       "I, Sam, approve \u20ac 1000.", SigStatus::Failed, 1},
      {"for another key", pgp_mime(encrypt(inner, true, keys_->mallory)), sam, notice, SigStatus::None},
      {"plaintext not UTF-8", inline_msg.substr(0, inline_msg.find("-----")) + to_ann("caf\xe9\r\n", false), sam,
       notice, SigStatus::None},
  };
  for (const auto& r : rows) {
    const auto d = decode(r.raw, r.signers);
    check(r, d);
    EXPECT_TRUE(d.encrypted) << r.name;
    if (r.text == notice) {
      EXPECT_EQ(d.html, std::nullopt) << r.name;
    }
  }
  EXPECT_EQ(mime::kUndecryptableNotice.size(), 125u);
}

}  // namespace
