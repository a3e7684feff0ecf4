#pragma once

// Integers of any size as the stream holds them: little-endian two's
// complement bytes, none for zero.

#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace qpf::marshal {

using BigInt = boost::multiprecision::cpp_int;

// The bytes without the sign extension that adds nothing: the fewest bytes
// that hold the integer with its sign, none for zero. A prefix of `bytes`.
[[nodiscard]] std::string_view shortest_long_bytes(std::string_view bytes);

[[nodiscard]] BigInt long_value(std::string_view bytes);
// The shortest bytes of `value`.
[[nodiscard]] std::string long_bytes(const BigInt& value);
// The integer in decimal, "-" for negatives.
[[nodiscard]] std::string long_decimal(std::string_view bytes);

}  // namespace qpf::marshal
