// Small file-system reads shared by the modules.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace util {

// The whole content of the file at `path`, read with open(2)/read(2) (EINTR retried); on
// failure the errno of the failing call, for the caller to word as its contract says.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace util
