#pragma once

// Encoding one marshal value as a complete stream, in the writer's canonical
// subset: no shared flags, no map, no references, one encoding per value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "marshal/error.hpp"
#include "marshal/tree.hpp"

namespace qpf::marshal {

struct EncodeOptions {
  bool checksum = false;             // a CRC_CHECK block ahead of the value
  std::uint8_t sequential_flag = 1;  // nonzero: 7D <flag>; zero: 7E, empty map
  // Write the value as its typed JSON rebuilds it, where that differs by a
  // rule that needs no rendering: every NaN as the positive quiet NaN, and a
  // Reduce state that is present and None as no state. (The third way the
  // typed JSON changes a value, keys of a Dict that render to one member
  // name, is not the writer's to apply.)
  bool typed_json_corners = false;
  // The size the stream is expected to have (that of the stream the value
  // was read from, say): room for it and some to spare is reserved up front,
  // and more only past that.
  std::size_t size_hint = 0;
};

// The stream bytes, or TooDeep for nesting beyond 1000 levels. A checksum
// block counts as a level, as the reader counts it, so that every stream
// written reads back.
[[nodiscard]] Expected<std::string, MarshalError> encode_marshal(ValueRef value,
                                                                 EncodeOptions options);

// The bytes of `value` alone, as encode_marshal writes it where it stands at
// `level` of a stream (the top-level value at 1, inside a checksum block at
// 2). Errors as encode_marshal's.
[[nodiscard]] Expected<std::string, MarshalError> encode_value_at(ValueRef value,
                                                                  std::uint32_t level,
                                                                  bool typed_json_corners,
                                                                  std::size_t size_hint = 0);

// The writer's refusal of a length or count that the format cannot hold.
[[nodiscard]] MarshalError oversize_error();

}  // namespace qpf::marshal
