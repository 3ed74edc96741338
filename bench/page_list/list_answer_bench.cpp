// The native half of the message list's first show: a folder of 10,000 messages in an
// encrypted store, listed the way `store_list_folder` answers the page. The steps are timed
// one by one, each including the ones before it: the query alone (stepping the rows),
// the rows read into `store::MessageRow`, and the whole answer text as the shell hands it
// to the web view ({"ok": [...]}, through the real command and dispatcher). The query plan
// is printed once (it must walk the folder index, with no sort step).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <sqlite3.h>

#include "app/commands.h"
#include "app/json_rows.h"
#include "ipc/dispatcher.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/state.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 10000;
const char* const kAccount = "mbx-alice";
const char* const kFolder = "mbx-alice:inbox";

class Inline final : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

struct World {
  fs::path dir;
  store::StoreState state;
  ipc::Registry registry;
  ipc::Services services;
  Inline tasks;
  ipc::Dispatcher dispatcher{registry, services, tasks};
  std::shared_ptr<const nlohmann::ordered_json> args;

  World() {
    dir = fs::temp_directory_path() / ("qv-bench-list-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    store::Db db = store::open(dir / "list.db", key);
    fill(db);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    print_plan(db);
    state.install(std::move(db));
    services.store = &state;
    app::register_mail_commands(registry);
    args = std::make_shared<const nlohmann::ordered_json>(
        nlohmann::ordered_json{{"accountId", kAccount}, {"folderId", kFolder}});
  }
  ~World() {
    state.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Rows as the change-feed pull writes them for the page_list rig: distinct ids, times ten
  // minutes apart, six senders (two with non-ASCII names), subjects of about 50 bytes, an
  // empty preview, every 7th unread and every 11th with attachments.
  static void fill(store::Db& db) {
    db.transaction([&] {
      db.run("INSERT INTO accounts(id,label,address,kind) VALUES(?1,'Alice','alice@quorvelle.com','quorvelle')",
             kAccount);
      db.run("INSERT INTO folders(id,account_id,name,glyph,position) VALUES(?1,?2,'Inbox','inbox',0)", kFolder,
             kAccount);
      db.run("INSERT INTO folders(id,account_id,name,glyph,position) VALUES('mbx-alice:sent',?1,'Sent','sent',1)",
             kAccount);
      static const char* names[] = {"Maya Lindqvist", "Tomás Ferreira", "Priya Natarajan",
                                    "Jonas Weber",    "Lena Okafor",    "Ravi Menon"};
      auto st = db.prepare(
          "INSERT INTO messages(id,account_id,folder_id,received_at,is_read,has_attachments,from_name,from_email,"
          "subject,preview,headers_json) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'',?10)");
      const std::int64_t start = 1797400000;  // seconds; newest first by id
      for (int i = 0; i < kMessages; ++i) {
        const std::string name = names[i % 6];
        const std::string email = name.substr(0, name.find(' ')) + "@example.org";
        const std::time_t t = start - static_cast<std::time_t>(i) * 600;
        char ts[40];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
        const std::string subject = "Weekly report " + std::to_string(i + 1) + ": numbers, notes and next steps";
        st.reset();
        st.bind_all("b" + std::to_string(i), kAccount, kFolder, std::string(ts), i % 7 != 0, i % 11 == 0, name, email,
                    subject, R"({"subject":")" + subject + R"("})");
        st.run();
      }
    });
  }

  static void print_plan(store::Db& db) {
    auto st = db.prepare("EXPLAIN QUERY PLAN SELECT " + store::message_columns_for("") +
                         " FROM messages WHERE account_id=?1 AND folder_id=?2 AND deleted_at IS NULL "
                         "ORDER BY received_at DESC");
    st.bind_all(kAccount, kFolder);
    while (st.step()) std::fprintf(stderr, "query plan: %s\n", st.text(3).c_str());
  }

  // The answer text of one call, as the shell hands it to the web view.
  std::string answer() {
    std::string text;
    dispatcher.invoke("store_list_folder", args, nullptr, nullptr, [&](ipc::Answer a) {
      text = a.ok ? ipc::envelope_text(std::move(a)) : "";
    });
    return text;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ListQuery(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    w.state.with_db([&](store::Db& db) {
      auto st = db.prepare("SELECT " + store::message_columns_for("") +
                           " FROM messages WHERE account_id=?1 AND folder_id=?2 AND deleted_at IS NULL "
                           "ORDER BY received_at DESC");
      st.bind_all(kAccount, kFolder);
      int rows = 0;
      while (st.step()) ++rows;
      benchmark::DoNotOptimize(rows);
    });
  }
}

void BM_ListRows(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto rows = w.state.with_db([&](store::Db& db) { return store::list_folder(db, kAccount, kFolder); });
    benchmark::DoNotOptimize(rows.size());
  }
}

void BM_ListTree(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto tree = w.state.with_db([&](store::Db& db) { return app::json_list(store::list_folder(db, kAccount, kFolder)); });
    benchmark::DoNotOptimize(tree.size());
  }
}

void BM_ListAnswer(benchmark::State& state) {
  auto& w = world();
  // The timed answer must be the bytes the row structs and the JSON tree would have given.
  {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["ok"] = w.state.with_db([&](store::Db& db) { return app::json_list(store::list_folder(db, kAccount, kFolder)); });
    if (w.answer() != line.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace))
      return state.SkipWithError("the answer differs from the rows' JSON");
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = w.answer();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ListQuery)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListRows)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListAnswer)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
