/*
 * Checks which addresses a page may navigate to and what happens to the others. decide_navigation
 * is tested as a plain table from address and dev flag to verdict. guard_navigation turns such a
 * verdict into true or false and may call an opener, which a recording lambda observes.
 * is_app_origin is stricter than navigation: `data:` and `about:blank` may be visited but are not
 * the app's origin.
 */
#include "shell/nav_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace {

TEST(NavigationGuard, DecidesOverAddresses) {
  using V = shell::NavVerdict;
  struct Case {
    const char* url;
    bool dev;
    V verdict;
  } cases[] = {
      {"quorvelle://localhost/index.html#docwindow", false, V::Allow},
      {"QUORVELLE://localhost/x", false, V::Allow},
      {"about:blank", false, V::Allow},
      {"data:text/html,hi", false, V::Allow},
      {"blob:quorvelle://localhost/abc", false, V::Allow},
      {"https://example.com/", false, V::RefuseAndOpen},
      {"http://example.com/a?b#c", true, V::RefuseAndOpen},
      {"http://localhost:1420/", false, V::RefuseAndOpen},
      {"http://localhost:1420/", true, V::Allow},
      {"https://127.0.0.1/", true, V::Allow},
      {"http://ipc.localhost/", true, V::Allow},
      {"http://127.0.0.2/", true, V::RefuseAndOpen},
      {"http://localhost.example.com/", true, V::RefuseAndOpen},
      {"http://mylocalhost/", true, V::RefuseAndOpen},
      {"mailto:someone@example.com", false, V::RefuseAndOpen},
      {"tel:+123", false, V::Refuse},
      {"file:///etc/passwd", false, V::Refuse},
      {"javascript:alert(1)", false, V::Refuse},
      {"ftp://example.com/", false, V::Refuse},
      {"no scheme", false, V::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::decide_navigation(c.url, c.dev), c.verdict) << c.url << " dev=" << c.dev;
}

TEST(NavigationGuard, HandsRefusedWebAndMailLinksToTheOpenerOnce) {
  std::vector<std::string> opened;
  auto open = [&](const std::string& u) { opened.push_back(u); };
  EXPECT_TRUE(shell::guard_navigation("quorvelle://localhost/index.html", false, open));
  EXPECT_TRUE(shell::guard_navigation("data:text/plain,x", false, open));
  EXPECT_FALSE(shell::guard_navigation("https://example.com/a#frag", false, open));
  EXPECT_FALSE(shell::guard_navigation("mailto:a@example.com", false, open));
  EXPECT_FALSE(shell::guard_navigation("http://localhost:1420/", false, open));
  EXPECT_FALSE(shell::guard_navigation("tel:+1", false, open));
  EXPECT_FALSE(shell::guard_navigation("file:///etc/hosts", false, open));
  // Comparing the whole list also catches a second call for one link, or a call for an allowed or
  // plainly refused address. Of the seven addresses above, three arrive, in order and unchanged,
  // fragment included.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a#frag", "mailto:a@example.com",
                                              "http://localhost:1420/"}));
  // A failing opener still refuses.
  testing::internal::CaptureStderr();
  // The opener's exception must not escape from the guard: the answer stays false, and the message
  // goes to stderr as one line.
  EXPECT_FALSE(shell::guard_navigation("https://example.com/", false,
                                       [](const std::string&) { throw util::Error("no launcher"); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to open external link: no launcher\n");
}

TEST(NavigationGuard, AcceptsIpcOnlyFromTheOwnOrigin) {
  EXPECT_TRUE(shell::is_app_origin("quorvelle://localhost/index.html"));
  EXPECT_FALSE(shell::is_app_origin("quorvelle://evil/index.html"));
  EXPECT_FALSE(shell::is_app_origin("http://localhost/index.html"));
  EXPECT_FALSE(shell::is_app_origin("data:text/html,x"));
  EXPECT_FALSE(shell::is_app_origin("about:blank"));
}

}  // namespace
