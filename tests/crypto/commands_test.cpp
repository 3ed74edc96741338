// The crypto commands through the dispatcher: lock state, events, argument order.
#include <gmock/gmock.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "applog/applog.h"
#include "crypto/fixture.h"
#include "crypto/state.h"
#include "drive/mod.h"
#include "ipc/dispatcher.h"
#include "util/base64.h"

using namespace crypto_test;

namespace {

// Keeps broadcast events in the order they arrive, so a test can check their number, names and
// payloads. The mutex guards the list; a test with a drive attached takes it for reading too.
class RecordingEvents : public util::Events {
 public:
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(m);  // the drive's background detach sends from its own thread
    all.emplace_back(std::string(event), payload);
  }
  std::mutex m;
  // Dropped, so the list holds what went through emit_all and nothing else.
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
  std::vector<std::pair<std::string, nlohmann::ordered_json>> all;
};

// Runs a task inside spawn itself, on the caller's thread, so a command handed to this runner has
// finished when spawn returns.
class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> t) override { t(); }
};

class CommandsTest : public GpgTest {
 protected:
  // The dispatcher is built before the body fills in the service pointers, and one test sets
  // services.drive later still. It therefore has to work on this very services object, not on a
  // snapshot taken at construction.
  CommandsTest() : registry(app::build_registry()), dispatcher(registry, services, tasks) {
    services.crypto = &state;
    services.events = &events;
  }
  ipc::Answer call(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return dispatcher.call(name, args);
  }
  crypto::CryptoState state;
  RecordingEvents events;
  InlineTasks tasks;
  ipc::Services services;
  ipc::Registry registry;
  // Declared after registry, services and tasks because members are constructed in declaration
  // order and its constructor receives all three.
  ipc::Dispatcher dispatcher;
};

nlohmann::ordered_json lock_event(bool locked) { return nlohmann::ordered_json(locked); }

}  // namespace

TEST_F(CommandsTest, UnlockAndLockTellEveryWindow) {
  EXPECT_EQ(call("crypto_is_unlocked").value, false);
  auto wrong = call("crypto_unlock", {{"blob", alice_secret}, {"passphrase", "nope"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value, "wrong passphrase");
  EXPECT_TRUE(events.all.empty());

  auto ok = call("crypto_unlock", {{"blob", alice_secret}, {"passphrase", kPass}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value, alice_fpr);
  EXPECT_EQ(call("crypto_is_unlocked").value, true);
  ASSERT_EQ(events.all.size(), 1u);
  EXPECT_EQ(events.all[0].first, "quorvelle://lock-state");
  EXPECT_EQ(events.all[0].second, lock_event(false));

  // A failed unlock keeps the held session.
  EXPECT_EQ(call("crypto_unlock", {{"blob", alice_public}, {"passphrase", kPass}}).value, "not a private key");
  EXPECT_EQ(call("crypto_is_unlocked").value, true);

  // The auto argument may be absent, true or null; each form locks and answers null.
  for (auto args : {nlohmann::ordered_json::object(), nlohmann::ordered_json{{"auto", true}}, nlohmann::ordered_json{{"auto", nullptr}}}) {
    auto r = call("crypto_lock", args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, nullptr);
  }
  EXPECT_EQ(call("crypto_is_unlocked").value, false);
  // One event from the unlock plus three from the locks. The second and third lock calls find no
  // session and still send their event.
  ASSERT_EQ(events.all.size(), 4u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(events.all[i].second, lock_event(true));
}

TEST_F(CommandsTest, LockedAnswers) {
  // No session is needed to encrypt when no signature is asked for, so a null one does here.
  std::string msg = crypto::encrypt(nullptr, bytes("x"), false, {alice_public}, false, false);
  EXPECT_EQ(call("crypto_decrypt_text", {{"armored", msg}}).value, "locked");
  EXPECT_EQ(call("crypto_decrypt_bytes_b64", {{"armored", msg}}).value, "locked");
  EXPECT_EQ(call("crypto_decrypt_text_verified", {{"armored", msg}, {"signers", nlohmann::ordered_json::array()}}).value,
            "locked");
  // The base64 is decoded before the session is looked at: "@@@" fails as bad input even while
  // locked, whereas "AAAA" decodes and gets as far as the lock check.
  EXPECT_EQ(call("crypto_decrypt_binary_b64", {{"ciphertextB64", "@@@"}}).value, "bad base64");
  EXPECT_EQ(call("crypto_decrypt_binary_b64", {{"ciphertextB64", "AAAA"}}).value, "locked");
  nlohmann::ordered_json enc = {{"plaintext", "hi"}, {"isBinary", false}, {"recipients", {alice_public}}, {"sign", true},
                        {"wildcard", false}};
  EXPECT_EQ(call("crypto_encrypt", enc).value, "locked");
  // Only the signature needs the session: the same request passes while locked once sign is false.
  enc["sign"] = false;
  EXPECT_TRUE(call("crypto_encrypt", enc).ok);
  // With isBinary set the plaintext is taken as base64, which "!!" is not.
  enc["isBinary"] = true;
  enc["plaintext"] = "!!";
  EXPECT_EQ(call("crypto_encrypt", enc).value, "bad base64");
  auto bin = call("crypto_encrypt_binary_b64", {{"plaintextB64", "aGk="}, {"recipients", {alice_public}}});
  EXPECT_TRUE(bin.ok);
  // An empty recipient list and an unreadable recipient key fail with different texts.
  EXPECT_EQ(call("crypto_encrypt_binary_b64", {{"plaintextB64", "aGk="}, {"recipients", nlohmann::ordered_json::array()}}).value,
            "no usable recipient encryption keys");
  EXPECT_EQ(call("crypto_encrypt_binary_b64", {{"plaintextB64", "aGk="}, {"recipients", {"junk"}}}).value,
            "parse recipient key");
}

TEST_F(CommandsTest, RoundTripsThroughTheCommands) {
  ASSERT_TRUE(call("crypto_unlock", {{"blob", alice_secret}, {"passphrase", kPass}}).ok);
  nlohmann::ordered_json enc = {{"plaintext", "a\r\nb"}, {"isBinary", false}, {"recipients", {alice_public}}, {"sign", true},
                        {"wildcard", true}};
  auto msg = call("crypto_encrypt", enc);
  ASSERT_TRUE(msg.ok) << msg.value;
  // The text form turns CR LF into LF, while the bytes form below returns the plaintext exactly as
  // it was encrypted.
  EXPECT_EQ(call("crypto_decrypt_text", {{"armored", msg.value}}).value, "a\nb");
  EXPECT_EQ(call("crypto_decrypt_bytes_b64", {{"armored", msg.value}}).value, util::b64_encode(std::string("a\r\nb")));
  auto v = call("crypto_decrypt_text_verified", {{"armored", msg.value}, {"signers", {alice_public}}});
  EXPECT_EQ(v.value["text"], "a\nb");
  EXPECT_EQ(v.value["sig"], "good");

  // Binary plaintext that is no UTF-8: the bytes form returns it, the text form refuses.
  enc = {{"plaintext", "/w=="}, {"isBinary", true}, {"recipients", {alice_public}}, {"sign", false}, {"wildcard", false}};
  // "/w==" is the single byte 0xff, which no UTF-8 text contains.
  auto bmsg = call("crypto_encrypt", enc);
  EXPECT_EQ(call("crypto_decrypt_bytes_b64", {{"armored", bmsg.value}}).value, "/w==");
  EXPECT_EQ(call("crypto_decrypt_text", {{"armored", bmsg.value}}).value, "decrypt utf-8");
  auto bin = call("crypto_encrypt_binary_b64", {{"plaintextB64", "AAEC"}, {"recipients", {alice_public}}});
  EXPECT_EQ(call("crypto_decrypt_binary_b64", {{"ciphertextB64", bin.value}}).value, "AAEC");
}

TEST_F(CommandsTest, LockDetachesTheDriveFirstAndKeepsItsLabel) {
  std::string dir = testing_gpg::make_temp_dir("qv-lock-log");
  // The copy is put back over descriptor 2 after the log is reset, so that later test output
  // reaches the original standard error.
  int saved_stderr = ::dup(2);  // the log takes over standard error
  applog::init_in(dir);
  drive::DriveState drive;
  services.drive = &drive;
  drive.attached = drive::Attached{"alice", "/nonexistent", nullptr, nullptr, 0};
  ASSERT_TRUE(call("crypto_unlock", {{"blob", alice_secret}, {"passphrase", kPass}}).ok);
  EXPECT_TRUE(call("crypto_lock", {{"auto", true}}).ok);
  // The detach runs in the background. Without this wait the checks below could run before it has
  // logged and sent its event, and it could outlive the local drive state.
  drive::wait_detached();
  applog::reset_for_tests();
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);

  EXPECT_FALSE(drive.attached);
  // The label outlasts the attachment: attached is already empty, yet "alice" can still be taken.
  EXPECT_EQ(drive::take_resume_label(), "alice");
  EXPECT_EQ(call("crypto_is_unlocked").value, false);
  std::string log = testing_gpg::read_file(dir + "/app.log");
  auto lock_at = log.find(" lock (auto)\n");
  auto detach_at = log.find(" drive detach forced=false background=true\n");
  // Both positions must be checked before they are compared: npos is the largest value, so a
  // missing detach line would otherwise pass as coming after the lock line.
  ASSERT_NE(lock_at, std::string::npos) << log;
  ASSERT_NE(detach_at, std::string::npos) << log;
  EXPECT_LT(lock_at, detach_at);
  std::lock_guard l(events.m);
  // Searched by content, since the unlock's event is in the list as well and the order of these
  // two is not what is tested.
  EXPECT_NE(std::find(events.all.begin(), events.all.end(),
                      std::pair<std::string, nlohmann::ordered_json>{"quorvelle://drive-state", false}),
            events.all.end());
  EXPECT_NE(std::find(events.all.begin(), events.all.end(),
                      std::pair<std::string, nlohmann::ordered_json>{"quorvelle://lock-state", true}),
            events.all.end());
  std::filesystem::remove_all(dir);
}

TEST_F(CommandsTest, DecryptionsAnswerFromTheCommandPoolAndTheLockStateAnswersMeanwhile) {
  ASSERT_TRUE(call("crypto_unlock", {{"blob", alice_secret}, {"passphrase", kPass}}).ok);
  std::string msg = crypto::encrypt(nullptr, bytes("hello"), false, {alice_public}, false, false);

  // Invoked as the page does: nothing is answered on the calling thread.
  class HeldTasks : public ipc::TaskRunner {
   public:
    // Keeps the task instead of running it, so the test decides when the command does its work.
    void spawn(std::function<void()> t) override { held.push_back(std::move(t)); }
    std::vector<std::function<void()>> held;
  } pool;
  // Shares the registry and services with the fixture's dispatcher, and so the session unlocked
  // above; only the task runner differs.
  ipc::Dispatcher d(registry, services, pool);
  std::vector<ipc::Answer> answers;
  auto args = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"armored", msg}});
  for (const char* name : {"crypto_decrypt_text", "crypto_decrypt_bytes_b64"})
    ASSERT_TRUE(d.invoke(name, args, nullptr, nullptr, [&](ipc::Answer a) { answers.push_back(std::move(a)); }));
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(pool.held.size(), 2u);
  // Run in the order they were queued, which is why answers[0] belongs to crypto_decrypt_text.
  for (auto& t : pool.held) t();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].value, "hello");
  EXPECT_EQ(answers[1].value, util::b64_encode(std::string("hello")));

  // While a decryption holds the session on another thread, the lock state still answers
  // at once.
  std::promise<void> inside, release;
  // The callback stays inside with_session until release is set, standing in for a long
  // decryption.
  std::thread worker([&] {
    state.with_session([&](const crypto::Session&) {
      inside.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  // Makes sure the worker is inside the session before the state is asked for; otherwise the next
  // call could pass without any overlap.
  inside.get_future().wait();
  // If this call waited for the session it would hang, as release is set only after it returns.
  EXPECT_EQ(call("crypto_is_unlocked").value, true);
  // Must come before the join, since the worker cannot end until it is released.
  release.set_value();
  worker.join();
  EXPECT_EQ(call("crypto_is_unlocked").value, true);
  ASSERT_TRUE(call("crypto_lock").ok);
  EXPECT_EQ(call("crypto_is_unlocked").value, false);
}
