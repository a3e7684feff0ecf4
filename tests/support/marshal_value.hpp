#pragma once

// An owning form of a marshal value, for building values by hand and comparing
// them: one tagged union of fourteen variants that owns its children outright.
// The codec and the mapping work on MarshalTree; these convert between the two.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "marshal/error.hpp"
#include "marshal/long_integer.hpp"
#include "marshal/tree.hpp"

namespace qpf::marshal {

struct MarshalValue;
struct DictEntry;
using ValueList = std::vector<MarshalValue>;
using PairList = std::vector<DictEntry>;

// An owning pointer that copies its pointee deeply. A moved-from box is empty:
// it may be assigned, copied (giving another empty box) or destroyed, but not
// dereferenced.
template <typename T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  template <typename... Args>
  explicit Box(std::in_place_t, Args&&... args)
      : ptr_(std::make_unique<T>(std::forward<Args>(args)...)) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  [[nodiscard]] bool empty() const { return ptr_ == nullptr; }

 private:
  std::unique_ptr<T> ptr_;
};

// The payloads of the variants. Text fields (Utf8, Global, Instance class)
// always hold valid UTF-8; Bytes may hold anything.
struct None {};
struct Bool {
  bool value = false;
};
struct Int {
  std::int64_t value = 0;
};
struct Long {
  BigInt value;
};
struct Float {
  double value = 0.0;
};  // its 64 bits kept as read
struct Bytes {
  std::string data;
};
struct Utf8 {
  std::string text;
};
struct Tuple {
  ValueList items;
};
struct List {
  ValueList items;
};
struct Dict {
  PairList pairs;
};  // stream order; keys may repeat
struct Global {
  std::string name;
};
struct Instance {
  std::string class_name;
  Box<MarshalValue> state;
};
struct Reduce {
  ValueList list_items;
  PairList dict_items;
  Box<MarshalValue> callable;
  Box<MarshalValue> args;
  std::optional<Box<MarshalValue>> state;  // absent differs from a present None
  bool newobj = false;
};
struct Callback {
  Box<MarshalValue> value;
};

template <typename T, typename... Ts>
inline constexpr bool kIsOneOf = (std::is_same_v<T, Ts> || ...);

// The large or over-aligned payloads, all rare in settings files, live behind
// a box so that a node takes 40 bytes: a tree holds millions of nodes, and
// with Reduce inline each would take 112. Access goes through MarshalValue,
// which sees through the box.
template <typename T>
inline constexpr bool kIsBoxedPayload = kIsOneOf<T, Long, Instance, Reduce>;
template <typename T>
using StoredPayload = std::conditional_t<kIsBoxedPayload<T>, Box<T>, T>;

struct MarshalValue {
  using Variant = std::variant<None, Bool, Int, Box<Long>, Float, Bytes, Utf8, Tuple, List, Dict,
                               Global, Box<Instance>, Box<Reduce>, Callback>;
  template <typename T>
  static constexpr bool kIsPayload = kIsOneOf<T, None, Bool, Int, Long, Float, Bytes, Utf8, Tuple,
                                              List, Dict, Global, Instance, Reduce, Callback>;
  Variant v;

  MarshalValue() = default;
  // Only the payload types convert: a constraint on "anything the variant
  // accepts" would recurse through Box<MarshalValue> and Callback.
  template <typename T>
  requires kIsPayload<std::remove_cvref_t<T>> MarshalValue(T&& payload)
      : v(std::in_place_type<StoredPayload<std::remove_cvref_t<T>>>, std::forward<T>(payload)) {}

  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<StoredPayload<T>>(v);
  }
  template <typename T>
  [[nodiscard]] const T& as() const {
    return unboxed<T>(std::get<StoredPayload<T>>(v));
  }
  template <typename T>
  [[nodiscard]] T& as() {
    return unboxed<T>(std::get<StoredPayload<T>>(v));
  }
  // The payload if the value holds a T, else null.
  template <typename T>
  [[nodiscard]] const T* get_if() const {
    const auto* stored = std::get_if<StoredPayload<T>>(&v);
    return stored ? &unboxed<T>(*stored) : nullptr;
  }
  template <typename T>
  [[nodiscard]] T* get_if() {
    auto* stored = std::get_if<StoredPayload<T>>(&v);
    return stored ? &unboxed<T>(*stored) : nullptr;
  }
  // Replaces the value with a T built in place from `args`.
  template <typename T, typename... Args>
  T& emplace(Args&&... args) {
    if constexpr (kIsBoxedPayload<T>) {
      return *v.emplace<Box<T>>(std::in_place, std::forward<Args>(args)...);
    } else {
      return v.emplace<T>(std::forward<Args>(args)...);
    }
  }
  // Calls `f` with the payload, boxed ones unboxed.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit(
        [&f](const auto& stored) -> decltype(auto) {
          return std::forward<F>(f)(unboxed_any(stored));
        },
        v);
  }

 private:
  template <typename T>
  static T& unboxed(StoredPayload<T>& stored) {
    if constexpr (kIsBoxedPayload<T>) {
      return *stored;
    } else {
      return stored;
    }
  }
  template <typename T>
  static const T& unboxed(const StoredPayload<T>& stored) {
    if constexpr (kIsBoxedPayload<T>) {
      return *stored;
    } else {
      return stored;
    }
  }
  template <typename S>
  static const auto& unboxed_any(const S& stored) {
    if constexpr (kIsOneOf<S, Box<Long>, Box<Instance>, Box<Reduce>>) {
      return *stored;
    } else {
      return stored;
    }
  }
};

struct DictEntry {
  MarshalValue key;
  MarshalValue value;
};

// Structural equality; floats compare by their bits, so NaN payloads and the
// sign of zero count.
[[nodiscard]] bool operator==(const MarshalValue& a, const MarshalValue& b);
[[nodiscard]] bool operator==(const DictEntry& a, const DictEntry& b);

// A readable one-line rendering, for test failure messages.
[[nodiscard]] std::string debug_text(const MarshalValue& value);

// The tree holding `value`, and the value a tree's node holds.
[[nodiscard]] MarshalTree build_tree(const MarshalValue& value);
[[nodiscard]] MarshalValue to_value(ValueRef ref);

}  // namespace qpf::marshal
