// Whether this machine lets the drive suites mount a FUSE file system.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace drive_test {

// Empty when /dev/fuse opens and we are root (mounting needs root here); otherwise why not,
// for the suite's skip message.
inline std::string fuse_unusable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse is unusable here: ") + std::strerror(errno);
  ::close(fd);
  if (geteuid() != 0) return "mounting FUSE file systems needs root on this machine";
  return {};
}

}  // namespace drive_test
