// The store's core commands through the dispatcher before any opening: every store
// command answers "store not open", the fixed answers, and a locked opening.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <fstream>

#include "commands_fixture.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "gpg_tool.h"
#include "ipc/dispatcher.h"
#include "store/account_files.h"
#include "store/state.h"
#include "store_test_util.h"
#include "util/paths.h"


namespace {

namespace fs = std::filesystem;

using store_test::StoreCommands;

// Calls commands by name on a fixture that has neither an unlocked session nor an open store, and
// checks the ok flag together with the exact answer text. The refusals come first, then the
// answers that need no store, then an opening that stops at the missing session and leaves no key
// file or database behind.
TEST_F(StoreCommands, EveryStoreCommandNeedsAnOpenStore) {
  const std::pair<const char*, nlohmann::ordered_json> calls[] = {
      {"store_kv_get", {{"key", "k"}}},
      {"store_kv_set", {{"key", "k"}, {"value", "v"}}},
      {"store_recent_deletions", nlohmann::ordered_json::object()},
      {"store_repair", nlohmann::ordered_json::object()},
      {"store_check_integrity", nlohmann::ordered_json::object()},
      {"store_usage", nlohmann::ordered_json::object()},
  };
  for (const auto& [name, args] : calls) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "store not open") << name;
  }
}

TEST_F(StoreCommands, FixedAnswers) {
  auto layout = call("store_layout");
  EXPECT_TRUE(layout.ok);
  EXPECT_EQ(layout.value, "none");
  // No store is open here either, yet the answer is the fixed refusal and not "store not open".
  auto reorganise = call("store_reorganise", {{"username", "anyone"}});
  EXPECT_FALSE(reorganise.ok);
  EXPECT_EQ(reorganise.value, "Only the iPhone reorganises its local copy.");
}

TEST_F(StoreCommands, LockedOpeningTouchesNoFile) {
  auto a = call("store_open", {{"username", "ab"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "locked");
  // files() builds its paths for "ab", the name opened above; with another name these two checks
  // would pass whatever that opening wrote.
  EXPECT_FALSE(fs::exists(files().key_file));
  EXPECT_FALSE(fs::exists(files().db));
  EXPECT_FALSE(stores.is_open());
}

}  // namespace
