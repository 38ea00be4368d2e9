/*
 * Manages the one buffer behind a Secret. Freeing goes through clear, which wipes first, and a new
 * path that frees must do the same. A moved-from Secret has no buffer and size 0, just like an
 * empty one.
 */
#include "core/secret.h"

#include <cstring>
#include <utility>

#include "core/crypto.h"

namespace core {

Secret::Secret(std::size_t size) : size_(size) {
  if (size > 0) bytes_ = std::make_unique<std::uint8_t[]>(size);  // zeroed
}

Secret Secret::copy_of(std::span<const std::uint8_t> bytes) {
  Secret s(bytes.size());
  if (!bytes.empty()) std::memcpy(s.data(), bytes.data(), bytes.size());
  return s;
}

Secret Secret::copy_of(std::string_view bytes) {
  return copy_of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Secret::Secret(Secret&& o) noexcept
    : bytes_(std::move(o.bytes_)), size_(std::exchange(o.size_, 0)) {}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    // Assigning to bytes_ directly would free the old buffer without wiping it.
    clear();
    bytes_ = std::move(o.bytes_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() {
  if (bytes_) crypto::wipe(bytes());
  bytes_.reset();
  size_ = 0;
}

}  // namespace core
