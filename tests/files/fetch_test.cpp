// Fetching file content from the fake service into a real store file and blob folder.
#include "fakes/fake_service.h"
#include "files/content.h"
#include "files/fetch.h"
#include "files/fixture.h"
#include "support/fake_service_suite.h"
#include "util/base64.h"

namespace {

using files_test::pattern;

class FetchTest : public test_support::FakeServiceSuite<files_test::StoreTest> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    http = fake_client();
  }
  // Replaces the fake service's routes with this one GET answer, labelled as JSON even when the
  // body is not, so the status and body alone vary between cases.
  void route(const std::string& path, int status, const std::string& body) {
    fake_->set_routes(nlohmann::ordered_json::array(
        {{{"method", "GET"}, {"path", path}, {"status", status}, {"body", body},
          {"headers", nlohmann::ordered_json::array({nlohmann::ordered_json::array({"Content-Type", "application/json"})})}}}));
  }
  std::unique_ptr<net::HttpClient> http;
};

TEST_F(FetchTest, StoresTheCiphertextInlineOrAsABlob) {
  add_file("f1");
  // Exactly 8388608 bytes, the largest content kept in the row; the second fetch below is one byte
  // longer and goes to a blob.
  auto small = pattern(files::kInlineLimit, 2);
  route("/api/files/f1", 200,
        nlohmann::ordered_json{{"ciphertextBlob", util::b64_encode(small)}, {"name", "ignored"}}.dump());
  files::fetch_file_content(*http, state, "f1");
  auto src = files::file_content_source(db(), "f1");
  ASSERT_TRUE(src && src->is_inline());
  EXPECT_EQ(src->bytes(), small);

  // Fetched under the same id, so the blob has to take the place of the inline content stored
  // above.
  auto big = pattern(files::kInlineLimit + 1, 3);
  route("/api/files/f1", 200, nlohmann::ordered_json{{"ciphertextBlob", util::b64_encode(big)}}.dump());
  files::fetch_file_content(*http, state, "f1");
  src = files::file_content_source(db(), "f1");
  ASSERT_TRUE(src && !src->is_inline());
  EXPECT_EQ(std::move(*src).into_bytes(), big);
  EXPECT_EQ(blob_names(), std::vector<std::string>{"f1.pgp"});

  bool saw_client_header = false;
  for (const auto& r : fake_->requests())
    for (const auto& h : r["headers"])
      if (h[0] == "X-Quorvelle-Client" && h[1] == "desktop") saw_client_header = true;
  EXPECT_TRUE(saw_client_header);
}

TEST_F(FetchTest, FailuresChangeNothing) {
  add_file("f2");
  // The status is judged before the body: the 404 carries valid JSON, yet the error names only the
  // HTTP status.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, R"({"error":"not found"})", "file content: HTTP 404"},
      {302, "", "file content: HTTP 302"},
      {500, "oops", "file content: HTTP 500"},
      {200, R"({"other":1})", "missing field `ciphertextBlob`"},
      {200, R"({"ciphertextBlob":"@@@not base64"})", "bad base64"},
      {200, R"({"ciphertextBlob":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    route("/api/files/f2", c.status, c.body);
    EXPECT_EQ(error_of([&] { files::fetch_file_content(*http, state, "f2"); }), c.error) << c.status << c.body;
    // The row exists but never had content, so an empty source shows that the failed fetch stored
    // nothing.
    EXPECT_FALSE(files::file_content_source(db(), "f2"));
  }
  // Only the presence of an error is checked here, not its text. In the second body "AAAA" is
  // valid base64, but 1e400 overflows a double, so parsing the JSON fails over a field the fetch
  // does not need.
  for (const char* body : {"not json", R"({"ciphertextBlob":"AAAA","size":1e400})"}) {
    route("/api/files/f2", 200, body);
    EXPECT_NE(error_of([&] { files::fetch_file_content(*http, state, "f2"); }), "") << body;
    EXPECT_FALSE(files::file_content_source(db(), "f2"));
  }
}

TEST_F(FetchTest, BadIdsAreRefusedBeforeAnyRequest) {
  for (const std::string& id : std::vector<std::string>{"", "a/b", "..", "x..y"})
    EXPECT_EQ(error_of([&] { files::fetch_file_content(*http, state, id); }), "invalid file id") << id;
  EXPECT_EQ(requests_to("/api/files/a"), 0u);
  // The path an empty id would produce if it were appended unchecked.
  EXPECT_EQ(requests_to("/api/files/"), 0u);
}

TEST_F(FetchTest, ClosedStoreStillAsksTheService) {
  // The answer is valid ("AAEC" decodes to the bytes 0, 1, 2), so the error below can only come
  // from the closed store.
  route("/api/files/f3", 200, nlohmann::ordered_json{{"ciphertextBlob", "AAEC"}}.dump());
  // Compared as a difference, so requests already recorded for this path do not count.
  std::size_t before = requests_to("/api/files/f3");
  state.close();
  EXPECT_EQ(error_of([&] { files::fetch_file_content(*http, state, "f3"); }), "store not open");
  EXPECT_EQ(requests_to("/api/files/f3"), before + 1);
}

}  // namespace
