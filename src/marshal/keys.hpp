#pragma once

// Whether the keys of a Dict can stand as the distinct names of an object's
// members.

#include "marshal/tree.hpp"

namespace qpf::marshal {

// True when no key is a container or a record (Tuple, List, Dict, Instance,
// Reduce, Callback) and no two keys are equal as keys: of one kind and one
// value, where every NaN is equal to every other and a Long is compared by
// its value, not by the bytes that held it.
[[nodiscard]] bool keys_are_distinct_scalars(Pairs pairs);

}  // namespace qpf::marshal
