// The navigation guard: web views show only the application's own page. Every other
// address is refused; web and mail links are handed to the desktop instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The scheme and host under which the shell serves the embedded page and takes IPC.
inline constexpr std::string_view kAppScheme = "quorvelle";
inline constexpr std::string_view kAppHost = "localhost";
// "quorvelle://localhost/"
std::string app_url(std::string_view path);

// The scheme (lower case) and host (lower case, none when the URL has no authority) of a
// URL, or none when the text has no valid scheme.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
};
std::optional<UrlParts> parse_url_parts(std::string_view url);

// Whether a navigation stays inside the app. Development builds also count the page's
// local dev server (localhost, 127.0.0.1, ipc.localhost over http/https) as the app's own.
bool is_app_navigation(const UrlParts& url, bool dev_build);

enum class NavVerdict { Allow, RefuseAndOpen, Refuse };
NavVerdict decide_navigation(std::string_view url, bool dev_build);

// The navigation handler: answers whether to allow; refused http, https and mailto
// addresses go to `open` once (its failure is written to standard error as
// "failed to open external link: {}").
bool guard_navigation(std::string_view url, bool dev_build, const std::function<void(const std::string&)>& open);

// True for a page the shell accepts IPC from: the own scheme and host only.
bool is_app_origin(std::string_view url);

}  // namespace shell
