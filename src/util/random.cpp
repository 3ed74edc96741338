/*
 * Fills buffers with random bytes from an installed source or else from the kernel, and formats
 * them as hex ids and UUIDs. Both id functions draw 16 bytes through random_bytes, so an installed
 * source determines their output too.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "util/error.h"

namespace util {
namespace {
std::mutex g_mu;
RandomSource& source() {
  static RandomSource s;
  return s;
}

void os_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // A call may return fewer bytes than asked, so the loop advances by what came until n reaches
    // zero.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without randomness nothing secure can go on.
      throw Error("read random bytes");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}
}  // namespace

void random_bytes(void* out, std::size_t n) {
  RandomSource s;
  {
    std::lock_guard lk(g_mu);
    // The copy lets the source run outside the lock, so it may itself call set_random_source
    // without deadlock.
    s = source();
  }
  if (s) {
    s(out, n);
  } else {
    os_random(out, n);
  }
}

void set_random_source(RandomSource s) {
  std::lock_guard lk(g_mu);
  source() = std::move(s);
}

std::string to_hex(const void* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0xf];
  }
  return out;
}

std::string random_hex_id() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  return to_hex(b, sizeof b);
}

std::string random_uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The high four bits become the version and the top two bits of byte 8 the variant: 0xff turns
  // into 0x4f here and 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = to_hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace util
