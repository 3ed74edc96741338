// One fake service for a whole test suite: started before the suite's first test and
// stopped after its last. `Base` is the suite's own fixture; the tests reach the service
// as `fake_`.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "fakes/fake_service.h"
#include "net/http_client.h"

namespace test_support {

template <typename Base = ::testing::Test>
class FakeServiceSuite : public Base {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // A client that reaches the fake service wherever the program would reach the service.
  static std::unique_ptr<net::HttpClient> fake_client() {
    return std::make_unique<net::HttpClient>(fake_->client_options());
  }
  // How many of the requests the service has seen went to `path`.
  static std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : fake_->requests())
      if (r["path"] == path) ++n;
    return n;
  }

  inline static fakes::FakeService* fake_ = nullptr;
};

}  // namespace test_support
