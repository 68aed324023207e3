// SecretBytes: a byte buffer for private keys, passwords and session keys that wipes its memory
// when it is destroyed or reassigned, so secrets do not linger in freed heap blocks.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace talvex::ssh {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> view() const { return bytes_; }
  std::span<uint8_t> span() { return bytes_; }

  // Grows or shrinks; bytes that fall off the end are wiped first. Growing may move the buffer, so
  // the old block is wiped before it is released.
  void resize(size_t size) {
    if (size <= bytes_.size()) {
      OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
      bytes_.resize(size);
      return;
    }
    std::vector<uint8_t> grown(size);
    std::copy(bytes_.begin(), bytes_.end(), grown.begin());
    wipe();
    bytes_ = std::move(grown);
  }

  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace talvex::ssh
