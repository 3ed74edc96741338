// Secrets the page hands to a command never go back to the heap readable, also when the
// command fails. The test binary replaces the global operator delete: while a watch is on,
// every block given back is searched for the secret before it is freed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "app/command_table.h"
#include "app/fakes.h"
#include "app/services_root.h"
#include "crypto/keygen.h"
#include "ipc/task_pool.h"
#include "store/open.h"
#include "store/state.h"
#include "util/events.h"
#include "util/random.h"

#if !defined(__SANITIZE_ADDRESS__)
namespace {
std::atomic<const char*> g_watched{nullptr};
std::atomic<int> g_found{0};

void check_freed(void* p) {
  const char* secret = g_watched.load(std::memory_order_acquire);
  if (!p || !secret) return;
  if (::memmem(p, ::malloc_usable_size(p), secret, std::strlen(secret))) g_found.fetch_add(1);
}
}  // namespace

void operator delete(void* p) noexcept {
  check_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  check_freed(p);
  std::free(p);
}
#endif

namespace {

using json = nlohmann::ordered_json;

struct Harness {
  util::NullEvents events;
  app::ServicesRoot root{events};  // the store is not open
  ipc::Registry registry = app::build_registry();
  ipc::TaskPool tasks{"t", 1};
  ipc::TaskPool blocking{"b", 1};
  ipc::Dispatcher dispatcher{registry, root.services(), tasks, &blocking};
  app_test::FakeApp app;
};

// Runs the command with `secret` watched; answers how many freed blocks still held it.
int freed_copies(Harness& h, const std::string& name, const json& args, const char* secret, std::string* error) {
#if defined(__SANITIZE_ADDRESS__)
  (void)h, (void)name, (void)args, (void)secret, (void)error;
  return -1;
#else
  g_found = 0;
  g_watched.store(secret, std::memory_order_release);
  ipc::Answer a = h.dispatcher.call(name, args, &h.app, nullptr);
  g_watched.store(nullptr, std::memory_order_release);
  if (!a.ok && a.value.is_string()) *error = a.value.get<std::string>();
  return g_found.load();
#endif
}

// The start of an armour line from the middle of the private key, standing for the whole
// text. The private key's text carries the certificate too: user ID, public key material and
// signatures encode to the same characters in the public key's text whenever they fall on the
// same place of a line, and the command keeps that public text unwiped, as it may. So the
// piece is the first such start, from the middle on, that the public text does not hold.
std::string private_piece(const std::string& private_armored, std::string public_armored) {
  std::erase(public_armored, '\n');
  for (auto at = private_armored.rfind('\n', private_armored.size() / 2); at != std::string::npos;
       at = private_armored.find('\n', at + 1)) {
    const std::string piece = private_armored.substr(at + 1, 48);
    if (piece.size() == 48 && piece.find('\n') == std::string::npos && public_armored.find(piece) == std::string::npos)
      return piece;
  }
  return {};
}

json external_account(const std::string& in_password, const std::string& smtp_password) {
  return {{"label", "Work"},          {"email", "me@example.org"}, {"protocol", "imap"},
          {"inHost", "imap.example.org"}, {"inPort", 993},         {"inSecurity", "tls"},
          {"inUsername", "me"},       {"inPassword", in_password}, {"smtpHost", "smtp.example.org"},
          {"smtpPort", 465},          {"smtpSecurity", "tls"},     {"smtpUsername", "me"},
          {"smtpPassword", smtp_password}, {"tlsPinnedCert", nullptr}};
}

TEST(SecretWipe, ExternalAccountPasswordsAreWipedWhenTheStoreRefuses) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer owns operator delete";
#endif
  Harness h;
  // Longer than a string keeps inline, so each lives on the heap.
  const char* in_secret = "incoming-password-7f3a91c2d4e5";
  const char* smtp_secret = "outgoing-password-0b8e6d2c1a94";
  const json account = external_account(in_secret, smtp_secret);
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"store_add_external_account", {{"account", account}}},
      {"store_update_external_account", {{"id", "0123"}, {"account", account}}},
  };
  for (const auto& c : cases) {
    for (const char* secret : {in_secret, smtp_secret}) {
      std::string error;
      EXPECT_EQ(freed_copies(h, c.command, c.args, secret, &error), 0) << c.command << " " << secret;
      EXPECT_EQ(error, "store not open") << c.command;
    }
  }
}

TEST(SecretWipe, ExternalKeyAndPassphraseAreWipedWhetherOrNotTheyAreStored) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer owns operator delete";
#endif
  Harness h;
  const char* passphrase = "key-passphrase-5c0d9e8f7a6b";
  const auto key = crypto::generate_key("Me <me@example.org>", passphrase);
  const std::string& armored = key.private_key_armored;
  const std::string piece = private_piece(armored, key.public_key_armored);
  ASSERT_FALSE(piece.empty());
  const json args = {{"accountId", "0123"}, {"privateKey", armored}, {"passphrase", passphrase}};
  for (const char* secret : {passphrase, piece.c_str()}) {
    std::string error;
    EXPECT_EQ(freed_copies(h, "store_set_external_key", args, secret, &error), 0) << secret;
    EXPECT_EQ(error, "store not open");
  }

  // Stored in an open store: the command's own copies go back wiped as well.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-secret-wipe-" + util::random_hex_id());
  std::filesystem::create_directories(dir);
  const std::vector<std::uint8_t> store_key(32, 7);
  h.root.services().store->install(store::open(dir / "store.db", store_key));
  ipc::Answer added = h.dispatcher.call("store_add_external_account", {{"account", external_account("a", "b")}}, nullptr, nullptr);
  ASSERT_TRUE(added.ok) << added.value;
  json stored = args;
  stored["accountId"] = added.value;
  std::string error;
  EXPECT_EQ(freed_copies(h, "store_set_external_key", stored, piece.c_str(), &error), 0);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(h.dispatcher.call("store_has_external_key", {{"accountId", added.value}}, nullptr, nullptr).value.get<bool>());
  h.root.services().store->close();
  std::filesystem::remove_all(dir);
}

TEST(SecretWipe, ASecretTheClipboardRefusesIsWiped) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer owns operator delete";
#endif
  Harness h;
  h.app.clipboard_fails = true;
  const char* secret = "copied-password-3e9a7c5b1d20";
  std::string error;
  EXPECT_EQ(freed_copies(h, "secret_clipboard_copy", {{"text", secret}, {"seconds", 30}}, secret, &error), 0);
  EXPECT_EQ(error, "clipboard unavailable");
}

}  // namespace
