#pragma once
// result: errors as values. Every fallible function returns core::Result<T>
// (a T or an Error) or core::Status. Header-only; safe across threads as any
// value type.
#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core {

struct Error {
  std::string reason;  // a snake_case word that code and the server compare
  std::string text;    // the raw sentence for the log, never shown to the user
  int sys_errno = 0;
};

struct Done {};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<Done>;

inline Error fail(std::string_view reason, std::string text) {
  return Error{std::string(reason), std::move(text), 0};
}

// The text of an operating-system error: its description, " (os error ", the
// number and ")".
std::string os_error_text(int err);

// A failure that carries errno; `text` gets ": " and os_error_text appended.
inline Error sys_fail(std::string_view reason, std::string text, int err) {
  return Error{std::string(reason), std::move(text) + ": " + os_error_text(err), err};
}

}  // namespace core
