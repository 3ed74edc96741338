#include "ipc/dispatcher.h"
#include "ipc/failure.h"
#include "ipc/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "ipc/log_capture.h"

namespace {

using json = nlohmann::ordered_json;

struct Pair {
  std::string name, mime;
  static Pair from_json(const util::json::Object& o) { return {o.get<std::string>("name"), o.get<std::string>("mime")}; }
};

class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

struct Fixture {
  ipc::Registry registry;
  ipc::Services services;
  InlineTasks tasks;
  ipc::Dispatcher dispatcher{registry, services, tasks};
  Fixture() {
    registry.add("echo_seconds", ipc::Mode::Sync, [](ipc::Call& c) -> json {
      auto text = c.args.get<std::string>("text");
      auto seconds = c.args.get<std::uint64_t>("seconds");
      return json{{"text", text}, {"seconds", seconds}};
    });
    registry.add("wipe_like", ipc::Mode::Sync, [](ipc::Call& c) -> json {
      auto revoked = c.args.opt<bool>("revoked");
      return revoked ? json(*revoked) : json(nullptr);
    });
    registry.add("fails", ipc::Mode::Sync, [](ipc::Call&) -> json {
      throw util::Error("no such table").context("store not open");
    });
    registry.add("later", ipc::Mode::Async, [](ipc::Call& c) -> json { return c.args.get<std::string>("x"); });
    registry.add("count_pairs", ipc::Mode::Sync,
                 [](ipc::Call& c) -> json { return c.args.get<std::vector<Pair>>("pairs").size(); });
  }
  // The answer to a page message given as text, as the shell hands it on.
  std::optional<ipc::Answer> answer_to(const char* text) {
    auto msg = ipc::read_message(text);
    if (!msg) return std::nullopt;
    std::promise<ipc::Answer> answer;
    auto fut = answer.get_future();
    EXPECT_TRUE(dispatcher.invoke(msg->cmd, msg->args, nullptr, nullptr,
                                  [&](ipc::Answer a) { answer.set_value(std::move(a)); }, std::move(msg->repeats)));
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
  // An answer reaches the page with its keys in the order its command wrote them.
  EXPECT_EQ(f.dispatcher.call("echo_seconds", {{"text", "t"}, {"seconds", 5}}).value.dump(),
            R"({"text":"t","seconds":5})");
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Fixture f;
  bool replied = false;
  EXPECT_FALSE(f.dispatcher.invoke("echo_seconds ", std::make_shared<json>(json::object()), nullptr, nullptr,
                                   [&](ipc::Answer) { replied = true; }));
  EXPECT_FALSE(replied);
}

TEST(Dispatcher, BytesPayloadFailsAtTheFirstPageKey) {
  Fixture f;
  ipc::Answer answer;
  ASSERT_TRUE(f.dispatcher.invoke("echo_seconds", nullptr, nullptr, nullptr, [&](ipc::Answer a) { answer = a; }));
  EXPECT_EQ(answer.value,
            "invalid args `text` for command `echo_seconds`: command echo_seconds expected a value for key text but "
            "the IPC call used a bytes payload");
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ipc::Answer> answer;
  ASSERT_TRUE(f.dispatcher.invoke("later", std::make_shared<json>(json{{"x", "done"}}), nullptr, nullptr,
                                  [&](ipc::Answer a) {
                                    std::lock_guard lk(mu);
                                    answer = a;
                                    cv.notify_all();
                                  }));
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return answer.has_value(); });
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, "done");
}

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
    EXPECT_FALSE(ipc::read_message(text)) << text;
  auto plain = ipc::read_message(R"({"cmd":"later"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->args, json::object());
  EXPECT_TRUE(plain->repeats.empty());
}

TEST(Dispatcher, AFailureAnswersItsOuterTextAndLogsTheWholeChain) {
  ipc_test::LogCapture log;
  Fixture f;
  f.registry.add("throws_std", ipc::Mode::Sync, [](ipc::Call&) -> json { throw std::runtime_error("bad alloc-ish"); });
  f.registry.add("throws_int", ipc::Mode::Sync, [](ipc::Call&) -> json { throw 7; });
  struct Case {
    const char* name;
    const char* answer;
    const char* logged;
  } cases[] = {
      {"fails", "store not open",
       "command fails failed: store not open: no such table (tests/ipc/dispatcher_test.cpp:"},
      {"throws_std", "bad alloc-ish", "command throws_std failed: bad alloc-ish"},
      {"throws_int", "unknown failure", "command throws_int failed: a throw that is no exception"},
  };
  for (const auto& c : cases) {
    auto a = f.dispatcher.call(c.name, json::object());
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.answer) << c.name;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << "\n" << log.text();
  }
  // An asynchronous command that throws answers the same way from its task.
  f.registry.add("later_throws", ipc::Mode::Async, [](ipc::Call&) -> json { throw 7; });
  std::promise<ipc::Answer> answer;
  ASSERT_TRUE(f.dispatcher.invoke("later_throws", std::make_shared<json>(json::object()), nullptr, nullptr,
                                  [&](ipc::Answer a) { answer.set_value(std::move(a)); }));
  EXPECT_EQ(answer.get_future().get().value, "unknown failure");
}

TEST(Dispatcher, TheShellsOwnCommandsFailThroughTheSameLog) {
  ipc_test::LogCapture log;
  const auto a = ipc::failure_answer("plugin:dialog|message", util::Error("no window").context("show dialog"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "show dialog");
  EXPECT_NE(log.text().find("command plugin:dialog|message failed: show dialog: no window (tests/ipc/"), std::string::npos)
      << log.text();
  EXPECT_EQ(ipc::failure_answer("plugin:window|title", std::runtime_error("gone")).value, "gone");
  EXPECT_NE(log.text().find("command plugin:window|title failed: gone"), std::string::npos) << log.text();
}

TEST(Dispatcher, MissingStateAndRunnerNameThemselvesAndTheCommand) {
  Fixture f;
  f.registry.add("needs_store", ipc::Mode::Sync, [](ipc::Call& c) -> json {
    (void)c.store();
    return nullptr;
  });
  f.registry.add("waits", ipc::Mode::Sync, [](ipc::Call& c) -> json {
    return ipc::submit(c.blocking_runner(), [] { return 5; }).get();
  });
  EXPECT_EQ(f.dispatcher.call("needs_store", json::object()).value,
            "store state not registered for command `needs_store`");
  EXPECT_EQ(f.dispatcher.call("waits", json::object()).value, "blocking runner not registered for command `waits`");
  ipc::TaskPool blocking("b", 1);
  ipc::Dispatcher with_runner(f.registry, f.services, f.tasks, &blocking);
  EXPECT_EQ(with_runner.call("waits", json::object()).value, 5);
}

}  // namespace

// The answer text in ASCII only: escapes in place of every character beyond ASCII, the same
// value once parsed, and none for text that is not UTF-8.
TEST(AsciiJson, EscapesWhatIsBeyondAsciiAndParsesToTheSameValue) {
  const json value = {{"ok", {{{"fromName", "Tomás Ferreira"}, {"subject", "Grüße — 日本 🙂"}, {"n", 3}},
                              {{"fromName", "plain"}, {"subject", "a \"quoted\" \\ line\n"}}}}};
  const std::string text = value.dump();
  const auto ascii = ipc::ascii_json(text);
  ASSERT_TRUE(ascii.has_value());
  EXPECT_TRUE(std::all_of(ascii->begin(), ascii->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(json::parse(*ascii), value);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\"plain\"", "\"plain\""},
      {"\"\xc3\xa1\"", "\"\\u00e1\""},                      // two bytes
      {"\"\xe2\x80\x94\"", "\"\\u2014\""},                  // three bytes
      {"\"\xef\xbf\xbf\"", "\"\\uffff\""},                  // the last of the first plane
      {"\"\xf0\x9f\x99\x82\"", "\"\\ud83d\\ude42\""},       // a surrogate pair
      {"\"\xf4\x8f\xbf\xbf\"", "\"\\udbff\\udfff\""},       // U+10FFFF
      {"[\"a\xc3\xa1\",\"\xc3\xa1z\"]", "[\"a\\u00e1\",\"\\u00e1z\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::ascii_json(c.in), c.out) << c.in;
  const std::string bad[] = {
      "\"\xc3\"",              // cut short
      "\"\xc3\"\xa1",          // a lead byte without its continuation
      "\"\xa1\"",              // a continuation byte alone
      "\"\xc0\xaf\"",          // overlong
      "\"\xe0\x80\xaf\"",      // overlong, three bytes
      "\"\xed\xa0\x80\"",      // a surrogate
      "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xff\"",
      "\"\xe2\x80",            // cut short at the end
  };
  for (const auto& b : bad) EXPECT_FALSE(ipc::ascii_json(b).has_value()) << b;
}

// A string written as JSON text directly is the text the page receives for that string
// answered as a value (its dump, made ASCII by the shell), whatever its bytes: escapes,
// control characters and DEL, characters beyond ASCII and invalid UTF-8.
TEST(AsciiJsonString, IsTheTextThePageReceivesForTheStringAsAValue) {
  auto page = [](const std::string& s) {
    return *ipc::ascii_json(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
  };
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  const std::string cases[] = {
      "",
      "From: Sam <sam@example.org>\r\nSubject: report\r\n\r\nfigures/notes",
      "say \"hi\" \\ back",
      controls,
      "\x7f del",
      std::string("nul \0 inside", 12),
      "Tomás, Grüße, 日本語, 😀",
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",  // each length's bounds
      "\x80",                                        // a lone continuation byte
      "end \xc3",                                    // cut off at the end
      "\xe2\x82\xe2\x82\xac",                        // cut off, then a whole sequence
      "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",  // overlong, surrogate, past U+10FFFF, never valid
      "ok\n\xc3(\t\"\x7f",                           // invalid next to escapes and DEL
  };
  for (const auto& s : cases) EXPECT_EQ(ipc::ascii_json_string(s), page(s)) << testing::PrintToString(s);
  // Every string of two bytes, then short random ones drawn mostly from the bytes that matter.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(ipc::ascii_json_string(s), page(s)) << testing::PrintToString(s);
    }
  }
  const unsigned char pool[] = {0x00, 0x09, 0x1f, '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> len(0, 12), pick(0, sizeof pool - 1), any(0, 255), coin(0, 3);
  for (int i = 0; i < 50000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s.push_back(static_cast<char>(coin(rng) ? pool[pick(rng)] : any(rng)));
    ASSERT_EQ(ipc::ascii_json_string(s), page(s)) << testing::PrintToString(s);
  }
}

// A text answer written with room to spare is wrapped in its own buffer; without room it is
// copied. The line is the same either way.
TEST(AsciiJsonString, TextWithRoomIsWrappedWhereItLies) {
  const std::string value(100000, 'x');
  std::string roomy = ipc::ascii_json_string(value, ipc::kEnvelopeRoom);
  ASSERT_GE(roomy.capacity() - roomy.size(), ipc::kEnvelopeRoom);
  const char* buffer = roomy.data();
  const std::string line = ipc::envelope_text(ipc::Answer::success_text(std::move(roomy)));
  EXPECT_EQ(line.data(), buffer);
  EXPECT_EQ(line, ipc::envelope_text(ipc::Answer::success(value)));
  std::string tight = ipc::ascii_json_string(value);
  tight.shrink_to_fit();
  EXPECT_EQ(ipc::envelope_text(ipc::Answer::success_text(std::move(tight))), line);
}

// A message asking for a tagged answer gets the answer with the digest of its text, or only
// "same" when the page holds that very answer already; failures and binary answers go as
// they are. The tag's own form in the message does not matter beyond being text.
TEST(TagAnswer, TagsAnOkAnswerAndAnswersSameForTheOneThePageHolds) {
  auto tagged = ipc::read_message(R"({"cmd":"store_list_folder","args":{},"tag":""})");
  ASSERT_TRUE(tagged && tagged->tag);
  EXPECT_EQ(*tagged->tag, "");
  for (const char* text : {R"({"cmd":"x"})", R"({"cmd":"x","tag":null})", R"({"cmd":"x","tag":7})"})
    EXPECT_FALSE(ipc::read_message(text)->tag) << text;

  const std::string list = ipc::envelope_text(ipc::Answer::success(json::array({{{"id", "b1"}, {"subject", "Grüße"}}})));
  const std::string first = ipc::tag_answer(list, "");
  const json parsed = json::parse(first);
  ASSERT_TRUE(parsed.contains("tag"));
  const std::string digest = parsed["tag"].get<std::string>();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(parsed["ok"], json::parse(list)["ok"]);
  // The rows still begin the text, where the page reads a long list's first rows from.
  EXPECT_TRUE(first.starts_with(list.substr(0, list.size() - 1)));
  EXPECT_EQ(ipc::tag_answer(list, digest), R"({"same":")" + digest + R"("})");
  // Another answer, or another tag held, is the whole answer again.
  const std::string other = ipc::envelope_text(ipc::Answer::success(json::array({{{"id", "b2"}}})));
  EXPECT_NE(json::parse(ipc::tag_answer(other, digest))["tag"], digest);
  EXPECT_EQ(json::parse(ipc::tag_answer(list, std::string(64, '0')))["tag"], digest);
  for (const std::string& as_is : {ipc::envelope_text(ipc::Answer::error("store not open")), std::string(R"({"bin":"AAE="})")})
    EXPECT_EQ(ipc::tag_answer(as_is, digest), as_is);
}
