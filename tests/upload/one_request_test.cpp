// Uploads and replaces in one multipart request, through the commands, against the fake.
#include "fixture.h"
#include "drive/bookkeeping.h"
#include "net/request.h"
#include "upload/one_request.h"
#include "util/base64.h"

namespace {

using namespace upload_test;

// Gives these tests their own suite name; each TEST_F gets a new store, event list and dispatcher,
// while the fake is shared.
class OneRequestTest : public UploadTest {};

// A plain form field has neither a file name nor a type, and parts_of reports both as nullopt.
Part text(const char* name, std::string value) { return {name, std::nullopt, std::nullopt, std::move(value)}; }
// The file name and type on the wire are fixed: f1 is stored as "report.pdf", yet its part is
// expected as "ciphertext.pgp".
Part content(std::string bytes) { return {"ciphertext", "ciphertext.pgp", "application/octet-stream", std::move(bytes)}; }

TEST_F(OneRequestTest, PartsHeadersAndAnswerOfEachCommand) {
  fake_->set_routes(service_routes());
  // The content has 5000 bytes while the cases declare a sizeBytes of 77 or 5, which shows that
  // the field is sent as given and not computed from the content.
  const std::string bytes = pattern(5000, 9);
  add_file("f1", bytes);
  const std::string b64 = util::b64_encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  struct Case {
    const char* command;
    json args;
    const char* method;
    // Order counts, as the vectors are compared element by element. In an upload parentId follows
    // the content; in a replace headersBlob and then expectedVersion do. An expectedVersion of 0,
    // -3 or null adds no part, while 7 adds "7".
    std::vector<Part> parts;
    // Filled from opId: "op-7" becomes the Idempotency-Key header, and a null or absent opId sends
    // none. The case with "op-7" also carries an unknown key, which is ignored.
    std::optional<std::string> idempotency_key;
    // Uploads meet the 201 route and replaces the 409 route of service_routes(). The second case
    // passes req as an array, with the fields by position: url, csrf, headersBlob, sizeBytes,
    // parentId, ciphertextB64.
    int status;
  } cases[] = {
      {"http_upload_file",
       {{"req", {{"url", kUploadUrl}, {"csrf", "tok"}, {"headersBlob", ""}, {"sizeBytes", 77}, {"ciphertextB64", b64}}}},
       "POST", {text("headersBlob", ""), text("sizeBytes", "77"), content(bytes)}, std::nullopt, 201},
      {"http_upload_file",
       {{"req", json::array({kUploadUrl, "tok", "hdr", 77, "dir-1", b64})}},
       "POST", {text("headersBlob", "hdr"), text("sizeBytes", "77"), content(bytes), text("parentId", "dir-1")},
       std::nullopt, 201},
      {"http_upload_file_from_store",
       {{"req", {{"url", kUploadUrl}, {"csrf", "tok"}, {"headersBlob", "hdr"}, {"sizeBytes", 5}, {"opId", "op-7"},
                 {"unknown", true}}},
        {"fileId", "f1"}},
       "POST", {text("headersBlob", "hdr"), text("sizeBytes", "5"), content(bytes)}, "op-7", 201},
      {"http_upload_file_from_store",
       {{"req", {{"url", kUploadUrl}, {"csrf", "tok"}, {"headersBlob", "hdr"}, {"sizeBytes", 5}, {"parentId", "d"},
                 {"opId", nullptr}}},
        {"fileId", "f1"}},
       "POST", {text("headersBlob", "hdr"), text("sizeBytes", "5"), content(bytes), text("parentId", "d")},
       std::nullopt, 201},
      {"http_blob_replace",
       {{"req", {{"url", replace_url("f1")}, {"csrf", "tok"}, {"sizeBytes", 5}, {"ciphertextB64", b64},
                 {"expectedVersion", 0}}}},
       "PATCH", {text("sizeBytes", "5"), content(bytes)}, std::nullopt, 409},
      {"http_blob_replace",
       {{"req", {{"url", replace_url("f1")}, {"csrf", "tok"}, {"sizeBytes", 5}, {"ciphertextB64", b64},
                 {"headersBlob", "h2"}, {"expectedVersion", -3}}}},
       "PATCH", {text("sizeBytes", "5"), content(bytes), text("headersBlob", "h2")}, std::nullopt, 409},
      {"http_blob_replace_from_store",
       {{"req", {{"url", replace_url("f1")}, {"csrf", "tok"}, {"sizeBytes", 5}, {"expectedVersion", nullptr}}},
        {"fileId", "f1"}},
       "PATCH", {text("sizeBytes", "5"), content(bytes)}, std::nullopt, 409},
      {"http_blob_replace_from_store",
       {{"req", {{"url", replace_url("f1")}, {"csrf", "tok"}, {"sizeBytes", 5}, {"headersBlob", "h2"},
                 {"expectedVersion", 7}}},
        {"fileId", "f1"}},
       "PATCH", {text("sizeBytes", "5"), content(bytes), text("headersBlob", "h2"), text("expectedVersion", "7")},
       std::nullopt, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 200));
    // Requests pile up over the cases, so each case is checked against the count just before it.
    std::size_t before = requests().size();
    json answer = ok(c.command, c.args);
    auto reqs = requests();
    // Must be an ASSERT: back() on an empty list would be undefined.
    ASSERT_EQ(reqs.size(), before + 1);
    const json& r = reqs.back();
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(parts_of(r), c.parts);
    EXPECT_EQ(header_of(r, "Idempotency-Key"), c.idempotency_key);
    EXPECT_EQ(header_of(r, "X-CSRF-Token"), "tok");
    // The length is announced up front and matches the body, also when the content comes from the
    // store; a body sent in chunked encoding would carry Transfer-Encoding instead.
    EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(fakes::FakeService::body_of(r).size()));
    EXPECT_FALSE(header_of(r, "Transfer-Encoding"));
    auto names = fakes::FakeService::header_names(r);
    // Gives the position of a header in sending order. A name that is not found gives the list's
    // size, which is past every real position.
    auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("X-CSRF-Token"), at("Sec-Fetch-Site"));
    if (c.idempotency_key) {
      EXPECT_LT(at("Sec-Fetch-Site"), at("Idempotency-Key"));
    }
    // Any status is the answer, unchanged.
    EXPECT_EQ(answer["status"], c.status);
    // The body is handed back as the raw string, not as parsed JSON.
    EXPECT_EQ(answer["body"], c.status == 201 ? R"({"id":"srv-1"})" : R"({"error":"version"})");
  }
}

TEST_F(OneRequestTest, TheBase64CommandsSendOneRequestWhateverTheSize) {
  fake_->set_routes(service_routes());
  // One byte more than 8 MiB (8388608), so one past the size that the next test sends from the
  // store in a single request.
  const std::string big = pattern(8388609, 4);
  json answer = ok("http_upload_file",
                   {{"req", {{"url", kUploadUrl}, {"csrf", "t"}, {"headersBlob", "h"}, {"sizeBytes", 1},
                             {"ciphertextB64", util::b64_encode(std::vector<std::uint8_t>(big.begin(), big.end()))}}}});
  EXPECT_EQ(answer["status"], 201);
  EXPECT_EQ(trace(), std::vector<std::string>{"POST /api/files"});
  // Index 2 is the content, after headersBlob and sizeBytes.
  EXPECT_EQ(parts_of(requests()[0])[2], content(big));
  // The base64 commands report no progress, unlike the from-store ones.
  EXPECT_TRUE(events.all().empty());
}

TEST_F(OneRequestTest, FromStoreEightMiBExactlyIsOneStreamedRequest) {
  fake_->set_routes(service_routes());
  // Exactly 8 MiB, which still goes out as one request: the limit is inclusive.
  const std::string bytes = pattern(8388608, 5);
  add_file("f8", bytes);
  json answer = ok("http_upload_file_from_store",
                   {{"req", {{"url", kUploadUrl}, {"csrf", "t"}, {"headersBlob", "h"}, {"sizeBytes", 1}}}, {"fileId", "f8"}});
  EXPECT_EQ(answer["status"], 201);
  EXPECT_EQ(trace(), std::vector<std::string>{"POST /api/files"});
  EXPECT_EQ(parts_of(requests()[0])[2], content(bytes));
  // 8388608 / 262144 = 32, with no shorter piece at the end.
  EXPECT_EQ(events.sent().size(), 32u);  // one per 256 KiB piece
  // No upload session is left on record for the file, in line with the single POST in the trace.
  EXPECT_EQ(record("upload_session:f8"), "<none>");
}

TEST_F(OneRequestTest, ANewFileTheServiceTookIsNotedWithItsServiceIdForTheDrive) {
  // Noted for a local id the service answered with 2xx and an id; a refusal, and a file
  // that is the service's already, note nothing.
  const std::string local = "local:" + std::to_string(::getpid()) + "-taken";
  // The process id keeps these ids apart from those of other test processes; uploaded_pairs() is
  // called without this fixture's store.
  const std::string refused = "local:" + std::to_string(::getpid()) + "-refused";
  // Collects every service id noted for one local id, so a pair noted twice would fail the
  // comparison with a single "srv-1".
  auto noted = [](const std::string& id) {
    std::vector<std::string> out;
    for (auto& [l, s] : drive::uploaded_pairs())
      if (l == id) out.push_back(s);
    return out;
  };
  // Goes through ok() even for the refused file, because a 403 from the service is still a
  // successful command answer.
  auto upload = [&](const std::string& id) {
    return ok("http_upload_file_from_store",
              {{"req", {{"url", kUploadUrl}, {"csrf", "t"}, {"headersBlob", "h"}, {"sizeBytes", 5}}}, {"fileId", id}});
  };
  add_file(local, "hello");
  add_file(refused, "hello");
  add_file("f1", "hello");
  fake_->set_routes(service_routes());
  EXPECT_EQ(upload(local)["status"], 201);
  EXPECT_EQ(upload("f1")["status"], 201);
  EXPECT_EQ(noted(local), std::vector<std::string>{"srv-1"});
  EXPECT_TRUE(noted("f1").empty());
  // This refusal carries an id as well, so the status alone has to keep the pair from being noted.
  fake_->set_routes(json::array({{{"method", "POST"}, {"path", "/api/files"}, {"status", 403}, {"body", R"({"id":"srv-2"})"}}}));
  EXPECT_EQ(upload(refused)["status"], 403);
  EXPECT_TRUE(noted(refused).empty());
}

TEST_F(OneRequestTest, ProgressEventsOnePerPiece) {
  fake_->set_routes(service_routes());
  struct Case {
    std::size_t size;
    bool as_blob;
    std::optional<std::string> name;
    // The running totals after each 256 KiB piece: 600000 bytes give 262144, 524288 and a last
    // short piece of 75712 that ends at 600000. Empty content has no pieces and so no events.
    // Inline and blob storage must report the same totals.
    std::vector<std::uint64_t> sent;
  } cases[] = {
      {0, false, "empty.bin", {}},
      {262144, false, "one.bin", {262144}},
      {600000, false, std::nullopt, {262144, 524288, 600000}},
      {600000, true, "blob.bin", {262144, 524288, 600000}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per case is needed, since add_file leaves an existing row, and with it the old
    // name, as it was.
    const std::string id = "p" + std::to_string(n++);
    add_file(id, pattern(c.size), c.name, c.as_blob);
    // Drops the events of the case before; otherwise the counts would add up.
    events.clear();
    json answer = ok("http_upload_file_from_store",
                     {{"req", {{"url", kUploadUrl}, {"csrf", "t"}, {"headersBlob", "h"}, {"sizeBytes", c.size}}},
                      {"fileId", id}});
    EXPECT_EQ(answer["status"], 201);
    auto all = events.all();
    // Stops here on a mismatch, so the loop cannot index past c.sent.
    ASSERT_EQ(all.size(), c.sent.size()) << id;
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].first, "quorvelle://files-progress-bytes");
      // Comparing the dumped text also pins the order of the keys, which ordered_json keeps as
      // inserted. A file without a name is reported as "".
      EXPECT_EQ(all[i].second.dump(), json({{"id", id}, {"name", c.name.value_or("")}, {"sentBytes", c.sent[i]},
                                            {"totalBytes", c.size}})
                                          .dump());
    }
    EXPECT_EQ(parts_of(requests().back())[2].data, pattern(c.size)) << id;
  }
}

TEST_F(OneRequestTest, RefusalsSendNothingAndEmitNothing) {
  fake_->set_routes(service_routes());
  // More than one 256 KiB piece, so a send that got under way would have left progress events
  // behind.
  add_file("f1", pattern(300000));
  auto up = [](json req) { return json{{"req", std::move(req)}}; };
  json meta = {{"url", kUploadUrl}, {"csrf", "t"}, {"headersBlob", "h"}, {"sizeBytes", 1}};
  // Takes base by value, so meta stays unchanged for the other cases.
  auto with = [&](json base, const char* k, json v) {
    base[k] = std::move(v);
    return base;
  };
  struct Case {
    const char* command;
    json args;
    // The base64 cases cover a line break, a space and missing padding ("QUI", "QQ"), each
    // refused. The last case has a newline in the token, which cannot be put into a header.
    std::string error;  // a prefix when it ends in ": "
  } cases[] = {
      {"http_upload_file", up(with(meta, "ciphertextB64", "QUJD\nREVG")), "bad ciphertext base64: "},
      {"http_upload_file", up(with(meta, "ciphertextB64", "QUJD REVG")), "bad ciphertext base64: "},
      {"http_upload_file", up(with(meta, "ciphertextB64", "QUI")), "bad ciphertext base64: "},
      {"http_blob_replace", up({{"url", replace_url("f1")}, {"csrf", "t"}, {"sizeBytes", 1}, {"ciphertextB64", "QQ"}}),
       "bad ciphertext base64: "},
      {"http_upload_file", up({{"csrf", "t"}}), "invalid args `req` for command `http_upload_file`: missing field `url`"},
      {"http_upload_file", up("x"),
       "invalid args `req` for command `http_upload_file`: invalid type: string \"x\", expected struct UploadRequest"},
      {"http_upload_file_from_store", up(meta),
       "invalid args `fileId` for command `http_upload_file_from_store`: command http_upload_file_from_store missing required key fileId"},
      {"http_upload_file_from_store", json{{"req", with(meta, "url", "http://api.quorvelle.com/api/files")}, {"fileId", "f1"}},
       "refusing non-https url: http://api.quorvelle.com/api/files"},
      {"http_upload_file_from_store", json{{"req", with(meta, "url", "https://evil.example/api/files")}, {"fileId", "f1"}},
       "refusing request to unknown host: Some(\"evil.example\")"},
      {"http_upload_file_from_store", json{{"req", meta}, {"fileId", "nothing-here"}}, "file content not synced"},
      {"http_blob_replace_from_store",
       json{{"req", {{"url", replace_url("f1")}, {"csrf", "bad\ntoken"}, {"sizeBytes", 1}}}, {"fileId", "f1"}},
       "builder error"},
  };
  for (const auto& c : cases) {
    std::string got = error(c.command, c.args);
    if (c.error.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.error)) << got;
    else EXPECT_EQ(got, c.error);
  }
  // Checked once after the loop, so it covers every case above.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(events.all().empty());

  // Has to come last, as the cases above need an open store.
  state.close();
  EXPECT_EQ(error("http_upload_file_from_store", json{{"req", meta}, {"fileId", "f1"}}), "store not open");
}

// A blob file cut short while its pieces are sent: the request fails as a failed send, and
// the event of the piece whose read failed has already gone out.
TEST_F(OneRequestTest, ABlobCutShortAbortsTheRequest) {
  fake_->set_routes(service_routes());
  add_file("cut", pattern(600000), "cut.bin", /*as_blob=*/true);
  // The cut needs the path of the real file on disk, which is why the content was stored as a
  // blob. The dereference relies on the content being there.
  auto path = *state.with_db([](store::Db& db) { return files::file_content_source(db, "cut"); });
  std::vector<std::uint64_t> sent;
  upload::Progress progress = [&](std::uint64_t n) {
    sent.push_back(n);
    // After the first piece only 1000 bytes remain, so the second read, at offset 262144, starts
    // past the end of the file.
    if (sent.size() == 1) fs::resize_file(path.path(), 1000);
  };
  upload::UploadMeta meta{kUploadUrl, "t", "h", 1, std::nullopt, std::nullopt};
  std::string err;
  try {
    // Called directly and not through the dispatcher, so that the test can pass its own progress
    // callback.
    upload::do_upload_payload(*http, upload::Payload::File(path.path()), meta, progress);
  } catch (const util::Error& e) {
    err = e.outer();
  }
  EXPECT_EQ(err, net::kUnreachable);
  // The second total is there although its read failed; the third, 600000, must not appear.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{262144, 524288}));
}

}  // namespace
