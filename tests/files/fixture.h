// Shared pieces of the file suites: a real store file in a fresh temporary directory (with
// its blob folder beside it), small file helpers, and a real account key made by gpg in a
// throwaway home.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/db.h"
#include "support/gpg_home.h"
#include "store/open.h"
#include "store/state.h"
#include "util/error.h"
#include "support/error_of.h"
#include "support/temp_dir.h"

namespace files_test {

namespace fs = std::filesystem;

using test_support::TempDir;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}
inline std::string str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The outermost message of what `fn` throws ("" when it does not throw).
// A store opened on a real SQLCipher file "quorvelle-6162.db" in a temp directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    db_path = dir / "quorvelle-6162.db";
    state.install(store::open(db_path, key));
  }
  store::Db& db() { return *state.db; }
  fs::path blobs() const { return dir / "quorvelle-6162.blobs"; }
  void add_file(const std::string& id, const std::optional<std::string>& parent = std::nullopt,
                const std::string& created = "2025-01-01T00:00:00Z") {
    db().run("INSERT INTO files(id, parent_id, headers_blob, size_bytes, created_at) VALUES(?1,?2,'hdr',5,?3)", id,
             parent, created);
  }
  void add_folder(const std::string& id, const std::optional<std::string>& parent = std::nullopt) {
    db().run("INSERT INTO file_folders(id, parent_id, headers_blob, created_at) VALUES(?1,?2,'fh','2025')", id,
             parent);
  }
  std::vector<std::string> blob_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(blobs())) return out;
    for (const auto& e : fs::directory_iterator(blobs(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  fs::path db_path;
  store::StoreState state;
};

// A real account key: Ed25519 primary with a Curve25519 encryption subkey, made by gpg in a
// throwaway home that is removed (agent stopped) when the object goes.
class GpgKey {
 public:
  static constexpr const char* kPass = "correct horse battery";
  GpgKey();
  ~GpgKey();
  GpgKey(const GpgKey&) = delete;
  GpgKey& operator=(const GpgKey&) = delete;
  std::string secret;  // armoured private key
  std::string public_key;

 private:
  std::unique_ptr<testing_gpg::GpgHome> home_;
};

}  // namespace files_test
