#include "marshal/keys.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "marshal/long_integer.hpp"

namespace qpf::marshal {
namespace {

// Up to this many keys are compared pair by pair; more go through a hash set.
constexpr std::size_t kDirectCompare = 8;

// Mixes all of a key into a word, eight bytes at a time: keys are mostly
// short setting names, for which a general-purpose string hash spends more
// on its set-up than on the bytes.
std::uint64_t hash_of(const KeyName& k) {
  constexpr std::uint64_t kOdd1 = 0x9E3779B97F4A7C15u;
  constexpr std::uint64_t kOdd2 = 0xBF58476D1CE4E5B9u;
  std::uint64_t h =
      (k.bits ^ (std::uint64_t{static_cast<std::uint8_t>(k.kind)} << 56) ^ k.size) * kOdd1;
  std::size_t i = 0;
  for (; i + 8 <= k.size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, k.text + i, 8);
    h = (h ^ word) * kOdd2;
    h ^= h >> 31;
  }
  // The rest, in loads of fixed size: the last eight bytes where there are
  // eight (overlapping what was mixed), else the first and last four, else
  // the first, middle and last byte.
  if (i < k.size) {
    std::uint64_t word = 0;
    if (k.size >= 8) {
      std::memcpy(&word, k.text + k.size - 8, 8);
    } else if (k.size >= 4) {
      std::uint32_t first = 0;
      std::uint32_t last = 0;
      std::memcpy(&first, k.text, 4);
      std::memcpy(&last, k.text + k.size - 4, 4);
      word = first | std::uint64_t{last} << 32;
    } else {
      const auto byte = [&k](std::size_t at) { return static_cast<unsigned char>(k.text[at]); };
      word = byte(0) | std::uint64_t{byte(k.size / 2)} << 8 | std::uint64_t{byte(k.size - 1)} << 16;
    }
    h = (h ^ word) * kOdd2;
  }
  h ^= h >> 29;
  return h * kOdd1;
}

// Up to this many keys are hashed in tables on the stack, as most
// dictionaries' keys are.
constexpr std::size_t kOnStack = 256;

// Whether the key names differ, by open addressing over their positions:
// `slots` has room for the power of two at or above twice as many.
bool names_are_distinct(const KeyName* names, std::size_t n, std::uint32_t* slots) {
  const std::size_t size = std::bit_ceil(2 * n);
  constexpr std::uint32_t kFree = UINT32_MAX;
  std::fill(slots, slots + size, kFree);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t at = (hash_of(names[i]) >> 32) & (size - 1);; at = (at + 1) & (size - 1)) {
      if (slots[at] == kFree) {
        slots[at] = static_cast<std::uint32_t>(i);
        break;
      }
      if (names[slots[at]] == names[i]) return false;
    }
  }
  return true;
}

// Kept out of line: its tables must not become part of the frames of the
// callers, which may stand inside a recursion a thousand levels deep.
[[gnu::noinline]] bool names_are_distinct_on_stack(const KeyName* names, std::size_t n) {
  std::uint32_t slots[2 * kOnStack];
  return names_are_distinct(names, n, slots);
}

[[gnu::noinline]] bool tree_keys_on_stack(Pairs pairs) {
  KeyName names[kOnStack];
  std::size_t n = 0;
  for (const Pair pair : pairs) names[n++] = KeyName(pair.key);
  return key_names_distinct(names, n);
}

}  // namespace

KeyName::KeyName(Kind k, std::uint64_t value_bits, std::string_view value_text)
    : kind(k), bits(value_bits), text(value_text.data()), size(value_text.size()) {
  if (kind == Kind::kFloat) {
    const double v = std::bit_cast<double>(bits);
    if (std::isnan(v)) bits = 0x7FF8000000000000u;
  } else if (kind == Kind::kLong) {
    const std::string_view shortest = shortest_long_bytes(value_text);
    text = shortest.data();
    size = shortest.size();
  }
}

KeyName::KeyName(ValueRef key) : kind(key.kind()), bits(0), text(nullptr), size(0) {
  switch (kind) {
    case Kind::kBool:
    case Kind::kInt:
      *this = KeyName(kind, static_cast<std::uint64_t>(key.integer()), {});
      break;
    case Kind::kFloat:
      *this = KeyName(kind, std::bit_cast<std::uint64_t>(key.number()), {});
      break;
    case Kind::kLong:
    case Kind::kBytes:
    case Kind::kUtf8:
    case Kind::kGlobal:
      *this = KeyName(kind, 0, key.text());
      break;
    default:
      break;
  }
}

bool KeyName::operator==(const KeyName& other) const {
  return kind == other.kind && bits == other.bits && size == other.size &&
         (size == 0 || std::memcmp(text, other.text, size) == 0);
}

bool key_names_distinct(const KeyName* names, std::size_t n) {
  if (n <= kDirectCompare) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (names[j] == names[i]) return false;
      }
    }
    return true;
  }
  if (n <= kOnStack) return names_are_distinct_on_stack(names, n);
  std::vector<std::uint32_t> slots(std::bit_ceil(2 * n));
  return names_are_distinct(names, n, slots.data());
}

bool keys_are_distinct_scalars(Pairs pairs) {
  for (const Pair pair : pairs) {
    if (is_compound(pair.key.kind())) return false;
  }
  if (pairs.size() <= kOnStack) return tree_keys_on_stack(pairs);
  std::vector<KeyName> names;
  names.reserve(pairs.size());
  for (const Pair pair : pairs) names.emplace_back(pair.key);
  return key_names_distinct(names.data(), names.size());
}

}  // namespace qpf::marshal
