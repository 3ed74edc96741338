/*
 * Drives the dispatcher with a handful of small commands and checks the exact answers a page would
 * get. Calls go in by three ways: call() with ready arguments, invoke() with a reply callback, and
 * a message text read by the shell first, which also carries the list of repeated keys. Sync and
 * async commands share one fixture, whose async tasks run on threads of their own.
 */
#include "app/dispatcher.h"
#include "shell/ipc_message.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace {

using nlohmann::json;

// A record read through from_json, which lets an argument be decoded as a vector of records and a
// repeated key inside one be noticed.
struct Pair {
  std::string name, mime;
  static Pair from_json(const util::json::Object& o) { return {o.get<std::string>("name"), o.get<std::string>("mime")}; }
};

// Despite the name, each task runs on a new detached thread. Nothing joins it, so a test must wait
// for the reply before its locals go.
class InlineTasks : public app::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

// The dispatcher is built from the three members above it, so they must stay declared first.
struct Fixture {
  app::Registry registry;
  app::Services services;
  InlineTasks tasks;
  app::Dispatcher dispatcher{registry, services, tasks};
  Fixture() {
    // Reads text before seconds, so with both missing the error names text; the bytes payload test
    // relies on that.
    registry.add("echo_seconds", app::Mode::Sync, [](app::Call& c) -> json {
      auto text = c.args.get<std::string>("text");
      auto seconds = c.args.get<std::uint64_t>("seconds");
      return json{{"text", text}, {"seconds", seconds}};
    });
    // opt gives nothing for both an absent and a null argument, so the two answer null alike,
    // while a wrong type is still an error.
    registry.add("wipe_like", app::Mode::Sync, [](app::Call& c) -> json {
      auto revoked = c.args.opt<bool>("revoked");
      return revoked ? json(*revoked) : json(nullptr);
    });
    // Only the outer context reaches the answer, "store not open"; the inner cause does not show.
    registry.add("fails", app::Mode::Sync, [](app::Call&) -> json {
      throw util::Error("no such table").context("store not open");
    });
    registry.add("later", app::Mode::Async, [](app::Call& c) -> json { return c.args.get<std::string>("x"); });
    registry.add("count_pairs", app::Mode::Sync,
                 [](app::Call& c) -> json { return c.args.get<std::vector<Pair>>("pairs").size(); });
  }
  // The answer to a page message given as text, as the shell hands it on.
  std::optional<app::Answer> answer_to(const char* text) {
    auto msg = shell::read_ipc_message(text);
    if (!msg) return std::nullopt;
    std::promise<app::Answer> answer;
    auto fut = answer.get_future();
    EXPECT_TRUE(dispatcher.invoke(msg->cmd, msg->args, nullptr, nullptr,
                                  [&](app::Answer a) { answer.set_value(std::move(a)); }, std::move(msg->repeats)));
    return fut.get();
  }
};

TEST(Dispatcher, DecodesArgumentsAndReportsFailures) {
  Fixture f;
  struct Case {
    const char* name;
    json args;
    bool ok;
    json value;
  };
  // The first case passes an extra key that the command never reads, which is no error. The number
  // cases show that neither -1 nor 2.5 is rounded or wrapped into an unsigned value.
  const Case cases[] = {
      {"echo_seconds", {{"text", "t"}, {"seconds", 5}, {"storeState", 1}}, true, {{"text", "t"}, {"seconds", 5}}},
      {"echo_seconds", {{"seconds", 5}}, false,
       "invalid args `text` for command `echo_seconds`: command echo_seconds missing required key text"},
      {"echo_seconds", {{"text", "t"}, {"seconds", -1}}, false,
       "invalid args `seconds` for command `echo_seconds`: invalid value: integer `-1`, expected u64"},
      {"echo_seconds", {{"text", "t"}, {"seconds", 2.5}}, false,
       "invalid args `seconds` for command `echo_seconds`: invalid type: floating point `2.5`, expected u64"},
      {"wipe_like", json::object(), true, nullptr},
      {"wipe_like", {{"revoked", nullptr}}, true, nullptr},
      {"wipe_like", {{"revoked", "yes"}}, false,
       "invalid args `revoked` for command `wipe_like`: invalid type: string \"yes\", expected a boolean"},
      {"fails", json::object(), false, "store not open"},
      {"Echo_seconds", json::object(), false, "Command Echo_seconds not found"},
  };
  for (const auto& c : cases) {
    auto a = f.dispatcher.call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.value, c.value) << c.name << " " << c.args;
  }
}

// The name differs only by a trailing space. invoke returns false and leaves the callback
// uncalled, so the caller has to answer.
TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Fixture f;
  bool replied = false;
  EXPECT_FALSE(f.dispatcher.invoke("echo_seconds ", std::make_shared<json>(json::object()), nullptr, nullptr,
                                   [&](app::Answer) { replied = true; }));
  EXPECT_FALSE(replied);
}

// A null argument pointer stands for a bytes payload. The sync command replies before invoke
// returns, so the answer can be read without waiting.
TEST(Dispatcher, BytesPayloadFailsAtTheFirstPageKey) {
  Fixture f;
  app::Answer answer;
  ASSERT_TRUE(f.dispatcher.invoke("echo_seconds", nullptr, nullptr, nullptr, [&](app::Answer a) { answer = a; }));
  EXPECT_EQ(answer.value,
            "invalid args `text` for command `echo_seconds`: command echo_seconds expected a value for key text but "
            "the IPC call used a bytes payload");
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<app::Answer> answer;
  ASSERT_TRUE(f.dispatcher.invoke("later", std::make_shared<json>(json{{"x", "done"}}), nullptr, nullptr,
                                  [&](app::Answer a) {
                                    std::lock_guard lk(mu);
                                    answer = a;
                                    cv.notify_all();
                                  }));
  std::unique_lock lk(mu);
  // The predicate covers a reply that came before the wait began, which the notification alone
  // would miss.
  cv.wait(lk, [&] { return answer.has_value(); });
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, "done");
}

// A parsed object holds one value per key, so repeats cannot be seen in the arguments themselves.
// The shell reports them apart, and the dispatcher refuses one only when the command reads the
// argument it lies in.
TEST(Dispatcher, RefusesAKeyGivenTwiceInAnArgumentItReads) {
  Fixture f;
  struct Case {
    const char* text;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {R"({"cmd":"count_pairs","args":{"pairs":[{"name":"a","mime":"m"},{"name":"b","mime":"x","mime":"y"}]}})",
       false, "invalid args `pairs` for command `count_pairs`: duplicate field `mime`"},
      // The same key in sibling records is no repeat.
      {R"({"cmd":"count_pairs","args":{"pairs":[{"name":"a","mime":"m"},{"name":"b","mime":"m"}]}})", true, 2},
      // An argument given twice is refused under its own key when it is read.
      {R"({"cmd":"echo_seconds","args":{"text":"t","seconds":1,"seconds":2}})", false,
       "invalid args `seconds` for command `echo_seconds`: duplicate field `seconds`"},
      {R"({"cmd":"later","args":{"x":"a","x":"b"}})", false,
       "invalid args `x` for command `later`: duplicate field `x`"},
      // A repeat in an argument the command never reads does not stop it.
      {R"({"cmd":"echo_seconds","args":{"text":"t","seconds":1,"extra":{"k":1,"k":2},"more":0,"more":1}})", true,
       {{"text", "t"}, {"seconds", 1}}},
  };
  for (const auto& c : cases) {
    auto a = f.answer_to(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->ok, c.ok) << c.text;
    EXPECT_EQ(a->value, c.value) << c.text;
  }
  // A message naming its command or its arguments twice is no message at all.
  for (const char* text : {R"({"cmd":"later","cmd":"count_pairs","args":{}})", R"({"cmd":"later","args":{},"args":{"x":"a"}})",
                           R"({"cmd":1})", R"({"args":{}})", "not json"})
    EXPECT_FALSE(shell::read_ipc_message(text)) << text;
  // A message without arguments is valid and reads as an empty object, not as a null pointer.
  auto plain = shell::read_ipc_message(R"({"cmd":"later"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->args, json::object());
  EXPECT_TRUE(plain->repeats.empty());
}

}  // namespace
