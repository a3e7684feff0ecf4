#include "marshal/json/typed_json.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "marshal/json/base64.hpp"
#include "platform/text.hpp"

namespace qpf::marshal {
namespace {

using Members = JsonValue::object_t;

// The bytes compound key texts may still take while value_to_json_within
// runs on this thread; null otherwise. Once passed, keys render as a bare
// "json:" so that the remaining work stays small.
struct KeyBudget {
  std::size_t left = 0;
  bool exceeded = false;
};
thread_local KeyBudget* key_budget = nullptr;

std::string compound_key_text(const MarshalValue& key) {
  if (key_budget != nullptr && key_budget->exceeded) return "json:";
  std::string text = "json:" + compact_json_text(value_to_json(key));
  if (key_budget != nullptr) {
    if (text.size() > key_budget->left) {
      key_budget->exceeded = true;
      return "json:";
    }
    key_budget->left -= text.size();
  }
  return text;
}

JsonValue empty_object(std::size_t capacity) {
  JsonValue object(JsonValue::value_t::object);
  object.get_ref<Members&>().reserve(capacity);
  return object;
}

// Appends a member whose name is known not to be present yet. The JSON
// library's own insertion scans every member, which makes large objects cost
// quadratic time.
void append_member(JsonValue& object, std::string name, JsonValue value) {
  object.get_ref<Members&>().emplace_back(std::move(name), std::move(value));
}

JsonValue single_member(std::string name, JsonValue value) {
  JsonValue object = empty_object(1);
  append_member(object, std::move(name), std::move(value));
  return object;
}

JsonValue rendered_items(const ValueList& items) {
  JsonValue array(JsonValue::value_t::array);
  auto& elements = array.get_ref<JsonValue::array_t&>();
  elements.reserve(items.size());
  for (const MarshalValue& item : items) elements.push_back(value_to_json(item));
  return array;
}

// Inserts the members of a Dict in pair order. A name that is already present
// keeps its first position and takes the newer value. Small dictionaries are
// searched directly; larger ones through a hash index of the names, which
// points into the member storage: reserved up front, it never moves.
class DictMembers {
 public:
  explicit DictMembers(std::size_t pair_count)
      : object_(empty_object(pair_count)),
        members_(object_.get_ref<Members&>()),
        indexed_(pair_count > kDirectSearchLimit) {
    if (indexed_) index_.reserve(pair_count);
  }

  void insert(std::string name, JsonValue value) {
    if (JsonValue* existing = find(name)) {
      *existing = std::move(value);
      return;
    }
    members_.emplace_back(std::move(name), std::move(value));
    if (indexed_) {
      index_.emplace(members_.back().first, members_.size() - 1);
    }
  }

  JsonValue take() { return std::move(object_); }

 private:
  static constexpr std::size_t kDirectSearchLimit = 8;

  JsonValue* find(const std::string& name) {
    if (indexed_) {
      const auto it = index_.find(name);
      return it == index_.end() ? nullptr : &(members_.begin() + it->second)->second;
    }
    for (auto& [present, value] : members_) {
      if (present == name) return &value;
    }
    return nullptr;
  }

  JsonValue object_;
  Members& members_;
  bool indexed_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

JsonValue rendered_pairs(const PairList& pairs) {
  JsonValue array(JsonValue::value_t::array);
  auto& elements = array.get_ref<JsonValue::array_t&>();
  elements.reserve(pairs.size());
  for (const DictEntry& pair : pairs) {
    JsonValue entry(JsonValue::value_t::array);
    auto& two = entry.get_ref<JsonValue::array_t&>();
    two.reserve(2);
    two.push_back(value_to_json(pair.key));
    two.push_back(value_to_json(pair.value));
    elements.push_back(std::move(entry));
  }
  return array;
}

JsonValue rendered_dict(const Dict& dict) {
  DictMembers members(dict.pairs.size());
  for (const DictEntry& pair : dict.pairs) {
    members.insert(dict_key_text(pair.key), value_to_json(pair.value));
  }
  return members.take();
}

JsonValue rendered_instance(const Instance& instance) {
  JsonValue inner = empty_object(2);
  append_member(inner, "class", instance.class_name);
  append_member(inner, "state", value_to_json(*instance.state));
  return single_member("instance", std::move(inner));
}

JsonValue rendered_reduce(const Reduce& reduce) {
  JsonValue inner = empty_object(6);
  append_member(inner, "newobj", reduce.newobj);
  append_member(inner, "callable", value_to_json(*reduce.callable));
  append_member(inner, "args", value_to_json(*reduce.args));
  append_member(inner, "state", reduce.state ? value_to_json(**reduce.state) : JsonValue());
  append_member(inner, "list_items", rendered_items(reduce.list_items));
  append_member(inner, "dict_items", rendered_pairs(reduce.dict_items));
  return single_member("reduce", std::move(inner));
}

struct ValueRenderer {
  JsonValue operator()(const None&) const { return nullptr; }
  JsonValue operator()(const Bool& x) const { return x.value; }
  JsonValue operator()(const Int& x) const { return x.value; }
  JsonValue operator()(const Long& x) const { return "long:" + x.value.str(); }
  JsonValue operator()(const Float& x) const {
    if (std::isfinite(x.value)) return x.value;
    return float_text(x.value);
  }
  JsonValue operator()(const Bytes& x) const { return bytes_text(x.data); }
  JsonValue operator()(const Utf8& x) const { return "utf8:" + x.text; }
  JsonValue operator()(const Global& x) const { return "global:" + x.name; }
  JsonValue operator()(const Tuple& x) const {
    return single_member("tuple", rendered_items(x.items));
  }
  JsonValue operator()(const List& x) const { return rendered_items(x.items); }
  JsonValue operator()(const Dict& x) const { return rendered_dict(x); }
  JsonValue operator()(const Instance& x) const { return rendered_instance(x); }
  JsonValue operator()(const Reduce& x) const { return rendered_reduce(x); }
  JsonValue operator()(const Callback& x) const {
    return single_member("callback", value_to_json(*x.value));
  }
};

struct KeyRenderer {
  const MarshalValue& key;

  std::string operator()(const None&) const { return "none"; }
  std::string operator()(const Bool& x) const { return x.value ? "bool:true" : "bool:false"; }
  std::string operator()(const Int& x) const { return "int:" + std::to_string(x.value); }
  std::string operator()(const Long& x) const { return "long:" + x.value.str(); }
  std::string operator()(const Float& x) const { return float_text(x.value); }
  std::string operator()(const Bytes& x) const { return bytes_text(x.data); }
  std::string operator()(const Utf8& x) const { return "utf8:" + x.text; }
  std::string operator()(const Global& x) const { return "global:" + x.name; }
  // Compound keys: Tuple, List, Dict, Instance, Reduce, Callback.
  template <typename Compound>
  std::string operator()(const Compound&) const {
    return compound_key_text(key);
  }
};

}  // namespace

JsonValue value_to_json(const MarshalValue& value) { return value.visit(ValueRenderer{}); }

std::optional<JsonValue> value_to_json_within(const MarshalValue& value,
                                              std::size_t key_text_budget) {
  KeyBudget budget{key_text_budget, false};
  KeyBudget* const outer = key_budget;
  key_budget = &budget;
  JsonValue json = value_to_json(value);
  key_budget = outer;
  if (budget.exceeded) return std::nullopt;
  return json;
}

std::string dict_key_text(const MarshalValue& key) { return key.visit(KeyRenderer{key}); }

std::string bytes_text(std::string_view bytes) {
  constexpr std::string_view kBase64Mark = "b64:";
  if (text::is_valid_utf8(bytes) && !bytes.starts_with(kBase64Mark)) {
    return "bytes:" + std::string(bytes);
  }
  return "bytes:b64:" + base64_encode(bytes);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "float:nan";
  if (std::isinf(value)) return value > 0 ? "float:inf" : "float:-inf";
  return "float:" + text::positional_number_text(value);
}

}  // namespace qpf::marshal
