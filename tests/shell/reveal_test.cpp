// Revealing a file against a real dbus-daemon of our own (no service directories, so
// nothing is ever activated) with a small file manager service in this process.
#include "shell/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/shell.h"
#include "support/private_bus.h"
#include "util/error.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// org.freedesktop.FileManager1 on the bus, served from a thread of its own; records each
// ShowItems call, and answers with an error when told to.
class FakeFileManager {
 public:
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  // Returns once the service owns its name or setup has failed, so a caller can send requests at
  // once. The destructor does not run when a constructor throws, so the failure path joins the
  // thread itself; destroying a joinable std::thread would end the process.
  FakeFileManager(const std::string& address, bool fail) : fail_(fail) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_; });
    if (!error_.empty()) {
      l.unlock();
      thread_.join();
      throw util::Error(error_);
    }
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    // The join has to finish before the members are destroyed, because the thread still uses them.
    // The thread also closes its connection on the way out, which frees the bus name for the next
    // FakeFileManager.
    thread_.join();
  }
  // Returns a copy made under the lock, since the service thread may be appending.
  std::vector<Call> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers method calls in the context that was the thread's default when the object was
    // registered, so this has to precede the registration below.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    // A connection of its own, not the process-wide shared one. The message bus flag makes GDBus
    // send the Hello that a bus demands before any other call.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
        "<arg type='s' name='StartupId' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    // The lambda captures nothing, so that it converts to a C function pointer; the object arrives
    // through the user data. It does not look at the method name because the XML above declares
    // just one.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer p) {
          auto* self = static_cast<FakeFileManager*>(p);
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          // `as` yields an iterator that has to be freed, while `&s` only borrows text from
          // params. The strings are therefore copied into the Call.
          g_variant_get(params, "(as&s)", &it, &startup);
          Call call;
          const gchar* uri = nullptr;
          while (g_variant_iter_next(it, "&s", &uri)) call.uris.push_back(uri);
          g_variant_iter_free(it);
          call.startup_id = startup;
          {
            // Recorded before the reply is sent, so a client that has its answer will find the
            // call in calls().
            std::lock_guard l(self->mu_);
            self->calls_.push_back(call);
          }
          if (self->fail_)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
          else
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested, so nobody can find the name owned and
    // the object missing. An id of 0 means failure, and a null bus skips the registration.
    bool ok = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                       &vtable, this, nullptr, &err) > 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      guint32 answer = 0;
      if (r) g_variant_get(r, "(u)", &answer), g_variant_unref(r);
      ok = answer == 1;  // the primary owner
    }
    {
      std::lock_guard l(mu_);
      // err is null when the request itself went through but answered something other than 1,
      // hence the second text.
      if (!ok) error_ = std::string("fake file manager: ") + (err ? err->message : "name not owned");
      ready_ = true;
    }
    cv_.notify_all();
    // The message was copied into error_ above, so the error can be freed.
    g_clear_error(&err);
    if (ok) g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx);
  }

  bool fail_;
  // Created on the service thread and used by the destructor on the test's thread; the
  // constructor's wait for ready_ puts the two in order.
  GMainLoop* loop_ = nullptr;
  // Started in the constructor's body, when the members declared after it are already initialised.
  std::thread thread_;
  // Guards ready_, error_ and calls_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::string error_;
  std::vector<Call> calls_;
};

TEST(Reveal, FileUrisAreAbsoluteAndEscaped) {
  EXPECT_EQ(shell::file_uri("/var/log/app.log"), "file:///var/log/app.log");
  EXPECT_EQ(shell::file_uri("/tmp/my logs/a#b.log"), "file:///tmp/my%20logs/a%23b.log");
  EXPECT_EQ(shell::folder_uri("/tmp/my logs/a#b.log"), "file:///tmp/my%20logs/");
  EXPECT_EQ(shell::folder_uri("/app.log"), "file:///");
  EXPECT_THROW(shell::file_uri("relative/app.log"), util::Error);
}

TEST(Reveal, AsksTheFileManagerOrOpensTheFolderOnce) {
  TempDir dir;
  test_bus::PrivateBus bus(dir.path());
  // Neither the folder nor the file is created: the URIs are made from the path alone.
  fs::path log = dir.path() / "my logs" / "app.log";
  std::string uri = shell::file_uri(log);
  std::string folder = shell::folder_uri(log);
  enum class Peer { FileManager, FailingFileManager, NoService, NoBus };
  struct Case {
    Peer peer;
    std::size_t show_calls;
    std::vector<std::string> opened;
  };
  // A failing file manager is asked once, not again, and then the folder is opened once. The fake
  // lives for one pass of the loop, so NoService finds the name free again.
  const std::vector<Case> cases = {
      {Peer::FileManager, 1, {}},
      {Peer::FailingFileManager, 1, {folder}},
      {Peer::NoService, 0, {folder}},
      {Peer::NoBus, 0, {folder}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::optional<FakeFileManager> fm;
    if (c.peer == Peer::FileManager || c.peer == Peer::FailingFileManager)
      fm.emplace(bus.address(), c.peer == Peer::FailingFileManager);
    shell::RevealOptions options;
    // The NoBus address is well formed but names a socket that does not exist, so connecting is
    // what fails.
    options.bus_address = c.peer == Peer::NoBus ? "unix:path=" + (dir.path() / "no-such-socket").string() : bus.address();
    std::vector<std::string> opened;
    shell::reveal_in_file_manager(log, [&](const std::string& u) { opened.push_back(u); }, options);
    EXPECT_EQ(opened, c.opened) << i;
    if (fm) {
      auto calls = fm->calls();
      ASSERT_EQ(calls.size(), c.show_calls) << i;
      EXPECT_EQ(calls[0].uris, std::vector<std::string>{uri}) << i;
      EXPECT_EQ(calls[0].startup_id, "") << i;
    }
  }
}

// Nobody owns the file manager's name on this bus, so the opener is called, and its exception
// reaches the caller with its message unchanged.
TEST(Reveal, OpenerFailureIsTheCallersError) {
  TempDir dir;
  test_bus::PrivateBus bus(dir.path());
  shell::RevealOptions options;
  options.bus_address = bus.address();
  try {
    shell::reveal_in_file_manager(
        dir.path() / "app.log", [](const std::string&) { throw util::Error("no launcher"); }, options);
    ADD_FAILURE() << "no error";
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "no launcher");
  }
}

// The shell's own reveal goes over the session bus and falls back to its opener.
TEST(Reveal, ShellUsesTheSessionBusAndItsOpener) {
  TempDir dir;
  test_bus::PrivateBus bus(dir.path());
  // Set before the shell is constructed, so that it finds the private bus whenever it looks the
  // address up.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
  fs::path log = dir.path() / "app.log";
  shell::Shell sh(shell::ShellConfig{});
  std::vector<std::string> opened;
  sh.set_opener([&](const std::string& u) { opened.push_back(u); });

  sh.reveal_path(log);
  EXPECT_EQ(opened, std::vector<std::string>{shell::folder_uri(log)});

  opened.clear();
  // The service appears only now, for the same shell, so the earlier fallback must not be
  // remembered.
  FakeFileManager fm(bus.address(), false);
  sh.reveal_path(log);
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(fm.calls().size(), 1u);
  EXPECT_EQ(fm.calls()[0].uris, std::vector<std::string>{shell::file_uri(log)});
}

}  // namespace
