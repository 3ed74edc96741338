#include "util/secret_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace util {

namespace {

// Blocks of 2 MiB and more (whole decrypted files) are private anonymous mappings of their
// own, aligned to 2 MiB and advised for transparent huge pages: first touching a 64 MiB
// block page by page costs more than decrypting it, in 512 times fewer faults it costs
// almost nothing. Such a block grows by having the kernel move its pages to a larger
// mapping (mremap): nothing is copied and no old copy is left to wipe, so it grows in
// fixed pieces instead of doubling.
constexpr std::size_t kHuge = std::size_t(2) << 20;
constexpr std::size_t kPiece = std::size_t(8) << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
bool is_mapping(std::size_t capacity) { return capacity >= kHuge; }

std::uint8_t* allocate(std::size_t& capacity) {
  if (!is_mapping(capacity)) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (!p) throw std::bad_alloc();
    return p;
  }
  capacity = round_up(capacity, kHuge);
  // Map one huge page more than asked and trim both ends to a 2 MiB boundary.
  void* raw = ::mmap(nullptr, capacity + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto begin = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = round_up(begin, kHuge);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  if (auto tail = begin + capacity + kHuge - (aligned + capacity)) ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  auto* p = reinterpret_cast<std::uint8_t*>(aligned);
  (void)::madvise(p, capacity, MADV_HUGEPAGE);  // only advice: failure changes nothing
  return p;
}

// Wipes a whole block and gives it back.
void release(std::uint8_t* p, std::size_t capacity) {
  if (!p) return;
  OPENSSL_cleanse(p, capacity);
  if (is_mapping(capacity)) ::munmap(p, capacity);
  else std::free(p);
}

// The capacity to grow to for `needed` bytes: small blocks double, mappings grow in pieces.
std::size_t grown(std::size_t needed, std::size_t capacity) {
  if (is_mapping(capacity)) return round_up(needed, kPiece);
  return std::max(needed, capacity * 2);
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
  if (is_mapping(capacity_)) {
    // The pages move to the larger mapping; on failure the old one stays as it was.
    capacity = round_up(capacity, kHuge);
    void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, capacity, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = capacity;
    return;
  }
  auto* fresh = allocate(capacity);
  if (size_) std::memcpy(fresh, data_, size_);
  release(data_, capacity_);  // the old block is wiped before it goes back
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBuffer::append(const void* data, std::size_t size) {
  if (size == 0) return;
  if (size_ + size > capacity_) reserve(grown(size_ + size, capacity_));
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

void SecretBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(grown(size, capacity_));
  if (size > size_) {
    std::memset(data_ + size_, 0, size - size_);
  } else if (size < size_) {
    OPENSSL_cleanse(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecretBuffer::set_size(std::size_t size) {
  if (size > capacity_) throw std::length_error("SecretBuffer::set_size beyond capacity");
  if (size < size_) OPENSSL_cleanse(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::clear() {
  release(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool SecretBuffer::operator==(const SecretBuffer& other) const {
  return size_ == other.size_ && (size_ == 0 || CRYPTO_memcmp(data_, other.data_, size_) == 0);
}

}  // namespace util
