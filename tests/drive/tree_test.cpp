#include <gtest/gtest.h>

#include <random>

#include "drive/tree.h"
#include "util/error.h"
#include "support/test_clock.h"

using namespace drive::tree;

namespace {

Node folder_node(std::string name, Ino parent, std::optional<std::string> id = "x") {
  return Node{std::move(name), {}, FolderKind{std::move(id)}, {}, parent, 0};
}
Node file_node(std::string name, Ino parent) { return Node{std::move(name), {}, FileKind{"f", 1}, {}, parent, 3}; }

Tree small_tree() {
  Tree t;
  t.insert(kRoot, folder_node("", kRoot, std::nullopt));
  t.insert(2, folder_node("Folder", kRoot));
  t.insert(3, folder_node("Sub", 2));
  t.insert(4, file_node("file.txt", 3));
  t.insert(5, file_node("Report.txt", 2));
  return t;
}

std::vector<std::string> names_of(const Tree& t, Ino ino) {
  std::vector<std::string> out;
  for (Ino c : t.get(ino)->children) out.push_back(t.get(c)->name);
  return out;
}

// What `lookup` answers by definition: the first child in list order with that exact name.
std::optional<Ino> first_listed(const Tree& t, Ino parent, std::string_view name) {
  const Node* p = t.get(parent);
  if (!p) return std::nullopt;
  for (Ino c : p->children)
    if (const Node* n = t.get(c); n && n->name == name) return c;
  return std::nullopt;
}

}  // namespace

TEST(DriveTree, LookupFollowsEveryEdit) {
  Tree t = small_tree();
  t.reparent(5, 2, "Summary.txt");  // rename in place
  EXPECT_FALSE(t.lookup(2, "Report.txt"));
  EXPECT_EQ(t.lookup(2, "Summary.txt"), Ino(5));
  t.reparent(5, 3, "Summary.txt");  // move
  EXPECT_FALSE(t.lookup(2, "Summary.txt"));
  EXPECT_EQ(t.lookup(3, "Summary.txt"), Ino(5));
  t.reparent(3, kRoot, "Moved");  // a folder moves with what it holds
  EXPECT_EQ(t.lookup(kRoot, "Moved"), Ino(3));
  EXPECT_FALSE(t.lookup(2, "Sub"));
  EXPECT_EQ(t.lookup(3, "file.txt"), Ino(4));
  t.insert(6, file_node("file.txt", 2));  // the same name in another folder
  EXPECT_EQ(t.lookup(2, "file.txt"), Ino(6));
  EXPECT_EQ(t.lookup(3, "file.txt"), Ino(4));
  t.remove(3);
  EXPECT_FALSE(t.lookup(kRoot, "Moved"));
  EXPECT_FALSE(t.lookup(3, "file.txt"));
  EXPECT_EQ(t.lookup(2, "file.txt"), Ino(6));
  // A number inserted again after its removal is found under its new name only.
  t.insert(4, file_node("again.txt", 2));
  EXPECT_EQ(t.lookup(2, "again.txt"), Ino(4));
  EXPECT_FALSE(t.lookup(2, "file.txt") == Ino(4));
  // Names match byte for byte: case, white space and Unicode forms are distinct names.
  t.insert(7, file_node("caf\xC3\xA9", 2));
  EXPECT_EQ(t.lookup(2, "caf\xC3\xA9"), Ino(7));
  for (std::string_view other : {"CAF\xC3\x89", "cafe\xCC\x81", "caf\xC3\xA9 ", "caf"}) EXPECT_FALSE(t.lookup(2, other)) << other;
}

TEST(DriveTree, SameNamedChildrenAnswerTheFirstListed) {
  Tree t = small_tree();
  t.insert(6, file_node("twin", 2));
  t.insert(7, file_node("other", 2));
  t.reparent(7, 2, "twin");  // a move does not check for a child of the same name
  EXPECT_EQ(t.lookup(2, "twin"), Ino(6));
  t.reparent(6, 2, "twin");  // moved within its folder: now listed after 7
  EXPECT_EQ(t.lookup(2, "twin"), Ino(7));
  t.remove(7);
  EXPECT_EQ(t.lookup(2, "twin"), Ino(6));
  t.reparent(6, 2, "single");
  EXPECT_FALSE(t.lookup(2, "twin"));
  EXPECT_EQ(t.lookup(2, "single"), Ino(6));
}

// Random edits of a small tree, with few names so that they collide, a number often
// inserted again (in another folder, with another child list) and child lists that name
// numbers before they have nodes: after every edit `lookup` answers what the child lists
// say.
TEST(DriveTree, LookupAgreesWithTheChildListsThroughRandomEdits) {
  constexpr Ino kCount = 9;
  const std::vector<std::string> names{"a", "b", "A", "a "};
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    Tree t;
    t.insert(kRoot, folder_node("", kRoot, std::nullopt));
    for (int step = 0; step < 40; ++step) {
      const Ino ino = 1 + pick(kCount), parent = 1 + pick(kCount);
      const std::string& name = names[pick(names.size())];
      std::string done;
      switch (pick(6)) {
        case 0:
        case 1: {
          Node n = folder_node(name, parent);
          if (pick(4) == 0)
            for (std::size_t k = pick(3); k > 0; --k) n.children.push_back(1 + pick(kCount));
          t.insert(ino, std::move(n));
          done = "insert";
          break;
        }
        case 2:
        case 3:
          t.reparent(ino, parent, name);
          done = "reparent";
          break;
        case 4:
          t.remove(ino);
          done = "remove";
          break;
        default:
          if (t.get(ino)) t.insert(ino, folder_node(t.get(ino)->name, t.get(ino)->parent));
          done = "insert again";
      }
      for (Ino f = 1; f <= kCount; ++f)
        for (auto& n : names)
          ASSERT_EQ(t.lookup(f, n), first_listed(t, f, n))
              << "seed " << seed << " step " << step << " after " << done << " of " << ino << ": folder " << f << " name '" << n << "'";
    }
  }
}

TEST(DriveTree, PathLookupRemoveReparent) {
  Tree t = small_tree();
  EXPECT_EQ(t.path(kRoot), "");
  EXPECT_EQ(t.path(99), "");
  EXPECT_EQ(t.path(4), "Folder/Sub/file.txt");
  EXPECT_EQ(t.lookup(2, "Report.txt"), Ino(5));
  EXPECT_FALSE(t.lookup(2, "report.txt"));
  EXPECT_FALSE(t.lookup(99, "x"));

  t.read_only.insert(4);
  t.reparent(3, 2, "Sub");  // same folder: moves to the end
  EXPECT_EQ(names_of(t, 2), (std::vector<std::string>{"Report.txt", "Sub"}));

  t.remove(3);
  EXPECT_FALSE(t.get(3));
  EXPECT_FALSE(t.get(4));
  EXPECT_TRUE(t.is_read_only(4));
  EXPECT_EQ(names_of(t, 2), (std::vector<std::string>{"Report.txt"}));
  EXPECT_EQ(t.folder_id(2), "x");
  EXPECT_FALSE(t.folder_id(5));
}

TEST(DriveInodes, GetAllocateAndReservation) {
  Inodes t;
  EXPECT_EQ(t.get("d:a"), Ino(2));
  EXPECT_TRUE(t.dirty);
  t.dirty = false;
  EXPECT_EQ(t.get("d:a"), Ino(2));
  EXPECT_FALSE(t.dirty);
  // Never loaded (reserved 0): every allocation marks the table.
  t.allocate();
  EXPECT_TRUE(t.dirty);

  Inodes r;
  r.reserved = 10000;
  r.next = 7951;
  r.allocate();
  EXPECT_FALSE(r.dirty);
  r.allocate();  // hands out 7952
  EXPECT_TRUE(r.dirty);
}

TEST(DriveInodes, SavedFormRoundTripsAndLoads) {
  SavedInodes s = SavedInodes::from_json(R"({"next":10,"map":{"d:a":40,"f:b":7}})");
  EXPECT_TRUE(s.disk.empty());
  EXPECT_TRUE(s.uploading.empty());
  Inodes t = Inodes::from_saved(s);
  EXPECT_EQ(t.next, 41u);
  EXPECT_EQ(t.reserved, 41u);
  EXPECT_FALSE(t.dirty);

  Inodes big;
  big.next = 1048600;
  big.map["f:x"] = 5;
  big.disk[5] = 0;
  big.uploading["x"] = 5;
  SavedInodes snap = big.snapshot_for_save();
  EXPECT_EQ(snap.next, 1052696u);
  std::string text = snap.to_json();
  EXPECT_EQ(text, R"({"next":1052696,"map":{"f:x":5},"disk":{"5":0},"uploading":{"x":5}})");
  SavedInodes back = SavedInodes::from_json(text);
  EXPECT_EQ(back.map, snap.map);
  EXPECT_EQ(back.disk, snap.disk);
  EXPECT_EQ(back.uploading, snap.uploading);

  // The array form, members in any order, unknown members ignored.
  auto arr = SavedInodes::from_json(R"([3,{"f:a":2},{"2":7}])");
  EXPECT_EQ(arr.next, 3u);
  EXPECT_EQ(arr.disk.at(2), 7);
  auto reordered = SavedInodes::from_json(R"({"other":1,"map":{},"next":5})");
  EXPECT_EQ(reordered.next, 5u);
}

TEST(DriveInodes, SavedFormRejects) {
  for (const char* bad : {R"({"map":{}})", R"({"next":1})", R"({"next":1,"next":2,"map":{}})", R"({"next":"x","map":{}})",
                          "not json"}) {
    EXPECT_THROW(SavedInodes::from_json(bad), util::Error) << bad;
  }
}

TEST(DriveNames, CleanUniqueScratch) {
  EXPECT_EQ(clean_name("   "), "unnamed");
  EXPECT_EQ(clean_name("a/b"), "a_b");
  EXPECT_EQ(clean_name(".."), "_..");
  EXPECT_EQ(clean_name("."), "_.");
  EXPECT_EQ(clean_name("\xE2\x80\x83 x \xC2\xA0"), "x");  // em space and no-break space
  EXPECT_EQ(clean_name(std::string("a\0b", 3)), "a_b");
  // A name another member of a share chose is shown as one plain name: what a file manager or
  // a shell reads is what the user sees.
  EXPECT_EQ(clean_name("a\nb\r.txt"), "ab.txt");
  EXPECT_EQ(clean_name("\x1b[31mred\x7f"), "[31mred");
  EXPECT_EQ(clean_name("photo\xE2\x80\xAEgnp.desktop"), "photognp.desktop");  // U+202E
  EXPECT_EQ(clean_name("\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xC2\x85\xE2\x80\xA8"), "x");  // isolates, RLM, NEL, LS
  EXPECT_EQ(clean_name("\xE2\x80\xAE"), "unnamed");
  EXPECT_EQ(clean_name("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt"), "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt");  // Hebrew stays
  // The mount's own trash folders are never a stored name: a file manager would move what
  // the user deletes into a folder someone else may share.
  EXPECT_EQ(clean_name(".Trash"), "_.Trash");
  EXPECT_EQ(clean_name(".Trash-1000"), "_.Trash-1000");
  EXPECT_EQ(clean_name(" .Trash-0 "), "_.Trash-0");
  EXPECT_EQ(clean_name(".Trashcan"), ".Trashcan");
  // At most 255 bytes (the mount's name limit; the kernel refuses a whole listing holding a
  // name over 1024), cut at whole characters with a short extension kept.
  EXPECT_EQ(clean_name(std::string(1100, 'x') + ".txt"), std::string(251, 'x') + ".txt");
  std::string e300;
  for (int i = 0; i < 150; ++i) e300 += "\xC3\xA9";  // 300 bytes of é
  EXPECT_EQ(clean_name(e300 + ".pdf"), e300.substr(0, 250) + ".pdf");
  EXPECT_EQ(clean_name("x" + e300), "x" + e300.substr(0, 254));  // odd cut: the last whole é
  EXPECT_EQ(clean_name("a." + std::string(300, 'y')), "a." + std::string(253, 'y'));  // a long "extension" is cut
  EXPECT_EQ(clean_name(std::string(255, 'z')), std::string(255, 'z'));

  TakenNames taken;
  EXPECT_EQ(unique_name("a.txt", taken), "a.txt");
  EXPECT_EQ(unique_name("a.txt", taken), "a (2).txt");
  EXPECT_EQ(unique_name("a.txt", taken), "a (3).txt");
  // A name that a copy would get, given before that copy comes, is skipped by it; a lower
  // number is never given again.
  EXPECT_EQ(unique_name("a (5).txt", taken), "a (5).txt");
  EXPECT_EQ(unique_name("a (4).txt", taken), "a (4).txt");
  EXPECT_EQ(unique_name("a.txt", taken), "a (6).txt");
  EXPECT_EQ(unique_name("a (4).txt", taken), "a (4) (2).txt");
  EXPECT_EQ(unique_name(".bashrc", taken), ".bashrc");
  EXPECT_EQ(unique_name(".bashrc", taken), ".bashrc (2)");
  EXPECT_EQ(unique_name("notes.", taken), "notes.");
  EXPECT_EQ(unique_name("notes.", taken), "notes (2).");
  EXPECT_EQ(unique_name("A.txt", taken), "A.txt");
  // Two long names alike stay apart and within the limit.
  const std::string long_name = clean_name(std::string(400, 'L') + ".odt");
  EXPECT_EQ(unique_name(long_name, taken), long_name);
  EXPECT_EQ(unique_name(long_name, taken), std::string(247, 'L') + " (2).odt");
  // A long "extension" is no extension: the number ends the name, and each one is new.
  const std::string long_ext = "a." + std::string(253, 'y');
  EXPECT_EQ(unique_name(long_ext, taken), long_ext);
  EXPECT_EQ(unique_name(long_ext, taken), long_ext.substr(0, 251) + " (2)");
  EXPECT_EQ(unique_name(long_ext, taken), long_ext.substr(0, 251) + " (3)");

  struct Case {
    const char* name;
    bool scratch;
  } cases[] = {{"Report.DOCX~", true},   {"~$report.docx", true}, {"report.docx", false}, {"vault.kdbx.tmp", true},
               {".~lock.a.odt#", true},  {"Thumbs.db", true},     {".DS_Store", true},    {"x.swp", true},
               {".goutputstream-ab", true}, {"a.qvdoc.1", true},  {"", false},            {"notes.txt", false}};
  for (auto& c : cases) EXPECT_EQ(is_scratch_name(c.name), c.scratch) << c.name;
}

TEST(DriveNames, CreatedAtTimes) {
  using namespace std::chrono;
  EXPECT_EQ(parse_created_at("2024-05-01 12:00:00"), system_clock::from_time_t(1714564800));
  EXPECT_EQ(parse_created_at("2024-05-01T14:00:00+02:00"), system_clock::from_time_t(1714564800));
  EXPECT_EQ(parse_created_at("2024-05-01T12:00:00.5Z"), system_clock::from_time_t(1714564800) + milliseconds(500));
  EXPECT_EQ(parse_created_at("yesterday"), WallTime{});
}

// Service dates beyond the clock's span (about 1677-2262) are clamped, never wrapped: the
// order of times stays right and a later conversion to whole seconds cannot overflow.
TEST(DriveNames, CreatedAtTimesOutsideTheClockRangeAreClamped) {
  using namespace std::chrono;
  const WallTime latest = parse_created_at("9999-12-31T23:59:59.999Z");
  const WallTime earliest = parse_created_at("0000-01-01 00:00:00");
  EXPECT_GT(latest, parse_created_at("2262-04-11T00:00:00Z"));
  EXPECT_LT(earliest, parse_created_at("1677-09-22T00:00:00Z"));
  for (const char* late : {"2262-04-12T00:00:00Z", "2300-01-01 00:00:00", "9999-12-31T23:59:59-23:59"})
    EXPECT_EQ(parse_created_at(late), latest) << late;
  for (const char* early : {"1677-09-21T00:00:00Z", "1015-06-01 12:00:00", "0001-01-01T00:00:00+23:59"})
    EXPECT_EQ(parse_created_at(early), earliest) << early;
  for (WallTime t : {latest, earliest}) {
    auto secs = floor<seconds>(t.time_since_epoch());
    EXPECT_LT(abs(duration_cast<nanoseconds>(t.time_since_epoch() - secs).count()), 1000000000);
  }
}

namespace {

struct Inputs {
  std::vector<FolderIn> folders;
  std::vector<FileIn> files;
};

FileIn file_in(std::string id, std::string name, std::optional<std::string> parent) {
  return FileIn{std::move(id), std::move(name), "2024-05-01 12:00:00", std::move(parent), 5, 1, false};
}

std::vector<std::string> root_names(const Tree& t) { return names_of(t, kRoot); }

}  // namespace

TEST(DriveBuild, WholeDriveShowsTopLevelMinusVaultAndNotes) {
  test_clock::Scope<> clock;
  Inputs in;
  in.folders = {{"v", "Vault", std::nullopt, std::nullopt, false},
                {"n", "Notes", std::nullopt, std::string("notesRoot"), false},
                {"b", "b", std::nullopt, std::nullopt, false},
                {"vs", "inner", std::string("v"), std::nullopt, false}};
  in.files = {file_in("f1", "C.txt", std::nullopt), file_in("f2", "a.txt", std::nullopt), file_in("f3", "B.txt", std::nullopt),
              file_in("f4", "secret", std::string("v"))};
  Inodes inodes;
  Tree t = build_tree(in.folders, in.files, {""}, inodes);
  EXPECT_EQ(root_names(t), (std::vector<std::string>{"b", "a.txt", "B.txt", "C.txt"}));
  EXPECT_EQ(std::get<FolderKind>(t.get(kRoot)->kind).id, "");
  // A file time read as UTC.
  Ino f = *t.lookup(kRoot, "a.txt");
  EXPECT_EQ(t.get(f)->mtime, std::chrono::system_clock::from_time_t(1714564800));
}

TEST(DriveBuild, SelectionsAndHint) {
  test_clock::Scope<> clock;
  std::vector<FolderIn> folders = {{"p", "Projects", std::nullopt, std::nullopt, false},
                                   {"s", "Sub", std::string("p"), std::nullopt, false},
                                   {"q", "Other", std::nullopt, std::nullopt, true}};
  std::vector<FileIn> files = {file_in("f1", "a.txt", std::string("p")), file_in("f2", "a.txt", std::string("p")),
                               file_in("f3", "in sub", std::string("s"))};
  {
    Inodes inodes;
    Tree one = build_tree(folders, files, {"p"}, inodes);
    EXPECT_EQ(root_names(one), (std::vector<std::string>{"Sub", "a.txt", "a (2).txt"}));
    Inodes inodes2;
    Tree nested = build_tree(folders, files, {"p", "s"}, inodes2);
    EXPECT_EQ(root_names(nested), root_names(one));
    EXPECT_EQ(inodes.map, inodes2.map);
  }
  {
    Inodes inodes;
    Tree ro = build_tree(folders, files, {"q"}, inodes);
    EXPECT_TRUE(ro.is_read_only(kRoot));
    Tree two = build_tree(folders, files, {"q", "p"}, inodes);
    EXPECT_EQ(root_names(two), (std::vector<std::string>{"Other", "Projects"}));
    EXPECT_FALSE(two.folder_id(kRoot));
    EXPECT_TRUE(two.is_read_only(*two.lookup(kRoot, "Other")));
  }
  {
    Inodes inodes;
    Tree hint = build_tree(folders, files, {"nope"}, inodes);
    ASSERT_EQ(root_names(hint), (std::vector<std::string>{std::string(kHintName)}));
    Ino h = *hint.lookup(kRoot, kHintName);
    EXPECT_EQ(hint.get(h)->size, 169u);
    EXPECT_EQ(kHintText.size(), 169u);
    EXPECT_EQ(inodes.map.at("hint"), h);
  }
}

TEST(DriveBuild, FolderBeforeFileOfSameNameAndCycles) {
  test_clock::Scope<> clock;
  std::vector<FolderIn> folders = {{"p", "P", std::nullopt, std::nullopt, false},
                                   {"d", "a.txt", std::string("p"), std::nullopt, false},
                                   {"c1", "c1", std::string("c2"), std::nullopt, false},
                                   {"c2", "c2", std::string("c1"), std::nullopt, false}};
  std::vector<FileIn> files = {file_in("f", "a.txt", std::string("p")), file_in("g", "ab", std::string("p")),
                               file_in("h", "a", std::string("p"))};
  Inodes inodes;
  Tree t = build_tree(folders, files, {"p"}, inodes);
  EXPECT_EQ(root_names(t), (std::vector<std::string>{"a.txt", "a", "a (2).txt", "ab"}));
  Tree cyc = build_tree(folders, files, {"c1"}, inodes);
  EXPECT_TRUE(cyc.lookup(kRoot, kHintName));
}

TEST(DriveMarks, ViewOnlyInheritanceAndSharedWithMe) {
  std::vector<FolderIn> folders = {{"top", "Top", std::nullopt, std::nullopt, false},
                                   {"mid", "Mid", std::string("top"), std::nullopt, false},
                                   {"low", "Low", std::string("mid"), std::nullopt, false},
                                   {"free", "Free", std::nullopt, std::nullopt, false}};
  std::vector<FileIn> files = {file_in("a", "a", std::string("low")), file_in("b", "b", std::string("free")),
                               file_in("c", "c", std::string("shared-files"))};
  auto shares = nlohmann::ordered_json::parse(
      R"({"folders":{"mid":{"writable":false},"free":{"writable":"no"}},"files":{"b":{"writable":false}}})");
  mark_for_drive(shares, folders, files);
  EXPECT_FALSE(folders[0].view_only);
  EXPECT_TRUE(folders[1].view_only);
  EXPECT_TRUE(folders[2].view_only);
  EXPECT_FALSE(folders[3].view_only);
  EXPECT_TRUE(files[0].read_only);
  EXPECT_TRUE(files[1].read_only);
  EXPECT_FALSE(files[2].read_only);
  ASSERT_EQ(folders.size(), 5u);
  EXPECT_EQ(folders[4].id, "shared-files");
  EXPECT_EQ(folders[4].name, "Files shared with me");

  test_clock::Scope<> clock;
  Inodes inodes;
  Tree t = build_tree(folders, files, {""}, inodes);
  auto shared = t.lookup(kRoot, "Files shared with me");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(t.is_locked(*shared));
  EXPECT_TRUE(t.lookup(*shared, "c"));
  Ino low = *t.lookup(*t.lookup(*t.lookup(kRoot, "Top"), "Mid"), "Low");
  EXPECT_TRUE(t.is_read_only(low));

  // Null sharing settings: nothing view-only, no pseudo-folder without such files.
  std::vector<FolderIn> f2 = {{"x", "X", std::nullopt, std::nullopt, false}};
  std::vector<FileIn> g2 = {file_in("y", "y", std::string("x"))};
  mark_for_drive(nullptr, f2, g2);
  EXPECT_EQ(f2.size(), 1u);
  EXPECT_FALSE(f2[0].view_only);
  // A cycle in the folder chain never loops.
  std::vector<FolderIn> f3 = {{"a", "A", std::string("b"), std::nullopt, false}, {"b", "B", std::string("a"), std::nullopt, false}};
  std::vector<FileIn> g3;
  mark_for_drive(nlohmann::ordered_json::object(), f3, g3);
  EXPECT_FALSE(f3[0].view_only);
}
