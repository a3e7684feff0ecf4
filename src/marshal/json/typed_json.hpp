#pragma once

// The typed JSON convention: a JSON rendering of any marshal value that
// converts back without loss except in three corners (a Reduce state that
// holds None, dictionary keys that render to one member name, NaN payloads).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "marshal/error.hpp"
#include "marshal/tree.hpp"

namespace qpf::marshal {

using JsonValue = nlohmann::ordered_json;

// Marshal value to typed JSON. Cannot fail.
[[nodiscard]] JsonValue value_to_json(ValueRef value);

// value_to_json with a bound on the bytes that the texts of compound
// dictionary keys ("json:" names) may take in all. A compound key nested in
// another one is escaped once more at every level, which doubles its text, so
// a stream of a few hundred bytes could otherwise ask for gigabytes. Nothing
// when the bound would be passed.
[[nodiscard]] std::optional<JsonValue> value_to_json_within(ValueRef value,
                                                            std::size_t key_text_budget);

// A dictionary key as the name of a JSON object member.
[[nodiscard]] std::string dict_key_text(ValueRef key);

// "bytes:" + text, or "bytes:b64:" + base64 when the bytes are not valid
// UTF-8 or begin with "b64:".
[[nodiscard]] std::string bytes_text(std::string_view bytes);

// "float:nan", "float:inf", "float:-inf", or "float:" + positional digits.
[[nodiscard]] std::string float_text(double value);

// The typed-JSON spellings of single values, for code that builds or reads
// typed JSON by hand: "int:" + value (an Int as a dictionary key), "long:" +
// value, "utf8:" + text, and {"tuple": items}.
[[nodiscard]] std::string int_key_text(std::int64_t value);
[[nodiscard]] std::string long_text(std::int64_t value);
[[nodiscard]] std::string utf8_text(std::string_view text);
[[nodiscard]] JsonValue tuple_json(JsonValue items);
// The items of a {"tuple": [...]} object (other members allowed), or null.
[[nodiscard]] const JsonValue* tuple_json_items(const JsonValue& value);
[[nodiscard]] JsonValue* tuple_json_items(JsonValue& value);

// The compact JSON text of a typed-JSON value (used for "json:" keys).
[[nodiscard]] std::string compact_json_text(const JsonValue& value);

// Typed JSON back to a marshal value; InvalidJson on failure. `enclosing`
// counts the compound values around `json` in the tree it is part of, so that
// a part is rebuilt as it would be in its place (the nesting of compound keys
// is bounded by where they stand).
[[nodiscard]] Expected<MarshalTree, MarshalError> json_to_value(const JsonValue& json,
                                                                std::size_t enclosing = 0);

// Whether the typed-JSON round trip (value_to_json, then json_to_value) is
// sure to give back `value` itself, but for what the writer's
// typed_json_corners apply: no Dict within has a compound key (its "json:"
// text is bounded, parsed and rebuilt, any of which may change or refuse it)
// or two keys that render to one member name (of which one pair would stay).
[[nodiscard]] bool round_trip_is_local(ValueRef value);
// The same for the keys of one Dict only, not for its values.
[[nodiscard]] bool keys_round_trip_locally(Pairs pairs);

// Empties `json` from its leaves up, so that what is left of it is freed
// without the JSON library's destructor allocating (it moves nested values
// onto a vector of its own as it frees them): for the trees that live until
// after a file was written, where running out of memory must not end the
// process.
void release_without_allocating(JsonValue& json) noexcept;

// One prefixed string (a string value or a Dict member name).
[[nodiscard]] Expected<MarshalTree, MarshalError> parse_prefixed_string(std::string_view text);

}  // namespace qpf::marshal
