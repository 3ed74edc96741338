#include "mime/address.h"

namespace mime {

nlohmann::ordered_json addrs_json(const std::vector<Addr>& addrs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : addrs) {
    out.push_back({{"email", a.email}, {"name", a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr)}});
  }
  return out;
}

std::string headers_json(const std::string& from_email, const std::optional<std::string>& from_name,
                         const std::vector<Addr>& to, const std::vector<Addr>& cc, const std::string& subject) {
  // Written in alphabetical key order, the order the rows use.
  nlohmann::ordered_json from = nlohmann::ordered_json::array(
      {{{"email", from_email}, {"name", from_name ? nlohmann::ordered_json(*from_name) : nlohmann::ordered_json(nullptr)}}});
  nlohmann::ordered_json o = {{"cc", addrs_json(cc)}, {"from", from}, {"subject", subject}, {"to", addrs_json(to)}};
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mime
