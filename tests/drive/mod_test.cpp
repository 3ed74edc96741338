// The drive's lock and detach hooks without a mount: the resume label and the background
// detach's event.
#include <gtest/gtest.h>

#include <mutex>

#include "drive/mod.h"
#include "util/events.h"

namespace {

// Keeps what is sent to everyone, in order, and drops what is addressed to one receiver. The mutex
// is needed because a background detach may send while the test's own thread is running.
struct RecordingEvents final : util::Events {
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(m);
    sent.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

// Only the label differs between tests; the path does not exist and the pointers are null, so no
// mount is involved.
drive::Attached attached(const std::string& label) {
  return drive::Attached{label, "/nonexistent", nullptr, nullptr, 0, nullptr};
}

// The app only borrows both objects, so they have to outlive a detach still running in the
// background.
drive::App app_of(drive::DriveState& state, util::Events& events) {
  drive::App a;
  a.drive = &state;
  a.events = &events;
  return a;
}

}  // namespace

TEST(DriveLock, RemembersTheLabelAndDetachesInTheBackground) {
  drive::DriveState state;
  RecordingEvents events;
  state.attached = attached("alice");
  drive::lock(app_of(state, events));
  EXPECT_FALSE(state.attached);
  // The event is sent in the background, so `sent` may be read without its lock only after this
  // wait.
  drive::wait_detached();
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].first, "quorvelle://drive-state");
  EXPECT_EQ(events.sent[0].second, false);
  EXPECT_EQ(drive::take_resume_label(), "alice");
  EXPECT_EQ(drive::take_resume_label(), std::nullopt);  // taken once
}

TEST(DriveLock, LockWithoutDriveKeepsTheLabelAndDetachAllForgetsIt) {
  drive::DriveState state;
  RecordingEvents events;
  state.attached = attached("alice");
  drive::lock(app_of(state, events));
  drive::lock(app_of(state, events));  // nothing attached: no event, the label stays
  drive::wait_detached();
  EXPECT_EQ(events.sent.size(), 1u);
  // Nothing is attached by now, so this sends no event and only clears the label kept from the
  // first lock.
  drive::detach_all(app_of(state, events));
  EXPECT_EQ(drive::take_resume_label(), std::nullopt);
  EXPECT_EQ(events.sent.size(), 1u);
}

// Two detaches must give two events by the time `detach_all` returns, without a call to
// `wait_detached`.
TEST(DriveLock, NextDetachWaitsForTheBackgroundOne) {
  drive::DriveState state;
  RecordingEvents events;
  state.attached = attached("alice");
  drive::lock(app_of(state, events));
  state.attached = attached("bob");
  drive::detach_all(app_of(state, events));  // waits for the first detach's event, then sends its own
  std::lock_guard l(events.m);
  ASSERT_EQ(events.sent.size(), 2u);
}
