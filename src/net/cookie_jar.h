// The cookie jar of the service session (RFC 6265 storage and matching).
//
// Cookies are keyed by domain, then path, then name; storing a cookie under the same three
// keys replaces the earlier one. No public-suffix list is loaded. Expired cookies stay in
// the jar until replaced or cleared (they are counted by `has_cookies` and exported) but
// are never sent.
//
// The session text is one compact JSON object per cookie, each followed by a line feed:
//   {"raw_cookie":"sid=abc; Path=/; Secure","path":["/",true],
//    "domain":{"HostOnly":"api.quorvelle.com"},"expires":"SessionEnd"}
// "domain" is {"HostOnly":h}, {"Suffix":d}, "NotPresent" or "Empty" (the last two are kept
// and written back, never sent); "expires" is {"AtUtc":"2031-05-04T09:30:00Z"} or
// "SessionEnd".
//
// Thread safety: every member locks the jar's mutex for its whole (short) run; import parses
// before it takes the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace net {

struct Cookie {
  enum class DomainKind { HostOnly, Suffix, NotPresent, Empty };

  std::string name;
  std::string value;
  std::string raw;  // the Set-Cookie value as received: name=value and its attributes
  std::string path;
  bool path_from_attribute = false;
  DomainKind domain_kind = DomainKind::HostOnly;
  std::string domain;  // lower case, no leading dot; empty for NotPresent and Empty
  std::optional<std::chrono::system_clock::time_point> expires;  // none: a session cookie
  bool secure = false;
  bool http_only = false;
  std::uint64_t order = 0;  // creation order, for the Cookie header's order

  bool expired(std::chrono::system_clock::time_point now) const;
};

class CookieJar {
 public:
  // Handles one Set-Cookie header value of an answer to `url` (RFC 6265 section 5.3).
  // Malformed or foreign-domain cookies are ignored; an already expired cookie removes the
  // stored one with the same keys.
  void store_from_response(const Url& url, std::string_view set_cookie);
  // The Cookie header value for a request to `url`, or the empty text when none matches.
  std::string header_for(const Url& url) const;

  bool has_cookies() const;
  std::size_t size() const;
  void clear();
  std::vector<Cookie> cookies() const;

  // The session text of every cookie (expired and session cookies included).
  std::string export_text() const;
  // Replaces the whole jar with the unexpired cookies of `text`. Throws util::Error
  // "load cookies: {}" on the first unreadable line; the jar is then untouched.
  void import_text(std::string_view text);

 private:
  using PathMap = std::map<std::string, std::map<std::string, Cookie>>;
  void insert_locked(Cookie c);
  mutable std::mutex mu_;
  std::map<std::string, PathMap> by_domain_;
  std::uint64_t next_order_ = 1;
};

// Parses one Set-Cookie value as received for `url` (exposed for tests). Gives no value for
// a cookie the jar would ignore.
std::optional<Cookie> parse_set_cookie(const Url& url, std::string_view set_cookie,
                                       std::chrono::system_clock::time_point now);

}  // namespace net
