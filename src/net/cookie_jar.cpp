/*
 * Turns Set-Cookie values into stored cookies, picks the ones to send back with a request, and
 * saves and reloads them as text. A received value passes through split_cookie and
 * parse_set_cookie, which settle its expiry, domain and path before insert_locked files it under
 * domain, path and name. header_for reads the same maps and filters by expiry, scheme, domain and
 * path. The saved text keeps the received value beside the settled fields, so cookie_from_line can
 * rebuild a cookie without its URL. The maps and the order counter are guarded by mu_, while
 * parsing works on local data before the lock is taken.
 */
#include "net/cookie_jar.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"
#include "util/utf8.h"

namespace net {
namespace {

using sys_clock = std::chrono::system_clock;
using ordered_json = nlohmann::ordered_json;

// Strips spaces and tabs only. Other control bytes stay in place, so split_cookie can still refuse
// them in a name or value.
std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string lower_str(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }


// The range of times the jar represents (system_clock counts nanoseconds, which ends in
// 2262): 1970-01-01T00:00:00Z to 2200-01-01T00:00:00Z. Every cookie time is clamped into it
// while still counted in seconds, before it meets the clock's own arithmetic; an earlier
// time is as expired as the first one kept.
constexpr int kMinYear = 1970;
constexpr int kMaxYear = 2200;
std::chrono::sys_seconds min_seconds() {
  using namespace std::chrono;
  return sys_days{year{kMinYear} / January / 1};
}
std::chrono::sys_seconds max_seconds() {
  using namespace std::chrono;
  return sys_days{year{kMaxYear} / January / 1};
}
sys_clock::time_point min_time() { return min_seconds(); }
sys_clock::time_point max_time() { return max_seconds(); }

sys_clock::time_point clamp_time(std::chrono::sys_seconds t) {
  return std::clamp(t, min_seconds(), max_seconds());
}

// Any year the date parsers accept (0..9999) stays far inside what sys_seconds counts.
sys_clock::time_point make_time(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // The date must already have passed ok(), as it has in both parsers: sys_days would silently
  // roll February 30 over into March.
  return clamp_time(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s});
}

// `now` plus a Max-Age in seconds, kept inside the jar's range however large the age.
sys_clock::time_point after(sys_clock::time_point now, long long secs) {
  using namespace std::chrono;
  auto from = std::clamp(floor<seconds>(now), min_seconds(), max_seconds());
  // Comparing the age with the room left avoids a sum beyond the range. One minute before the last
  // time the room is 60, so an age of 60 or more gives max_time() while 59 is added normally. The
  // fraction of a second cut off by floor is put back at the end.
  if (secs >= (max_seconds() - from).count()) return max_time();
  return clamp_time(from + seconds{secs}) + (now - floor<seconds>(now));
}

// The cookie-date algorithm of RFC 6265 section 5.1.1.
std::optional<sys_clock::time_point> parse_cookie_date(std::string_view s) {
  auto delimiter = [](unsigned char c) {
    // The colon (0x3A) is deliberately absent from these ranges: "09:30:00" has to stay one token
    // for the time test below.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  };
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hh = 0, mm = 0, ss = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && delimiter(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !delimiter(static_cast<unsigned char>(s[i]))) ++i;
    std::string_view tok = s.substr(start, i - start);
    // Happens when the text ends in delimiters; the outer loop then stops because i has reached
    // the end.
    if (tok.empty()) continue;
    // Reads the leading digits of t and returns how many there were, or 0 when the run is shorter
    // than lo or longer than hi; out is set only on success. Other characters may follow the run:
    // "06Nov" with limits 1 and 2 returns 2 and sets out to 6.
    auto digits_prefix = [&](std::string_view t, std::size_t lo, std::size_t hi, int& out) -> std::size_t {
      std::size_t n = 0;
      int v = 0;
      while (n < t.size() && is_digit(t[n])) {
        if (n < hi) v = v * 10 + (t[n] - '0');  // a longer run is refused below
        ++n;
      }
      if (n < lo || n > hi) return 0;
      out = v;
      return n;
    };
    // Each token is tried as time, day, month and year in that order, and a part already found is
    // not tried again. In "06 Nov 94" the 06 therefore becomes the day, and 94 can only be the
    // year because the day is taken.
    if (!found_time) {
      int a, b, c;
      std::size_t n1 = digits_prefix(tok, 1, 2, a);
      if (n1 && n1 < tok.size() && tok[n1] == ':') {
        auto rest = tok.substr(n1 + 1);
        std::size_t n2 = digits_prefix(rest, 1, 2, b);
        if (n2 && n2 < rest.size() && rest[n2] == ':') {
          auto rest2 = rest.substr(n2 + 1);
          if (digits_prefix(rest2, 1, 2, c)) {
            found_time = true;
            hh = a, mm = b, ss = c;
            continue;
          }
        }
      }
    }
    if (!found_day) {
      int v;
      std::size_t n = digits_prefix(tok, 1, 2, v);
      if (n && (n == tok.size() || !is_digit(tok[n]))) {
        found_day = true;
        day = v;
        continue;
      }
    }
    if (!found_month && tok.size() >= 3) {
      static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                    "jul", "aug", "sep", "oct", "nov", "dec"};
      // Three letters decide, in any case, so "Nov" and "November" both give month 11.
      std::string m = lower_str(tok.substr(0, 3));
      bool hit = false;
      for (int k = 0; k < 12; ++k)
        if (m == names[k]) {
          month = k + 1;
          hit = true;
        }
      if (hit) {
        found_month = true;
        continue;
      }
    }
    if (!found_year) {
      int v;
      std::size_t n = digits_prefix(tok, 2, 4, v);
      if (n && (n == tok.size() || !is_digit(tok[n]))) {
        found_year = true;
        year = v;
        continue;
      }
    }
  }
  // Two-digit years are split at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069. The
  // second test cannot touch a year the first one has just raised.
  if (found_year && year >= 70 && year <= 99) year += 1900;
  if (found_year && year >= 0 && year <= 69) year += 2000;
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
  // Catches days the month does not have, such as April 31, which the plain range test above lets
  // through.
  if (!ymd.ok()) return std::nullopt;
  return make_time(year, unsigned(month), unsigned(day), hh, mm, ss);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
std::optional<sys_clock::time_point> parse_utc(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!is_digit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // num checks its own bounds, and the length test comes before the first fixed index, so a short
  // text fails without being read past its end. Twenty is the length of the shortest form,
  // "2031-05-04T09:30:00Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return std::nullopt;
  // Position 19 holds either the Z or the point of a fraction. A fraction needs at least one digit
  // and is then dropped, and the Z must be the last character.
  std::size_t p = 19;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t start = p;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == start) return std::nullopt;
  }
  if (p + 1 != s.size() || (s[p] != 'Z' && s[p] != 'z')) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                  std::chrono::day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // A leap second (60) is accepted but counted as 59, which keeps the time within its own minute.
  return make_time(y, unsigned(mo), unsigned(d), h, mi, std::min(se, 59));
}

// The path a cookie gets when it names none: the request path up to, but without, its last slash.
// "/docs/a" gives "/docs", while "/docs" gives "/".
std::string default_path(const Url& url) {
  const std::string& p = url.path;
  if (p.empty() || p[0] != '/') return "/";
  auto last = p.rfind('/');
  if (last == 0) return "/";
  return p.substr(0, last);
}

bool is_ip_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  if (host.empty()) return false;
  for (char c : host)
    if (!is_digit(c) && c != '.') return false;
  return true;
}

// The comparison is byte for byte, so both sides need the same letter case. A suffix counts only
// at a label boundary: host "a.b.c" matches domain "b.c", but "ab.c" does not match "b.c".
bool domain_match(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (is_ip_host(host) || domain.empty()) return false;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

// A prefix counts only at a slash: cookie path "/docs" covers "/docs/a" but not "/docsets", and
// "/docs/" covers "/docs/a" through its own closing slash.
bool path_match(std::string_view req, std::string_view cookie) {
  if (req == cookie) return true;
  if (req.size() > cookie.size() && req.substr(0, cookie.size()) == cookie) {
    if (!cookie.empty() && cookie.back() == '/') return true;
    if (req[cookie.size()] == '/') return true;
  }
  return false;
}

struct Parsed {
  std::string name, value;
  std::vector<std::pair<std::string, std::string>> attrs;  // lower-cased names
};

// The first "=" separates name from value, so "a=b=c" has the value "b=c". An empty value is
// allowed; a missing "=" or an empty name refuses the cookie. Attributes keep their order and
// duplicates, which lets the caller decide which one wins.
std::optional<Parsed> split_cookie(std::string_view raw) {
  Parsed out;
  auto semi = raw.find(';');
  std::string_view pair = raw.substr(0, semi);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  out.name = std::string(trim_wsp(pair.substr(0, eq)));
  out.value = std::string(trim_wsp(pair.substr(eq + 1)));
  if (out.name.empty()) return std::nullopt;
  for (char c : out.name + out.value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : raw.substr(semi + 1);
  while (!rest.empty()) {
    auto next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    auto e = av.find('=');
    std::string_view n = trim_wsp(av.substr(0, e));
    std::string_view v = e == std::string_view::npos ? std::string_view() : trim_wsp(av.substr(e + 1));
    if (n.empty()) continue;
    out.attrs.emplace_back(lower_str(n), std::string(v));
  }
  return out;
}

// The domain kind is not part of the key, so a host-only cookie and a suffix cookie with equal
// domain, path and name replace each other.
std::string domain_key(const Cookie& c) { return c.domain; }

}  // namespace

// A session cookie has no time and so does not expire here. A time equal to now already counts as
// expired.
bool Cookie::expired(sys_clock::time_point now) const { return expires && *expires <= now; }

std::optional<Cookie> parse_set_cookie(const Url& url, std::string_view set_cookie, sys_clock::time_point now) {
  std::string_view raw = trim_wsp(set_cookie);
  if (!util::valid_utf8(raw) || !url.host) return std::nullopt;
  auto parsed = split_cookie(raw);
  if (!parsed) return std::nullopt;
  Cookie c;
  c.name = parsed->name;
  c.value = parsed->value;
  c.raw = std::string(raw);
  std::optional<sys_clock::time_point> expires_attr, max_age;
  std::optional<std::string> domain_attr, path_attr;
  // For a repeated attribute the last usable one wins. An unreadable Expires or Max-Age and an
  // empty Domain are skipped, leaving an earlier one in force.
  for (const auto& [n, v] : parsed->attrs) {
    if (n == "expires") {
      if (auto t = parse_cookie_date(v)) expires_attr = t;
    } else if (n == "max-age") {
      if (v.empty() || !(is_digit(v[0]) || v[0] == '-')) continue;
      bool ok = true;
      for (std::size_t i = 1; i < v.size(); ++i) ok = ok && is_digit(v[i]);
      if (!ok || v == "-") continue;
      if (v[0] == '-') {
        max_age = min_time();
      } else {
        // Saturate: any age beyond the jar's range ends at its last time.
        long long secs = 0;
        // The cap is applied after each digit, so the product stays near ten times the cap and
        // cannot overflow however many digits arrive. The cap itself is far longer than the jar's
        // whole range, so after() turns it into max_time().
        for (char ch : v) secs = std::min(secs * 10 + (ch - '0'), 1'000'000'000'000LL);
        if (secs <= 0) max_age = min_time();
        else max_age = after(now, secs);
      }
    } else if (n == "domain") {
      std::string_view d = v;
      // One leading dot carries no meaning: ".b.c" and "b.c" end up as the same stored domain.
      if (!d.empty() && d[0] == '.') d.remove_prefix(1);
      if (d.empty()) continue;
      domain_attr = lower_str(d);
    } else if (n == "path") {
      // Unlike the other attributes, an unusable Path cancels an earlier good one, and the cookie
      // falls back to default_path.
      if (v.empty() || v[0] != '/') path_attr.reset();
      else path_attr = v;
    } else if (n == "secure") {
      c.secure = true;
    } else if (n == "httponly") {
      c.http_only = true;
    }
  }
  // Max-Age beats Expires whichever came first in the value. With neither, expires stays unset and
  // the cookie lasts for the session.
  if (max_age) c.expires = max_age;
  else if (expires_attr) c.expires = expires_attr;

  const std::string& host = *url.host;
  if (domain_attr) {
    // The host must lie within the domain it names, so "a.b.c" may set a cookie for "b.c" but not
    // for "x.b.c".
    if (!domain_match(host, *domain_attr)) return std::nullopt;
    c.domain_kind = Cookie::DomainKind::Suffix;
    c.domain = *domain_attr;
  } else {
    c.domain_kind = Cookie::DomainKind::HostOnly;
    c.domain = host;
  }
  if (path_attr) {
    c.path = *path_attr;
    c.path_from_attribute = true;
  } else {
    c.path = default_path(url);
  }
  // A Secure cookie is only accepted over a secure connection.
  if (c.secure && url.scheme != "https") return std::nullopt;
  return c;
}

// The caller must hold mu_, which is not recursive. A replacement also uses up a number from
// next_order_; the gap does no harm, since only the relative order matters.
void CookieJar::insert_locked(Cookie c) {
  c.order = next_order_++;
  auto& slot = by_domain_[domain_key(c)][c.path];
  auto it = slot.find(c.name);
  if (it != slot.end()) c.order = it->second.order;  // a replaced cookie keeps its creation order
  // The assignment moves c only after the slot has been looked up, so c.name is still intact when
  // it serves as the key.
  slot[c.name] = std::move(c);
}

void CookieJar::store_from_response(const Url& url, std::string_view set_cookie) {
  auto now = util::clock().now();
  auto c = parse_set_cookie(url, set_cookie, now);
  if (!c) return;
  std::lock_guard lock(mu_);
  // An expired cookie is the server's way to delete one, so it is not stored. Maps left empty are
  // removed as well, because has_cookies looks only at whether by_domain_ is empty.
  if (c->expired(now)) {
    auto d = by_domain_.find(domain_key(*c));
    if (d == by_domain_.end()) return;
    auto p = d->second.find(c->path);
    if (p == d->second.end()) return;
    p->second.erase(c->name);
    if (p->second.empty()) d->second.erase(p);
    if (d->second.empty()) by_domain_.erase(d);
    return;
  }
  insert_locked(std::move(*c));
}

std::string CookieJar::header_for(const Url& url) const {
  if (!url.host) return {};
  auto now = util::clock().now();
  const std::string& host = *url.host;
  bool secure = url.scheme == "https";
  std::vector<const Cookie*> hits;
  // Held until the text is built, because hits stores pointers into the maps and another thread
  // could otherwise erase a cookie behind them.
  std::lock_guard lock(mu_);
  for (const auto& [_, paths] : by_domain_) {
    for (const auto& [path, names] : paths) {
      for (const auto& [name, c] : names) {
        if (c.expired(now)) continue;
        if (c.secure && !secure) continue;
        bool dom = c.domain_kind == Cookie::DomainKind::HostOnly ? host == c.domain
                   : c.domain_kind == Cookie::DomainKind::Suffix ? domain_match(host, c.domain)
                                                                 : false;
        if (!dom || !path_match(url.path, c.path)) continue;
        hits.push_back(&c);
      }
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Cookie* a, const Cookie* b) {
    // Longer paths go first, then older cookies. For "/docs/a", a cookie at "/docs" precedes one
    // at "/" even if it was created later.
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });
  std::string out;
  for (const Cookie* c : hits) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

bool CookieJar::has_cookies() const {
  std::lock_guard lock(mu_);
  return !by_domain_.empty();
}

std::size_t CookieJar::size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, paths] : by_domain_)
    for (const auto& [__, names] : paths) n += names.size();
  return n;
}

void CookieJar::clear() {
  std::lock_guard lock(mu_);
  by_domain_.clear();
}

std::vector<Cookie> CookieJar::cookies() const {
  std::lock_guard lock(mu_);
  std::vector<Cookie> out;
  for (const auto& [_, paths] : by_domain_)
    for (const auto& [__, names] : paths)
      for (const auto& [___, c] : names) out.push_back(c);
  return out;
}

std::string CookieJar::export_text() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [_, paths] : by_domain_) {
    for (const auto& [__, names] : paths) {
      for (const auto& [___, c] : names) {
        ordered_json o;
        // Name, value and the two flags are not written separately, since the import reads them
        // again from this text. dump() escapes line feeds inside strings, which keeps each cookie
        // on one line.
        o["raw_cookie"] = c.raw;
        o["path"] = ordered_json::array({c.path, c.path_from_attribute});
        switch (c.domain_kind) {
          case Cookie::DomainKind::HostOnly: o["domain"] = ordered_json{{"HostOnly", c.domain}}; break;
          case Cookie::DomainKind::Suffix: o["domain"] = ordered_json{{"Suffix", c.domain}}; break;
          case Cookie::DomainKind::NotPresent: o["domain"] = "NotPresent"; break;
          case Cookie::DomainKind::Empty: o["domain"] = "Empty"; break;
        }
        if (c.expires) o["expires"] = ordered_json{{"AtUtc", util::format_rfc3339(*c.expires)}};
        else o["expires"] = "SessionEnd";
        try {
          out += o.dump();
        } catch (const std::exception& e) {
          throw util::Error(std::string("save cookies: ") + e.what());
        }
        out += '\n';
      }
    }
  }
  return out;
}

namespace {

// Name, value and flags come from the raw text, but path, domain and expiry come from the saved
// fields. Reading a Max-Age from the raw text again would restart its count at the time of
// loading.
Cookie cookie_from_line(std::string_view line) {
  if (!util::valid_utf8(line)) throw util::Error("invalid UTF-8");
  util::json::Json v = util::json::parse(line);
  util::json::Object o(v);
  auto raw = o.get<std::string>("raw_cookie");
  auto path = o.get<util::json::Json>("path");
  auto domain = o.get<util::json::Json>("domain");
  auto expires = o.get<util::json::Json>("expires");
  Cookie c;
  auto parsed = split_cookie(raw);
  if (!parsed) throw util::Error("invalid value: string " + util::json::describe(raw) + ", expected a cookie");
  c.raw = raw;
  c.name = parsed->name;
  c.value = parsed->value;
  for (const auto& [n, _] : parsed->attrs) {
    if (n == "secure") c.secure = true;
    if (n == "httponly") c.http_only = true;
  }
  if (!path.is_array() || path.size() != 2 || !path[0].is_string() || !path[1].is_boolean())
    util::json::type_error(path, "a path and a flag");
  c.path = path[0].get<std::string>();
  c.path_from_attribute = path[1].get<bool>();
  if (domain.is_string() && domain == "NotPresent") {
    c.domain_kind = Cookie::DomainKind::NotPresent;
  } else if (domain.is_string() && domain == "Empty") {
    c.domain_kind = Cookie::DomainKind::Empty;
  } else if (domain.is_object() && domain.size() == 1 && domain.begin().value().is_string() &&
             (domain.contains("HostOnly") || domain.contains("Suffix"))) {
    c.domain_kind = domain.contains("HostOnly") ? Cookie::DomainKind::HostOnly : Cookie::DomainKind::Suffix;
    c.domain = domain.begin().value().get<std::string>();
  } else {
    util::json::value_error(domain, "a cookie domain");
  }
  if (expires.is_string() && expires == "SessionEnd") {
    // a session cookie
  } else if (expires.is_object() && expires.size() == 1 && expires.contains("AtUtc") &&
             expires["AtUtc"].is_string()) {
    auto t = parse_utc(expires["AtUtc"].get<std::string>());
    if (!t) util::json::value_error(expires["AtUtc"], "a UTC time");
    c.expires = t;
  } else {
    util::json::value_error(expires, "a cookie expiry");
  }
  return c;
}

}  // namespace

// Lines are parsed into a local list first, so an error leaves before the jar is touched. The last
// line needs no line feed, and a carriage return at a line's end is dropped.
void CookieJar::import_text(std::string_view text) {
  std::vector<Cookie> cookies;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      cookies.push_back(cookie_from_line(line));
    } catch (util::Error& e) {
      throw std::move(e.context("load cookies: " + e.outer()));
    }
  }
  auto now = util::clock().now();
  std::map<std::string, PathMap> fresh;
  std::uint64_t order = 1;
  for (auto& c : cookies) {
    if (c.expired(now)) continue;
    // Creation order is numbered afresh in line order, and expired cookies take no number. With
    // three lines of which the second is expired, the others get 1 and 2 and next_order_ becomes
    // 3. A later line with the same keys replaces the earlier one.
    c.order = order++;
    fresh[domain_key(c)][c.path][c.name] = std::move(c);
  }
  std::lock_guard lock(mu_);
  by_domain_ = std::move(fresh);
  next_order_ = order;
}

}  // namespace net
