// The sleep watcher: one thread per process that hears the desktop's login manager on the
// system bus and detaches the drive when the machine is about to sleep or the user's
// graphical session locks, if the user asked for that ("drive_detach_sleep" is "1").
//
// It keeps running while no drive is attached (a trigger then finds nothing to detach), and
// ends only with the bus connection. It takes no lock while it waits, writes no log line,
// and every failure (no bus, no login manager, a message it can't read) is swallowed: the
// drive then simply does not react to sleep or session lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace drive {

struct SleepHooks {
  // The value of the setting "drive_detach_sleep" (none when unset or unreadable).
  std::function<std::optional<std::string>()> detach_sleep_setting;
  // The forced detach of every drive (drive::detach_all with the app's state and events).
  std::function<void()> detach_all;
  // Tests only: told once the subscription stands, and after every message handled.
  std::function<void()> ready;
  std::function<void()> handled;
};

// Starts the watcher on the system bus the first time it is called in the process (the
// attach calls it after every successful attach); later calls do nothing.
void watch_sleep(SleepHooks hooks);

// Starts a watcher on the bus at `address` (tests use a private bus). The thread is never
// joined; it ends when the bus connection closes.
void start_sleep_watcher(std::string address, SleepHooks hooks);

}  // namespace drive
