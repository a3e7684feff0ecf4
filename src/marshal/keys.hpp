#pragma once

// Whether the keys of a Dict can stand as the distinct names of an object's
// members: no key is a container or a record (Tuple, List, Dict, Instance,
// Reduce, Callback) and no two keys are equal as keys.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "marshal/tree.hpp"

namespace qpf::marshal {

// What makes two scalar keys equal as keys: they are of one kind and these
// agree. A double is its bits, but every NaN is one key; a long is its value,
// whatever bytes held it. Left unset when made without a key: tables of them
// are made for every dictionary and filled only as far as its keys go.
struct KeyName {
  Kind kind;
  std::uint64_t bits;
  const char* text;
  std::size_t size;

  KeyName() = default;
  // `bits`: a Bool's or Int's value, a Float's bits; `text`: the bytes of a
  // Bytes, Utf8 or Global, a Long's bytes as read.
  KeyName(Kind k, std::uint64_t value_bits, std::string_view value_text);
  // A scalar key of a tree.
  explicit KeyName(ValueRef key);

  bool operator==(const KeyName& other) const;
};

// Whether the `n` names differ from each other.
[[nodiscard]] bool key_names_distinct(const KeyName* names, std::size_t n);

// The rule for the keys of one Dict of a tree.
[[nodiscard]] bool keys_are_distinct_scalars(Pairs pairs);

// A key named by its bytes in a buffer: the writer's normal form, which is
// one per key.
struct KeySpan {
  // Set in `start` of a key whose bytes stand in the second of two buffers
  // (see below).
  static constexpr std::size_t kInInput = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  std::size_t start;  // where the key's bytes stand in the buffer
  std::size_t size;
};

[[nodiscard]] std::uint64_t hash_key_bytes(const char* p, std::size_t n);

// Whether the `n` keys' bytes in `base` differ from each other. The table it
// checks them in keeps a part of each key's hash beside it, so that bytes
// are compared only where hashes agree.
[[nodiscard]] bool key_spans_distinct(const char* base, const KeySpan* keys, std::size_t n);
// The same for keys whose bytes stand in one of two buffers: in `input`
// where their start has kInInput set, else in `written`.
[[nodiscard]] bool key_spans_distinct(const char* input, const char* written, const KeySpan* keys,
                                      std::size_t n);

}  // namespace qpf::marshal
