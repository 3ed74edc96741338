// The service's built-in host names and the maker's public web address, in one place.
//
// The URL check (`validate_api_url`) and the default base URL both read this list, and
// nothing else may widen it: tests reach the fake service by mapping these very names to
// 127.0.0.1 through the client's construction options, never by adding a host.
#pragma once

#include <array>
#include <string_view>

namespace net {

// The default service host; the base URL starts as "https://" followed by it.
inline constexpr std::string_view kDefaultServiceHost = "api.quorvelle.com";
// Exactly three hosts are allowed for service requests: the default and two regional ones.
inline constexpr std::array<std::string_view, 3> kServiceHosts = {
    kDefaultServiceHost,
    "eu.api.quorvelle.com",
    "us.api.quorvelle.com",
};
// The maker's public web host: it serves the update manifest and is none of the service hosts.
inline constexpr std::string_view kWebsiteHost = "www.quorvelle.com";
inline constexpr std::string_view kUpdateManifestUrl = "https://www.quorvelle.com/desktop-version.json";

inline constexpr std::string_view kUserAgent = "Quorvelle-Desktop";

}  // namespace net
