#include "shell/ui_fonts.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <memory>

namespace shell {

const std::vector<FontStack>& page_font_stacks() {
  static const std::vector<FontStack> stacks{
      {"--font-sans",
       {"system-ui", "-apple-system", "'Segoe UI'", "Roboto", "'Helvetica Neue'", "'Noto Sans'", "'Liberation Sans'",
        "Arial", "sans-serif"}},
      {"--font-mono",
       {"ui-monospace", "'SFMono-Regular'", "'DejaVu Sans Mono'", "'Liberation Mono'", "Menlo", "Consolas",
        "monospace"}},
  };
  return stacks;
}

std::string font_family_name(std::string_view css_family) {
  if (css_family.size() >= 2 && (css_family.front() == '\'' || css_family.front() == '"') &&
      css_family.back() == css_family.front())
    css_family = css_family.substr(1, css_family.size() - 2);
  return std::string(css_family);
}

namespace {

struct FcDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
  void operator()(FcLangSet* s) const { FcLangSetDestroy(s); }
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
template <typename T>
using Fc = std::unique_ptr<T, FcDeleter>;

const FcChar8* text(const char* s) { return reinterpret_cast<const FcChar8*>(s); }

bool same_name(const FcChar8* a, const std::string& b) {
  return a && ::strcasecmp(reinterpret_cast<const char*>(a), b.c_str()) == 0;
}

// The families WebKit falls back to by itself: fontconfig always has one of them.
bool generic(const std::string& name) {
  for (const char* g : {"sans-serif", "serif", "monospace", "cursive", "fantasy", "sans"})
    if (::strcasecmp(name.c_str(), g) == 0) return true;
  return false;
}

// The families of a substituted pattern that are bound strongly: the one asked for and the
// aliases bound "strong" or "same". Fontconfig keeps a value's binding to itself; it shows
// only in matching, where a strong family ranks above the language and a weak one below it.
// So each family in turn is matched against two made-up fonts: one of that family in a
// language nobody asks for, one of no such family in the language asked for.
std::vector<std::string> strong_families(FcPattern* pattern) {
  std::vector<std::string> strong;
  Fc<FcObjectSet> families_only(FcObjectSetBuild(FC_FAMILY, nullptr));
  Fc<FcPattern> probe(FcPatternFilter(pattern, families_only.get()));
  Fc<FcLangSet> asked(FcLangSetCreate()), unasked(FcLangSetCreate());
  Fc<FcConfig> bare(FcConfigCreate());  // FcFontSetMatch prepares its result with it; nothing else
  if (!probe || !asked || !unasked || !bare) return strong;
  FcLangSetAdd(asked.get(), text("matchlang"));
  FcLangSetAdd(unasked.get(), text("nomatchlang"));
  FcPatternAddLangSet(probe.get(), FC_LANG, asked.get());
  FcChar8* family = nullptr;
  while (FcPatternGetString(probe.get(), FC_FAMILY, 0, &family) == FcResultMatch) {
    std::string name(reinterpret_cast<const char*>(family));
    Fc<FcFontSet> candidates(FcFontSetCreate());
    FcPattern* of_family = FcPatternCreate();
    FcPatternAddString(of_family, FC_FAMILY, family);
    FcPatternAddLangSet(of_family, FC_LANG, unasked.get());
    FcPattern* of_language = FcPatternCreate();
    FcPatternAddString(of_language, FC_FAMILY, text("nomatchstring"));
    FcPatternAddLangSet(of_language, FC_LANG, asked.get());
    FcFontSetAdd(candidates.get(), of_family);  // the set owns them from here
    FcFontSetAdd(candidates.get(), of_language);
    FcFontSet* sets[] = {candidates.get()};
    FcResult result;
    Fc<FcPattern> match(FcFontSetMatch(bare.get(), sets, 1, probe.get(), &result));
    FcChar8* matched = nullptr;
    if (match && FcPatternGetString(match.get(), FC_FAMILY, 0, &matched) == FcResultMatch && same_name(matched, name))
      strong.push_back(name);
    FcPatternRemove(probe.get(), FC_FAMILY, 0);
  }
  return strong;
}

}  // namespace

bool font_family_present(std::string_view css_family, FcConfig* config) {
  std::string name = font_family_name(css_family);
  if (generic(name)) return true;
  if (!config && !FcInit()) return true;
  // As WebKit asks: a scalable font of the family, the user's configuration applied.
  Fc<FcPattern> pattern(FcPatternCreate());
  if (!pattern) return true;
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  FcPatternAddString(pattern.get(), FC_FAMILY, text(name.c_str()));
  if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return true;
  FcDefaultSubstitute(pattern.get());
  FcChar8* configured = nullptr;
  std::string first = FcPatternGetString(pattern.get(), FC_FAMILY, 0, &configured) == FcResultMatch
                          ? std::string(reinterpret_cast<const char*>(configured))
                          : name;
  FcResult result;
  Fc<FcPattern> match(FcFontMatch(config, pattern.get(), &result));
  if (!match) return false;
  std::vector<std::string> matched;
  FcChar8* family = nullptr;
  for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &family) == FcResultMatch; ++i)
    matched.emplace_back(reinterpret_cast<const char*>(family));
  auto carries = [&](const std::string& n) {
    for (const auto& m : matched)
      if (same_name(text(m.c_str()), n)) return true;
    return false;
  };
  if (carries(name) || carries(first)) return true;
  for (const auto& s : strong_families(pattern.get()))
    if (carries(s)) return true;
  return false;
}

std::vector<std::string_view> from_first_present(const std::vector<std::string_view>& families,
                                                 const std::function<bool(std::string_view)>& present) {
  for (std::size_t i = 0; i < families.size(); ++i)
    if (present(families[i])) return {families.begin() + static_cast<std::ptrdiff_t>(i), families.end()};
  return families;
}

std::string narrowed_font_style(const std::vector<FontStack>& stacks, const std::function<bool(std::string_view)>& present) {
  std::string declarations;
  for (const auto& stack : stacks) {
    auto kept = from_first_present(stack.families, present);
    if (kept.size() == stack.families.size()) continue;
    declarations += std::string(stack.property) + ":";
    for (std::size_t i = 0; i < kept.size(); ++i) declarations += (i ? ", " : "") + std::string(kept[i]);
    declarations += ";";
  }
  // `html:root` outweighs the page's own `:root` wherever WebKit puts the sheet in the cascade.
  return declarations.empty() ? std::string() : "html:root{" + declarations + "}";
}

std::string narrowed_page_font_style() {
  return narrowed_font_style(page_font_stacks(), [](std::string_view f) { return font_family_present(f); });
}

}  // namespace shell
