// The store-backed drive backend's handle on the application: the shared state objects it
// works on (store, spool, keys, the service client) and the events it sends to the windows.
//
// The application implements it over the state objects it registered at start-up; tests
// build one over states of their own. Every member may be called from any thread. Looking
// up a state object that was never registered is a programming error: the process panics.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace crypto { class CryptoState; }
namespace net { class HttpClient; }
namespace spool { class SpoolState; }
namespace store { class StoreState; }
namespace util { class Events; }

namespace drive::backend {

class Host {
 public:
  virtual ~Host() = default;
  // To the window labelled "main" only, or to every window. A failed delivery is dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload, bool main_only) = 0;
  virtual spool::SpoolState& spool() = 0;
  virtual store::StoreState& store() = 0;
  virtual crypto::CryptoState& crypto() = 0;
  virtual net::HttpClient& http() = 0;
};

// The host over plain pointers to the shared states; a null member panics when looked up,
// a null `events` drops every event.
class StatesHost final : public Host {
 public:
  struct States {
    store::StoreState* store = nullptr;
    spool::SpoolState* spool = nullptr;
    crypto::CryptoState* crypto = nullptr;
    net::HttpClient* http = nullptr;
    util::Events* events = nullptr;
  };
  explicit StatesHost(States states) : s_(states) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload, bool main_only) override;
  spool::SpoolState& spool() override;
  store::StoreState& store() override;
  crypto::CryptoState& crypto() override;
  net::HttpClient& http() override;

 private:
  States s_;
};

}  // namespace drive::backend
