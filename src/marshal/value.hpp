#pragma once

// The marshal value model: one tagged union of fourteen variants that owns
// its children outright (no sharing, no cycles), and the codec's error type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

namespace qpf::marshal {

using BigInt = boost::multiprecision::cpp_int;

struct MarshalValue;
struct DictEntry;
using ValueList = std::vector<MarshalValue>;
using PairList = std::vector<DictEntry>;

// An owning pointer that copies its pointee deeply.
template <typename T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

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

template <typename T, typename Variant>
struct IsAlternative;
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

struct MarshalValue {
  using Variant = std::variant<None, Bool, Int, Long, Float, Bytes, Utf8, Tuple, List, Dict, Global,
                               Instance, Reduce, Callback>;
  template <typename T>
  using IsPayload = IsAlternative<T, Variant>;
  Variant v;

  MarshalValue() = default;
  // Only the payload types convert: a constraint on "anything the variant
  // accepts" would recurse through Box<MarshalValue> and Callback.
  template <typename T>
  requires IsPayload<std::remove_cvref_t<T>>::value MarshalValue(T&& payload)
      : v(std::forward<T>(payload)) {}

  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  [[nodiscard]] const T& as() const {
    return std::get<T>(v);
  }
  template <typename T>
  [[nodiscard]] T& as() {
    return std::get<T>(v);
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

// The one error type of the codec and of the typed-JSON mapping.
class MarshalError {
 public:
  enum class Kind {
    kUnexpectedEof,
    kInvalidStream,
    kBadReference,
    kChecksumMismatch,
    kUnsupported,
    kTooDeep,
    kInvalidJson,
  };

  static MarshalError unexpected_eof() { return MarshalError(Kind::kUnexpectedEof); }
  static MarshalError invalid_stream(std::string detail) {
    return MarshalError(Kind::kInvalidStream, std::move(detail));
  }
  static MarshalError bad_reference(std::int64_t id) {
    MarshalError e(Kind::kBadReference);
    e.id_ = id;
    return e;
  }
  static MarshalError checksum_mismatch() { return MarshalError(Kind::kChecksumMismatch); }
  static MarshalError unsupported(const char* feature) {
    return MarshalError(Kind::kUnsupported, feature);
  }
  static MarshalError too_deep() { return MarshalError(Kind::kTooDeep); }
  static MarshalError invalid_json(std::string detail) {
    return MarshalError(Kind::kInvalidJson, std::move(detail));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The detail text (InvalidStream, InvalidJson) or feature name (Unsupported).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::int64_t id() const { return id_; }

  // The display text: "unexpected end of stream", "invalid marshal stream: {}",
  // "invalid TY_REFERENCE id {}", "adler32 checksum mismatch",
  // "unsupported marshal feature: {}", "maximum recursion depth reached",
  // "invalid JSON encoding: {}".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const MarshalError&, const MarshalError&) = default;

 private:
  explicit MarshalError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::int64_t id_ = 0;
};

}  // namespace qpf::marshal
