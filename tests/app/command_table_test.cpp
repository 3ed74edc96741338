/*
 * Holds the command table, the registry built from it and the stubs to one another. The table is
 * the reference: the registry must have the same names and modes, and a dispatcher over a partly
 * filled registry shows which text a caller gets for a stub and for an unknown name.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>

#include "app/commands.h"
#include "app/services_root.h"
#include "ipc/task_pool.h"

namespace {

TEST(CommandTable, ListsEveryCommandOnceWithItsMode) {
  auto table = app::command_table();
  EXPECT_EQ(table.size(), 193u);
  std::set<std::string_view> names;
  std::size_t async = 0;
  for (const auto& c : table) {
    // insert reports false for a name already in the set, so a duplicate fails here by name.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    if (c.mode == ipc::Mode::Async) ++async;
  }
  // 36 asynchronous commands, plus the encrypt-insert of local files, which streams up to
  // 600 MiB, and the four decryptions of messages and attachments, which can take seconds,
  // and so run off the main loop.
  EXPECT_EQ(async, 41u);
  EXPECT_EQ(app::find_command("crypto_decrypt_text")->mode, ipc::Mode::Async);
  ASSERT_NE(app::find_command("native_confirm"), nullptr);
  EXPECT_EQ(app::find_command("native_confirm")->mode, ipc::Mode::Async);
  EXPECT_EQ(app::find_command("store_open")->mode, ipc::Mode::Sync);
  // Lookup is case-sensitive and gives null for an unknown name.
  EXPECT_EQ(app::find_command("Store_open"), nullptr);
}

// Checked in both directions: each listed command is registered with its mode, and no registered
// name is missing from the list.
TEST(CommandTable, RegistryKnowsExactlyTheListedNamesWithTheirModes) {
  ipc::Registry r = app::build_registry();
  std::set<std::string> listed;
  for (const auto& c : app::command_table()) {
    listed.insert(std::string(c.name));
    const auto* e = r.find(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->mode, c.mode) << c.name;
  }
  for (const auto& n : r.names()) EXPECT_TRUE(listed.count(n)) << "not a listed command: " << n;
}

TEST(CommandTable, StubsAndUnknownNamesAnswerTheirTexts) {
  ipc::Registry r;
  // Registered before the stubs are added, so the test shows that they fill only the gaps.
  r.add("device_name", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json { return "real"; });
  app::add_missing_command_stubs(r);
  // A later registration replaces a stub; registering a real command twice is refused.
  r.add("store_usage", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json { return 1; });
  EXPECT_THROW(r.add("device_name", ipc::Mode::Sync, [](ipc::Call&) -> nlohmann::ordered_json { return 0; }), util::Error);

  util::NullEvents events;
  // Locals are destroyed in reverse, so the dispatcher and the pool go before the services, and
  // the events last.
  app::ServicesRoot root(events);
  ipc::TaskPool tasks("t", 2);
  ipc::Dispatcher d(r, root.services(), tasks);
  // The name with a trailing space is quoted unchanged, hence the two spaces in its answer.
  struct Case {
    const char* name;
    bool ok;
    nlohmann::ordered_json value;
  } cases[] = {
      {"device_name", true, "real"},
      {"store_usage", true, 1},
      {"smtp_send", false, "smtp_send is not available in this build"},
      {"Store_open", false, "Command Store_open not found"},
      {"store_open ", false, "Command store_open  not found"},
  };
  for (const auto& c : cases) {
    auto a = d.call(c.name, nlohmann::ordered_json::object());
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.value, c.value) << c.name;
  }
}

}  // namespace
