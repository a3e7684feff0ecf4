#pragma once

// Where the custom formations live in a settings tree, reading them out, and
// building their tree values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.hpp"
#include "settings/account_file.hpp"

namespace qpf::settings {

inline constexpr std::string_view kUiKey = kUiMember;
inline constexpr std::string_view kFormationsKey = "bytes:probescanning.customFormations";
inline constexpr std::string_view kSelectionKey = "bytes:probescanning.selectedFormationID";

// The formations dictionary of a well-formed formations record, or null.
[[nodiscard]] const JsonValue* find_formations_dictionary(const SettingsTree& tree);
[[nodiscard]] JsonValue* find_formations_dictionary(SettingsTree& tree);

// The custom formations (ids zero or more), sorted by id, stable. Never fails.
[[nodiscard]] std::vector<package::Formation> read_custom_formations(const SettingsTree& tree);

// The id of a member name: the text after its first colon (or the whole
// name) as an optional sign and ASCII digits within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> entry_id(std::string_view member_name);

// The text after the first colon, or the whole text.
[[nodiscard]] std::string_view after_type_prefix(std::string_view text);

[[nodiscard]] JsonValue probe_entry(const package::Probe& probe);
[[nodiscard]] JsonValue formation_entry(const package::Formation& formation);
[[nodiscard]] std::string formation_member_name(std::int64_t id);
[[nodiscard]] JsonValue formations_record(std::int64_t stamp, JsonValue dictionary);

// Whether two typed-JSON values rebuild into the same marshal value: the same
// kinds and texts, object members (names and values) and array items in the
// same order. An integer number is never the same as a float number (Int and
// Float differ in the file); floats compare by value, as the writer stores
// both zeros alike.
[[nodiscard]] bool rebuilds_alike(const JsonValue& a, const JsonValue& b);

// Whether `record` is a formations record in the form formations_record
// builds, {"tuple": ["long:" stamp, dictionary]} and nothing more, whose
// dictionary rebuilds alike with `dictionary`. Its stamp may be any: it is
// the time of the last write, which says nothing of the formations.
[[nodiscard]] bool record_holds(const JsonValue& record, const JsonValue& dictionary);

}  // namespace qpf::settings
