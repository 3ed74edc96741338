#include "util/secret_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace util {

namespace {

// Blocks of 2 MiB and more (whole decrypted files) are aligned to 2 MiB and advised for
// transparent huge pages: first touching a 64 MiB block page by page costs more than
// decrypting it, in 512 times fewer faults it costs almost nothing.
constexpr std::size_t kHuge = std::size_t(2) << 20;

std::uint8_t* allocate(std::size_t& capacity) {
  if (capacity < kHuge) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (!p) throw std::bad_alloc();
    return p;
  }
  capacity = (capacity + kHuge - 1) / kHuge * kHuge;
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHuge, capacity));
  if (!p) throw std::bad_alloc();
  (void)::madvise(p, capacity, MADV_HUGEPAGE);  // only advice: failure changes nothing
  return p;
}

}  // namespace

void wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

SecretBuffer::SecretBuffer(std::size_t size) { resize(size); }

SecretBuffer::SecretBuffer(const void* data, std::size_t size) { append(data, size); }

SecretBuffer::~SecretBuffer() { clear(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = allocate(capacity);
  if (size_) std::memcpy(fresh, data_, size_);
  if (data_) {
    // The old block is wiped before it goes back to the allocator.
    OPENSSL_cleanse(data_, capacity_);
    std::free(data_);
  }
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBuffer::append(const void* data, std::size_t size) {
  if (size == 0) return;
  if (size_ + size > capacity_) reserve(std::max<std::size_t>(size_ + size, capacity_ * 2));
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

void SecretBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(std::max<std::size_t>(size, capacity_ * 2));
  if (size > size_) {
    std::memset(data_ + size_, 0, size - size_);
  } else if (size < size_) {
    OPENSSL_cleanse(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecretBuffer::clear() {
  if (data_) {
    OPENSSL_cleanse(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool SecretBuffer::operator==(const SecretBuffer& other) const {
  return size_ == other.size_ && (size_ == 0 || CRYPTO_memcmp(data_, other.data_, size_) == 0);
}

}  // namespace util
