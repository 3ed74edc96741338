// SecretBuffer: bytes that are wiped with OPENSSL_cleanse when freed and whenever the
// storage moves (growth reallocates into fresh memory and wipes the old block first).
// Every passphrase, key and decrypted content on the native side lives in one.
//
// Not thread-safe; move-only so a secret is never silently copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size);  // zero-filled
  SecretBuffer(const void* data, std::size_t size);
  static SecretBuffer from_string(std::string_view s) { return SecretBuffer(s.data(), s.size()); }
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // An explicit copy, for the rare place that must hold two.
  SecretBuffer clone() const { return SecretBuffer(data_, size_); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void append(const void* data, std::size_t size);
  void append(std::string_view s) { append(s.data(), s.size()); }
  void resize(std::size_t size);  // new bytes are zero
  void reserve(std::size_t capacity);
  // Sets the size to `size` (at most capacity()) without zeroing new bytes: for a writer
  // that filled them through data() first. Bytes given up are wiped.
  void set_size(std::size_t size);
  // Wipes the content and frees the storage.
  void clear();

  bool operator==(const SecretBuffer& other) const;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites a std::string's bytes with zeros (used on passphrase arguments once used).
void wipe_string(std::string& s);
// Overwrites any memory range with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);

}  // namespace util
