#include "marshal/json/typed_json.hpp"
#include "marshal/keys.hpp"

namespace qpf::marshal {

// A Dict's keys render to distinct member names exactly when they are
// distinct scalars: each kind has a prefix of its own, and within a kind a
// name is the value (a double's shortest digits, every NaN "float:nan", a
// long's value). The builder records, for every container, whether a Dict at
// or below it fails this (see kKeyClashFlag), so a value's answer is at hand.
bool keys_round_trip_locally(Pairs pairs) { return keys_are_distinct_scalars(pairs); }

bool round_trip_is_local(ValueRef value) { return !value.has_key_clash(); }

}  // namespace qpf::marshal
