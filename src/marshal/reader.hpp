#pragma once

// Decoding one marshal stream held in memory.
//
// Stream layout (all numbers little-endian):
//   7E <i32 N> value... [map]        mapped stream
//   7D 00 <i32 N> value... [map]     mapped stream
//   7D <nonzero> value...            sequential stream, no map
// In a mapped stream with N > 0 the last 4*N bytes are the shared-object map:
// N i32 slot numbers (counted from 1), in the order shared objects are
// reserved; no value is read from them. Every value starts with a tag byte:
// bits 0-5 the type, bit 6 the shared flag, bit 7 ignored. Exactly one
// top-level value follows the header; bytes after it are never read.
//
// Shared objects: containers reserve their slot when their tag is read,
// STR/BUFFER/GLOBAL/LONG after their payload; a REFERENCE yields the slot's
// current content (None while the object is unfinished), shared in the tree
// and counted as the copy that it stands for. In a
// sequential stream slots are numbered 0, 1, ... in reservation order and a
// reference names the slot; in a mapped stream the map gives each reservation
// its slot and a reference names slot + 1.
//
// CRC_CHECK <u32> value: Adler-32 over the bytes after the checksum. A mapped
// stream checks at once, up to the end of the input (map and trailing bytes
// included); a sequential stream checks the last block after the top-level
// value, up to its end.
//
// Limits: nesting of 1000 levels, the top-level value at level 1 (the value
// a reference yields counts its levels from where the reference stands).
// Every count is checked against the bytes left before it is trusted, and
// the nodes that references and shared-object storage stand for (each a copy
// once the tree is rendered or written) may not exceed twice the input size
// in bytes (at least 2^20): a stream asking for more fails with
// InvalidStream "shared-object copies exceed the size of the stream" instead
// of exhausting memory further on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "marshal/error.hpp"
#include "marshal/tree.hpp"

namespace qpf::marshal {

struct DecodedStream {
  MarshalTree tree;            // owns the input: its texts are views into it
  std::size_t end_offset = 0;  // just past the top-level value
  bool had_checksum = false;   // a CRC_CHECK tag was read
};

// Decodes the whole input as one stream; the tree takes the input over. Fails with the
// first fault met: UnexpectedEof when the input or the value region ends
// early, InvalidStream with a fixed detail text for a structural or encoding
// fault, BadReference, ChecksumMismatch, Unsupported for COMPLEX, PICKLE,
// PICKLER, DBROW and WSTREAM, TooDeep beyond the nesting limit.
[[nodiscard]] Expected<DecodedStream, MarshalError> decode_marshal(std::string input);

}  // namespace qpf::marshal

namespace qpf::marshal::detail {

struct ReadPoint;

// The value at `point` of `stream` (which decoded whole before), read again
// into a tree of its own with the slot numbers it had there; nothing when it
// refers to a slot marked in `outside`, whose content lies outside the value.
[[nodiscard]] std::optional<MarshalTree> decode_value_at(std::string_view stream,
                                                         const ReadPoint& point,
                                                         std::vector<bool> outside);

}  // namespace qpf::marshal::detail
