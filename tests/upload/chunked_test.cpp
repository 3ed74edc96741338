// Resumable chunked uploads of large stored content against the fake's upload sessions.
#include <poll.h>
#include <sys/wait.h>

#include <csignal>
#include <regex>

#include "fixture.h"
#include "support/crash_trial.h"
#include "upload/chunked.h"

namespace {

using namespace upload_test;

constexpr std::size_t kBig = 8388609;  // one byte over the one-request limit

json route(std::string method, std::string path, int status, json body, json extra = json::object()) {
  json r = {{"method", std::move(method)}, {"path", std::move(path)}, {"status", status},
            {"headers", json::array({json::array({"Content-Type", "application/json"})})}};
  r["body"] = body.is_string() ? body.get<std::string>() : body.dump();
  r.update(extra);
  return r;
}
json put_route(std::uint64_t offset, json answer) {
  answer["method"] = "PUT";
  answer["pathPrefix"] = "/api/files/uploads/";
  answer["query"] = "offset=" + std::to_string(offset);
  answer["recordBody"] = false;
  return answer;
}

class ChunkedTest : public UploadTest {
 protected:
  json upload_args(const std::string& id = "big") {
    return {{"req", {{"url", kUploadUrl}, {"csrf", "tok"}, {"headersBlob", "hdr"}, {"sizeBytes", 123},
                     {"parentId", "dir"}, {"opId", "op-1"}}},
            {"fileId", id}};
  }
  std::string fingerprint_of(const std::string& content) { return upload::fingerprint(*upload::Payload::Inline(content)); }
  // The one session the fake holds (the test forgets the others first).
  std::string session_id() {
    auto u = fake_->uploads();
    EXPECT_EQ(u.size(), 1u) << u.dump();
    return u.empty() ? "" : u.begin().key();
  }
  // The trace with the fake's own session ids written as S.
  std::vector<std::string> session_trace() {
    static const std::regex id("/uploads/up-[0-9]+");
    std::vector<std::string> out;
    for (const auto& t : trace()) out.push_back(std::regex_replace(t, id, "/uploads/S"));
    return out;
  }
  void expect_stored(const std::string& content) {
    auto u = fake_->uploads();
    ASSERT_EQ(u.size(), 1u) << u.dump();
    EXPECT_EQ(u.begin().value()["receivedBytes"], content.size());
    EXPECT_EQ(u.begin().value()["sha256"], sha256_hex(content));
    EXPECT_EQ(u.begin().value()["completed"], true);
  }
};

const std::vector<std::string> kFullRun = {
    "POST /api/files/uploads", "PUT /api/files/uploads/S/chunk?offset=0", "PUT /api/files/uploads/S/chunk?offset=4194304",
    "PUT /api/files/uploads/S/chunk?offset=8388608", "POST /api/files/uploads/S/complete"};

TEST_F(ChunkedTest, OneByteOverEightMiBGoesInThreeChunks) {
  const std::string content = pattern(kBig, 3);
  add_file("big", content);
  struct Case {
    const char* command;
    json args;
    const char* record_key;
    const char* start;
  } cases[] = {
      {"http_upload_file_from_store", upload_args(), "upload_session:big",
       R"({"headersBlob":"hdr","sizeBytes":123,"parentId":"dir","opId":"op-1"})"},
      {"http_blob_replace_from_store",
       {{"req", {{"url", replace_url("big")}, {"csrf", "tok"}, {"sizeBytes", 9}, {"expectedVersion", 7}}},
        {"fileId", "big"}},
       "save_session:big", R"({"sizeBytes":9,"replaces":"big","expectedVersion":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fake_->forget_uploads();
    fake_->set_routes(service_routes());
    events.clear();
    std::size_t before = requests().size();
    json answer = ok(c.command, c.args);
    EXPECT_EQ(answer["status"], 201);
    EXPECT_EQ(json::parse(answer["body"].get<std::string>())["sha256"], sha256_hex(content));
    EXPECT_EQ(answer["headers"][0], json::array({"content-type", "application/json"}));
    expect_stored(content);
    EXPECT_EQ(record(c.record_key), "");

    auto reqs = requests();
    reqs.erase(reqs.begin(), reqs.begin() + std::ptrdiff_t(before));
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(fakes::FakeService::body_of(reqs[0]), c.start);
    EXPECT_EQ(header_of(reqs[0], "Content-Type"), "application/json");
    const std::uint64_t lengths[] = {0, 4194304, 4194304, 1, 0};
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      auto names = fakes::FakeService::header_names(reqs[i]);
      auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
      EXPECT_EQ(header_of(reqs[i], "X-CSRF-Token"), "tok");
      EXPECT_LT(at("X-CSRF-Token"), at("Sec-Fetch-Site"));
      EXPECT_FALSE(header_of(reqs[i], "Idempotency-Key"));
      if (i > 0) {
        EXPECT_EQ(reqs[i]["bodyLen"], lengths[i]);
      }
      if (i >= 1 && i <= 3) {
        EXPECT_EQ(header_of(reqs[i], "Content-Type"), "application/octet-stream");
        EXPECT_EQ(reqs[i]["bodySha256"],
                  sha256_hex(content.substr(4194304 * (i - 1), lengths[i])));
      }
    }
    // One event per accepted chunk, with the count the service reports.
    auto all = events.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(events.sent(), (std::vector<std::uint64_t>{4194304, 8388608, kBig}));
    EXPECT_EQ(all[0].second.dump(),
              json({{"id", "big"}, {"name", "report.pdf"}, {"sentBytes", 4194304}, {"totalBytes", kBig}}).dump());
  }
  EXPECT_EQ(session_trace().size(), 10u);
}

// An events sink in the uploading child that tells the parent when a chunk was accepted.
class SignalingEvents final : public util::Events {
 public:
  explicit SignalingEvents(int fd) : fd_(fd) {}
  void emit_all(std::string_view, const json&) override { (void)!::write(fd_, "c", 1); }
  void emit_to(std::string_view, std::string_view, const json&) override {}

 private:
  int fd_;
};

TEST_F(ChunkedTest, ResumesWhereTheServiceGotToAfterTheProcessIsKilled) {
  const std::string content = pattern(kBig + 5000, 4);
  add_file("big", content);
  // The second chunk is held without an answer until the uploading process is gone.
  fake_->set_routes(service_routes(json::array({put_route(4194304, {{"delayHead", 20}, {"times", 1}})})));
  state.close();

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    store::StoreState st;
    st.install(store::open(db_path, key()));
    net::HttpClient client(fake_->client_options());
    SignalingEvents ev(pipe_fds[1]);
    ipc::Registry reg;
    app::register_upload_commands(reg);
    ipc::Services svc;
    svc.store = &st;
    svc.http = &client;
    svc.events = &ev;
    InlineTasks inline_tasks;
    ipc::Dispatcher d(reg, svc, inline_tasks);
    d.call("http_upload_file_from_store", upload_args());
    ::_exit(3);  // never reached in this test: the process is killed first
  }
  ::close(pipe_fds[1]);
  pollfd pfd{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the first chunk was never accepted";
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  state.install(store::open(db_path, key()));
  const std::string sid = session_id();
  const std::string fp = fingerprint_of(content);
  EXPECT_EQ(record("upload_session:big"), sid + "|" + fp);
  EXPECT_EQ(fake_->uploads()[sid]["receivedBytes"], 4194304);

  // A fresh client in this process continues from the service's offset.
  fake_->set_routes(service_routes());
  std::size_t before = trace().size();
  json answer = ok("http_upload_file_from_store", upload_args());
  EXPECT_EQ(answer["status"], 201);
  auto t = trace();
  t.erase(t.begin(), t.begin() + std::ptrdiff_t(before));
  const std::string s = "/api/files/uploads/" + sid;
  EXPECT_EQ(t, (std::vector<std::string>{"GET " + s, "PUT " + s + "/chunk?offset=4194304",
                                         "PUT " + s + "/chunk?offset=8388608", "POST " + s + "/complete"}));
  expect_stored(content);
  EXPECT_EQ(events.sent(), (std::vector<std::uint64_t>{8388608, kBig + 5000}));
  EXPECT_EQ(record("upload_session:big"), "");
}

// An events sink in the uploading child that acknowledges each chunk the service accepted.
class AckingEvents final : public util::Events {
 public:
  explicit AckingEvents(const crash_trial::Acker& ack) : ack_(ack) {}
  void emit_all(std::string_view, const json& p) override {
    if (p.contains("sentBytes")) ack_.ack(std::to_string(p["sentBytes"].get<std::uint64_t>()));
  }
  void emit_to(std::string_view, std::string_view, const json&) override {}

 private:
  const crash_trial::Acker& ack_;
};

// Killed at random points of an upload: the next attempt never sends again a chunk the
// service had accepted before the kill, and the service ends up with the content exactly.
TEST_F(ChunkedTest, CrashTrials) {
  const std::string content = pattern(kBig + 5000, 5);
  add_file("big", content);
  fake_->set_routes(service_routes());
  crash_trial::run(
      "chunked_upload",
      [&](int) {
        state.with_db([&](store::Db& db) { store::set_kv(db, "upload_session:big", ""); });
        fake_->forget_uploads();
        state.close();
      },
      [&](const crash_trial::Acker& ack) {
        store::StoreState st;
        st.install(store::open(db_path, key()));
        net::HttpClient client(fake_->client_options());
        AckingEvents ev(ack);
        ipc::Registry reg;
        app::register_upload_commands(reg);
        ipc::Services svc;
        svc.store = &st;
        svc.http = &client;
        svc.events = &ev;
        InlineTasks inline_tasks;
        ipc::Dispatcher d(reg, svc, inline_tasks);
        auto a = d.call("http_upload_file_from_store", upload_args());
        ack.ack(a.ok ? "done " + a.value["status"].dump() : "failed " + a.value.dump());
      },
      [&](const crash_trial::Outcome& o) -> std::size_t {
        state.install(store::open(db_path, key()));
        std::uint64_t acked = 0;
        bool done = false;
        for (const auto& line : o.acked) {
          if (line.rfind("done", 0) == 0) done = true;
          else if (line.rfind("failed", 0) == 0) ADD_FAILURE() << line;
          else acked = std::max<std::uint64_t>(acked, std::stoull(line));
        }
        if (!o.killed) EXPECT_TRUE(done);
        auto completed_whole = [&] {
          const json uploads = fake_->uploads();
          for (const auto& [sid, u] : uploads.items())
            if (u["completed"] == true && u["sha256"] == sha256_hex(content) && u["receivedBytes"] == content.size())
              return true;
          return false;
        };
        // Killed after the service completed the upload but before the answer came back: the
        // record is gone with the session and the next attempt is a new upload (the same opId).
        const bool completed_before = completed_whole();
        std::size_t lost = 0;
        if (!done) {
          std::size_t before = trace().size();
          EXPECT_EQ(ok("http_upload_file_from_store", upload_args())["status"], 201);
          auto t = trace();
          for (auto it = t.begin() + std::ptrdiff_t(before); it != t.end() && !completed_before; ++it) {
            auto q = it->find("chunk?offset=");
            // A chunk below what the service had accepted went again: an acknowledgement was lost.
            if (q != std::string::npos && std::stoull(it->substr(q + 13)) < acked) {
              ++lost;
              ADD_FAILURE() << *it << " after " << acked << " was acknowledged";
            }
          }
        }
        const bool whole = completed_whole();
        EXPECT_TRUE(whole) << fake_->uploads().dump().substr(0, 500);
        EXPECT_EQ(record("upload_session:big"), "");
        return lost + (whole ? 0 : 1);
      });
}

TEST_F(ChunkedTest, ChangedContentDropsTheOldSessionAndStartsOver) {
  struct Case {
    const char* what;
    std::string changed;
  } cases[] = {
      {"another head", pattern(kBig, 6)},
      {"another length", pattern(kBig, 5) + "tail"},  // the same first 64 KiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->forget_uploads();
    const std::string first = pattern(kBig, 5);
    add_file("big", first);
    set_record("upload_session:big", "");
    // The first attempt ends when the second chunk's connection drops (every time: libcurl
    // itself sends a request again once when a reused connection dies before the answer).
    fake_->set_routes(service_routes(json::array({put_route(4194304, {{"dropConnection", true}})})));
    EXPECT_EQ(error("http_upload_file_from_store", upload_args()), net::kUnreachable);
    fake_->set_routes(service_routes());
    const std::string old_id = session_id();
    EXPECT_EQ(record("upload_session:big"), old_id + "|" + fingerprint_of(first));
    ASSERT_NE(fingerprint_of(first), fingerprint_of(c.changed));

    add_file("big", c.changed);
    std::size_t before = trace().size();
    json answer = ok("http_upload_file_from_store", upload_args());
    EXPECT_EQ(answer["status"], 201);
    auto t = trace();
    t.erase(t.begin(), t.begin() + std::ptrdiff_t(before));
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], "DELETE /api/files/uploads/" + old_id);
    EXPECT_EQ(t[1], "POST /api/files/uploads");
    EXPECT_TRUE(t[2].ends_with("/chunk?offset=0"));
    EXPECT_FALSE(fake_->uploads().contains(old_id));
    expect_stored(c.changed);
    EXPECT_EQ(record("upload_session:big"), "");
  }
}

TEST_F(ChunkedTest, StaleAndVanishedRecordsOpenANewSession) {
  const std::string content = pattern(kBig, 7);
  add_file("big", content);
  const std::string fp = fingerprint_of(content);
  struct Case {
    std::string record;
    std::string first_request;  // before the new session is opened
  } cases[] = {
      {"up-x", "DELETE /api/files/uploads/up-x"},                                // no "|": all id, stale
      {"old|1:0000000000000000", "DELETE /api/files/uploads/old"},               // another fingerprint
      {"gone session/1|" + fp, "GET /api/files/uploads/gone%20session%2F1"},   // the service lost it: 404
      {"..|" + fp, ""},  // can't name a session: dropped without a request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    fake_->forget_uploads();
    fake_->set_routes(service_routes());
    set_record("upload_session:big", c.record);
    std::size_t before = trace().size();
    json answer = ok("http_upload_file_from_store", upload_args());
    EXPECT_EQ(answer["status"], 201);
    auto t = trace();
    t.erase(t.begin(), t.begin() + std::ptrdiff_t(before));
    std::vector<std::string> want;
    if (!c.first_request.empty()) want.push_back(c.first_request);
    const std::string s = "/uploads/" + session_id();
    for (const auto& step : kFullRun) want.push_back(std::regex_replace(step, std::regex("/uploads/S"), s));
    EXPECT_EQ(t, want);
    expect_stored(content);
    EXPECT_EQ(record("upload_session:big"), "");
  }
}

TEST_F(ChunkedTest, AChunkAnswered404EndsTheSessionWithItsText) {
  const std::string content = pattern(kBig, 8);
  add_file("big", content);
  fake_->set_routes(service_routes(json::array({put_route(4194304, {{"status", 404}, {"times", 1}})})));
  EXPECT_EQ(error("http_upload_file_from_store", upload_args()), "upload session gone — starting over next time");
  EXPECT_EQ(record("upload_session:big"), "");
  EXPECT_EQ(events.sent(), std::vector<std::uint64_t>{4194304});
  // The next attempt starts a new session from the beginning.
  fake_->forget_uploads();
  std::size_t before = session_trace().size();
  EXPECT_EQ(ok("http_upload_file_from_store", upload_args())["status"], 201);
  auto t = session_trace();
  EXPECT_EQ(std::vector<std::string>(t.begin() + std::ptrdiff_t(before), t.end()), kFullRun);
}

// How the service's answers to the opening, the chunks and the completion end an upload.
struct AnswerCase {
  const char* what;
  json before;                // routes ahead of the session service
  std::string preset;         // the record before the call ("" for none; "{F}" is the fingerprint)
  int status;                 // 0: an error is expected
  std::string body_or_error;  // "*" for any body
  std::vector<std::string> trace;
  std::string record_after;   // "S|F" stands for the session's record
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

std::vector<AnswerCase> answer_cases() {
  const std::string put = "PUT /api/files/uploads/S/chunk?offset=";
  const std::string complete = "POST /api/files/uploads/S/complete";
  return {
      {"opening answers 200 with done", json::array({route("POST", "/api/files/uploads", 200, R"({"done":{"id":"f1"}})")}),
       "", 200, R"({"id":"f1"})", {"POST /api/files/uploads"}, ""},
      {"opening answers 200 without done", json::array({route("POST", "/api/files/uploads", 200, R"({"id":"x"})")}),
       "", 200, R"({"id":""})", {"POST /api/files/uploads"}, ""},
      {"opening answers 404: one request", json::array({route("POST", "/api/files/uploads", 404, "{}")}), "", 201,
       R"({"id":"srv-1"})", {"POST /api/files/uploads", "POST /api/files"}, ""},
      {"opening answers 500", json::array({route("POST", "/api/files/uploads", 500, "down")}), "", 500, "down",
       {"POST /api/files/uploads"}, ""},
      {"a chunk answers 204", json::array({put_route(0, {{"status", 204}})}), "", 204, "",
       {"POST /api/files/uploads", put + "0"}, ""},
      {"completion answers 404", json::array({{{"method", "POST"}, {"pathPrefix", "/api/files/uploads/"}, {"status", 404}, {"body", R"({"error":"x"})"}}}),
       "", 404, R"({"error":"x"})", {kFullRun.begin(), kFullRun.end()}, "S|F"},
      {"a 409 with a smaller count rewinds",
       json::array({put_route(4194304, {{"status", 409}, {"body", R"({"receivedBytes":1000})"}, {"times", 1}})}), "",
       201, "*",
       {"POST /api/files/uploads", put + "0", put + "4194304", put + "1000",
        put + "4195304", complete},
       ""},
      {"a session the service reports complete", json::array({route("GET", "/api/files/uploads/done-1", 200, json{{"receivedBytes", kBig}}),
                                                              route("POST", "/api/files/uploads/done-1/complete", 201, R"({"id":"f9"})")}),
       "done-1|{F}", 201, R"({"id":"f9"})", {"GET /api/files/uploads/done-1", "POST /api/files/uploads/done-1/complete"}, ""},
      {"409 answers that never advance", json::array({put_route(0, {{"status", 409}, {"body", R"({"receivedBytes":0})"}})}), "",
       0, upload::kSessionStalled,
       {"POST /api/files/uploads", put + "0", put + "0", put + "0", put + "0",
        put + "0", put + "0", put + "0", put + "0"},
       ""},
      // A service that takes a chunk and then loses it, again and again (two backends that
      // don't share the session): each step forward is one it already made.
      {"answers that move on and back",
       json::array({put_route(4194304, {{"status", 200}, {"body", R"({"receivedBytes":0})"}})}), "",
       0, upload::kSessionStalled,
       {"POST /api/files/uploads", put + "0", put + "4194304", put + "0", put + "4194304", put + "0",
        put + "4194304", put + "0", put + "4194304", put + "0"},
       ""},
      {"a session answer that is not JSON", json::array({put_route(0, {{"status", 200}, {"body", "<html>"}})}), "", 0, "*",
       {"POST /api/files/uploads", put + "0"}, "S|F"},
      // The failure names what was wrong, never the service's words: the cut-off token stays out.
      {"a cut-off session answer",
       json::array({put_route(0, {{"status", 200}, {"body", R"({"receivedBytes":4194304,"uploadToken":"tok-7f3a9c)"}})}), "",
       0, "parse error: syntax error while parsing value - invalid string: missing closing quote",
       {"POST /api/files/uploads", put + "0"}, "S|F"},
  };
}

class ServiceAnswerTest : public ChunkedTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ServiceAnswerTest, DecidesTheEnd) {
  const AnswerCase& c = GetParam();
  const std::string content = pattern(kBig, 9);
  add_file("big", content);
  const std::string fp = fingerprint_of(content);
  fake_->set_routes(service_routes(c.before));
  set_record("upload_session:big", std::regex_replace(c.preset, std::regex("\\{F\\}"), fp));
  auto a = call("http_upload_file_from_store", upload_args());
  if (c.status == 0) {
    ASSERT_FALSE(a.ok);
    if (c.body_or_error != "*") {
      EXPECT_EQ(a.value, c.body_or_error);
    }
  } else {
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["status"], c.status);
    if (c.body_or_error != "*") {
      EXPECT_EQ(a.value["body"], c.body_or_error);
    }
    bool bare = std::string_view(c.what).starts_with("opening") && c.status != 201;
    if (bare || c.status == 204) {
      EXPECT_EQ(a.value["headers"], json::array());
    }
  }
  EXPECT_EQ(session_trace(), c.trace);
  std::string want = c.record_after;
  if (want == "S|F") want = session_id() + "|" + fp;
  EXPECT_EQ(record("upload_session:big"), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceAnswerTest, ::testing::ValuesIn(answer_cases()),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                           std::string name;
                           bool up = true;
                           for (const char* p = info.param.what; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) {
                               name += up ? char(std::toupper(static_cast<unsigned char>(*p))) : *p;
                               up = false;
                             } else {
                               up = true;
                             }
                           }
                           return name;
                         });

// With the store closed the session still runs end to end; there is just no record.
TEST_F(ChunkedTest, AClosedStoreUploadsWithoutARecord) {
  fake_->set_routes(service_routes());
  const std::string content = pattern(kBig, 10);
  const auto path = dir / "content.pgp";
  std::ofstream(path, std::ios::binary) << content;
  store::StoreState closed;
  std::vector<std::uint64_t> sent;
  auto answer = upload::chunked_from_store(&closed, *http, kUploadUrl, "tok",
                                           upload::ChunkedStart::upload({kUploadUrl, "tok", "h", 1, {}, {}}),
                                           "upload_session:x", upload::Payload::File(path),
                                           [&](std::uint64_t n) { sent.push_back(n); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  expect_stored(content);
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{4194304, 8388608, kBig}));
  // No session endpoint in the URL: not for a session, whatever the size.
  EXPECT_FALSE(upload::chunked_from_store(&closed, *http, "https://api.quorvelle.com/upload", "tok", {}, "k",
                                          upload::Payload::File(path), {}));
}

}  // namespace

namespace {

// A large file saved again while its upload is on its way: the new content is renamed over
// the stored blob. The upload goes on with the content it started from, whole, never with
// the rest read from the new one (a file no one could decrypt), in a session and in one
// request alike.
TEST_F(ChunkedTest, ContentSavedAgainMidUploadIsNotMixedIntoIt) {
  const std::string first = pattern(kBig + 4096, 5), second = pattern(kBig + 4096, 6);
  for (bool session : {true, false}) {
    SCOPED_TRACE(session ? "in a session" : "in one request");
    fake_->forget_uploads();
    fake_->set_routes(session ? service_routes() : service_routes(json::array({route("POST", "/api/files/uploads", 404, "{}")})));
    add_file("big", first);
    auto stored = upload::payload_from_store(state, "big");
    bool saved = false;
    upload::Progress progress = [&](std::uint64_t) {
      if (!saved) add_file("big", second);
      saved = true;
    };
    upload::UploadMeta meta{kUploadUrl, "tok", "hdr", 9, std::nullopt, std::string("op-1")};
    std::optional<net::HttpResponse> answer =
        upload::chunked_from_store(&state, *http, kUploadUrl, "tok", upload::ChunkedStart::upload(meta), "upload_session:big",
                                   stored.content, progress);
    ASSERT_EQ(answer.has_value(), session);
    if (session) {
      expect_stored(first);
    } else {
      upload::do_upload_payload(*http, stored.content, meta, progress);
      auto sent = requests().back();
      ASSERT_EQ(sent["path"], "/api/files");
      auto parts = parts_of(sent);
      auto it = std::find_if(parts.begin(), parts.end(), [](const Part& p) { return p.name == "ciphertext"; });
      ASSERT_NE(it, parts.end());
      EXPECT_TRUE(it->data == first) << "the upload took " << it->data.size() << " bytes of another content";
    }
    EXPECT_TRUE(saved);
  }
}

}  // namespace
