/*
 * Splits an absolute URL into encoded parts and joins them back into text. parse_url cleans the
 * input, reads the scheme, cuts fragment and query off the end, then takes authority and path from
 * the front. The authority's host goes through parse_host, which hands bracketed text to
 * parse_ipv6 and, for special schemes, a domain ending in a number to parse_ipv4; parse_path
 * resolves dot segments. Parts are encoded as they are stored, so wire and href only concatenate.
 * No call keeps mutable state, and a malformed URL leaves through fault as a util::Error.
 */
#include "net/url.h"

#include <array>
#include <cstdio>
#include <vector>

#include "util/error.h"

namespace net {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

[[noreturn]] void fault(const char* what) { throw util::Error(what); }

// Membership changes parsing: for these schemes a backslash counts as a slash, the path is at
// least "/", an apostrophe in the query is encoded, and, except for file, a host is required.
constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static const char* digits = "0123456789ABCDEF";
  out += '%';
  out += digits[b >> 4];
  out += digits[b & 15];
}

// The WHATWG encode sets used here.
bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b, bool special) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || (special && b == '\'');
}
bool in_path_set(unsigned char b) { return in_query_set(b, false) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
         b == '|';
}

// None of the encode sets contains '%', so escapes already in the input pass through unchanged and
// are not encoded twice: "a%20b c" becomes "a%20b%20c" in a path.
template <typename Pred>
std::string encode(std::string_view s, Pred in_set) {
  std::string out;
  for (unsigned char b : s) {
    if (in_set(b)) percent_encode_byte(out, b);
    else out += char(b);
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// IPv4 number: decimal, 0x hex or leading-0 octal. Empty optional when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // The cap is 2^40 - 1, so the next multiplication by at most 16 stays within 64 bits, while
    // the value remains above the largest limit in parse_ipv4, 2^32.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; anything this big fails anyway
  }
  return v;
}

// The dot-separated labels of a host, empty ones included ("a..b." has four).
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the last character so the final label is pushed too; the result
  // therefore has at least one entry, which lets callers use back().
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides between IPv4 and domain. One trailing dot is ignored. An all-digit last label counts
// even if it is not a valid number: "1.09" is sent to parse_ipv4 and fails there, 9 being no octal
// digit, instead of passing as a domain.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = labels_of(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::string parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = labels_of(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fault("invalid IPv4 address");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) fault("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) fault("invalid IPv4 address");
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) fault("invalid IPv4 address");
  std::uint64_t ip = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) ip += nums[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ip >> 24) & 255, unsigned(ip >> 16) & 255,
                unsigned(ip >> 8) & 255, unsigned(ip) & 255);
  return buf;
}

// The WHATWG IPv6 parser and serialiser; `s` is the text between the brackets.
std::string parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // Index of the first piece after "::", or -1 while none was seen.
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives NUL, which is no hex digit, colon or dot, so the look-ahead below
  // needs no bounds checks of its own.
  auto at = [&](std::size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') fault("invalid IPv6 address");
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) fault("invalid IPv6 address");
    if (at(p) == ':') {
      if (compress != -1) fault("invalid IPv6 address");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) fault("invalid IPv6 address");
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal.
      p -= length;
      if (piece > 6) fault("invalid IPv6 address");
      int seen = 0;
      while (p < s.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else fault("invalid IPv6 address");
        }
        if (!is_digit(at(p))) fault("invalid IPv6 address");
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) fault("invalid IPv6 address");
          else v4 = v4 * 10 + n;
          if (v4 > 255) fault("invalid IPv6 address");
          ++p;
        }
        // Two decimal bytes form one piece: 192 then 168 gives 192 * 256 + 168 = 0xc0a8, and piece
        // moves on after the second and the fourth byte.
        a[piece] = std::uint16_t(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) fault("invalid IPv6 address");
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= s.size()) fault("invalid IPv6 address");
    } else if (p < s.size()) {
      fault("invalid IPv6 address");
    }
    a[piece++] = std::uint16_t(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end and leaves zeros in between. For "::1", piece is
    // 2 and compress is 1, so one swap exchanges a[1] with a[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    fault("invalid IPv6 address");
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting best_len at 1 keeps a lone zero piece written out, and the strict comparison keeps
    // the first of equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The preceding piece already wrote one colon, so only a run at the start needs both:
      // 1:0:0:2:0:0:0:3 comes out as [1:0:0:2::3].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Gives the canonical host or throws. Brackets mean IPv6 for every scheme, while percent-decoding,
// lower-casing and the IPv4 check apply to special schemes only.
std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') fault("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // Opaque host: kept as written, with the C0 control set percent-encoded.
    for (char c : input) {
      if (c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
          c == '\\' || c == ']' || c == '^' || c == '|')
        fault("invalid domain character");
    }
    return encode(input, in_c0_set);
  }
  // Decoding comes before the checks so that an escaped delimiter is judged as the character it
  // stands for: "a%2Fb" is refused because of the "/".
  std::string domain = percent_decode(input);
  std::string ascii;
  for (unsigned char b : domain) {
    if (b >= 0x80) fault("invalid international domain name");
    ascii += lower(char(b));
  }
  if (ascii.empty()) fault("empty host");
  // A '%' still present here survived one decoding, so doubly escaped input such as "%2541" is
  // refused rather than decoded again.
  for (unsigned char b : ascii) {
    if (b <= 0x20 || b == 0x7F || b == '#' || b == '%' || b == '/' || b == ':' || b == '<' || b == '>' ||
        b == '?' || b == '@' || b == '[' || b == '\\' || b == ']' || b == '^' || b == '|')
      fault("invalid domain character");
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  std::size_t i = start;
  for (;;) {
    bool end = i == input.size();
    if (end || input[i] == '/' || (special && input[i] == '\\')) {
      std::string_view seg = input.substr(start, i - start);
      if (is_double_dot(seg)) {
        // At the root there is nothing to remove, so surplus ".." segments cannot climb above it.
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment to keep the trailing slash: "/a/b/.."
        // gives "/a/".
        if (end) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(encode(seg, in_path_set));
      }
      if (end) break;
      start = i + 1;
    }
    ++i;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

bool Url::special() const {
  for (auto s : kSpecial)
    if (scheme == s) return true;
  return false;
}

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::wire() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with an empty segment would read back as an
    // authority ("foo://evil.test/x"); "/." keeps it a path, as the URL Standard writes it.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = wire();
  if (fragment) out += "#" + *fragment;
  return out;
}

Url parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are trimmed; tabs and newlines removed.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string text;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  Url u;
  std::size_t p = 0;
  if (text.empty() || !is_alpha(text[0])) fault("relative URL without a base");
  while (p < text.size() && (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' || text[p] == '-' ||
                             text[p] == '.'))
    ++p;
  if (p == text.size() || text[p] != ':') fault("relative URL without a base");
  for (std::size_t i = 0; i < p; ++i) u.scheme += lower(text[i]);
  std::string_view rest = std::string_view(text).substr(p + 1);
  bool special = u.special();

  // Fragment and query come off the end first.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    // The fragment goes first because a "?" after "#" belongs to it.
    u.fragment = encode(rest.substr(h + 1), in_fragment_set);
    rest = rest.substr(0, h);
  }
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  // Special schemes other than file accept any number of slashes here, even none, so
  // "https:host/x" still has the host "host".
  if (special && u.scheme != "file") {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the user information; earlier ones belong to it and are encoded, so
    // "a@b@host" gives the user name "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto colon = info.find(':');
      u.username = encode(info.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) u.password = encode(info.substr(colon + 1), in_userinfo_set);
      if (authority.empty()) fault("empty host");
    }
    std::string_view host = authority, port;
    bool has_port = false;
    // A bracketed address contains colons itself, so the port is looked for only after the "]".
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) fault("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') fault("invalid IPv6 address");
        port = after.substr(1);
        has_port = true;
      }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) {
      if (special && u.scheme != "file") fault("empty host");
      if (has_port) fault("empty host");
      u.host = "";
    } else {
      u.host = parse_host(host, special);
      if (u.scheme == "file" && *u.host == "localhost") u.host = "";
    }
    if (has_port && !port.empty()) {
      std::uint32_t n = 0;
      for (char c : port) {
        if (!is_digit(c)) fault("invalid port number");
        n = n * 10 + std::uint32_t(c - '0');
        // Checking after each digit keeps n far from overflow however long the text is.
        if (n > 65535) fault("invalid port number");
      }
      if (n != default_port(u.scheme) || default_port(u.scheme) == 0) u.port = std::uint16_t(n);
    }
  }

  // Non-special URLs get segments and dot resolution only if a slash follows; after an authority,
  // rest is either empty or starts with one.
  if (special || (has_authority && !rest.empty()) || (!rest.empty() && rest[0] == '/')) {
    u.path = parse_path(rest, special);
    if (!special && rest.empty()) u.path.clear();
  } else {
    // An opaque path ("mailto:x"): kept with C0 controls encoded.
    u.path = encode(rest, in_c0_set);
  }
  if (query) u.query = encode(*query, [&](unsigned char c) { return in_query_set(c, special); });
  return u;
}

std::string path_segment(std::string_view id) {
  if (id == "." || id == "..") throw util::Error("invalid path segment");
  std::string out;
  // Unlike encode, this also escapes '%', so the input is taken as raw text and must not be
  // encoded already: "a%2Fb" becomes "a%252Fb". An empty id gives an empty string.
  for (unsigned char b : id) {
    if (is_alpha(char(b)) || is_digit(char(b)) || b == '-' || b == '_' || b == '~' || b == '.') out += char(b);
    else percent_encode_byte(out, b);
  }
  return out;
}

}  // namespace net
