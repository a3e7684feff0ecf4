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

// Up to this many keys are checked in a table on the stack, of four
// entries a key, so that most probes meet a free one at once.
constexpr std::size_t kSpansOnStack = 256;

// Each entry of the table: the key's position plus one in its low half
// (zero: a free entry), the low half of its hash in its high half; the high
// half of the hash picks the entry to start from.
// Where a key's bytes stand: in `input` for a start with kInInput set, else
// in `written`.
struct KeyBuffers {
  const char* input;
  const char* written;
  const char* operator()(const KeySpan& key) const {
    return (key.start & KeySpan::kInInput) != 0 ? input + (key.start & ~KeySpan::kInInput)
                                                : written + key.start;
  }
};

bool same_key(const KeyBuffers& bytes_of, const KeySpan& a, const KeySpan& b) {
  return a.size == b.size && std::memcmp(bytes_of(a), bytes_of(b), a.size) == 0;
}

bool spans_distinct_in(const KeyBuffers& bytes_of, const KeySpan* keys, std::size_t n,
                       std::uint64_t* table, std::size_t size) {
  std::fill(table, table + size, std::uint64_t{0});
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t hash = hash_key_bytes(bytes_of(keys[i]), keys[i].size);
    const std::uint64_t tag = hash << 32;
    for (std::size_t at = (hash >> 32) & (size - 1);; at = (at + 1) & (size - 1)) {
      const std::uint64_t entry = table[at];
      if (entry == 0) {
        table[at] = tag | (i + 1);
        break;
      }
      if ((entry & 0xFFFFFFFF00000000u) != tag) continue;
      if (same_key(bytes_of, keys[(entry & 0xFFFFFFFFu) - 1], keys[i])) return false;
    }
  }
  return true;
}

// Kept out of line: its table must not become part of the frames of the
// callers, which may stand inside a recursion a thousand levels deep.
[[gnu::noinline]] bool spans_distinct_on_stack(const KeyBuffers& bytes_of, const KeySpan* keys,
                                               std::size_t n) {
  std::uint64_t table[4 * kSpansOnStack];
  return spans_distinct_in(bytes_of, keys, n, table, std::bit_ceil(4 * n));
}

}  // namespace

std::uint64_t hash_key_bytes(const char* p, std::size_t n) {
  constexpr std::uint64_t kOdd1 = 0x9E3779B97F4A7C15u;
  constexpr std::uint64_t kOdd2 = 0xBF58476D1CE4E5B9u;
  constexpr std::uint64_t kOdd3 = 0x94D049BB133111EBu;
  constexpr std::uint64_t kOdd4 = 0xD6E8FEB86659FD93u;
  const auto load = [p](std::size_t at) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + at, 8);
    return word;
  };
  std::uint64_t h = n * kOdd1;
  std::size_t i = 0;
  // Beyond 32 bytes, eight at a time until at most 32 are left.
  for (; n - i > 32; i += 8) {
    h = (h ^ load(i)) * kOdd2;
    h ^= h >> 31;
  }
  const std::size_t rest = n - i;
  std::uint64_t w[4] = {0, 0, 0, 0};
  if (rest >= 8) {
    // Most keys: four loads spread over the 8 to 32 bytes left, no two more
    // than eight apart, so that every byte is in one; their products are
    // independent of each other.
    const std::size_t span = rest - 8;
    w[0] = load(i);
    w[1] = load(i + span / 3);
    w[2] = load(i + 2 * span / 3);
    w[3] = load(i + span);
  } else if (rest >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p + i, 4);
    std::memcpy(&last, p + n - 4, 4);
    w[0] = first;
    w[1] = last;
  } else if (rest > 0) {
    const auto byte = [p](std::size_t at) { return static_cast<unsigned char>(p[at]); };
    w[0] = byte(i) | std::uint64_t{byte(i + rest / 2)} << 8 | std::uint64_t{byte(n - 1)} << 16;
  }
  h ^= (w[0] ^ kOdd3) * kOdd1;
  h ^= std::rotl((w[1] ^ kOdd4) * kOdd2, 17);
  h ^= std::rotl((w[2] ^ kOdd1) * kOdd3, 31);
  h ^= std::rotl((w[3] ^ kOdd2) * kOdd4, 47);
  h ^= h >> 29;
  h *= kOdd1;
  return h ^ (h >> 32);
}

bool key_spans_distinct(const char* input, const char* written, const KeySpan* keys,
                        std::size_t n) {
  const KeyBuffers bytes_of{input, written};
  if (n <= kDirectCompare) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (same_key(bytes_of, keys[j], keys[i])) return false;
      }
    }
    return true;
  }
  if (n <= kSpansOnStack) return spans_distinct_on_stack(bytes_of, keys, n);
  // A large table has two entries a key: a Dict of very many small entries
  // asks for at most twice the memory its keys' spans take.
  std::vector<std::uint64_t> table(std::bit_ceil(2 * n));
  return spans_distinct_in(bytes_of, keys, n, table.data(), table.size());
}

bool key_spans_distinct(const char* base, const KeySpan* keys, std::size_t n) {
  return key_spans_distinct(base, base, keys, n);
}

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
