#include "marshal/json/ordered_members.hpp"

#include <cstddef>
#include <functional>

namespace qpf::marshal {
namespace {

constexpr std::size_t kDirectSearchLimit = 8;
constexpr std::size_t kEmpty = 0;

std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

OrderedMembers::OrderedMembers() : object_(JsonValue::value_t::object) {}

OrderedMembers::OrderedMembers(std::size_t expected) : OrderedMembers() {
  stored().reserve(expected);
}

bool OrderedMembers::insert(std::string name, JsonValue value) {
  if (JsonValue* present = find(name)) {
    *present = std::move(value);
    return false;
  }
  if (stored().size() == stored().capacity()) grow();
  Stored& members = stored();
  members.emplace_back(std::move(name), std::move(value));
  if (members.size() <= kDirectSearchLimit) return true;
  // At most half the slots are taken, so that probe runs stay short.
  if (2 * members.size() > slots_.size()) {
    rebuild_index();
  } else {
    slots_[free_slot(members.back().first)] = members.size();
  }
  return true;
}

JsonValue* OrderedMembers::find(std::string_view name) {
  Stored& members = stored();
  if (members.size() > kDirectSearchLimit) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash_of(name) & mask;; slot = (slot + 1) & mask) {
      const std::size_t taken = slots_[slot];
      if (taken == kEmpty) return nullptr;
      auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(taken - 1));
      if (member.first == name) return &member.second;
    }
  }
  for (auto& [present, value] : members) {
    if (present == name) return &value;
  }
  return nullptr;
}

const OrderedMembers::Stored& OrderedMembers::members() const {
  static const Stored kNone;
  return object_.is_object() ? object_.get_ref<const Stored&>() : kNone;
}

OrderedMembers::Stored& OrderedMembers::stored() {
  // A moved-from object holds null.
  if (!object_.is_object()) {
    object_ = JsonValue(JsonValue::value_t::object);
    slots_.clear();
  }
  return object_.get_ref<Stored&>();
}

JsonValue OrderedMembers::take() {
  JsonValue object = std::move(object_);
  object_ = JsonValue(JsonValue::value_t::object);
  slots_.clear();
  return object;
}

// The library's members hold their names as constants, so its own growth
// copies every value; here the values move and only the names are copied.
void OrderedMembers::grow() {
  Stored& members = stored();
  JsonValue larger(JsonValue::value_t::object);
  Stored& moved = larger.get_ref<Stored&>();
  moved.reserve(members.empty() ? 4 : 2 * members.size());
  for (auto& [name, value] : members) moved.emplace_back(name, std::move(value));
  object_ = std::move(larger);
}

std::size_t OrderedMembers::free_slot(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash_of(name) & mask;
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
  return slot;
}

void OrderedMembers::rebuild_index() {
  const Stored& all = members();
  std::size_t size = 4 * kDirectSearchLimit;
  // Room for the members reserved up front as well, so that reaching them
  // builds no more.
  while (size < 4 * all.size() || size < 2 * all.capacity()) size *= 2;
  slots_.assign(size, kEmpty);
  std::size_t position = 0;
  for (const auto& member : all) slots_[free_slot(member.first)] = ++position;
}

}  // namespace qpf::marshal
