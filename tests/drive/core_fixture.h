// A drive core over the in-memory backend, with a manual clock installed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "drive/core.h"
#include "support/test_clock.h"
#include "memory_backend.h"

namespace drive_test {

using drive::core::DriveCore;
using drive::core::Fh;
using drive::tree::Ino;
using drive::tree::kRoot;

inline std::string text_of(const util::SecretBuffer& b) { return std::string(b.view()); }
inline std::string text_of(const drive::core::ReadSlice& r) { return std::string(r.view()); }
// Built from the address of the caller's characters, so the string must outlive the call that uses
// the result.
inline drive::core::Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class CoreTest : public ::testing::Test {
 protected:
  // Declared first so the manual clock is installed before the core exists and, as members are
  // destroyed in reverse, removed after it.
  test_clock::Scope<> clock_scope;
  test_clock::ManualClock& clock = *clock_scope.clock;
  // Non-owning: the core takes the backend over in SetUp, so this pointer must not be used once
  // the core is gone.
  MemoryBackend* backend = nullptr;
  std::shared_ptr<DriveCore> core;

  void SetUp() override {
    auto b = std::make_unique<MemoryBackend>();
    backend = b.get();
    // Projects (selected, shown at the root) holding doc.txt and a sub-folder.
    backend->selection = {"p"};
    backend->add_folder("p", "Projects");
    backend->add_folder("s", "Sub", "p");
    backend->add_file("f1", "doc.txt", "p", "hello", 7);
    core = DriveCore::create(std::move(b));
    // A false result means success. Rebuilding under "s1" lets a later rebuild_if_changed skip
    // loading until the backend's stamp differs.
    ASSERT_FALSE(core->rebuild_with("s1"));
  }

  Ino ino_of(Ino parent, const std::string& name) {
    auto r = core->lookup(parent, name);
    EXPECT_TRUE(r) << name;
    return r ? r->first : 0;
  }
  std::string read_all(Fh fh) { return text_of(*core->read(fh, 0, 1 << 20)); }
  // Creates `name` in `parent`, writes `content` and closes it.
  Ino write_new(Ino parent, const std::string& name, const std::string& content) {
    auto c = core->create(parent, name);
    EXPECT_TRUE(c) << name;
    auto [ino, fh, attr] = *c;
    EXPECT_TRUE(core->write(fh, 0, bytes_of(content)));
    // Closing sends nothing to the backend; the content waits for a commit_after.
    core->release(fh);
    return ino;
  }
  // Waits add up across calls: 1900ms commits nothing, a further 100ms reaches the two quiet
  // seconds and returns 1.
  std::size_t commit_after(std::chrono::milliseconds wait, bool force = false) {
    clock.advance(wait);
    return core->commit_due(clock.steady_now(), force);
  }
};

}  // namespace drive_test
