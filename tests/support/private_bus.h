// A private message bus for tests: dbus-daemon with a configuration that allows everything
// on it and knows no activatable services, so nothing is ever started behind the test.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/error.h"

namespace test_bus {

// Runs the daemon as a child process for the life of the object, with its socket in the directory
// given to the constructor, which has to exist already.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    std::filesystem::path conf = dir / "bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir.string()
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    GError* err = nullptr;
    // --nofork keeps the daemon as the direct child, the process the destructor can kill.
    proc_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err, "dbus-daemon", "--config-file",
                             conf.c_str(), "--nofork", "--nopidfile", "--print-address", nullptr);
    if (!proc_) throw util::Error(std::string("dbus-daemon: ") + (err ? err->message : "?"));
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
    // unix:dir leaves the socket's name to the daemon, so the address must be read back; this
    // blocks until a line or the end of output arrives.
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, &err);
    g_object_unref(out);
    if (!line) throw util::Error("dbus-daemon printed no address");
    address_ = line;
    g_free(line);
  }
  ~PrivateBus() {
    g_subprocess_force_exit(proc_);
    // Waiting after the kill means the daemon is gone before the caller removes its directory.
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }
  const std::string& address() const { return address_; }

 private:
  GSubprocess* proc_ = nullptr;
  std::string address_;
};

}  // namespace test_bus
