// Small facts about this computer and files at paths the user chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app {

// "{host} (Linux)" from <root>/etc/hostname, else "A computer (Linux)".
std::string device_name(const std::filesystem::path& root = "/");

// "appimage" when APPIMAGE is set (even empty), "deb" when <root>/etc/debian_version
// exists, "rpm" for the Red Hat family's release files, else none.
std::optional<std::string> package_format(const std::filesystem::path& root = "/");

// Whole-file read and write at a path exactly as given. Failures throw util::Error with
// the operating system's text, e.g. "No such file or directory (os error 2)". A path that
// holds a NUL byte is refused before the system sees it: "path contains a NUL byte".
//
// The read takes only a regular file ("not a regular file" otherwise: a folder, a FIFO, a
// device such as /dev/zero) of at most `max_bytes` bytes ("file is larger than {max_bytes}
// bytes", checked before it is read), and fails on invalid UTF-8.
inline constexpr std::size_t kReadTextFileMax = 104857600;  // 100 MiB
std::string read_text_file(const std::string& path, std::size_t max_bytes = kReadTextFileMax);
void write_file(const std::string& path, const void* data, std::size_t size);

// Trims every Unicode white-space character from both ends of UTF-8 text.
std::string trim_unicode_space(const std::string& s);

}  // namespace app
