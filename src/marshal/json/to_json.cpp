#include "marshal/json/typed_json.hpp"

#include <cmath>
#include <string_view>

#include "marshal/json/base64.hpp"
#include "marshal/json/ordered_members.hpp"
#include "platform/base/text.hpp"

namespace qpf::marshal {
namespace {

using Members = JsonValue::object_t;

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

// Renders values and dictionary keys. With a bound on the bytes that
// compound key texts may take in all, a key past it renders as a bare
// "json:" so that the remaining work stays small, and the rendering as a
// whole is refused.
class Renderer {
 public:
  Renderer() = default;
  explicit Renderer(std::size_t key_text_budget)
      : bounded_(true), key_text_left_(key_text_budget) {}

  [[nodiscard]] bool exceeded() const { return exceeded_; }

  JsonValue value(const MarshalValue& value) {
    return value.visit([this](const auto& x) { return render(x); });
  }

  std::string key(const MarshalValue& key) {
    return key.visit([this, &key](const auto& x) { return key_text(x, key); });
  }

  // Renders `value` and frees its parts as soon as they are rendered, so
  // that the value and its rendering are never both held in full.
  JsonValue consume(MarshalValue& value) {
    return std::visit([this](auto& stored) { return consume_payload(stored); }, value.v);
  }

 private:
  template <typename Stored>
  JsonValue consume_payload(Stored& stored) {
    if constexpr (kIsOneOf<Stored, Box<Long>, Box<Instance>, Box<Reduce>>) {
      return render(*stored);
    } else {
      return render(stored);
    }
  }
  JsonValue consume_payload(Tuple& x) { return single_member("tuple", consume_items(x.items)); }
  JsonValue consume_payload(List& x) { return consume_items(x.items); }
  JsonValue consume_payload(Callback& x) {
    JsonValue inner = consume(*x.value);
    x.value = Box<MarshalValue>();
    return single_member("callback", std::move(inner));
  }
  JsonValue consume_payload(Dict& x) {
    OrderedMembers members(x.pairs.size());
    for (DictEntry& pair : x.pairs) {
      std::string name = key(pair.key);
      members.insert(std::move(name), consume(pair.value));
      pair = DictEntry();
    }
    PairList().swap(x.pairs);
    return members.take();
  }

  JsonValue consume_items(ValueList& list) {
    JsonValue array(JsonValue::value_t::array);
    auto& elements = array.get_ref<JsonValue::array_t&>();
    elements.reserve(list.size());
    for (MarshalValue& item : list) {
      elements.push_back(consume(item));
      item = MarshalValue();
    }
    ValueList().swap(list);
    return array;
  }

  JsonValue render(const None&) { return nullptr; }
  JsonValue render(const Bool& x) { return x.value; }
  JsonValue render(const Int& x) { return x.value; }
  JsonValue render(const Long& x) { return "long:" + x.value.str(); }
  JsonValue render(const Float& x) {
    if (std::isfinite(x.value)) return x.value;
    return float_text(x.value);
  }
  JsonValue render(const Bytes& x) { return bytes_text(x.data); }
  JsonValue render(const Utf8& x) { return "utf8:" + x.text; }
  JsonValue render(const Global& x) { return "global:" + x.name; }
  JsonValue render(const Tuple& x) { return single_member("tuple", items(x.items)); }
  JsonValue render(const List& x) { return items(x.items); }
  JsonValue render(const Dict& x) {
    OrderedMembers members(x.pairs.size());
    for (const DictEntry& pair : x.pairs) members.insert(key(pair.key), value(pair.value));
    return members.take();
  }
  JsonValue render(const Instance& x) {
    JsonValue inner = empty_object(2);
    append_member(inner, "class", x.class_name);
    append_member(inner, "state", value(*x.state));
    return single_member("instance", std::move(inner));
  }
  JsonValue render(const Reduce& x) {
    JsonValue inner = empty_object(6);
    append_member(inner, "newobj", x.newobj);
    append_member(inner, "callable", value(*x.callable));
    append_member(inner, "args", value(*x.args));
    append_member(inner, "state", x.state ? value(**x.state) : JsonValue());
    append_member(inner, "list_items", items(x.list_items));
    append_member(inner, "dict_items", pairs(x.dict_items));
    return single_member("reduce", std::move(inner));
  }
  JsonValue render(const Callback& x) { return single_member("callback", value(*x.value)); }

  JsonValue items(const ValueList& list) {
    JsonValue array(JsonValue::value_t::array);
    auto& elements = array.get_ref<JsonValue::array_t&>();
    elements.reserve(list.size());
    for (const MarshalValue& item : list) elements.push_back(value(item));
    return array;
  }

  JsonValue pairs(const PairList& list) {
    JsonValue array(JsonValue::value_t::array);
    auto& elements = array.get_ref<JsonValue::array_t&>();
    elements.reserve(list.size());
    for (const DictEntry& pair : list) {
      JsonValue entry(JsonValue::value_t::array);
      auto& two = entry.get_ref<JsonValue::array_t&>();
      two.reserve(2);
      two.push_back(value(pair.key));
      two.push_back(value(pair.value));
      elements.push_back(std::move(entry));
    }
    return array;
  }

  std::string key_text(const None&, const MarshalValue&) { return "none"; }
  std::string key_text(const Bool& x, const MarshalValue&) {
    return x.value ? "bool:true" : "bool:false";
  }
  std::string key_text(const Int& x, const MarshalValue&) {
    return "int:" + std::to_string(x.value);
  }
  std::string key_text(const Long& x, const MarshalValue&) { return "long:" + x.value.str(); }
  std::string key_text(const Float& x, const MarshalValue&) { return float_text(x.value); }
  std::string key_text(const Bytes& x, const MarshalValue&) { return bytes_text(x.data); }
  std::string key_text(const Utf8& x, const MarshalValue&) { return "utf8:" + x.text; }
  std::string key_text(const Global& x, const MarshalValue&) { return "global:" + x.name; }
  // Compound keys: Tuple, List, Dict, Instance, Reduce, Callback.
  template <typename Compound>
  std::string key_text(const Compound&, const MarshalValue& key) {
    if (exceeded_) return "json:";
    std::string text = "json:" + compact_json_text(value(key));
    if (bounded_) {
      if (text.size() > key_text_left_) {
        exceeded_ = true;
        return "json:";
      }
      key_text_left_ -= text.size();
    }
    return text;
  }

  bool bounded_ = false;
  std::size_t key_text_left_ = 0;
  bool exceeded_ = false;
};

}  // namespace

JsonValue value_to_json(const MarshalValue& value) { return Renderer().value(value); }

std::optional<JsonValue> value_to_json_within(const MarshalValue& value,
                                              std::size_t key_text_budget) {
  Renderer renderer(key_text_budget);
  JsonValue json = renderer.value(value);
  if (renderer.exceeded()) return std::nullopt;
  return json;
}

std::optional<JsonValue> value_to_json_within(MarshalValue&& value, std::size_t key_text_budget) {
  Renderer renderer(key_text_budget);
  JsonValue json = renderer.consume(value);
  value = MarshalValue();
  if (renderer.exceeded()) return std::nullopt;
  return json;
}

std::string dict_key_text(const MarshalValue& key) { return Renderer().key(key); }

std::string bytes_text(std::string_view bytes) {
  constexpr std::string_view kBase64Mark = "b64:";
  if (text::is_valid_utf8(bytes) && !bytes.starts_with(kBase64Mark)) {
    // Built at its size: a prefix put in front of a copy would move it again.
    std::string out;
    out.reserve(6 + bytes.size());
    out.append("bytes:").append(bytes);
    return out;
  }
  return "bytes:b64:" + base64_encode(bytes);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "float:nan";
  if (std::isinf(value)) return value > 0 ? "float:inf" : "float:-inf";
  return "float:" + text::positional_number_text(value);
}

}  // namespace qpf::marshal
