// A real SQLCipher store file per test, opened through the store's own open function, with
// a manual clock so that stored times are known.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "store/open.h"
#include "store/store_test_util.h"
#include "support/error_of.h"

namespace offline_test {

inline constexpr std::int64_t kT0 = 1'700'000'000;

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() : clock_(kT0), db_(store::open(dir_ / "store.db", store_test::test_key())) {}

  store::Db& db() { return db_; }
  test_clock::ManualClock& clock() { return *clock_.clock; }
  const store_test::TempDir& dir() const { return dir_; }

  // Runs `fn` expecting util::Error; answers its outermost message.
 private:
  store_test::TempDir dir_;
  test_clock::Scope<> clock_;
  store::Db db_;
};

}  // namespace offline_test
