// gpg's messages open in ours with the right verdict; decryption errors and the cap.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "crypto/fixture.h"
#include "crypto/share_keys.h"
#include "util/json.h"

using namespace crypto_test;

namespace {

std::string gpg_encrypt(const testing_gpg::GpgHome& g, const std::string& to, const std::string& plain,
                        std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--passphrase", kPass, "--trust-model", "always", "-r", to};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--encrypt");
  return g.run_ok(args, plain).out;
}

std::vector<std::uint8_t> bytes_of_file(const std::string& path) {
  std::string b = testing_gpg::read_file(path);
  return {b.begin(), b.end()};
}

}  // namespace

TEST_F(GpgTest, GpgMessagesOpenInOurs) {
  crypto::Session s = alice();
  const std::string plain = "from gpg\r\nsecond line\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ours;  // uncompressed data is read by our own layer, compressed by the library
  } cases[] = {
      {"plain armoured", {"--armor", "-z", "0"}, true},
      {"plain binary", {"-z", "0"}, true},
      {"signed", {"--armor", "--sign", "-u", alice_fpr}, false},
      {"signed uncompressed", {"-z", "0", "--sign", "-u", alice_fpr}, true},
      {"hidden recipients", {"--armor", "--throw-keyids"}, false},
      {"hidden recipients uncompressed", {"--throw-keyids", "-z", "0"}, true},
      {"compressed zlib", {"-z", "9", "--compress-algo", "zlib"}, false},
      {"compressed bzip2", {"-z", "9", "--compress-algo", "bzip2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg = gpg_encrypt(gpg, alice_fpr, plain, c.args);
    const auto before = crypto::detail::own_layer_reads();
    EXPECT_EQ(str(crypto::decrypt_to_bytes(s, msg)), plain);
    EXPECT_EQ(crypto::detail::own_layer_reads() - before, c.ours ? 1u : 0u);
    auto v = crypto::decrypt_to_text_verified(s, bytes(msg), {alice_public});
    EXPECT_EQ(str(v.plaintext), "from gpg\nsecond line\n");
    EXPECT_EQ(v.sig, std::string(c.name).starts_with("signed") ? crypto::SigStatus::Good : crypto::SigStatus::None);
  }
}

TEST_F(GpgTest, SignatureVerdicts) {
  crypto::Session s = alice();
  testing_gpg::GpgHome other;
  std::string bob_fpr = other.generate("Bob <bob@example.org>", kPass);
  std::string bob_public = other.export_public(bob_fpr);
  other.import(alice_public);
  // Bob signs to Alice; Bob and Alice both sign to Alice.
  std::string by_bob = gpg_encrypt(other, alice_fpr, "hi", {"--armor", "--sign", "-u", bob_fpr});
  gpg.import(other.export_secret(bob_fpr, kPass));
  std::string by_both = gpg_encrypt(gpg, alice_fpr, "hi", {"--armor", "--sign", "-u", bob_fpr, "-u", alice_fpr});
  std::string unsigned_msg = gpg_encrypt(gpg, alice_fpr, "hi", {"--armor"});

  using crypto::SigStatus;
  struct Case {
    const std::string* msg;
    std::vector<std::string> signers;
    SigStatus want;
  } cases[] = {
      {&by_bob, {}, SigStatus::None},
      {&by_bob, {bob_public}, SigStatus::Good},
      {&by_bob, {alice_public}, SigStatus::Failed},
      {&by_bob, {"not a key"}, SigStatus::None},
      {&by_both, {bob_public}, SigStatus::Good},
      {&by_both, {alice_public}, SigStatus::Good},
      {&unsigned_msg, {alice_public, bob_public}, SigStatus::None},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    auto v = crypto::decrypt_to_text_verified(s, bytes(*c.msg), c.signers);
    EXPECT_EQ(str(v.plaintext), "hi");
    EXPECT_EQ(v.sig, c.want);
  }
  // The signer certificates do not stay in the session.
  auto v = crypto::decrypt_to_text_verified(s, bytes(by_bob), {alice_public});
  EXPECT_EQ(v.sig, SigStatus::Failed);
}

TEST_F(GpgTest, OurHiddenRecipientsOpenInOursWithEverySubkey) {
  gpg.add_subkey(alice_fpr, kPass);
  crypto::Session s = crypto::Session::unlock(gpg.export_secret(alice_fpr, kPass), kPass);
  ASSERT_EQ(s.decryption_key_count(), 2u);
  testing_gpg::GpgHome other;
  std::string carol_fpr = other.generate("Carol <carol@example.org>", "c");
  other.add_subkey(carol_fpr, "c");
  std::string bob = other.export_public(carol_fpr);
  std::string msg = crypto::encrypt(nullptr, bytes("hidden"), false, {bob, gpg.export_public(alice_fpr)}, false, true);
  EXPECT_EQ(gpg.pkesk_keyids(msg), std::vector<std::string>(3, "0000000000000000"));
  EXPECT_EQ(str(crypto::decrypt_to_bytes(s, msg)), "hidden");
}

TEST_F(GpgTest, DecryptionErrors) {
  crypto::Session s = alice();
  testing_gpg::GpgHome other;
  std::string bob_fpr = other.generate("Bob <bob@example.org>", "b");
  other.add_subkey(bob_fpr, "b");
  std::string to_bob = crypto::encrypt(nullptr, bytes("x"), false, {other.export_public(bob_fpr)}, false, false);
  std::string to_bob_hidden = crypto::encrypt(nullptr, bytes("x"), false, {other.export_public(bob_fpr)}, false, true);
  EXPECT_EQ(error_of([&] { crypto::decrypt_to_bytes(s, to_bob); }), "start decryptor");
  EXPECT_EQ(error_of([&] { crypto::decrypt_to_bytes(s, to_bob_hidden); }), "start decryptor");
  EXPECT_EQ(error_of([&] { crypto::decrypt_to_bytes(s, std::string("not a message")); }), "start decryptor");

  // One flipped byte in the plaintext, in the modification detection code's header or in
  // the code itself: the integrity check refuses it, also past the first 25 MiB.
  const auto reads = crypto::detail::own_layer_reads();
  for (std::size_t size : {std::size_t(1000), std::size_t(26) << 20}) {
    const auto good = crypto::encrypt_binary(bytes(std::string(size, 'a')), {alice_public});
    for (std::size_t back : {30, 22, 1}) {
      SCOPED_TRACE(std::to_string(size) + " " + std::to_string(back));
      auto bin = good;
      bin[bin.size() - back] ^= 0x01;
      EXPECT_EQ(error_of([&] { crypto::decrypt_bytes_from(s, bin); }),
                size < crypto::kLookAhead ? "start decryptor" : "decrypt body");
    }
  }
  EXPECT_EQ(crypto::detail::own_layer_reads() - reads, 6u);
  // Truncated.
  auto cut = crypto::encrypt_binary(bytes(std::string(1000, 'a')), {alice_public});
  cut.resize(cut.size() - 10);
  EXPECT_EQ(error_of([&] { crypto::decrypt_bytes_from(s, cut); }), "start decryptor");
}

TEST_F(GpgTest, CapBoundary) {
  crypto::Session s = alice();
  auto msg = crypto::encrypt_binary(bytes(std::string(4096, 'z')), {alice_public});
  EXPECT_EQ(crypto::detail::decrypt_capped(s, msg, 4096).size(), 4096u);
  EXPECT_EQ(error_of([&] { crypto::detail::decrypt_capped(s, msg, 4095); }),
            "decrypted output exceeds 600 MiB and was refused (possible decompression bomb)");
}

TEST_F(GpgTest, OversizedStreamIsRefusedWithoutReadingItAll) {
  crypto::Session s = alice();
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  std::string path = dir + "/big.pgp";
  std::string plain(8 << 20, 'q');
  crypto::encrypt_stream(bytes(plain), {alice_public}, std::fopen(path.c_str(), "wb"));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(error_of([&] { crypto::detail::decrypt_file_capped(s, f, 1 << 20); }), crypto::cap_message());
  EXPECT_LT(std::ftell(f), 4L << 20);  // stopped soon after the cap
  std::fclose(f);
  // Under the real cap the same file opens, read from disk.
  EXPECT_EQ(crypto::decrypt_source(s, crypto::ContentSource::path(path)).size(), plain.size());
  std::filesystem::remove_all(dir);
}

TEST_F(GpgTest, StreamedDecryptionHandsOnPiecesUpToTheCap) {
  crypto::Session s = alice();
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  std::string path = dir + "/blob.pgp";
  // Past one 8 MiB piece of a message in memory; the file itself is read in pieces.
  std::string plain(9 << 20, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13 + (i >> 11));
  crypto::encrypt_stream(bytes(plain), {alice_public}, std::fopen(path.c_str(), "wb"));
  std::string got;
  crypto::PlainWriter collect = [&](std::span<const std::uint8_t> piece) {
    got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return 0;
  };
  for (auto src : {crypto::ContentSource::path(path), crypto::ContentSource::bytes(bytes_of_file(path))}) {
    got.clear();
    EXPECT_EQ(crypto::decrypt_source_to(s, src, collect), plain.size());
    EXPECT_TRUE(got == plain);
    got.clear();
    EXPECT_EQ(crypto::detail::decrypt_source_to_capped(s, src, collect, plain.size()), plain.size());
    got.clear();
    EXPECT_EQ(error_of([&] { crypto::detail::decrypt_source_to_capped(s, src, collect, plain.size() - 1); }),
              crypto::cap_message());
    EXPECT_LE(got.size(), plain.size() - 1);
  }
  // A failing writer ends the decryption with the system's text for its error.
  EXPECT_EQ(error_of([&] {
              crypto::decrypt_source_to(s, crypto::ContentSource::path(path),
                                        [](std::span<const std::uint8_t>) { return ENOSPC; });
            }),
            "No space left on device");
  std::filesystem::remove_all(dir);
}

// Past the size from which the next pieces' pages are brought in on a thread of their own:
// collected or handed on, the plaintext is the file's; a damaged byte near the end still
// fails the integrity check, and the helper thread ends with the decryption either way.
TEST_F(GpgTest, LargeBlobFilesOpenWithTheirPagesBroughtInAhead) {
  crypto::Session s = alice();
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  std::string path = dir + "/large.pgp";
  std::string plain(40 << 20, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + (i >> 13));
  crypto::encrypt_stream(bytes(plain), {alice_public}, std::fopen(path.c_str(), "wb"));
  const auto reads = crypto::detail::own_layer_reads();
  EXPECT_TRUE(str(crypto::decrypt_source(s, crypto::ContentSource::path(path))) == plain);
  std::string got;
  EXPECT_EQ(crypto::decrypt_source_to(s, crypto::ContentSource::path(path),
                                      [&](std::span<const std::uint8_t> piece) {
                                        got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                        return 0;
                                      }),
            plain.size());
  EXPECT_TRUE(got == plain);
  EXPECT_EQ(crypto::detail::own_layer_reads() - reads, 2u);

  std::string cipher = testing_gpg::read_file(path);
  cipher[cipher.size() - (1 << 20)] ^= 0x01;
  { std::ofstream(path, std::ios::binary) << cipher; }
  EXPECT_EQ(error_of([&] { crypto::decrypt_source(s, crypto::ContentSource::path(path)); }), "decrypt body");
  std::filesystem::remove_all(dir);
}

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

}  // namespace

// A large blob keeps only a bounded part of its ciphertext resident beside the plaintext,
// handed to a writer or collected, also when the helper bringing in its pages falls behind
// (on a busy machine): what the decryption has read and let go is not brought back.
TEST_F(GpgTest, LargeBlobFilesStayMostlyOutOfMemoryWhenTheHelperFallsBehind) {
  struct Restore {
    ~Restore() { crypto::detail::lag_pages_ahead(false); }
  } restore;
  crypto::Session s = alice();
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  std::string path = dir + "/large.pgp";
  std::string plain(64 << 20, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 5 + (i >> 12));
  crypto::encrypt_stream(bytes(plain), {alice_public}, std::fopen(path.c_str(), "wb"));
  const struct Case {
    const char* name;
    bool collect, lag;
  } cases[] = {{"to a writer", false, false}, {"collected", true, false}, {"collected, helper behind", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crypto::detail::lag_pages_ahead(c.lag);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) std::fputs("5", f), std::fclose(f);  // peak from here
    const long before = status_kib("VmRSS:");
    if (c.collect) {
      EXPECT_TRUE(crypto::decrypt_source(s, crypto::ContentSource::path(path)).view() == plain);
    } else {
      std::size_t at = 0;
      bool same = true;
      EXPECT_EQ(crypto::decrypt_source_to(s, crypto::ContentSource::path(path),
                                          [&](std::span<const std::uint8_t> piece) {
                                            same = same && std::memcmp(plain.data() + at, piece.data(), piece.size()) == 0;
                                            at += piece.size();
                                            return 0;
                                          }),
                plain.size());
      EXPECT_TRUE(same);
    }
    const long plaintext_kib = c.collect ? long(plain.size() >> 10) : 0;
    // Up to 24 MiB of the ciphertext is in at once (the decryption's 8 MiB piece and what the
    // helper brought in ahead); the sanitizer build keeps some 16 MiB more of its own. The
    // whole file brought back would be 64 MiB.
    EXPECT_LT(status_kib("VmHWM:") - before - plaintext_kib, 48 << 10) << "KiB resident over the start and the plaintext";
  }
  std::filesystem::remove_all(dir);
}

TEST_F(GpgTest, CompressionBombStopsAtTheCap) {
  crypto::Session s = alice();
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  std::string path = dir + "/bomb.pgp";
  // 610 MiB of zeros, deflated by gpg to well under a megabyte.
  std::string cmd = "head -c 639631360 /dev/zero | gpg --homedir '" + gpg.dir() +
                    "' --batch --trust-model always -z 9 --compress-algo zlib -r " + alice_fpr + " --encrypt >'" +
                    path + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_LT(std::filesystem::file_size(path), 2u << 20);
  EXPECT_EQ(error_of([&] { crypto::decrypt_source(s, crypto::ContentSource::path(path)); }), crypto::cap_message());
  std::filesystem::remove_all(dir);
}

TEST_F(GpgTest, DecryptSource) {
  crypto::Session s = alice();
  auto bin = crypto::encrypt_binary(bytes("stored"), {alice_public});
  EXPECT_EQ(str(crypto::decrypt_source(s, crypto::ContentSource::bytes(bin))), "stored");
  EXPECT_EQ(error_of([&] { crypto::decrypt_source(s, crypto::ContentSource::path("/nonexistent/blob")); }),
            "open /nonexistent/blob: No such file or directory");
}

TEST_F(GpgTest, LoadedShareKeysOpenAfterTheAccountKeys) {
  crypto::Session s = alice();
  // A share key as members receive it: its secrets are not passphrase-protected.
  testing_gpg::GpgHome share;
  std::string share_fpr = share.generate("Quorvelle share", "");
  share.add_subkey(share_fpr, "");
  std::string share_public = share.export_public(share_fpr);
  std::string plain = crypto::encrypt(nullptr, bytes("for the share"), false, {share_public}, false, false);
  std::string hidden = crypto::encrypt(nullptr, bytes("for the share"), false, {share_public}, false, true);
  std::string by_gpg = gpg_encrypt(share, share_fpr, "for the share", {"--armor", "--throw-keyids"});
  for (const auto* m : {&plain, &hidden, &by_gpg})
    EXPECT_EQ(error_of([&] { crypto::decrypt_to_bytes(s, *m); }), "start decryptor");

  s.loaded_share_keys.push_back(crypto::share_keys::ShareKey::from_cert("s1", 1, share.export_secret(share_fpr, "")));
  for (const auto* m : {&plain, &hidden, &by_gpg}) EXPECT_EQ(str(crypto::decrypt_to_bytes(s, *m)), "for the share");
  // Signed by the account and opened with the share key: the signer still verifies.
  std::string signed_msg = crypto::encrypt(&s, bytes("signed"), false, {share_public}, true, true);
  auto v = crypto::decrypt_to_text_verified(s, bytes(signed_msg), {alice_public});
  EXPECT_EQ(str(v.plaintext), "signed");
  EXPECT_EQ(v.sig, crypto::SigStatus::Good);
  // The account keys still come first, and a share key only generated here is no candidate.
  EXPECT_EQ(str(crypto::decrypt_to_bytes(s, crypto::encrypt(nullptr, bytes("mine"), false, {alice_public}, false, true))),
            "mine");
  auto [generated, generated_fpr] = crypto::share_keys::generate(s, "s2", 1);
  std::string to_generated = crypto::encrypt(nullptr, bytes("x"), false, {generated}, false, true);
  EXPECT_EQ(error_of([&] { crypto::decrypt_to_bytes(s, to_generated); }), "start decryptor");
}

TEST_F(GpgTest, HiddenRecipientsOpenFromBlobFiles) {
  // Two encryption subkeys: a message to the second one makes the first candidate fail and
  // the file be read again from its start.
  gpg.add_subkey(alice_fpr, kPass);
  std::string second = gpg.subkeys(alice_fpr)[1];
  crypto::Session s = crypto::Session::unlock(gpg.export_secret(alice_fpr, kPass), kPass);
  ASSERT_EQ(s.decryption_key_count(), 2u);
  testing_gpg::GpgHome share;
  std::string share_fpr = share.generate("Quorvelle share", "");
  share.add_subkey(share_fpr, "");
  s.loaded_share_keys.push_back(crypto::share_keys::ShareKey::from_cert("s1", 1, share.export_secret(share_fpr, "")));

  // Past several of the armour decoder's reads, whether compressed or not.
  std::string text(300000, 'h');
  for (std::size_t i = 0, x = 7; i < text.size(); ++i, x = x * 1103515245 + 12345) text[i] = char('a' + (x >> 16) % 26);
  std::string ours = crypto::encrypt(nullptr, bytes(text), true, {gpg.export_public(alice_fpr)}, false, true);
  std::string headers = gpg_encrypt(gpg, second + "!", text, {"--armor", "--throw-keyids", "--comment", "a: b"});
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"ours, armoured", ours},
      {"gpg, armour headers, second subkey", headers},
      {"gpg, binary, second subkey", gpg_encrypt(gpg, second + "!", text, {"--throw-keyids"})},
      {"CR LF armour", [&] {
         std::string crlf;
         for (char c : headers) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }()},
      {"share key, armoured", gpg_encrypt(share, share_fpr, text, {"--armor", "--throw-keyids"})},
  };
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& id : gpg.pkesk_keyids(c.message)) ASSERT_EQ(id, "0000000000000000");
    std::string path = dir + "/blob.pgp";
    testing_gpg::write_file(path, c.message);
    EXPECT_EQ(str(crypto::decrypt_source(s, crypto::ContentSource::path(path))), text);
  }
  // A character outside the armour's alphabet is a damaged message.
  std::string bad = ours;
  bad[bad.find("\r\n\r\n") + 10] = '*';
  testing_gpg::write_file(dir + "/bad.pgp", bad);
  EXPECT_EQ(error_of([&] { crypto::decrypt_source(s, crypto::ContentSource::path(dir + "/bad.pgp")); }),
            "start decryptor");
  std::filesystem::remove_all(dir);
}

TEST(TextNormalisation, CrLfAndUtf8) {
  auto norm = [](const std::string& in) {
    return str(crypto::to_normalised_text(util::SecretBuffer::from_string(in)));
  };
  EXPECT_EQ(norm("a\r\nb\rc\r\n\r\n"), "a\nb\rc\n\n");
  EXPECT_EQ(norm("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(norm(""), "");
  for (std::string bad : {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_EQ(error_of([&] { norm(bad); }), "decrypt utf-8");
  }
  // The text is read eight bytes at a time where it can be: each piece at every offset in
  // a run of ASCII (so across those steps, and at both ends) comes out as the plain rules
  // have it, valid UTF-8 with each CR of CR LF taken out, or fails as damaged.
  const std::string pieces[] = {"\r\n", "\r", "\n", "\r\r\n", "\r\n\r\n", "\xc3\xa9", "\xe2\x82\xac",
                                "\xf0\x9f\x94\x92", "\xc3\xa9\r\n", "\xff", "\xc3", "\xf0\x9f\x94", "\xed\xa0\x80"};
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 20; ++at) {
      for (std::size_t len : {at, at + piece.size(), std::size_t{24}, std::size_t{40}}) {
        std::string in(std::max(len, at), 'x');
        in.insert(at, piece);
        SCOPED_TRACE(testing::PrintToString(in));
        if (util::json::lossy_utf8(in) != in) {
          EXPECT_EQ(error_of([&] { norm(in); }), "decrypt utf-8");
          continue;
        }
        std::string want;
        for (std::size_t i = 0; i < in.size(); ++i)
          if (!(in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) want += in[i];
        EXPECT_EQ(norm(in), want);
      }
    }
  }
}
