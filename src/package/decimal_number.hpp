#pragma once

// JSON number tokens turned into doubles without the C library's slow path.
// strtod is exact but, where long double is a software type (WebAssembly),
// costs some 650 ns a number; most numbers in a package are short decimals
// whose double one exact multiplication or division gives.

#include <optional>
#include <string_view>

namespace qpf::package {

// The double of a JSON number token (-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?),
// computed exactly for the short forms, nullopt for the others: when the
// token's significant digits form an integer of at most 2^53 and its power
// of ten is small enough for that integer times (or divided by) an exactly
// representable power of ten; and when they form an integer of at most 19
// digits divided by at most 10^22, by exact comparisons in 128 bits. Where
// it answers, the answer is the correctly rounded double, bit for bit what
// strtod gives in the default rounding mode.
[[nodiscard]] std::optional<double> exact_short_decimal(std::string_view token);

// The double of a JSON number token, bit for bit what strtod gives for it
// (as the JSON library reads a float): exact_short_decimal where it answers,
// strtod on a NUL-terminated copy otherwise. Out-of-range tokens give
// infinity or zero as strtod does.
[[nodiscard]] double decimal_to_double(std::string_view token);

}  // namespace qpf::package
