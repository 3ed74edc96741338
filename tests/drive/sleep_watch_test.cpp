// The sleep watcher against a real dbus-daemon of the test's own, with a small login
// manager in this process that owns "org.freedesktop.login1", answers the user's "Display"
// and sends the signals.
#include "drive/sleep_watch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/fake_login_manager.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The path the fake login manager gives as the user's session; the same signals from another
// session's path must not detach.
constexpr const char* kSession = "/org/freedesktop/login1/session/c2";
using test_bus::FakeLoginManager;

// What the watcher did, counted from its own thread.
struct Probe {
  // Guards every field below, since the hooks run on the watcher's thread while the test reads and
  // changes them.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  int handled = 0, reads = 0, detaches = 0;
  // Only "1" asks for a detach in these tests; "0" and an unset value both mean no.
  std::optional<std::string> setting = "1";

  drive::SleepHooks hooks() {
    drive::SleepHooks h;
    h.detach_sleep_setting = [this] {
      std::lock_guard l(mu);
      ++reads;
      return setting;
    };
    h.detach_all = [this] {
      std::lock_guard l(mu);
      ++detaches;
    };
    h.ready = [this] {
      std::lock_guard l(mu);
      ready = true;
      cv.notify_all();
    };
    // Also called for signals that lead to no detach. Cases expecting zero rely on this, as they
    // would otherwise have nothing to wait for.
    h.handled = [this] {
      std::lock_guard l(mu);
      ++handled;
      cv.notify_all();
    };
    return h;
  }
  // A failed assertion leaves only this helper, and the calling test goes on.
  void wait_ready() {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return ready; })) << "the watcher never subscribed";
  }
  // Sends one signal and answers how many detaches it caused, once the watcher handled it.
  int detaches_from(const std::function<void()>& send) {
    // Both counts are taken before sending, so a signal handled at once is still noticed. The lock
    // is released before `send` because the hooks need it. Signals must go out one at a time, or
    // their detaches would be counted together.
    int seen, before;
    {
      std::lock_guard l(mu);
      seen = handled;
      before = detaches;
    }
    send();
    std::unique_lock l(mu);
    // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return handled > seen; })) << "signal never handled";
    return detaches - before;
  }
};

using test_support::TempDir;

// Builds the body of a PropertiesChanged signal: the interface, the changed properties, and a null
// that GLib turns into an empty list of invalidated names.
GVariant* locked_hint(bool value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(value));
  return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
}

// The same shape with a different property that is also true, to show that the watcher goes by the
// property's name and not just by a true value.
GVariant* other_property() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(TRUE));
  return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
}

TEST(SleepWatch, LockOfTheUsersSessionSleepAndLockedHintDetachWhenAsked) {
  TempDir dir;
  test_bus::PrivateBus bus(dir.path());
  FakeLoginManager login(bus.address(), kSession);
  Probe probe;
  drive::start_sleep_watcher(bus.address(), probe.hooks());
  probe.wait_ready();

  constexpr const char* kManager = "org.freedesktop.login1.Manager";
  constexpr const char* kSess = "org.freedesktop.login1.Session";
  constexpr const char* kProps = "org.freedesktop.DBus.Properties";
  constexpr const char* kOther = "/org/freedesktop/login1/session/c7";
  constexpr const char* kRoot = "/org/freedesktop/login1";
  struct Case {
    const char* what;
    const char* path;
    const char* iface;
    const char* member;
    // A function rather than a finished value, so each body is built only when its case is sent.
    std::function<GVariant*()> body;
    std::optional<std::string> setting;
    int detaches;
  };
  // All cases run in order against one watcher, so none may leave a state that affects the next.
  // After "about to sleep" has detached once, for example, "session locked hint" must still detach
  // again.
  const std::vector<Case> cases = {
      {"lock of the user's session", kSession, kSess, "Lock", [] { return (GVariant*)nullptr; }, "1", 1},
      {"lock of another session", kOther, kSess, "Lock", [] { return (GVariant*)nullptr; }, "1", 0},
      {"about to sleep", kRoot, kManager, "PrepareForSleep", [] { return g_variant_new("(b)", TRUE); }, "1", 1},
      {"woken up", kRoot, kManager, "PrepareForSleep", [] { return g_variant_new("(b)", FALSE); }, "1", 0},
      {"sleep with a body that is no boolean", kRoot, kManager, "PrepareForSleep",
       [] { return g_variant_new("(s)", "yes"); }, "1", 0},
      {"sleep while the user did not ask", kRoot, kManager, "PrepareForSleep",
       [] { return g_variant_new("(b)", TRUE); }, "0", 0},
      {"sleep with the setting unset", kRoot, kManager, "PrepareForSleep", [] { return g_variant_new("(b)", TRUE); },
       std::nullopt, 0},
      {"session locked hint", kSession, kProps, "PropertiesChanged", [] { return locked_hint(true); }, "1", 1},
      {"session unlocked hint", kSession, kProps, "PropertiesChanged", [] { return locked_hint(false); }, "1", 0},
      {"other property changed", kSession, kProps, "PropertiesChanged", other_property, "1", 0},
      {"locked hint of another session", kOther, kProps, "PropertiesChanged", [] { return locked_hint(true); }, "1", 0},
      {"another member", kRoot, kManager, "SessionNew",
       [] { return g_variant_new("(so)", "c9", "/org/freedesktop/login1/session/c9"); }, "1", 0},
  };
  for (const auto& c : cases) {
    {
      // Changed before the signal goes out and under the lock; the watcher is not restarted, so it
      // has to read the setting afresh while handling the signal.
      std::lock_guard l(probe.mu);
      probe.setting = c.setting;
    }
    EXPECT_EQ(probe.detaches_from([&] { login.emit(c.path, c.iface, c.member, c.body()); }), c.detaches) << c.what;
  }
}

// With "/" as the session path there is no session to follow. A Lock sent from "/" itself must
// therefore not count, even though it equals the path that was answered, while the sleep signal
// still detaches.
TEST(SleepWatch, WithoutAGraphicalSessionOnlySleepCounts) {
  TempDir dir;
  test_bus::PrivateBus bus(dir.path());
  FakeLoginManager login(bus.address(), "/");
  Probe probe;
  drive::start_sleep_watcher(bus.address(), probe.hooks());
  probe.wait_ready();
  EXPECT_EQ(probe.detaches_from([&] { login.emit("/", "org.freedesktop.login1.Session", "Lock", nullptr); }), 0);
  EXPECT_EQ(probe.detaches_from([&] {
    login.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
               g_variant_new("(b)", TRUE));
  }),
            1);
}

TEST(SleepWatch, NoLoginManagerStillWatchesAndABusThatGoesAwayEndsIt) {
  TempDir dir;
  // Declared outside the inner block so that it is still alive when the bus is destroyed and the
  // watcher sees its connection close.
  Probe probe;
  {
    test_bus::PrivateBus bus(dir.path());
    drive::start_sleep_watcher(bus.address(), probe.hooks());
    probe.wait_ready();  // no "Display" to read: no session path, the subscription still stands
  }
  // The bus is gone: the watcher's loop ends on the closed connection (nothing to observe but
  // that this test finishes without the thread touching freed state).
  drive::start_sleep_watcher("unix:path=" + (dir.path() / "nothing-here").string(), probe.hooks());
}

}  // namespace
