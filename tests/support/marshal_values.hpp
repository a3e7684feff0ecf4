#pragma once

// The codec and the mapping for values built by hand: tests spell values as
// owning MarshalValues and compare them so. Every test goes through these, so
// that a change of the tree touches this file only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "marshal/json/typed_json.hpp"
#include "marshal/reader.hpp"
#include "marshal/writer.hpp"
#include "support/marshal_value.hpp"

namespace qpf::marshal {

struct DecodedValue {
  MarshalValue value;
  std::size_t end_offset = 0;
  bool had_checksum = false;
};

inline Expected<DecodedValue, MarshalError> decode_value(std::string_view input) {
  auto decoded = decode_marshal(std::string(input));
  if (!decoded) return Unexpected(std::move(decoded).error());
  return DecodedValue{to_value(decoded->tree.root()), decoded->end_offset, decoded->had_checksum};
}

inline Expected<std::string, MarshalError> encode_marshal(const MarshalValue& value,
                                                          EncodeOptions options) {
  return encode_marshal(build_tree(value).root(), options);
}

inline JsonValue value_to_json(const MarshalValue& value) {
  return value_to_json(build_tree(value).root());
}

inline std::optional<JsonValue> value_to_json_within(const MarshalValue& value,
                                                     std::size_t key_text_budget) {
  return value_to_json_within(build_tree(value).root(), key_text_budget);
}

inline std::string dict_key_text(const MarshalValue& key) {
  return dict_key_text(build_tree(key).root());
}

inline Expected<MarshalValue, MarshalError> value_of(Expected<MarshalTree, MarshalError> tree) {
  if (!tree) return Unexpected(std::move(tree).error());
  return to_value(tree->root());
}

inline Expected<MarshalValue, MarshalError> rebuilt_value(const JsonValue& json) {
  return value_of(json_to_value(json));
}

inline Expected<MarshalValue, MarshalError> prefixed_value(std::string_view text) {
  return value_of(parse_prefixed_string(text));
}

}  // namespace qpf::marshal
