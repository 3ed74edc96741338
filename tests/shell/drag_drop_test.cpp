/*
 * Checks the decoding of file URIs into local paths, and a tracker that turns motion, leave, drop
 * and data calls into JSON events. The tracker is driven by hand, so no window is needed. It
 * carries state from call to call, so each expectation depends on the calls before it and their
 * order matters.
 */
#include "shell/drag_drop.h"

#include <gtest/gtest.h>

using json = nlohmann::ordered_json;
using shell::DragPosition;
using shell::DragTracker;

namespace {

TEST(DragDrop, LocalPathsOfFileUris) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  // Escapes are decoded once the URI is accepted, so %2F yields a real slash. A foreign host, a
  // query, a NUL or a broken escape gives nullopt, not a partial path.
  const std::vector<Case> cases = {
      {"file:///home/ada/a.txt", "/home/ada/a.txt"},
      {"file://localhost/home/ada/a.txt", "/home/ada/a.txt"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file:///home/ada/My%20Trip/%C3%A9t%C3%A9.jpg", "/home/ada/My Trip/été.jpg"},
      {"file:///a%2Fb", "/a/b"},
      {"file://otherhost/home/a", std::nullopt},
      {"file:relative/a", std::nullopt},
      {"https://example.com/a.txt", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a?x=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::path_from_file_uri(c.uri), c.path) << c.uri;
}

TEST(DragDrop, UriListKeepsOrderAndSkipsTheRest) {
  // Covers padding around an entry and a last line without a line end.
  const std::string list =
      "# dropped by a file manager\r\n"
      "file:///home/ada/Trip\r\n"
      "https://example.com/page\r\n"
      "\r\n"
      "  file:///home/ada/b%20c.txt  \r\n"
      "file:///home/ada/last";
  EXPECT_EQ(shell::paths_from_uri_list(list), (std::vector<std::string>{"/home/ada/Trip", "/home/ada/b c.txt", "/home/ada/last"}));
  EXPECT_TRUE(shell::paths_from_uri_list("").empty());
}

std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"].get<std::string>());
  return out;
}

// GTK's order for a drop: motion (WebKit asks for the data), leave, drop; the data may
// arrive before the drop or only after it.
TEST(DragDrop, TrackerTellsEachStepOnceAndTheDropWithItsPaths) {
  // The addresses tell the drags apart.
  int a = 0, b = 0;
  DragTracker t;
  auto first = t.motion(&a, DragPosition{10, 20});
  ASSERT_EQ(types(first), (std::vector<std::string>{"enter", "over"}));
  EXPECT_EQ(first[0], json::parse(R"({"type":"enter","position":{"x":10,"y":20}})"));
  EXPECT_EQ(types(t.motion(&a, DragPosition{11, 21})), (std::vector<std::string>{"over"}));
  // Data that comes early makes no event; it is held, and the drop below reports it.
  EXPECT_TRUE(t.data(&a, "file:///x/one\r\n").empty());
  EXPECT_EQ(types(t.leave(&a)), (std::vector<std::string>{"leave"}));
  EXPECT_TRUE(t.leave(&a).empty());
  EXPECT_EQ(t.drop(&a), (std::vector<json>{json::parse(R"({"type":"drop","paths":["/x/one"]})")}));

  // A second drag whose data comes only after the drop.
  EXPECT_EQ(types(t.motion(&b, DragPosition{1, 1})), (std::vector<std::string>{"enter", "over"}));
  t.leave(&b);
  // With no data yet the drop stays silent, and the later data call returns the drop event
  // instead.
  EXPECT_TRUE(t.drop(&b).empty());
  EXPECT_EQ(t.data(&b, "file:///y/two\n"), (std::vector<json>{json::parse(R"({"type":"drop","paths":["/y/two"]})")}));
  // Nothing of it is left for the next drag.
  EXPECT_EQ(types(t.motion(&a, DragPosition{2, 2})), (std::vector<std::string>{"enter", "over"}));
  t.leave(&a);
  // An empty result shows that /x/one, held earlier for this same pointer, was used up.
  EXPECT_TRUE(t.drop(&a).empty());
  EXPECT_EQ(t.data(&a, "file:///z\n")[0]["paths"], json::parse(R"(["/z"])"));
}

TEST(DragDrop, LeavingAndComingBackIsOneDrag) {
  int a = 0;
  DragTracker t;
  t.motion(&a, DragPosition{1, 1});
  t.data(&a, "file:///kept\n");
  t.leave(&a);
  // Coming back tells enter again, yet the data from before the leave is kept, so the drop needs
  // no second data call.
  EXPECT_EQ(types(t.motion(&a, DragPosition{3, 3})), (std::vector<std::string>{"enter", "over"}));
  t.leave(&a);
  EXPECT_EQ(t.drop(&a)[0]["paths"], json::parse(R"(["/kept"])"));
}

}  // namespace
