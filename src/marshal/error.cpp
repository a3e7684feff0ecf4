/*
 * Builds an error's display text from its kind, adding the stored detail or the reference id only
 * for the kinds whose message shows one.
 */
#include "marshal/error.hpp"

#include <string>

namespace qpf::marshal {

std::string MarshalError::text() const {
  switch (kind_) {
    case Kind::kUnexpectedEof:
      return "unexpected end of stream";
    case Kind::kInvalidStream:
      return "invalid marshal stream: " + detail_;
    case Kind::kBadReference:
      return "invalid TY_REFERENCE id " + std::to_string(id_);
    case Kind::kChecksumMismatch:
      return "adler32 checksum mismatch";
    case Kind::kUnsupported:
      return "unsupported marshal feature: " + detail_;
    case Kind::kTooDeep:
      return "maximum recursion depth reached";
    case Kind::kInvalidJson:
      return "invalid JSON encoding: " + detail_;
  }
  // Reached only when kind_ holds none of the listed values.
  return {};
}

}  // namespace qpf::marshal
