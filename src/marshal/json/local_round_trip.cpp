#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "marshal/json/typed_json.hpp"
#include "marshal/long_integer.hpp"

namespace qpf::marshal {
namespace {

// Up to this many keys are compared pair by pair; more go through a hash set.
constexpr std::size_t kDirectCompare = 8;

bool is_compound(Kind kind) {
  switch (kind) {
    case Kind::kTuple:
    case Kind::kList:
    case Kind::kDict:
    case Kind::kInstance:
    case Kind::kReduce:
    case Kind::kCallback:
      return true;
    default:
      return false;
  }
}

// What decides a scalar key's member name: the prefixes of the kinds differ,
// so two keys share a name exactly when they are of one kind and these agree.
// A double's shortest digits are its own, but every NaN is "float:nan"; a
// long's name is its value, whatever bytes held it.
struct KeyName {
  Kind kind = Kind::kNone;
  std::uint64_t bits = 0;
  std::string_view text;

  KeyName() = default;
  explicit KeyName(ValueRef key) : kind(key.kind()) {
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
        text = shortest_long_bytes(key.text());
        break;
      case Kind::kBytes:
      case Kind::kUtf8:
      case Kind::kGlobal:
        text = key.text();
        break;
      default:
        break;
    }
  }
  bool operator==(const KeyName&) const = default;
};

struct KeyNameHash {
  std::size_t operator()(const KeyName& k) const {
    const std::size_t h =
        std::hash<std::string_view>()(k.text) ^ std::hash<std::uint64_t>()(k.bits);
    return h * 31 + static_cast<std::size_t>(k.kind);
  }
};

}  // namespace

bool keys_round_trip_locally(Pairs pairs) {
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
  // Open addressing over the positions of the names, at most half full.
  std::vector<KeyName> names;
  names.reserve(pairs.size());
  for (const Pair pair : pairs) names.emplace_back(pair.key);
  const std::size_t size = std::bit_ceil(2 * names.size());
  constexpr std::uint32_t kFree = UINT32_MAX;
  std::vector<std::uint32_t> slots(size, kFree);
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t at = KeyNameHash()(names[i]) & (size - 1);; at = (at + 1) & (size - 1)) {
      if (slots[at] == kFree) {
        slots[at] = static_cast<std::uint32_t>(i);
        break;
      }
      if (names[slots[at]] == names[i]) return false;
    }
  }
  return true;
}

bool round_trip_is_local(ValueRef value) {
  switch (value.kind()) {
    case Kind::kTuple:
    case Kind::kList:
      for (const ValueRef item : value.items()) {
        if (!round_trip_is_local(item)) return false;
      }
      return true;
    case Kind::kDict:
      if (!keys_round_trip_locally(value.pairs())) return false;
      for (const Pair pair : value.pairs()) {
        if (!round_trip_is_local(pair.value)) return false;
      }
      return true;
    case Kind::kInstance:
      return round_trip_is_local(value.child(1));
    case Kind::kCallback:
      return round_trip_is_local(value.child(0));
    case Kind::kReduce:
      // The dict items are pairs of values, not member names: any key will do.
      for (std::size_t i = 0; i < 3; ++i) {
        if (!round_trip_is_local(value.child(i))) return false;
      }
      for (const ValueRef item : value.child(3).items()) {
        if (!round_trip_is_local(item)) return false;
      }
      for (const Pair pair : value.child(4).pairs()) {
        if (!round_trip_is_local(pair.key) || !round_trip_is_local(pair.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace qpf::marshal
