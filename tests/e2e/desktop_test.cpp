// The desktop helpers in the real app under Xvfb: link clicks, the file chooser and print.
// The test page (tests/e2e/page/desktop.js) drives them and reports through test_report;
// the app's opener only records what it would have opened.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "util/random.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A file that can't be opened gives an empty string, so a run that wrote no report has no steps
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the app in a home directory of its own. The constructor blocks until the app has
// ended; the destructor deletes the directory, so a test must read files such as page.pdf while
// the object lives.
struct AppRun {
  fs::path home = fs::temp_directory_path() / ("qv-e2e-desktop-" + util::random_hex_id());
  // Stays -1 when the command could not be started or was ended by a signal, so a check for 0
  // fails then too.
  int status = -1;
  std::vector<json> reports;
  std::string diagnostics;  // standard error and the app log, for failure messages

  explicit AppRun(const std::string& scenario) {
    fs::create_directories(home);
    fs::path report = home / "report.jsonl", err = home / "stderr.txt";
    // Only GTK's file printer: no print server is asked; settings stay in memory.
    std::string env = "env HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                      "' XDG_CACHE_HOME='" + (home / "cache").string() + "' XDG_CONFIG_HOME='" +
                      (home / "config").string() + "' GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 GTK_PRINT_BACKENDS=file GSETTINGS_BACKEND=memory ";
    // timeout stands outermost and bounds the X server and the app together: it ends them after 90
    // seconds and kills them 5 seconds later if they linger. With -a, xvfb-run looks for a free
    // display number, so runs can overlap. The scenario is not quoted and must be a single shell
    // word.
    std::string cmd = "timeout -k 5 90 xvfb-run -a -s '-screen 0 1600x1200x24' " + env + QV_E2E_APP +
                      " --page-dir '" + QV_E2E_PAGE + "' --report '" + report.string() + "' --scenario " + scenario +
                      " 2>'" + err.string() + "' >/dev/null";
    int rc = std::system(cmd.c_str());
    if (rc != -1 && WIFEXITED(rc)) status = WEXITSTATUS(rc);
    std::istringstream lines(slurp(report));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) reports.push_back(json::parse(line, nullptr, false));
    diagnostics = slurp(err);
    // With an error code the walk does not throw: if the app ended before making its data
    // directory, the loop is skipped and the diagnostics hold standard error and the reports.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home / "data", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "app.log") diagnostics += "\n" + slurp(it->path());
    for (const auto& r : reports) diagnostics += "\n" + r.dump();
  }
  ~AppRun() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Returns the first report with that step name, or null when the page never got there. The
  // pointer leads into reports and is valid only as long as this object.
  const json* step(const std::string& name) const {
    for (const auto& r : reports)
      if (r.value("step", "") == name) return &r;
    return nullptr;
  }
};

// Each row pairs a link with what its click alone added to the opener's list. An empty list means
// that nothing was handed on, and a URL listed twice would fail as well, since whole arrays are
// compared.
TEST(EndToEndDesktop, ForeignLinkClicksGoToTheOpenerOnceAndTheViewStays) {
  AppRun run("links");
  const json* links = run.step("links");
  ASSERT_NE(links, nullptr) << run.diagnostics;
  struct Expect {
    const char* href;
    std::vector<std::string> opened;
  };
  const std::vector<Expect> expected = {
      {"https://example.org/a", {"https://example.org/a"}},
      {"https://example.org/b", {"https://example.org/b"}},
      {"https://example.org/c", {"https://example.org/c"}},
      {"mailto:someone@example.org", {"mailto:someone@example.org"}},
      {"tel:+15550100", {"tel:+15550100"}},
      {"https://example.org/d", {"https://example.org/d"}},  // refused navigation, handed on
      {"tel:+15550101", {}},                                  // refused navigation, not handed on
      {"tel:+15550102", {}},
      {"tel:+15550103", {}},
      {"tel:+15550104", {}},
      {"file:///etc/hostname", {}},
  };
  const json& results = (*links)["results"];
  // Fatal on purpose: the loop below indexes the results by the table's positions, so both must
  // have the same length.
  ASSERT_EQ(results.size(), expected.size()) << run.diagnostics;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(results[i]["href"], expected[i].href) << i;
    EXPECT_EQ(results[i]["opened"], json(expected[i].opened)) << expected[i].href;
    EXPECT_EQ(results[i]["event"]["trusted"], true) << expected[i].href;  // a real click
  }
  EXPECT_EQ(results[1]["event"]["ctrl"], true);
  EXPECT_EQ(results[7]["event"]["alt"], true);
  EXPECT_EQ((*links)["stayed"], true) << run.diagnostics;
  // Exactly one window is left, so no link opened a second one in the app.
  EXPECT_EQ((*links)["windows"], json({"main"}));
  EXPECT_EQ(run.step("failed"), nullptr) << run.diagnostics;
  EXPECT_EQ(run.status, 0) << run.diagnostics;
}

// Every answer is an object with either "ok" or "err". The "shown" parts describe the chooser as
// it was presented, so the request and its result are checked separately.
TEST(EndToEndDesktop, FileChooserShowsTheRequestAndAnswersPathsOrNull) {
  AppRun run("files");
  const json* step = run.step("files");
  ASSERT_NE(step, nullptr) << run.diagnostics;
  const json& r = (*step)["r"];
  std::string home = run.home.string();

  const json& open = r["open"];
  // A braced list of pairs whose first item is a string becomes a JSON object, so this compares
  // with {"ok": "<home>/a key.asc"}. The space in the name checks that the path comes back
  // unescaped.
  EXPECT_EQ(open["result"], json({{"ok", home + "/a key.asc"}})) << run.diagnostics;
  EXPECT_EQ(open["shown"]["title"], "Load key");
  EXPECT_EQ(open["shown"]["action"], "open");
  EXPECT_EQ(open["shown"]["multiple"], false);
  EXPECT_EQ(open["shown"]["folder"], home);
  // Extensions are shown as patterns that match either case of each letter: "asc" becomes
  // *.[aA][sS][cC], which accepts key.asc and KEY.ASC alike.
  EXPECT_EQ(open["shown"]["filters"],
            json::parse(R"([{"name":"PGP key","patterns":["*.[aA][sS][cC]","*.[tT][xX][tT]"]}])"));
  EXPECT_EQ(r["read"], json({{"ok", "key one\n"}}));

  // The inner braces hold two plain strings and so stay an array: {"ok": [first path, second
  // path]}. With "multiple" false, as above, the result is a bare string instead.
  EXPECT_EQ(r["multiple"]["result"], json({{"ok", {home + "/a key.asc", home + "/b.txt"}}})) << run.diagnostics;
  EXPECT_EQ(r["multiple"]["shown"]["multiple"], true);

  EXPECT_EQ(r["save"]["shown"]["action"], "save");
  EXPECT_EQ(r["save"]["shown"]["title"], "Save");
  EXPECT_EQ(r["save"]["shown"]["name"], "message.eml");  // the proposed name as the page gave it
  // The path chosen in the dialog wins over the proposed name: message.eml was offered, but
  // saved.eml is returned.
  EXPECT_EQ(r["save"]["result"], json({{"ok", home + "/saved.eml"}})) << run.diagnostics;
  EXPECT_EQ(r["readBack"], json({{"ok", "From: a\n"}}));

  // Closing the chooser is a cancel: null, and nothing was written.
  EXPECT_EQ(r["cancelOpen"]["shown"]["action"], "folder");
  EXPECT_EQ(r["cancelOpen"]["result"], json({{"ok", nullptr}}));
  // A save's proposed name never picks the folder: the chooser starts in its default one.
  EXPECT_EQ(r["cancelSave"]["shown"]["name"], "doc.docx");
  EXPECT_NE(r["cancelSave"]["shown"]["folder"], home);
  EXPECT_EQ(r["cancelSave"]["result"], json({{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(run.home / "doc.docx"));

  // An argument of the wrong type gives an error naming the argument and the command, unlike a
  // cancel, which is an "ok" holding null.
  EXPECT_EQ(r["badArgs"], json({{"err", "invalid args `multiple` for command `open`: expected a boolean"}}));
  EXPECT_EQ(run.status, 0) << run.diagnostics;
}

// The print command answers at once, while the dialog is still open, so the test looks at the
// outcomes twice: none before the dialog is answered, one "finished" after it.
TEST(EndToEndDesktop, PrintReachesTheCallingViewAndPrintsItsPage) {
  AppRun run("print");
  const json* step = run.step("print");
  ASSERT_NE(step, nullptr) << run.diagnostics;
  EXPECT_EQ((*step)["answer"], json({{"ok", nullptr}}));
  EXPECT_EQ((*step)["before"], json::array());  // answered before the dialog was
  EXPECT_EQ((*step)["outcomes"], json({"finished"})) << run.diagnostics;
  // The file lies in the run's home directory, which is deleted when run goes out of scope.
  std::string pdf = slurp(run.home / "page.pdf");
  // A PDF file begins with these five characters. A missing file reads as an empty string and
  // fails here with size 0.
  EXPECT_TRUE(pdf.starts_with("%PDF-")) << pdf.size() << run.diagnostics;
  EXPECT_EQ(run.status, 0) << run.diagnostics;
}

}  // namespace
