#pragma once

// The members of a JSON object being built under the dictionary rule: a new
// name is appended at the end; a name already present keeps its first
// position and takes the newer value.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "marshal/json/typed_json.hpp"

namespace qpf::marshal {

class OrderedMembers {
 public:
  using Member = std::pair<std::string, JsonValue>;

  OrderedMembers() = default;
  // Room for `expected` members, so that building them moves nothing.
  explicit OrderedMembers(std::size_t expected);
  // The index points into the member storage, which a move takes along and
  // a copy would not.
  OrderedMembers(const OrderedMembers&) = delete;
  OrderedMembers& operator=(const OrderedMembers&) = delete;
  OrderedMembers(OrderedMembers&&) = default;
  OrderedMembers& operator=(OrderedMembers&&) = default;

  // Inserts by the dictionary rule; true when `name` was new.
  bool insert(std::string name, JsonValue value);

  // The value of the member `name`, or null.
  [[nodiscard]] JsonValue* find(std::string_view name);

  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }

  // The JSON object holding the members in order. Leaves this empty.
  [[nodiscard]] JsonValue take();

 private:
  void index_from(std::size_t first);

  std::vector<Member> members_;
  // Positions by name once there are more members than a direct search
  // handles well. The names point into `members_`: the index is built again
  // whenever that storage moves.
  std::unordered_map<std::string_view, std::size_t> index_;
  const Member* indexed_storage_ = nullptr;
};

}  // namespace qpf::marshal
