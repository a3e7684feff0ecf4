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
  explicit KeyName(ValueRef key) : kind(key.kind()), bits(0), text(nullptr), size(0) {
    std::string_view bytes;
    switch (kind) {
      case Kind::kBool:
      case Kind::kInt:
        bits = static_cast<std::uint64_t>(key.integer());
        break;
      case Kind::kFloat:
        bits = std::isnan(key.number()) ? 0x7FF8000000000000u
                                        : std::bit_cast<std::uint64_t>(key.number());
        break;
      case Kind::kLong:
        bytes = shortest_long_bytes(key.text());
        break;
      case Kind::kBytes:
      case Kind::kUtf8:
      case Kind::kGlobal:
        bytes = key.text();
        break;
      default:
        break;
    }
    text = bytes.data();
    size = bytes.size();
  }
  bool operator==(const KeyName& other) const {
    return kind == other.kind && bits == other.bits && size == other.size &&
           (size == 0 || std::memcmp(text, other.text, size) == 0);
  }
};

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

// Whether the pairs' key names differ, by open addressing over their
// positions: `names` holds room for every pair, `slots` for the power of
// two at or above twice as many.
bool names_are_distinct(Pairs pairs, KeyName* names, std::uint32_t* slots) {
  const std::size_t size = std::bit_ceil(2 * pairs.size());
  constexpr std::uint32_t kFree = UINT32_MAX;
  std::fill(slots, slots + size, kFree);
  std::size_t i = 0;
  for (const Pair pair : pairs) {
    names[i] = KeyName(pair.key);
    for (std::size_t at = (hash_of(names[i]) >> 32) & (size - 1);; at = (at + 1) & (size - 1)) {
      if (slots[at] == kFree) {
        slots[at] = static_cast<std::uint32_t>(i);
        break;
      }
      if (names[slots[at]] == names[i]) return false;
    }
    ++i;
  }
  return true;
}

// Kept out of line: its tables must not become part of the frames of the
// builders that call it from a recursion, which may stand a thousand levels
// deep.
[[gnu::noinline]] bool names_are_distinct_on_stack(Pairs pairs) {
  KeyName names[kOnStack];
  std::uint32_t slots[2 * kOnStack];
  return names_are_distinct(pairs, names, slots);
}

}  // namespace

bool keys_are_distinct_scalars(Pairs pairs) {
  for (const Pair pair : pairs) {
    if (is_compound(pair.key.kind())) return false;
  }
  if (pairs.size() <= kDirectCompare) {
    KeyName names[kDirectCompare];
    std::size_t n = 0;
    for (const Pair pair : pairs) {
      const KeyName name(pair.key);
      for (std::size_t j = 0; j < n; ++j) {
        if (names[j] == name) return false;
      }
      names[n++] = name;
    }
    return true;
  }
  if (pairs.size() <= kOnStack) return names_are_distinct_on_stack(pairs);
  std::vector<KeyName> names(pairs.size());
  std::vector<std::uint32_t> slots(std::bit_ceil(2 * pairs.size()));
  return names_are_distinct(pairs, names.data(), slots.data());
}

}  // namespace qpf::marshal
