#include "marshal/json/typed_json.hpp"

namespace qpf::marshal {

// A container is emptied child by child, each child emptied first; the
// library frees an empty container without allocating.
void release_without_allocating(JsonValue& json) noexcept {
  if (json.is_array()) {
    auto& items = json.get_ref<JsonValue::array_t&>();
    while (!items.empty()) {
      release_without_allocating(items.back());
      items.pop_back();
    }
  } else if (json.is_object()) {
    auto& members = json.get_ref<JsonValue::object_t&>();
    while (!members.empty()) {
      release_without_allocating(members.back().second);
      members.pop_back();
    }
  }
}

}  // namespace qpf::marshal
