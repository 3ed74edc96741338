// The drive core's commits over the store-backed backend on a real store: the version an
// edit starts from, the record of answered but uncommitted changes and what the next start
// reports of it, and crash trials of committing processes killed at random moments.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "crypto/encrypt.h"
#include "drive/fuse_linux.h"
#include "drive/settings.h"
#include "files/content.h"
#include "store/maintenance.h"
#include "store/outbox.h"
#include "store_fixture.h"
#include "support/crash_trial.h"
#include "util/clock.h"
#include "fuse_check.h"

namespace {

using drive::core::DriveCore;
using drive::core::Ino;
using drive_store_test::Json;
namespace fs = std::filesystem;

std::array<std::uint8_t, 32> store_key() {  // the key files_test::StoreTest opens its store with
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What one process of the app holds for a drive: its own store connection, the unlocked
// key, the backend and a core with its tree loaded.
struct AppRun {
  explicit AppRun(const fs::path& db_path) {
    store::Db db = store::open(db_path, store_key());
    files::recover_blob_folder(db);  // as store_open does before installing the store
    store.install(std::move(db));
    crypto.session.emplace(crypto::Session::unlock(drive_store_test::account_key().private_key_armored,
                                                   drive_store_test::kPass));
    host = std::make_shared<drive::backend::StatesHost>(
        drive::backend::StatesHost::States{&store, &spool, &crypto, nullptr, nullptr});
    core = DriveCore::create(std::make_unique<drive::backend::StoreBackend>(host));
    if (auto e = core->rebuild_with(std::nullopt)) throw util::Error("rebuild: " + *e);
  }
  Ino ino(std::string_view name) { return core->lookup(drive::tree::kRoot, name).value().first; }
  // Writes `content` as the whole of `name` (a new file when there is none) and closes it.
  void put(std::string_view name, std::span<const std::uint8_t> content) {
    drive::core::Fh fh;
    if (auto found = core->lookup(drive::tree::kRoot, name)) {
      fh = core->open(found->first, true, true).value();
    } else {
      fh = std::get<1>(core->create(drive::tree::kRoot, name).value());
    }
    if (core->write(fh, 0, content).value() != content.size()) throw util::Error("short write");
    core->release(fh);
  }
  std::size_t commit() { return core->commit_due(util::clock().steady_now(), true); }
  std::string read(const std::string& id) {
    auto b = drive::backend::StoreBackend(host).read_file(id);
    return b ? std::string(b->view()) : "<" + b.error() + ">";
  }

  store::StoreState store;
  spool::SpoolState spool;
  crypto::CryptoState crypto;
  std::shared_ptr<drive::backend::StatesHost> host;
  std::shared_ptr<DriveCore> core;
};

class StoreCommitTest : public drive_store_test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    const std::string key = own_key();
    add_folder_row("p", std::nullopt, seal(Json{{"name", "Work"}}, key));
    add_file_row("svc1", "p", sealed_file("doc.txt", key), 5, "2025-01-01T00:00:00Z", 3);
    files::put_file_content(db(), "svc1", crypto::encrypt_binary(bytes("hello"), {key}));
    set_kv("drive_folders", R"(["p"])");
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& e : store::list_outbox(db())) out.push_back(e.kind + " " + e.payload_json);
    return out;
  }
};

TEST_F(StoreCommitTest, AnEditReplacesTheVersionItWasOpenedAt) {
  for (bool kept : {false, true}) {  // content read from the store, or kept from an earlier open
    SCOPED_TRACE(kept);
    db().run("UPDATE files SET version=3 WHERE id='svc1'");
    db().run("DELETE FROM outbox");
    AppRun run(db_path);
    Ino doc = run.ino("doc.txt");
    if (kept) run.core->release(run.core->open(doc, false, false).value());
    auto fh = run.core->open(doc, true, false).value();
    // A sync records the service's newer version while the file is open.
    db().run("UPDATE files SET version=4 WHERE id='svc1'");
    ASSERT_TRUE(run.core->write(fh, 0, bytes("HELLO")));
    run.core->release(fh);
    EXPECT_EQ(run.commit(), 1u);
    EXPECT_THAT(queued(),
                ::testing::ElementsAre(R"(file_blob_replace {"expectedVersion":3,"id":"svc1","sizeBytes":5})"));
  }
}

TEST_F(StoreCommitTest, AnsweredChangesAreOnRecordUntilCommittedAndANewStartReportsTheRest) {
  {
    AppRun run(db_path);
    EXPECT_EQ(kv("drive_unsaved"), std::nullopt);
    run.put("doc.txt", bytes("changed"));
    run.put("new.txt", bytes("fresh"));
    run.put("scratch.txt~", bytes("never sent"));
    Json record = Json::parse(kv("drive_unsaved").value());
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].dump(), R"({"ino":)" + std::to_string(run.ino("doc.txt")) + R"(,"id":"svc1"})");
    EXPECT_EQ(record[1].dump(), R"({"ino":)" + std::to_string(run.ino("new.txt")) + R"(,"folder":"p"})");
    EXPECT_EQ(run.commit(), 2u);
    EXPECT_EQ(kv("drive_unsaved"), "");  // committed: nothing left on record

    // Changed again, and the process ends before the commit.
    run.put("doc.txt", bytes("lost"));
    run.put("other.txt", bytes("lost too"));
    EXPECT_EQ(Json::parse(kv("drive_unsaved").value()).size(), 2u);
  }
  set_kv("drive_notice", R"([{"path":"doc.txt","program":"gedit"}])");
  AppRun next(db_path);
  // The earlier notice stays; the stored file is named by its path, the new one by the
  // folder it was being saved into (the top folder here, shown by its name).
  EXPECT_EQ(kv("drive_notice"), R"([{"path":"Work","program":""},{"path":"doc.txt","program":"gedit"}])");
  EXPECT_EQ(kv("drive_unsaved"), "");
  EXPECT_EQ(next.read("svc1"), "changed");
  drive::DriveNotice taken = drive::drive_take_notice(&state);
  EXPECT_EQ(taken.files.size(), 2u);
}

using drive_test::fuse_unusable;

// A program's whole-file save: open, write, close.
void save(const fs::path& p, std::string_view content) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw util::Error("open " + p.string() + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, content.data(), content.size());
  int err = n < 0 ? errno : 0;
  if (::close(fd) != 0 || err) throw util::Error("write " + p.string() + ": " + std::strerror(err ? err : errno));
}

// The app mounts the drive and a program saves two files through it; the process is
// killed (SIGKILL) once the saves were answered, before or after their commit. Started
// again, every answered save is either committed (its upload or replacement queued) or
// named in the notice of files whose changes may be lost; none is gone without a word.
TEST_F(StoreCommitTest, AKilledMountLosesNoAnsweredWriteSilently) {
  if (auto why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path mnt = dir / "mnt";
  fs::create_directory(mnt);
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "killed after the commit" : "killed before the commit");
    db().run("UPDATE files SET size_bytes=5 WHERE id='svc1'");
    files::put_file_content(db(), "svc1", crypto::encrypt_binary(bytes("hello"), {own_key()}));
    db().run("DELETE FROM files WHERE id LIKE 'local:%'");
    db().run("DELETE FROM outbox");
    set_kv("drive_notice", "");
    crash_trial::Outcome o = crash_trial::run_once(
        [&](const crash_trial::Acker& ack) {
          AppRun run(db_path);
          auto session = drive::fuse_linux::mount(run.core, getuid(), getgid(), mnt);
          if (!session) throw util::Error("mount: " + session.error().outer());
          save(mnt / "doc.txt", "edited");
          save(mnt / "new.txt", "fresh");
          ack.ack("saved");
          if (committed) {
            while (!run.core->with_data([](auto& d) { return d.handles.empty(); }))
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (run.commit() == 2) ack.ack("committed");
          }
          for (;;) ::pause();
        },
        std::nullopt, std::chrono::seconds(60), committed ? 2 : 1);
    ASSERT_TRUE(o.killed);
    ASSERT_EQ(o.acked.size(), committed ? 2u : 1u);
    const bool stale = drive::fuse_linux::clear_stale_mount(mnt);  // as the next attach does
    std::string cmd = "fusermount3 -u -q -z -- '" + mnt.string() + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
    ASSERT_TRUE(stale);

    AppRun next(db_path);  // the next start
    if (committed) {
      EXPECT_EQ(next.read("svc1"), "edited");
      std::vector<std::string> kinds;
      for (const auto& e : store::list_outbox(db())) kinds.push_back(e.kind);
      EXPECT_THAT(kinds, ::testing::UnorderedElementsAre("file_blob_replace", "file_upload"));
      EXPECT_EQ(kv("drive_notice"), "");
    } else {
      EXPECT_EQ(next.read("svc1"), "hello");
      EXPECT_TRUE(queued().empty());
      EXPECT_EQ(kv("drive_notice"), R"([{"path":"Work","program":""},{"path":"doc.txt","program":""}])");
    }
    EXPECT_EQ(kv("drive_unsaved"), "");
  }
}

// A process commits new files and replacements of one stored file through the drive core
// and acknowledges each commit; killed anywhere, the reopened store holds every
// acknowledged file with its bytes, and every file it holds is whole.
TEST_F(StoreCommitTest, CrashTrials) {
  constexpr int kFiles = 10;
  auto content_of = [](int i) { return files_test::pattern(1000 + std::size_t(i) * 4000, std::uint8_t(i + 1)); };
  auto version_of = [](int i) { return bytes("version " + std::to_string(i)); };
  state.db.reset();  // each trial's store starts from this one
  const fs::path start = dir / "start.db";
  fs::copy_file(db_path, start);
  fs::path trial_db;
  crash_trial::run(
      "drive_commit",
      [&](int i) {
        if (!trial_db.empty()) {  // the last trial's store and blobs go
          fs::remove(trial_db);
          fs::remove_all(fs::path(trial_db).replace_extension("blobs"));
        }
        trial_db = dir / ("trial-" + std::to_string(i) + ".db");
        fs::copy_file(start, trial_db);
      },
      [&](const crash_trial::Acker& ack) {
        AppRun run(trial_db);
        for (int i = 0; i < kFiles; ++i) {
          const std::string name = "f" + std::to_string(i) + ".bin";
          run.put(name, content_of(i));
          if (run.commit() == 1) ack.ack("new " + std::to_string(i));
          if (i % 2) continue;
          run.put("doc.txt", version_of(i));
          if (run.commit() == 1) ack.ack("svc1 " + std::to_string(i));
        }
      },
      [&](const crash_trial::Outcome& o) -> std::size_t {
        AppRun run(trial_db);  // opened as the next start of the app opens it
        store::Db& db = *run.store.db;
        auto report = store::check_integrity(db);
        EXPECT_TRUE(report.ok) << report.detail;
        // Every file in the store is whole: one of the workload's contents, under its name.
        std::map<std::string, std::string> by_name;
        auto rows = db.prepare("SELECT id, name FROM files WHERE id LIKE 'local:%'");
        while (rows.step()) by_name[rows.text(1)] = rows.text(0);
        for (auto& [name, id] : by_name) {
          int i = std::stoi(name.substr(1));
          EXPECT_TRUE(run.read(id) == files_test::str(content_of(i))) << name << " holds " << run.read(id).size() << " bytes";
        }
        const std::string doc = run.read("svc1");
        std::size_t lost = 0;
        int last_version = -1;
        for (const std::string& item : o.acked) {
          int i = std::stoi(item.substr(item.find(' ') + 1));
          if (item.starts_with("new ")) {
            if (!by_name.contains("f" + std::to_string(i) + ".bin")) ++lost;
          } else {
            last_version = i;
          }
        }
        // The stored file holds the last acknowledged version or a later one, never a mix.
        int holds = doc == "hello" ? -1 : -2;
        for (int i = 0; i < kFiles; i += 2)
          if (doc == files_test::str(version_of(i))) holds = i;
        EXPECT_NE(holds, -2) << doc;
        if (holds < last_version) ++lost;
        // Every queued upload names a row that is there.
        for (const auto& e : store::list_outbox(db)) {
          if (e.kind != "file_upload") continue;
          const std::string id = Json::parse(e.payload_json)["id"];
          EXPECT_EQ(db.query_int("SELECT count(*) FROM files WHERE id=?1", id), 1);
        }
        return lost;
      });
}

// Content above the inline limit: a process replaces a stored 9 MiB file several times
// (two versions of one length, so the length can't tell them apart) and creates a new
// 9 MiB file, acknowledging each commit. Killed anywhere, the reopened store holds each
// file whole at one of its versions, the last acknowledged one or a later one, with the
// size and the queued change of exactly that version, and no stray blob file.
TEST_F(StoreCommitTest, BigContentCrashTrials) {
  constexpr std::size_t kBig = 9 * 1024 * 1024;
  const std::vector<std::vector<std::uint8_t>> versions = {
      files_test::pattern(kBig, 1), files_test::pattern(kBig, 2), files_test::pattern(kBig + 100, 3),
      files_test::pattern(kBig, 4)};  // 0: stored before the run
  const std::vector<std::uint8_t> fresh = files_test::pattern(kBig + 7, 5);
  const std::string key = own_key();
  add_file_row("svcbig", "p", sealed_file("big.bin", key), std::int64_t(kBig), "2025-01-02T00:00:00Z", 8);
  {
    const fs::path plain = dir / "big.plain", sealed = dir / "big.sealed";
    files_test::write_file(plain, files_test::str(versions[0]));
    std::FILE* in = std::fopen(plain.c_str(), "rb");
    std::FILE* out = std::fopen(sealed.c_str(), "wb");
    ASSERT_TRUE(in && out);
    crypto::encrypt_stream(in, {key}, out);  // closes both
    files::adopt_file_content(db(), "svcbig", sealed);
    fs::remove(plain);
  }
  state.db.reset();
  const fs::path start = dir / "start.db";
  fs::copy_file(db_path, start);
  fs::copy(fs::path(db_path).replace_extension("blobs"), fs::path(start).replace_extension("blobs"),
           fs::copy_options::recursive);
  fs::path trial_db;
  auto blobs_of = [](fs::path p) { return p.replace_extension("blobs"); };
  crash_trial::run(
      "drive_big_commit",
      [&](int i) {
        if (!trial_db.empty()) {
          fs::remove(trial_db);
          fs::remove_all(blobs_of(trial_db));
        }
        trial_db = dir / ("big-" + std::to_string(i) + ".db");
        fs::copy_file(start, trial_db);
        fs::copy(blobs_of(start), blobs_of(trial_db), fs::copy_options::recursive);
      },
      [&](const crash_trial::Acker& ack) {
        AppRun run(trial_db);
        for (std::size_t v = 1; v < versions.size(); ++v) {
          run.put("big.bin", versions[v]);
          if (run.commit() == 1) ack.ack("big " + std::to_string(v));
          if (v != 2) continue;
          run.put("new.bin", fresh);
          if (run.commit() == 1) ack.ack("new");
        }
      },
      [&](const crash_trial::Outcome& o) -> std::size_t {
        AppRun run(trial_db);
        store::Db& db = *run.store.db;
        auto report = store::check_integrity(db);
        EXPECT_TRUE(report.ok) << report.detail;
        std::size_t lost = 0;
        std::size_t last_big = 0;
        bool new_acked = false;
        for (const std::string& item : o.acked) {
          if (item == "new") new_acked = true;
          else last_big = std::stoul(item.substr(4));
        }
        auto size_of = [&](const std::string& id) { return db.query_int("SELECT size_bytes FROM files WHERE id=?1", id); };
        auto queued = [&](const std::string& kind, const std::string& id) {
          std::vector<Json> out;
          for (const auto& e : store::list_outbox(db)) {
            Json p = Json::parse(e.payload_json);
            if (e.kind == kind && p["id"] == id) out.push_back(p);
          }
          return out;
        };

        // The stored file: exactly one version, its size, and its replacement queued.
        const std::string big = run.read("svcbig");
        std::size_t holds = versions.size();
        for (std::size_t v = 0; v < versions.size(); ++v)
          if (big == files_test::str(versions[v])) holds = v;
        EXPECT_LT(holds, versions.size()) << "svcbig holds " << big.size() << " bytes of no version";
        if (holds < last_big) ++lost;
        EXPECT_EQ(size_of("svcbig"), std::int64_t(big.size()));
        auto replaces = queued("file_blob_replace", "svcbig");
        EXPECT_EQ(replaces.size(), holds == 0 ? 0u : 1u);
        for (const Json& r : replaces) {
          EXPECT_EQ(r["sizeBytes"], big.size());
          EXPECT_EQ(r["expectedVersion"], 8);
        }

        // The new file: whole with its queued upload, or not there at all.
        std::vector<std::string> made;
        auto rows = db.prepare("SELECT id FROM files WHERE id LIKE 'local:%'");
        while (rows.step()) made.push_back(rows.text(0));
        EXPECT_LE(made.size(), 1u);
        if (made.empty()) {
          if (new_acked) ++lost;
        } else {
          EXPECT_TRUE(run.read(made[0]) == files_test::str(fresh)) << run.read(made[0]).size() << " bytes";
          EXPECT_EQ(size_of(made[0]), std::int64_t(fresh.size()));
          auto uploads = queued("file_upload", made[0]);
          EXPECT_EQ(uploads.size(), 1u);
          for (const Json& u : uploads) EXPECT_EQ(u["sizeBytes"], fresh.size());
        }

        // Every queued change names a row; every blob file is one a row names, under its
        // own blob name.
        for (const auto& e : store::list_outbox(db)) {
          const std::string id = Json::parse(e.payload_json)["id"];
          EXPECT_EQ(db.query_int("SELECT count(*) FROM files WHERE id=?1", id), 1) << e.kind << " " << id;
        }
        std::set<std::string> named;
        auto paths = db.prepare("SELECT id, content_path FROM files WHERE content_path IS NOT NULL");
        while (paths.step()) {
          std::string id = paths.text(0);
          std::replace(id.begin(), id.end(), ':', '_');
          EXPECT_EQ(paths.text(1), id + ".pgp");
          named.insert(paths.text(1));
        }
        for (const auto& e : fs::directory_iterator(blobs_of(trial_db)))
          EXPECT_TRUE(named.contains(e.path().filename().string())) << "stray " << e.path().filename();
        return lost;
      });
}

}  // namespace
