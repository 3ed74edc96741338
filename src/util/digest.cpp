/*
 * Hashes the text in one OpenSSL call and throws if it fails, so no unfinished digest is returned.
 */
#include "util/digest.h"

#include <openssl/evp.h>

#include "util/error.h"
#include "util/random.h"

namespace util {

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 failed");
  return to_hex(md, n);
}

}  // namespace util
