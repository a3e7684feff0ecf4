#pragma once

// The one error type of the marshal codec and of the typed-JSON mapping.

#include <cstdint>
#include <string>
#include <utility>

namespace qpf::marshal {

class MarshalError {
 public:
  enum class Kind {
    kUnexpectedEof,
    kInvalidStream,
    kBadReference,
    kChecksumMismatch,
    kUnsupported,
    kTooDeep,
    kInvalidJson,
  };

  static MarshalError unexpected_eof() { return MarshalError(Kind::kUnexpectedEof); }
  static MarshalError invalid_stream(std::string detail) {
    return MarshalError(Kind::kInvalidStream, std::move(detail));
  }
  static MarshalError bad_reference(std::int64_t id) {
    MarshalError e(Kind::kBadReference);
    e.id_ = id;
    return e;
  }
  static MarshalError checksum_mismatch() { return MarshalError(Kind::kChecksumMismatch); }
  static MarshalError unsupported(const char* feature) {
    return MarshalError(Kind::kUnsupported, feature);
  }
  static MarshalError too_deep() { return MarshalError(Kind::kTooDeep); }
  static MarshalError invalid_json(std::string detail) {
    return MarshalError(Kind::kInvalidJson, std::move(detail));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The detail text (InvalidStream, InvalidJson) or feature name (Unsupported).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::int64_t id() const { return id_; }

  // The display text: "unexpected end of stream", "invalid marshal stream: {}",
  // "invalid TY_REFERENCE id {}", "adler32 checksum mismatch",
  // "unsupported marshal feature: {}", "maximum recursion depth reached",
  // "invalid JSON encoding: {}".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const MarshalError&, const MarshalError&) = default;

 private:
  explicit MarshalError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::int64_t id_ = 0;
};

}  // namespace qpf::marshal
