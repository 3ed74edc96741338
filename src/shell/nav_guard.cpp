/*
 * Decides where a web view may go and which page may talk to native code. Both questions rest on
 * parse_url_parts, which reduces an address to a lower-case scheme and host. For a navigation,
 * guard_navigation asks decide_navigation for a verdict, hands outside links to the opener and
 * reports whether to proceed. is_app_origin is the narrower test: about, data or dev server pages
 * may be shown but do not pass it.
 */
#include "shell/nav_guard.h"

#include <iostream>

#include "util/error.h"
#include "util/strings.h"

namespace shell {

std::string app_url(std::string_view path) {
  std::string out = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return out + std::string(path);
}

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  UrlParts out{util::to_lower_ascii(scheme), std::nullopt};
  std::string_view rest = url.substr(colon + 1);
  bool special = out.scheme == "http" || out.scheme == "https";
  // Special schemes take any run of slashes (and backslashes) before the authority.
  std::size_t slashes = 0;
  while (slashes < rest.size() && (rest[slashes] == '/' || (special && rest[slashes] == '\\'))) ++slashes;
  // Other schemes need two slashes for an authority; http and https have one even in
  // "http:example.org".
  if (slashes >= 2 || (special && !rest.empty())) {
    std::string_view auth = rest.substr(slashes);
    auto end = auth.find_first_of(special ? "/?#\\" : "/?#");
    auth = auth.substr(0, end);
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth;
    // A bracketed IPv6 address holds colons itself, so it is cut after "]" and not at the first
    // colon.
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
    } else {
      auto pc = host.find(':');
      if (pc != std::string_view::npos) host = host.substr(0, pc);
    }
    std::string h = util::to_lower_ascii(host);
    if (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is the host localhost
    if (!h.empty()) out.host = h;
  }
  return out;
}

// Looks at scheme and host alone, so a dev server counts on whatever port it listens.
bool is_app_navigation(const UrlParts& url, bool dev_build) {
  const std::string& s = url.scheme;
  if (s.empty()) return false;
  if (s == kAppScheme) return true;
  if (s == "about" || s == "asset" || s == "blob" || s == "data") return true;
  if (s == "http" || s == "https") {
    // The page's dev server counts only in development builds: in a shipped build a
    // local web server must never get native access.
    if (!dev_build || !url.host) return false;
    const std::string& h = *url.host;
    return h == "localhost" || h == "127.0.0.1" || h == "ipc.localhost";
  }
  return false;
}

NavVerdict decide_navigation(std::string_view url, bool dev_build) {
  auto parts = parse_url_parts(url);
  if (!parts) return NavVerdict::Refuse;
  if (is_app_navigation(*parts, dev_build)) return NavVerdict::Allow;
  if (parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "mailto") return NavVerdict::RefuseAndOpen;
  return NavVerdict::Refuse;
}

// False stops the navigation in the web view, also when the link was opened outside or opening it
// failed with util::Error.
bool guard_navigation(std::string_view url, bool dev_build, const std::function<void(const std::string&)>& open) {
  NavVerdict v = decide_navigation(url, dev_build);
  if (v == NavVerdict::RefuseAndOpen) {
    try {
      open(std::string(url));
    } catch (const util::Error& e) {
      std::cerr << "failed to open external link: " << e.outer() << std::endl;
    }
  }
  return v == NavVerdict::Allow;
}

// An address without a host compares unequal, so the scheme alone is not enough.
bool is_app_origin(std::string_view url) {
  auto parts = parse_url_parts(url);
  return parts && parts->scheme == kAppScheme && parts->host == std::string(kAppHost);
}

}  // namespace shell
