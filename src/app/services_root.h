// The composition root: builds the six shared state objects in their fixed order and owns
// them for the life of the process. The app and the headless runner both use it, so a
// script run by the runner sees exactly the state objects the page would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipc/dispatcher.h"
#include "net/http_client.h"
#include "util/events.h"

namespace app {

// Options for test programs only (the headless runner's flags); the app passes none.
struct RootOptions {
  // Extra PEM trust anchor for the HTTP client.
  std::string http_trust_anchor_pem;
  // host:port of the service reached at 127.0.0.1:local_port instead.
  std::vector<net::HostMapping> http_host_map;
};

class ServicesRoot {
 public:
  // Throws util::Error("failed to build HTTP client") when the client can't be made.
  explicit ServicesRoot(util::Events& events, const RootOptions& options = {});
  ~ServicesRoot();
  ServicesRoot(const ServicesRoot&) = delete;
  ServicesRoot& operator=(const ServicesRoot&) = delete;

  ipc::Services& services();

  // The quit steps: detach every drive, then drop the unlocked key. Never fails; a
  // second run changes nothing.
  void quit_steps();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
