#pragma once

// The members of a JSON object being built under the dictionary rule: a new
// name is appended at the end; a name already present keeps its first
// position and takes the newer value.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marshal/json/typed_json.hpp"

namespace qpf::marshal {

class OrderedMembers {
 public:
  using Stored = JsonValue::object_t;

  OrderedMembers();
  // Room for `expected` members, so that building them moves nothing.
  explicit OrderedMembers(std::size_t expected);

  // Inserts by the dictionary rule; true when `name` was new.
  bool insert(std::string name, JsonValue value);

  // The value of the member `name`, or null.
  [[nodiscard]] JsonValue* find(std::string_view name);

  [[nodiscard]] std::size_t size() const { return members().size(); }
  [[nodiscard]] const Stored& members() const;

  // The JSON object holding the members in order. Leaves this empty.
  [[nodiscard]] JsonValue take();

 private:
  [[nodiscard]] Stored& stored();
  // The slot where `name`, known to be absent, goes.
  [[nodiscard]] std::size_t free_slot(std::string_view name) const;
  void rebuild_index();
  void grow();

  // The members are built in place, in the object that take() hands out.
  JsonValue object_;
  // Once there are more members than a direct search handles well: an open
  // addressing table of member positions plus one (zero: free), a power of
  // two in size and never more than half full.
  std::vector<std::size_t> slots_;
};

}  // namespace qpf::marshal
