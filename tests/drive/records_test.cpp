// The records beside the tree (held content, local files, shadows) and the adapter's pure
// helpers.
#include <gtest/gtest.h>

#include "drive/core.h"
#include "drive/fuse_linux.h"
#include "support/test_clock.h"

using namespace drive::core;
using namespace drive::tree;

namespace {

Node folder(std::string name, Ino parent, std::optional<std::string> id) {
  return Node{std::move(name), {}, FolderKind{std::move(id)}, {}, parent, 0};
}
// The default size of 3 is what a file reports while no content is held for it.
Node file(std::string name, Ino parent, std::string id = "f", std::uint64_t size = 3) {
  return Node{std::move(name), {}, FileKind{std::move(id), 4}, {}, parent, size};
}

}  // namespace

// Checks how mode and size are derived for each kind of node. Being listed in `read_only` takes
// the write bit away: 0700 becomes 0500 for folder 3, and 0600 becomes 0400 for file 6. The root
// has no id and gets 0500 without being listed.
TEST(DriveRecords, AttrModesAndSizes) {
  test_clock::Scope<> clock;
  Data d;
  d.tree.insert(kRoot, folder("", kRoot, std::nullopt));
  d.tree.insert(2, folder("rw", kRoot, "a"));
  d.tree.insert(3, folder("ro", kRoot, "b"));
  d.tree.insert(4, Node{"hint", {}, HintKind{}, {}, kRoot, 169});
  d.tree.insert(5, file("x", 2));
  d.tree.insert(6, file("y", 3));
  d.tree.read_only = {3, 6};
  // The hint keeps the 169 bytes of its node although five bytes are held for it, whereas file 5
  // reports the eight bytes held instead of its node's 3.
  d.contents.emplace(4, Content::clean(util::SecretBuffer::from_string("other"), 0));
  d.contents.emplace(5, Content::clean(util::SecretBuffer::from_string("12345678"), 0));
  struct Case {
    Ino ino;
    std::uint16_t perm;
    std::uint64_t size;
    bool is_file;
  } cases[] = {{kRoot, 0500, 0, false}, {2, 0700, 0, false}, {3, 0500, 0, false},
               {4, 0400, 169, true},    {5, 0600, 8, true},  {6, 0400, 3, true}};
  for (auto& c : cases) {
    auto a = d.attr(c.ino);
    ASSERT_TRUE(a) << c.ino;
    EXPECT_EQ(a->perm, c.perm) << c.ino;
    EXPECT_EQ(a->size, c.size) << c.ino;
    EXPECT_EQ(a->is_file, c.is_file) << c.ino;
  }
  EXPECT_FALSE(d.attr(99));
}

TEST(DriveRecords, DropIfIdleEvictAndDemote) {
  test_clock::Scope<> clock;
  Data d;
  d.tree.insert(kRoot, folder("", kRoot, "r"));
  d.tree.insert(2, file("a", kRoot));
  d.contents.emplace(2, Content::clean(util::SecretBuffer::from_string("12345"), 0));
  // Unsaved changes must keep the content in memory. Once the flag is cleared the content may go,
  // and its length of 5 is written back to the node, which started at 3; otherwise the file would
  // report its old size.
  d.contents[2].dirty = true;
  d.drop_if_idle(2);
  EXPECT_TRUE(d.contents.contains(2));
  d.contents[2].dirty = false;
  d.drop_if_idle(2);
  EXPECT_FALSE(d.contents.contains(2));
  EXPECT_EQ(d.tree.get(2)->size, 5u);

  d.contents.emplace(2, Content::clean(util::SecretBuffer::from_string("x"), 9));
  d.contents[2].dirty = true;
  // With an open handle, `evict` removes the node but keeps the content for that handle. It
  // answers whether there were unsaved changes, together with the 9 given when the content was
  // made, and clears the flag.
  d.contents[2].opens = 1;
  EXPECT_EQ(d.evict(2), (std::pair<bool, std::int64_t>{true, 9}));
  EXPECT_FALSE(d.tree.get(2));
  EXPECT_TRUE(d.contents.contains(2));
  EXPECT_FALSE(d.contents[2].dirty);

  d.tree.insert(3, file("b", kRoot));
  d.demote_shadow(3, util::SecretBuffer::from_string("ignored"));  // no shadow: nothing changes
  EXPECT_TRUE(std::holds_alternative<FileKind>(d.tree.get(3)->kind));
  EXPECT_FALSE(d.contents.contains(3));
}

TEST(DriveRecords, ReviveNamesAndHomeDir) {
  test_clock::Scope<> clock;
  Data d;
  d.tree.insert(kRoot, folder("", kRoot, std::nullopt));
  d.tree.insert(2, folder("b", kRoot, "b"));
  d.tree.insert(3, folder("Desktop drive", kRoot, "dd"));
  d.tree.insert(4, folder("a", kRoot, "a"));
  // The folder named "Desktop drive" is preferred. Without it the choice falls on "a", although
  // "b" was inserted first and has the lower number.
  EXPECT_EQ(d.home_dir(), Ino(3));
  d.tree.remove(3);
  EXPECT_EQ(d.home_dir(), Ino(4));

  d.tree.insert(10, file("report.txt", 4));
  d.tree.insert(11, file("report (2).txt", 4));
  d.tree.insert(12, file(".profile", 4));
  // The plain name and "(2)" are both taken, so the counter moves on to 3 and is placed before the
  // extension.
  d.revive(20, 4, "report.txt");
  EXPECT_EQ(d.tree.get(20)->name, "report (3).txt");
  d.revive(21, 99, ".profile");  // parent gone: into the home folder
  // A leading dot does not start an extension, so the counter goes at the end of the whole name.
  EXPECT_EQ(d.tree.get(21)->name, ".profile (2)");
  EXPECT_EQ(d.tree.get(21)->parent, Ino(4));
  EXPECT_TRUE(d.locals.contains(21));
}

TEST(DriveRecords, ContentGrowthIsCopyOnWrite) {
  test_clock::Scope<> clock;
  Content c = Content::clean(util::SecretBuffer::from_string("abc"), 0);
  // Shares the buffer as a reader in progress would. Growing must move the content to a new
  // buffer, or the snapshot would change under its reader; the added bytes are zero.
  auto snapshot = c.data;
  c.set_len(5);
  EXPECT_EQ(snapshot->view(), "abc");
  EXPECT_EQ(c.data->view(), std::string_view("abc\0\0", 5));
  c.set_len(1);
  EXPECT_EQ(c.data->view(), "a");
}

TEST(DriveAdapter, StatisticsAndNames) {
  using drive::fuse_linux::stats_for;
  // Without a known quota a fixed large total is reported. 10000 bytes round up to 3 blocks of
  // 4096, so the free count is 3 below the total, and the 7 files are added to a constant number
  // of free ones.
  auto unknown = stats_for(10000, 7, std::nullopt);
  EXPECT_EQ(unknown.blocks, 268435456u);
  EXPECT_EQ(unknown.bfree, 268435453u);
  EXPECT_EQ(unknown.files, 1000007u);
  EXPECT_EQ(unknown.ffree, 1000000u);
  // A limit of zero still reports one block.
  EXPECT_EQ(stats_for(0, 1, Space{0, 0, false}).blocks, 1u);
  // A limit of 1 MiB gives 256 blocks, but a read-only account has none free although only 10
  // bytes are used.
  auto ro = stats_for(0, 1, Space{10, 1 << 20, true});
  EXPECT_EQ(ro.blocks, 256u);
  EXPECT_EQ(ro.bfree, 0u);
  EXPECT_EQ(stats_for(0, 1, Space{4096, 3 * 4096, false}).bavail, 2u);
  // Usage above the limit gives zero free blocks; an unsigned subtraction would wrap round to a
  // huge number.
  EXPECT_EQ(stats_for(0, 1, Space{5000, 4096, false}).bfree, 0u);

  for (const char* ok : {"plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80", ""}) EXPECT_TRUE(drive::fuse_linux::valid_utf8(ok)) << ok;
  for (const char* bad : {"\xff", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(drive::fuse_linux::valid_utf8(bad));
  EXPECT_EQ(drive::fuse_linux::program(-1), "");
}

// The expected values are the Linux numbers written out, such as 39 for ENOTEMPTY and 100 for
// ENETDOWN, so a changed mapping shows up here.
TEST(DriveAdapter, ErrnoOfEveryFault) {
  EXPECT_EQ(errno_of(Fault::NotFound), 2);
  EXPECT_EQ(errno_of(Fault::Denied), 13);
  EXPECT_EQ(errno_of(Fault::Exists), 17);
  EXPECT_EQ(errno_of(Fault::NotEmpty), 39);
  EXPECT_EQ(errno_of(Fault::NotDir), 20);
  EXPECT_EQ(errno_of(Fault::IsDir), 21);
  EXPECT_EQ(errno_of(Fault::TooBig), 27);
  EXPECT_EQ(errno_of(Fault::NoSpace), 28);
  EXPECT_EQ(errno_of(Fault::Busy), 16);
  EXPECT_EQ(errno_of(Fault::Offline), 100);
  EXPECT_EQ(errno_of(Fault::Io), 5);
}
