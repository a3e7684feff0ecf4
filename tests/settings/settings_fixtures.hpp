#pragma once

// Small settings trees written as typed JSON and turned into real account
// files with the codec, so that fixtures stay readable.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marshal/json/typed_json.hpp"
#include "marshal/writer.hpp"
#include "settings/account_file.hpp"
#include "settings/formations.hpp"
#include "support/temp_dir.hpp"

namespace qpf::settings::testing {

using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

inline JsonValue tree_from(std::string_view json_text) { return JsonValue::parse(json_text); }

// The marshal stream of a typed-JSON tree.
inline std::string stream_of(const JsonValue& tree, bool checksum = false,
                             std::uint8_t sequential_flag = 1) {
  auto value = marshal::json_to_value(tree);
  if (!value) {
    ADD_FAILURE() << "fixture does not rebuild: " << value.error().text();
    return {};
  }
  auto bytes = marshal::encode_marshal(value->root(),
                                       {.checksum = checksum, .sequential_flag = sequential_flag});
  if (!bytes) {
    ADD_FAILURE() << "fixture does not encode: " << bytes.error().text();
    return {};
  }
  return std::move(*bytes);
}

inline platform::Path write_account(const TempDir& dir, std::string_view name,
                                    const JsonValue& tree, bool checksum = false) {
  const platform::Path path = dir / name;
  write_bytes(path, stream_of(tree, checksum));
  return path;
}

inline LoadedAccount reload(const platform::Path& path) {
  auto loaded = load_account(path, TreeScope::kWholeTree);
  if (!loaded) {
    ADD_FAILURE() << loaded.error();
    return {};
  }
  return std::move(*loaded);
}

// A formation entry with a name and no probes.
inline JsonValue named(std::string_view name) {
  JsonValue entry = tree_from(R"({"tuple": [null, []]})");
  entry["tuple"][0] = "utf8:" + std::string(name);
  return entry;
}

// A tree whose formations dictionary holds `members`, in order; the names
// must differ (they are appended without a lookup, so large fixtures are
// cheap).
inline JsonValue tree_with_formations(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue dictionary = JsonValue::object();
  auto& container =
      static_cast<JsonValue::object_t::Container&>(dictionary.get_ref<JsonValue::object_t&>());
  for (auto& [name, value] : members) container.emplace_back(name, std::move(value));
  JsonValue tree = JsonValue::object();
  tree["bytes:ui"][std::string(kFormationsKey)] = formations_record(1, std::move(dictionary));
  return tree;
}

// "int:1=ALPHA int:-1={...}": member names with the formation name, or the
// value's JSON text when it is not a formation entry.
inline std::string summary(const JsonValue* dictionary) {
  if (dictionary == nullptr) return "<no formations record>";
  std::string out;
  for (const auto& [name, entry] : dictionary->items()) {
    if (!out.empty()) out += ' ';
    out += name + "=";
    const bool formation = entry.is_object() && entry.contains("tuple") &&
                           entry["tuple"].is_array() && !entry["tuple"].empty() &&
                           entry["tuple"][0].is_string();
    out += formation ? std::string(after_type_prefix(entry["tuple"][0].get<std::string>()))
                     : entry.dump();
  }
  return out;
}

}  // namespace qpf::settings::testing
