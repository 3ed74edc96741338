// The policy the own scheme sends is the page's own policy plus the framing rule that only
// a header can carry: a change on either side shows up here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "shell/content_policy.h"

namespace {

std::string page_meta_policy(const std::string& html) {
  std::smatch m;
  static const std::regex meta(R"re(<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)")re");
  return std::regex_search(html, m, meta) ? m[1].str() : std::string();
}

TEST(ContentPolicy, HeaderIsThePagePolicyWithFrameAncestorsNone) {
  std::ifstream in(QV_PAGE_INDEX);
  ASSERT_TRUE(in) << QV_PAGE_INDEX;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string page = page_meta_policy(ss.str());
  ASSERT_FALSE(page.empty()) << "no policy meta element in " << QV_PAGE_INDEX;
  EXPECT_EQ(std::string(shell::kContentSecurityPolicy), page + "; frame-ancestors 'none'");
}

}  // namespace
