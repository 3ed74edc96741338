// The page's font stacks narrowed to the machine's families: which family WebKit would take,
// against a fontconfig of the test's own (one font of the machine and a few aliases), and
// the style sheet made of the answers.
#include "shell/ui_fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Fontconfig keeps what FcInit loads until FcFini: let go of it before the leak check at exit.
class FontconfigFini : public ::testing::Environment {
 public:
  void TearDown() override { FcFini(); }
};
const auto* const kFini = ::testing::AddGlobalTestEnvironment(new FontconfigFini);

std::vector<std::string_view> split_families(const std::string& value, std::vector<std::string>& store) {
  store.clear();
  std::stringstream in(value);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto b = part.find_first_not_of(" \t\n");
    auto e = part.find_last_not_of(" \t\n");
    store.push_back(part.substr(b, e - b + 1));
  }
  return {store.begin(), store.end()};
}

TEST(UiFonts, StacksAreThoseOfThePageStyleSheet) {
  std::ifstream in(QV_GLOBAL_CSS);
  ASSERT_TRUE(in) << QV_GLOBAL_CSS;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string css = ss.str();
  for (const auto& stack : shell::page_font_stacks()) {
    std::smatch m;
    std::regex declaration(std::string(stack.property) + R"(\s*:\s*([^;]*);)");
    ASSERT_TRUE(std::regex_search(css, m, declaration)) << stack.property << " not in " << QV_GLOBAL_CSS;
    std::vector<std::string> store;
    std::vector<std::string_view> families = split_families(m[1].str(), store);
    std::vector<std::string> page(families.begin(), families.end()), ours(stack.families.begin(), stack.families.end());
    EXPECT_EQ(ours, page) << stack.property;
  }
}

// A fontconfig that knows one font of the machine and these aliases for its family `F`.
class FontconfigOfOurOwn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FcInit());
    FcPattern* sans = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcConfigSubstitute(nullptr, sans, FcMatchPattern);
    FcDefaultSubstitute(sans);
    FcResult r;
    FcPattern* font = FcFontMatch(nullptr, sans, &r);
    FcPatternDestroy(sans);
    ASSERT_NE(font, nullptr) << "no font on this machine";
    FcChar8* file = nullptr;
    FcChar8* fam = nullptr;
    ASSERT_EQ(FcPatternGetString(font, FC_FILE, 0, &file), FcResultMatch);
    ASSERT_EQ(FcPatternGetString(font, FC_FAMILY, 0, &fam), FcResultMatch);
    family = reinterpret_cast<const char*>(fam);
    std::string path = reinterpret_cast<const char*>(file);
    FcPatternDestroy(font);
    config = FcConfigCreate();
    std::string conf = R"(<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd"><fontconfig>)"
                       R"(<alias binding="same"><family>Qv Metric Twin</family><accept><family>F</family></accept></alias>)"
                       R"(<alias binding="strong"><family>Qv Strong</family><prefer><family>F</family></prefer></alias>)"
                       R"(<alias><family>Qv Weak Guess</family><accept><family>F</family></accept></alias>)"
                       R"(<alias><family>qv-ui</family><prefer><family>Qv Absent</family><family>F</family></prefer></alias>)"
                       R"(<alias><family>qv-desktop</family><prefer><family>F</family></prefer></alias>)"
                       R"(</fontconfig>)";
    conf = std::regex_replace(conf, std::regex("<family>F</family>"), "<family>" + family + "</family>");
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(conf.c_str()), FcTrue));
    ASSERT_TRUE(FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str())));
  }
  void TearDown() override {
    if (config) FcConfigDestroy(config);
  }
  std::string family;
  FcConfig* config = nullptr;
};

TEST_F(FontconfigOfOurOwn, FamilyIsPresentWhenWebKitWouldTakeIt) {
  struct Case {
    std::string css;
    bool present;
  } cases[] = {
      {family, true},
      {"'" + family + "'", true},
      {"\"" + family + "\"", true},
      {[&] {
         std::string upper;
         for (char c : family) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       true},
      // Bound strongly: taken for the family asked for (as Arial for its metric twin).
      {"'Qv Metric Twin'", true},
      {"'Qv Strong'", true},
      // Put first in the family's place by the configuration (as system-ui on a desktop that
      // has the font it prefers for it).
      {"qv-desktop", true},
      // Only weakly, or not at all: WebKit goes on to the next family.
      {"'Qv Weak Guess'", false},
      {"qv-ui", false},
      {"'Qv Absent'", false},
      {"-apple-system", false},
      {"'Segoe UI'", false},
      // The generic families are always there.
      {"sans-serif", true},
      {"monospace", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::font_family_present(c.css, config), c.present) << c.css << ", font " << family;
}

TEST(UiFonts, NarrowsEachStackToItsFirstPresentFamily) {
  std::vector<shell::FontStack> stacks{
      {"--font-sans", {"system-ui", "'Segoe UI'", "'Here Sans'", "Arial", "'Gone'", "sans-serif"}},
      {"--font-mono", {"'Here Mono'", "monospace"}},
      {"--font-none", {"'Gone'", "'Gone Too'"}},
  };
  std::set<std::string_view> here{"'Here Sans'", "'Here Mono'", "Arial", "sans-serif", "monospace"};
  std::vector<std::string_view> asked;
  auto present = [&](std::string_view f) {
    asked.push_back(f);
    return here.count(f) > 0;
  };
  // The families after the first present one stay as they are (the fallback for characters
  // the first lacks), missing ones too; a stack unchanged, or with none present, is left out.
  EXPECT_EQ(shell::narrowed_font_style(stacks, present), "html:root{--font-sans:'Here Sans', Arial, 'Gone', sans-serif;}");
  // Each stack is looked at up to its first present family only.
  EXPECT_EQ(asked, (std::vector<std::string_view>{"system-ui", "'Segoe UI'", "'Here Sans'", "'Here Mono'", "'Gone'", "'Gone Too'"}));
  EXPECT_EQ(shell::narrowed_font_style(stacks, [](std::string_view) { return true; }), "");
  EXPECT_EQ(shell::font_family_name("'Segoe UI'"), "Segoe UI");
  EXPECT_EQ(shell::font_family_name("system-ui"), "system-ui");
}

}  // namespace
