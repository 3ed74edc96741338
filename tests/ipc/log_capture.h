// An application log of the test's own, in a throwaway folder, closed again (and standard
// error given back) when the test ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "applog/applog.h"
#include "util/random.h"

namespace ipc_test {

class LogCapture {
 public:
  LogCapture() : dir_(std::filesystem::temp_directory_path() / ("qv-ipc-log-" + util::random_hex_id())) {
    saved_stderr_ = ::dup(2);
    applog::reset_for_tests();
    applog::init_in(dir_);
  }
  ~LogCapture() {
    applog::reset_for_tests();
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string text() const {
    std::ifstream in(dir_ / "app.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  int saved_stderr_ = -1;
};

}  // namespace ipc_test
