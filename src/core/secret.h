#pragma once
// secret: core::Secret, the holder of key bytes, seeds and tokens. It owns one
// heap buffer that is wiped before it is freed, can be moved but never
// copied, and has no operator<< so a secret cannot end up in a log line or an
// Error by accident. Safe across threads as any value type.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace core {

class Secret {
 public:
  Secret() = default;
  // `size` zero bytes, to be filled by the caller.
  explicit Secret(std::size_t size);
  static Secret copy_of(std::span<const std::uint8_t> bytes);
  static Secret copy_of(std::string_view bytes);

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::span<std::uint8_t> bytes() { return {bytes_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
  // The bytes as text (a token read from the keystore, for example); valid
  // while the Secret lives.
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes_.get()), size_};
  }

  // Wipes and frees the bytes now; the Secret is empty afterwards.
  void clear();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace core
