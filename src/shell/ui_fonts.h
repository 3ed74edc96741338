// The page's font stacks narrowed to the families this machine has, before the page loads.
//
// The page names its user-interface text in a stack of families (`--font-sans` in
// ui/src/styles/global.css) that starts with families other desktops have. WebKit asks
// fontconfig for each family in turn until one is there, and asks again for every size and
// weight of text: on a machine with none of the first few, the first style of the page spent
// most of its time in those look-ups. The shell finds the first family of each stack that
// WebKit would take and gives every window a user style sheet that starts the stack there.
// The text looks the same: the families left out are the ones WebKit would have passed over,
// and the rest of the stack (the fallback for characters the first family lacks) stays.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _FcConfig FcConfig;

namespace shell {

// One stack: the page's custom property and its families, each as the style sheet writes it
// (a keyword bare, a name in single quotes).
struct FontStack {
  std::string_view property;
  std::vector<std::string_view> families;
};

// The page's stacks, as ui/src/styles/global.css lists them (a test holds the two together).
const std::vector<FontStack>& page_font_stacks();

// The family name fontconfig is asked for: the name without its quotes.
std::string font_family_name(std::string_view css_family);

// Whether WebKit would take the family for text (`css_family` as the style sheet writes it):
// a generic family always; another when fontconfig's best match for it carries the family
// itself, the family its configuration puts first in its place, or one its configuration
// binds to it strongly (as Arial to a metric-compatible family). Without fontconfig, true.
bool font_family_present(std::string_view css_family, FcConfig* config = nullptr);

// The families from the first one `present` says is there on; all of them when none is.
std::vector<std::string_view> from_first_present(const std::vector<std::string_view>& families,
                                                 const std::function<bool(std::string_view)>& present);

// The user style sheet that starts each of the page's stacks at its first present family,
// or "" when none changes.
std::string narrowed_font_style(const std::vector<FontStack>& stacks, const std::function<bool(std::string_view)>& present);

// `narrowed_font_style` of the page's stacks against the machine's fontconfig.
std::string narrowed_page_font_style();

}  // namespace shell
