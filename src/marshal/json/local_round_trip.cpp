#include "marshal/json/typed_json.hpp"
#include "marshal/keys.hpp"

namespace qpf::marshal {

// A Dict's keys render to distinct member names exactly when they are
// distinct scalars: each kind has a prefix of its own, and within a kind a
// name is the value (a double's shortest digits, every NaN "float:nan", a
// long's value).
bool keys_round_trip_locally(Pairs pairs) { return keys_are_distinct_scalars(pairs); }

// Every Dict within, shared parts as often as they are referred to (the
// reader bounds those copies by the size of the stream). A Reduce's dict
// items are pairs of values, not a Dict's keys: only what they hold counts.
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
        if (!round_trip_is_local(pair.key) || !round_trip_is_local(pair.value)) return false;
      }
      return true;
    case Kind::kInstance:
      return round_trip_is_local(value.child(record::kInstanceState));
    case Kind::kCallback:
      return round_trip_is_local(value.child(0));
    case Kind::kReduce:
      for (std::size_t i = record::kCallable; i <= record::kListItems; ++i) {
        if (!round_trip_is_local(value.child(i))) return false;
      }
      for (const Pair pair : value.child(record::kDictItems).pairs()) {
        if (!round_trip_is_local(pair.key) || !round_trip_is_local(pair.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace qpf::marshal
