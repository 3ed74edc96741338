// The address record of a received message's headers and the header JSON of its row in
// the common mail tables, shared by the IMAP header fetch and the POP3 download.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mime {

struct Addr {
  std::string email;                // never empty
  std::optional<std::string> name;  // display name, absent when the server gave none
};

// [{"email":..,"name":..|null}, ...] in the list's order.
nlohmann::ordered_json addrs_json(const std::vector<Addr>& addrs);
// The compact header JSON of a message row: keys cc, from (one address), subject, to.
std::string headers_json(const std::string& from_email, const std::optional<std::string>& from_name,
                         const std::vector<Addr>& to, const std::vector<Addr>& cc, const std::string& subject);

}  // namespace mime
