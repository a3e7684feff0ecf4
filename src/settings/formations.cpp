/*
 * Finds the custom formations inside a decoded settings tree, turns them into package values, and
 * builds the tree values that carry formations back. Reading goes from the tree through the
 * record's tuple to the dictionary, then entry by entry to formations and probes; whatever has an
 * unexpected shape is skipped, not reported. The builders nest the same tuples in the opposite
 * direction, so the two sides have to change together. The comparison at the end decides whether a
 * record already holds a given dictionary, and is stricter about shape than reading is.
 */
#include "settings/formations.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qpf::settings {
namespace {

// The form of the stamp that formations_record writes (marshal::long_text).
constexpr std::string_view kStampPrefix = "long:";

// The member `name` of `value` when `value` is an object that has it.
template <typename Json>
Json* member(Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  // The pointer leads into the caller's tree, so it lasts only until that tree is changed or
  // destroyed.
  return it == value.end() ? nullptr : &*it;
}

// The array under "tuple" of a {"tuple": [...]} value with at least
// `min_size` elements.
template <typename Json>
Json* tuple_items(Json& value, std::size_t min_size) {
  Json* items = marshal::tuple_json_items(value);
  if (items == nullptr || items->size() < min_size) return nullptr;
  return items;
}

// One body serves both the const and the mutable lookup. Each early exit returns `decltype(ui){}`,
// a null pointer of the same type as the final return, because `auto*` needs every return to
// agree. Only element 1 is checked, as the dictionary; the stamp at 0 may be anything here.
template <typename Tree>
auto* formations_dictionary_of(Tree& tree) {
  auto* ui = member(tree, kUiKey);
  if (ui == nullptr) return decltype(ui){};
  auto* record = member(*ui, kFormationsKey);
  if (record == nullptr) return decltype(ui){};
  auto* items = tuple_items(*record, 2);
  if (items == nullptr || !(*items)[1].is_object()) return decltype(ui){};
  return &(*items)[1];
}

// JSON integers are accepted as well as floats, so a hand-edited file with
// "5" for "5.0" still reads.
std::optional<double> number_at(const JsonValue& array, std::size_t index) {
  // Indexing a const array past its end is undefined, so the length is checked first; a missing
  // item reads like one that is not a number.
  if (index >= array.size()) return std::nullopt;
  const JsonValue& item = array[index];
  if (!item.is_number()) return std::nullopt;
  return item.get<double>();
}

// Expects {"tuple": [{"tuple": [x, y, z]}, range]}. The minimum sizes cover only the elements
// indexed directly; number_at catches a short position or an absent range. One unusable number
// drops the whole probe, while surplus items are ignored.
std::optional<package::Probe> read_probe(const JsonValue& entry) {
  const JsonValue* outer = tuple_items(entry, 1);
  if (outer == nullptr) return std::nullopt;
  const JsonValue* position = tuple_items((*outer)[0], 1);
  if (position == nullptr) return std::nullopt;
  const auto x = number_at(*position, 0);
  const auto y = number_at(*position, 1);
  const auto z = number_at(*position, 2);
  const auto range = number_at(*outer, 1);
  if (!x || !y || !z || !range) return std::nullopt;
  return package::Probe{*x, *y, *z, *range};
}

// `items` is the formation's tuple, with the name at 0 and the probe list at 1. Without a list the
// formation has no probes; an unreadable probe is left out and the others keep their order.
std::vector<package::Probe> read_probes(const JsonValue& items) {
  std::vector<package::Probe> probes;
  if (items.size() < 2 || !items[1].is_array()) return probes;
  for (const JsonValue& entry : items[1]) {
    if (auto probe = read_probe(entry)) probes.push_back(*probe);
  }
  return probes;
}

// Only a missing or non-text name rejects the entry. The name is copied into a string of its own,
// since after_type_prefix returns a view into the tree.
std::optional<package::Formation> read_formation(std::int64_t id, const JsonValue& entry) {
  const JsonValue* items = tuple_items(entry, 1);
  if (items == nullptr || !(*items)[0].is_string()) return std::nullopt;
  const auto& name = (*items)[0].get_ref<const std::string&>();
  return package::Formation{id, std::string(after_type_prefix(name)), read_probes(*items)};
}

// Builders write JSON floats so that the values come back as marshal Floats.
JsonValue float_number(double value) {
  // JSON has no notation for NaN or infinity, so such a value becomes null. read_probe finds no
  // number there and drops that probe when the entry is read back.
  if (!std::isfinite(value)) return JsonValue(nullptr);
  return JsonValue(value);
}

// The number a JSON number rebuilds into: an Int, or a Float (an unsigned
// number above the signed 64-bit range is rebuilt as one).
struct RebuiltNumber {
  // Selects the field that counts: `real` when true, `integer` when false. The other one stays
  // zero.
  bool floating = false;
  std::int64_t integer = 0;
  double real = 0.0;
};

RebuiltNumber rebuilt_number(const JsonValue& number) {
  if (number.is_number_float()) return {true, 0, number.get<double>()};
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    // 9223372036854775807 still fits and stays an integer; 9223372036854775808 is one too many and
    // becomes a float.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {true, 0, static_cast<double>(value)};
    }
    return {false, static_cast<std::int64_t>(value), 0.0};
  }
  return {false, number.get<std::int64_t>(), 0.0};
}

// So 5 and 5.0 differ, although an integer 5 matches whether it is stored as signed or unsigned. A
// NaN matches nothing, not even another NaN.
bool numbers_alike(const JsonValue& a, const JsonValue& b) {
  const RebuiltNumber x = rebuilt_number(a);
  const RebuiltNumber y = rebuilt_number(b);
  if (x.floating != y.floating) return false;
  return x.floating ? x.real == y.real : x.integer == y.integer;
}

using Pending = std::vector<std::pair<const JsonValue*, const JsonValue*>>;

// Compares one pair of values; the members or items of two compounds of one
// size go onto `pending`, so that nesting takes no stack.
bool alike_here(const JsonValue& a, const JsonValue& b, Pending& pending) {
  // Numbers go before the type check because signed and unsigned integers have different JSON
  // types, and equal values would be told apart there.
  if (a.is_number() && b.is_number()) return numbers_alike(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    const auto& left = a.get_ref<const JsonValue::object_t&>();
    const auto& right = b.get_ref<const JsonValue::object_t&>();
    // Equal sizes keep `other` from running past the end in the loop below, which walks both
    // objects in step.
    if (left.size() != right.size()) return false;
    auto other = right.begin();
    for (const auto& [name, value] : left) {
      if (name != other->first) return false;
      pending.emplace_back(&value, &other->second);
      ++other;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) pending.emplace_back(&a[i], &b[i]);
    return true;
  }
  return a == b;
}

}  // namespace

const JsonValue* find_formations_dictionary(const SettingsTree& tree) {
  return formations_dictionary_of(tree);
}

JsonValue* find_formations_dictionary(SettingsTree& tree) { return formations_dictionary_of(tree); }

std::vector<package::Formation> read_custom_formations(const SettingsTree& tree) {
  std::vector<package::Formation> formations;
  const JsonValue* dictionary = find_formations_dictionary(tree);
  if (dictionary == nullptr) return formations;
  for (const auto& [name, entry] : dictionary->items()) {
    const auto id = entry_id(name);
    if (!id || *id < 0) continue;
    if (auto formation = read_formation(*id, entry)) formations.push_back(std::move(*formation));
  }
  // Two member names can give one id, as "1" and "01" do; the stable sort leaves such formations
  // in dictionary order.
  std::stable_sort(formations.begin(), formations.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return formations;
}

// "x:-12" gives -12 and "+7" gives 7. "+-5" fails because only one sign is removed before the
// digit check, and a lone "-" fails because no digits remain.
std::optional<std::int64_t> entry_id(std::string_view member_name) {
  std::string_view text = after_type_prefix(member_name);
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+"; it also checks the range.
  const std::string_view number = negative ? text : digits;
  // The sign is parsed together with the digits, so the smallest 64-bit value, whose magnitude has
  // no positive counterpart, is still accepted. A number out of range yields no id instead of a
  // clipped one.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Only the first colon separates: "a:b:c" gives "b:c". The result is a view into `text` and must
// not outlive it.
std::string_view after_type_prefix(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Builds the nesting that read_probe takes apart: the position is a tuple of its own, and the
// range stands beside it.
JsonValue probe_entry(const package::Probe& probe) {
  JsonValue position = JsonValue::array();
  position.push_back(float_number(probe.x));
  position.push_back(float_number(probe.y));
  position.push_back(float_number(probe.z));
  JsonValue pair = JsonValue::array();
  pair.push_back(marshal::tuple_json(std::move(position)));
  pair.push_back(float_number(probe.range));
  return marshal::tuple_json(std::move(pair));
}

JsonValue formation_entry(const package::Formation& formation) {
  JsonValue probes = JsonValue::array();
  for (const package::Probe& probe : formation.probes) probes.push_back(probe_entry(probe));
  JsonValue pair = JsonValue::array();
  pair.push_back(marshal::utf8_text(formation.name));
  pair.push_back(std::move(probes));
  return marshal::tuple_json(std::move(pair));
}

std::string formation_member_name(std::int64_t id) { return marshal::int_key_text(id); }

// The dictionary has to be the second element, where both the lookup and record_holds expect it.
JsonValue formations_record(std::int64_t stamp, JsonValue dictionary) {
  JsonValue pair = JsonValue::array();
  pair.push_back(marshal::long_text(stamp));
  pair.push_back(std::move(dictionary));
  return marshal::tuple_json(std::move(pair));
}

bool rebuilds_alike(const JsonValue& a, const JsonValue& b) {
  Pending pending{{&a, &b}};
  while (!pending.empty()) {
    // The pair is copied out before the pop; a reference into `pending` would dangle once
    // alike_here adds to it. The order of visits does not matter, since every pair must match and
    // the first mismatch settles the answer.
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (!alike_here(*x, *y, pending)) return false;
  }
  return true;
}

bool record_holds(const JsonValue& record, const JsonValue& dictionary) {
  // A second member beside "tuple", or a third tuple element below, makes the answer false,
  // although find_formations_dictionary would still accept a longer tuple.
  if (!record.is_object() || record.size() != 1) return false;
  const JsonValue* items = tuple_items(record, 2);
  if (items == nullptr || items->size() != 2) return false;
  const JsonValue& stamp = (*items)[0];
  if (!stamp.is_string() || !stamp.get_ref<const std::string&>().starts_with(kStampPrefix)) {
    return false;
  }
  return rebuilds_alike((*items)[1], dictionary);
}

}  // namespace qpf::settings
