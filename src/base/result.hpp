/*
 * Carries either a result or an error out of a function without throwing. fail wraps a text in
 * Unexpected, which converts implicitly to an Expected of whatever value type the function
 * returns. Callers test the outcome before reading value or error, as the accessors assert the
 * matching state. The void form has no value to store and keeps a flag beside the error.
 */
#pragma once

// A value or one error, shaped like C++23's std::expected so that it can be
// swapped for it once every compiler we build with ships it.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qpf {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T, typename E = std::string>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : storage_(std::in_place_index<0>) {}
  // The alternative is chosen by index, not by type, so that T and E may be the same, as in
  // Result<std::string>.
  Expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  Expected(Unexpected<G> error) : storage_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // With NDEBUG the assert disappears, but std::get still throws std::bad_variant_access when the
  // error is held.
  T& value() & { return assert(has_value()), std::get<0>(storage_); }
  const T& value() const& { return assert(has_value()), std::get<0>(storage_); }
  // On an expiring object the value can be moved out instead of copied, which also lets move-only
  // types through.
  T&& value() && { return assert(has_value()), std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return assert(!has_value()), std::get<1>(storage_); }
  E&& error() && { return assert(!has_value()), std::get<1>(std::move(storage_)); }

 private:
  std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> error) : error_(std::move(error).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  // Unlike the general form, nothing backs up the assert here: with NDEBUG a success just yields
  // its default error.
  const E& error() const& { return assert(!has_value()), error_; }
  E&& error() && { return assert(!has_value()), std::move(error_); }

 private:
  E error_{};
  // Kept apart from the text so that a failure with an empty error still counts as a failure.
  bool failed_ = false;
};

// Shorthand for the common case of an operation that fails with one text.
template <typename T>
using Result = Expected<T, std::string>;

inline Unexpected<std::string> fail(std::string text) {
  return Unexpected<std::string>(std::move(text));
}

}  // namespace qpf
