// The fake service as a child process of a C++ test.
//
// Starting one makes a private state directory, runs fake_service.py in it (a fresh test CA
// and server certificate, one HTTPS port on 127.0.0.1) and waits for its READY line. The
// test scripts answers with `set_routes` and reads what arrived with `requests()`.
// `client_options()` gives the net::HttpClient options that trust the test CA and send the
// built-in host names (the service hosts and the web host) to this server.
// The child is ended in the destructor and also dies with the test process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace fakes {

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the route table: a JSON array of routes (see README.md).
  void set_routes(const nlohmann::ordered_json& routes);
  // Every recorded request so far, in arrival order.
  std::vector<nlohmann::ordered_json> requests() const;
  // The raw body bytes of a recorded request.
  static std::string body_of(const nlohmann::ordered_json& request);
  // The header names of a recorded request, in the order received.
  static std::vector<std::string> header_names(const nlohmann::ordered_json& request);

  net::ClientOptions client_options(double time_scale = 1.0) const;

  // The upload sessions (see README.md): session id -> {"start", "receivedBytes", "sha256",
  // "completed", "fileId"}.
  nlohmann::ordered_json uploads() const;
  // Forgets every upload session, as a service that lost them would.
  void forget_uploads() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
};

}  // namespace fakes
