// The update manifest: the maker's "desktop-version.json", fetched for the page, which
// decides from it whether a newer version exists. The native side never reads it.
//
// The address is fixed (hosts.h) and lies outside the service: the request uses the shared
// client and its time limits but not the service request path (no allow-list check, no
// "Sec-Fetch-Site").
#pragma once

#include <cstdint>
#include <string>

#include "net/http_client.h"

namespace net {

// The body of a 2xx answer as text (invalid UTF-8 replaced). Any other status fails with
// "manifest fetch failed: {status} {reason}"; transport failures as in request.h.
std::string fetch_update_manifest(HttpClient& client);

// "404 Not Found"; "<unknown status code>" stands in for the phrase of an unknown number.
std::string status_text(std::uint16_t status);

}  // namespace net
