/*
 * Checks how the arguments of the `open` and `save` commands become a FileDialogRequest, and how
 * the paths a chooser returned become the JSON answer. No dialog is shown: the tests call
 * file_dialog_request with a save flag and a JSON value, then compare the decoded fields or the
 * error text. The last test passes such requests to file_dialog_answer together with made-up
 * results, because the request decides the shape of the answer.
 */
#include "shell/file_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/error.h"
#include "util/random.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using shell::FileDialogRequest;

namespace {

using Action = FileDialogRequest::Action;

TEST(FileDialog, DecodesTheRequest) {
  // The folder has to exist on disk: one row passes its bare path, with no trailing slash to mark
  // it as a folder, and expects it back as the starting folder. The random id keeps concurrent
  // runs apart.
  fs::path dir = fs::temp_directory_path() / ("qv-dialog-" + util::random_hex_id());
  fs::create_directories(dir);
  struct Case {
    bool save;
    json args;
    Action action;
    std::string title;
    bool multiple;
    // An empty optional means that nothing is proposed, which the comparisons below tell apart
    // from an empty string.
    std::optional<std::string> folder, name;
  };
  // Null arguments, and a null under a single key, count as absent and leave the defaults. A save
  // given `keys.asc` inside the existing folder keeps the name and drops the folder, while `..`,
  // `a/.` and a trailing slash leave no name at all. A folder chooser given `x` inside that
  // folder, where no `x` exists, starts in the parent.
  const std::vector<Case> cases = {
      {false, json::object(), Action::Open, "Open", false, {}, {}},
      {false, nullptr, Action::Open, "Open", false, {}, {}},
      {true, json::object(), Action::Save, "Save", false, {}, {}},
      {false, {{"title", "Upload files"}, {"multiple", true}}, Action::Open, "Upload files", true, {}, {}},
      {false, {{"title", "Upload a folder"}, {"directory", true}}, Action::OpenFolder, "Upload a folder", false, {}, {}},
      // A save proposes only the last segment of its name and never picks the folder.
      {true, {{"defaultPath", "message.eml"}}, Action::Save, "Save", false, {}, "message.eml"},
      {true, {{"defaultPath", (dir / "keys.asc").string()}}, Action::Save, "Save", false, {}, "keys.asc"},
      {true, {{"defaultPath", "/home/user/.config/autostart/x.desktop"}}, Action::Save, "Save", false, {}, "x.desktop"},
      {true, {{"defaultPath", "../../x.txt"}}, Action::Save, "Save", false, {}, "x.txt"},
      {true, {{"defaultPath", dir.string() + "/"}}, Action::Save, "Save", false, {}, {}},
      {true, {{"defaultPath", ".."}}, Action::Save, "Save", false, {}, {}},
      {true, {{"defaultPath", "a/."}}, Action::Save, "Save", false, {}, {}},
      // An open starts in an existing folder, or a path ending in "/".
      {false, {{"defaultPath", dir.string()}}, Action::Open, "Open", false, dir.string(), {}},
      {false, {{"defaultPath", "/nowhere/yet/"}}, Action::Open, "Open", false, "/nowhere/yet/", {}},
      // Save ignores the open-only switches; a folder chooser proposes no name.
      {true, {{"multiple", true}, {"directory", true}}, Action::Save, "Save", false, {}, {}},
      {false, {{"directory", true}, {"defaultPath", (dir / "x").string()}}, Action::OpenFolder, "Open", false,
       dir.string(), {}},
      {false, {{"title", nullptr}, {"multiple", nullptr}}, Action::Open, "Open", false, {}, {}},
  };
  // The rows carry no name, so a failure prints the row's index, counted from 0.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    FileDialogRequest r = shell::file_dialog_request(c.save, c.args);
    EXPECT_EQ(r.action, c.action) << i;
    EXPECT_EQ(r.title, c.title) << i;
    EXPECT_EQ(r.multiple, c.multiple) << i;
    EXPECT_EQ(r.folder, c.folder) << i;
    EXPECT_EQ(r.name, c.name) << i;
  }
  fs::remove_all(dir);
}

// Each letter becomes a set of its two cases, so `asc` turns into `*.[aA][sS][cC]`. A leading dot
// is not doubled (`.md` gives `*.[mM][dD]`), and an inner dot, as in `tar.gz`, stays as it is.
TEST(FileDialog, FiltersMatchTheirExtensionsInAnyCase) {
  json args = {{"filters",
                {{{"name", "PGP key"}, {"extensions", {"asc", "pgp", "gpg", "key", "txt"}}},
                 {{"name", "Documents"}, {"extensions", {"qvdoc", ".md", "tar.gz"}}},
                 {{"name", "All files"}, {"extensions", {"*"}}},
                 {{"name", "Odd"}, {"extensions", {"a[1]*"}}}}}};
  FileDialogRequest r = shell::file_dialog_request(false, args);
  // Fatal on a mismatch, because the lines below index up to 3 and would read past the end of a
  // shorter vector.
  ASSERT_EQ(r.filters.size(), 4u);
  EXPECT_EQ(r.filters[0].name, "PGP key");
  EXPECT_EQ(r.filters[0].patterns,
            (std::vector<std::string>{"*.[aA][sS][cC]", "*.[pP][gG][pP]", "*.[gG][pP][gG]", "*.[kK][eE][yY]",
                                      "*.[tT][xX][tT]"}));
  EXPECT_EQ(r.filters[1].patterns,
            (std::vector<std::string>{"*.[qQ][vV][dD][oO][cC]", "*.[mM][dD]", "*.[tT][aA][rR].[gG][zZ]"}));
  // A lone `*` gets no `*.` in front, so it also matches names without a dot.
  EXPECT_EQ(r.filters[2].patterns, std::vector<std::string>{"*"});
  // Characters special to a glob are quoted as sets of one: `[` becomes `[[]`, `]` becomes `[]]`
  // and `*` becomes `[*]`. The digit has no case and stays bare.
  EXPECT_EQ(r.filters[3].patterns, std::vector<std::string>{"*.[aA][[]1[]][*]"});
}

TEST(FileDialog, WrongArgumentTypesFailWithTheirKey) {
  struct Case {
    bool save;
    json args;
    const char* error;
  };
  // The explicit lengths keep what follows the NUL, since a string built from the literal alone
  // would end there. `report.pdf`, the NUL and `.desktop` make 10 + 1 + 8 = 19 bytes.
  const std::vector<Case> cases = {
      {false, {{"multiple", "yes"}}, "invalid args `multiple` for command `open`: expected a boolean"},
      {false, {{"directory", 1}}, "invalid args `directory` for command `open`: expected a boolean"},
      {true, {{"title", 5}}, "invalid args `title` for command `save`: expected a string"},
      {true, {{"defaultPath", json::array()}}, "invalid args `defaultPath` for command `save`: expected a string"},
      // The chooser would read these up to the NUL and silently drop the rest.
      {true, {{"defaultPath", std::string("report.pdf\0.desktop", 19)}}, "defaultPath contains a NUL byte"},
      {false, {{"defaultPath", std::string("/tmp/\0x", 7)}}, "defaultPath contains a NUL byte"},
      {false, {{"filters", {{{"name", std::string("Keys\0", 5)}, {"extensions", {"asc"}}}}}}, "filter contains a NUL byte"},
      {false, {{"filters", {{{"name", "Keys"}, {"extensions", {std::string("asc\0*", 5)}}}}}}, "filter contains a NUL byte"},
      {false, {{"filters", "asc"}}, "invalid args `filters` for command `open`: expected a sequence of filters"},
      {false, {{"filters", {{{"name", "x"}, {"extensions", {1}}}}}},
       "invalid args `filters` for command `open`: expected filter extensions as a sequence of strings"},
  };
  for (const Case& c : cases) {
    try {
      shell::file_dialog_request(c.save, c.args);
      // Reached only when bad arguments were decoded without an error. The failure is recorded
      // with the arguments, and the loop goes on to the next row.
      ADD_FAILURE() << c.args.dump();
    } catch (const util::Error& e) {
      EXPECT_EQ(e.outer(), c.error);
    }
  }
}

TEST(FileDialog, AnswersNullWhenCancelledElseThePathOrTheList) {
  FileDialogRequest one = shell::file_dialog_request(false, json::object());
  FileDialogRequest many = shell::file_dialog_request(false, {{"multiple", true}});
  FileDialogRequest save = shell::file_dialog_request(true, json::object());
  using Paths = std::optional<std::vector<std::string>>;
  using List = std::vector<std::string>;
  // No value means the dialog was cancelled. That gives JSON null for every kind of request, so a
  // request for several files does not answer with an empty list.
  EXPECT_EQ(shell::file_dialog_answer(one, std::nullopt), nullptr);
  EXPECT_EQ(shell::file_dialog_answer(many, std::nullopt), nullptr);
  EXPECT_EQ(shell::file_dialog_answer(save, std::nullopt), nullptr);
  EXPECT_EQ(shell::file_dialog_answer(save, Paths{List{}}), nullptr);  // accepted with nothing chosen
  EXPECT_EQ(shell::file_dialog_answer(one, Paths{List{"/a"}}), "/a");
  EXPECT_EQ(shell::file_dialog_answer(save, Paths{List{"/a b.eml"}}), "/a b.eml");
  // The `multiple` flag decides the shape, not the number of paths: one chosen file still comes
  // back as a list of one.
  EXPECT_EQ(shell::file_dialog_answer(many, Paths{List{"/a"}}), json({"/a"}));
  EXPECT_EQ(shell::file_dialog_answer(many, Paths{List{"/a", "/b"}}), json({"/a", "/b"}));
}

}  // namespace
