#include "marshal/json/ordered_members.hpp"

namespace qpf::marshal {
namespace {

constexpr std::size_t kDirectSearchLimit = 8;

}  // namespace

OrderedMembers::OrderedMembers(std::size_t expected) { members_.reserve(expected); }

bool OrderedMembers::insert(std::string name, JsonValue value) {
  if (JsonValue* present = find(name)) {
    *present = std::move(value);
    return false;
  }
  members_.emplace_back(std::move(name), std::move(value));
  if (members_.size() <= kDirectSearchLimit) return true;
  if (members_.size() == kDirectSearchLimit + 1 || members_.data() != indexed_storage_) {
    index_from(0);
  } else {
    index_from(members_.size() - 1);
  }
  return true;
}

JsonValue* OrderedMembers::find(std::string_view name) {
  if (members_.size() > kDirectSearchLimit) {
    const auto at = index_.find(name);
    return at == index_.end() ? nullptr : &members_[at->second].second;
  }
  for (auto& [present, value] : members_) {
    if (present == name) return &value;
  }
  return nullptr;
}

JsonValue OrderedMembers::take() {
  // The library's members hold their names as constants, so its storage
  // copies every value whenever it grows: it is filled once, at its size.
  JsonValue object(JsonValue::value_t::object);
  auto& stored = object.get_ref<JsonValue::object_t&>();
  stored.reserve(members_.size());
  for (auto& [name, value] : members_) stored.emplace_back(std::move(name), std::move(value));
  members_.clear();
  index_.clear();
  indexed_storage_ = nullptr;
  return object;
}

void OrderedMembers::index_from(std::size_t first) {
  if (first == 0) {
    index_.clear();
    index_.reserve(members_.capacity());
  }
  for (std::size_t i = first; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
  indexed_storage_ = members_.data();
}

}  // namespace qpf::marshal
