// The store's two clock forms.
#include <gtest/gtest.h>

#include "store/clock.h"
#include "store_test_util.h"

namespace {

using namespace std::chrono;

// Pins the text the store makes from a time point, first for given times and then through the
// clock that tests can replace. Epoch text is whole seconds, empty before 1970; ISO text is UTC
// with a fraction only when there is one.
TEST(StoreClock, EpochText) {
  EXPECT_EQ(store::epoch_text(system_clock::time_point(seconds(1740823200))), "1740823200");
  EXPECT_EQ(store::epoch_text(system_clock::time_point(milliseconds(1740823200999))), "1740823200");
  EXPECT_EQ(store::epoch_text(system_clock::time_point(seconds(0))), "0");
  EXPECT_EQ(store::epoch_text(system_clock::time_point(seconds(-1))), "");
  // Rounding toward zero would turn -1 ms into second 0 and give "0", so the sign has to count
  // before the fraction is dropped.
  EXPECT_EQ(store::epoch_text(system_clock::time_point(milliseconds(-1))), "");
}

TEST(StoreClock, IsoTextWritesFractionsOnlyWhenPresent) {
  const auto base = system_clock::time_point(seconds(1740823200));  // 2025-03-01T10:00:00Z
  // Fractions come in groups of three digits, padded with zeros: 100 µs gives .000100, not .0001.
  const std::pair<system_clock::duration, const char*> cases[] = {
      {seconds(0), "2025-03-01T10:00:00+00:00"},
      {milliseconds(250), "2025-03-01T10:00:00.250+00:00"},
      {microseconds(250001), "2025-03-01T10:00:00.250001+00:00"},
      {nanoseconds(1), "2025-03-01T10:00:00.000000001+00:00"},
      {microseconds(100), "2025-03-01T10:00:00.000100+00:00"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(store::iso_text(base + d), want);
  EXPECT_EQ(store::iso_text(system_clock::time_point(seconds(-1))), "1969-12-31T23:59:59+00:00");
}

TEST(StoreClock, ReadsTheReplaceableClock) {
  test_clock::Scope<> g(1740823200);
  EXPECT_EQ(store::now_epoch(), "1740823200");
  g.clock->advance(milliseconds(250));
  EXPECT_EQ(store::now_iso(), "2025-03-01T10:00:00.250+00:00");
  g.clock->set(system_clock::time_point(seconds(-5)));
  EXPECT_EQ(store::now_epoch(), "");
}

}  // namespace
