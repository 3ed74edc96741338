// The store's pinned signer keys and wrap cache on a real SQLCipher connection.
#include <gtest/gtest.h>

#include "store/db.h"
#include "store/pinned_keys.h"
#include "store/schema.h"

namespace {

store::Db open_store() {
  store::Db db = store::Db::open_memory();
  db.exec(store::baseline_script());
  store::apply_migrations(db);
  return db;
}

TEST(PinnedKeys, FirstUsePinsAndNothingReplacesIt) {
  store::Db db = open_store();
  EXPECT_EQ(store::pinned_key(db, "bob"), std::nullopt);
  EXPECT_TRUE(store::pin_key(db, "bob", "ab12", "KEY1"));
  auto at = db.query_opt_text("SELECT pinned_at FROM pinned_keys WHERE username='bob'");
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(store::pin_key(db, "bob", "ab12", "KEY2"));
  EXPECT_FALSE(store::pin_key(db, "bob", "AB12", "KEY3"));
  EXPECT_FALSE(store::pin_key(db, "bob", "cd34", "KEY4"));
  EXPECT_EQ(store::pinned_key(db, "bob"), "KEY1");
  EXPECT_EQ(db.query_int("SELECT count(*) FROM pinned_keys"), 1);
  EXPECT_EQ(store::pinned_key(db, "Bob"), std::nullopt);
}

TEST(ShareWraps, ReplaceIsWholeAndOrdered) {
  store::Db db = open_store();
  auto row = [](std::string id, std::uint32_t v) {
    return store::ShareWrapRow{id, v, "folder", "bob", "bob", "", "W" + id + std::to_string(v)};
  };
  store::replace_share_wraps(db, {row("s1", 2), row("s1", 1), row("s0", 5)});
  auto rows = store::share_wraps(db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].share_id + std::to_string(rows[0].version), "s05");
  EXPECT_EQ(rows[1].share_id + std::to_string(rows[1].version), "s11");
  EXPECT_EQ(rows[2].wrapped, "Ws12");
  EXPECT_EQ(rows[2].signer_username, "bob");
  EXPECT_THROW(store::replace_share_wraps(db, {row("s9", 1), row("s1", 1), row("s1", 1)}), util::Error);
  EXPECT_EQ(store::share_wraps(db).size(), 3u);
  store::replace_share_wraps(db, {row("s7", 4294967295u)});
  ASSERT_EQ(store::share_wraps(db).size(), 1u);
  EXPECT_EQ(store::share_wraps(db)[0].version, 4294967295u);
  store::replace_share_wraps(db, {});
  EXPECT_TRUE(store::share_wraps(db).empty());
}

}  // namespace
