#pragma once

// Decoding one marshal stream held in memory.
//
// Stream layout (all numbers little-endian):
//   7E <i32 N> value... [map]        mapped stream
//   7D 00 <i32 N> value... [map]     mapped stream
//   7D <nonzero> value...            sequential stream, no map
// In a mapped stream with N > 0 the last 4*N bytes are the shared-object map:
// N i32 slot numbers (counted from 1), in the order shared objects are
// reserved. Every value starts with a tag byte: bits 0-5 the type, bit 6 the
// shared flag, bit 7 ignored. Exactly one top-level value follows the header;
// bytes after it are never read.

#include <cstddef>
#include <string_view>

#include "marshal/value.hpp"
#include "platform/result.hpp"

namespace qpf::marshal {

inline constexpr int kMaxDepth = 1000;

struct DecodedStream {
  MarshalValue value;
  std::size_t end_offset = 0;  // just past the top-level value
  bool had_checksum = false;   // a CRC_CHECK tag was read
};

// Decodes the whole input as one stream. No side effects.
[[nodiscard]] Expected<DecodedStream, MarshalError> decode_marshal(std::string_view input);

}  // namespace qpf::marshal
