// A small URL parser following the WHATWG URL Standard for what the client needs: the
// scheme, user information, host (domain lower-cased, IPv4 and IPv6 addresses in their
// canonical form), port, path with dot segments resolved, query and fragment.
//
// The request code never hands the caller's text to the transport: it sends `wire()` of
// the parsed URL, so the host that passed the allow-list is the host that is contacted.
// Hosts with non-ASCII letters are refused ("invalid international domain name"): none of
// the hosts this client may talk to needs IDNA.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  std::optional<std::string> host;  // serialised host ("[::1]" for IPv6); none without authority
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;      // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The port to connect to: the explicit one or the scheme's default (0 if none).
  std::uint16_t effective_port() const;
  // scheme://[user[:pass]@]host[:port]path[?query] — what goes on the wire (no fragment).
  std::string wire() const;
  // The full serialisation including the fragment.
  std::string href() const;
};

// Parses an absolute URL; throws util::Error with the parser's description of the fault
// ("relative URL without a base", "empty host", "invalid port number",
// "invalid domain character", "invalid IPv4 address", "invalid IPv6 address",
// "invalid international domain name").
Url parse_url(std::string_view text);

// Percent-encodes `id` as one path segment: every byte but ALPHA, DIGIT, "-", "_", "~"
// and "." is written as %XX, so "/", "?", "#" and "%" can never leave the segment. The
// segments "." and ".." (which a URL parser would resolve, encoded or not) are refused with
// "invalid path segment".
std::string path_segment(std::string_view id);

}  // namespace net
