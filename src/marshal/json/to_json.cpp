/*
 * Renders a marshal tree as typed JSON by recursive visiting: each kind becomes a plain JSON
 * value, a prefixed string, an array or an object. Values and dictionary keys recurse into each
 * other, because a compound key is itself rendered as a value, dumped to text and used as a member
 * name. The budget for such texts lives in the Renderer and is shared by the whole recursion, so
 * each top-level call makes its own Renderer and asks exceeded() only once rendering has ended.
 * The free functions at the end hold the spellings that values and keys have in common.
 */
#include "marshal/json/typed_json.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "marshal/json/base64.hpp"
#include "marshal/json/ordered_members.hpp"
#include "marshal/long_integer.hpp"

namespace qpf::marshal {
namespace {

using Members = JsonValue::object_t;

// Callers pass the number of members they will append; going past the reserved room would
// reallocate and copy those already there.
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

// A prefix and a text, built at their size: a prefix put in front of a copy
// would move it again.
std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix).append(text);
  return out;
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

  JsonValue value(ValueRef value) {
    return value.visit([this](const auto& x) { return render(x); });
  }

  // The key travels along with its view because the compound overload has to render the whole of
  // it again through value().
  std::string key(ValueRef key) {
    return key.visit([this, key](const auto& x) { return key_text(x, key); });
  }

 private:
  JsonValue render(const view::None&) { return nullptr; }
  JsonValue render(const view::Bool& x) { return x.value; }
  JsonValue render(const view::Int& x) { return x.value; }
  // A string rather than a number, which keeps a Long 5 ("long:5") apart from an Int 5 (5) and
  // holds values of any size.
  JsonValue render(const view::Long& x) { return "long:" + long_decimal(x.bytes); }
  JsonValue render(const view::Float& x) {
    // JSON has no number for NaN or the infinities, so only those become text here; as a key, a
    // finite double gets the "float:" prefix too.
    if (std::isfinite(x.value)) return x.value;
    return float_text(x.value);
  }
  JsonValue render(const view::Bytes& x) { return bytes_text(x.data); }
  JsonValue render(const view::Utf8& x) { return utf8_text(x.text); }
  JsonValue render(const view::Global& x) { return prefixed("global:", x.name); }
  JsonValue render(const view::Tuple& x) { return tuple_json(items(x.items)); }
  JsonValue render(const view::List& x) { return items(x.items); }
  JsonValue render(const view::Dict& x) {
    // Keys that render to one name collapse into one member: the first one's position, the last
    // one's value.
    OrderedMembers members(x.pairs.size());
    for (const Pair pair : x.pairs) members.insert(key(pair.key), value(pair.value));
    return members.take();
  }
  JsonValue render(const view::Instance& x) {
    JsonValue inner = empty_object(2);
    append_member(inner, "class", std::string(x.class_name));
    append_member(inner, "state", value(x.state));
    return single_member("instance", std::move(inner));
  }
  JsonValue render(const view::Reduce& x) {
    JsonValue inner = empty_object(6);
    append_member(inner, "newobj", x.newobj);
    append_member(inner, "callable", value(x.callable));
    append_member(inner, "args", value(x.args));
    // An absent state and a state holding None both come out as null and cannot be told apart
    // afterwards.
    append_member(inner, "state", x.state ? value(*x.state) : JsonValue());
    append_member(inner, "list_items", items(x.list_items));
    // An array of two-element arrays, not an object: the keys stay values, so repeated keys
    // survive and a compound key here takes nothing from the budget by itself.
    append_member(inner, "dict_items", pairs(x.dict_items));
    return single_member("reduce", std::move(inner));
  }
  JsonValue render(const view::Callback& x) { return single_member("callback", value(x.value)); }

  JsonValue items(Items list) {
    JsonValue array(JsonValue::value_t::array);
    auto& elements = array.get_ref<JsonValue::array_t&>();
    elements.reserve(list.size());
    for (const ValueRef item : list) elements.push_back(value(item));
    return array;
  }

  JsonValue pairs(Pairs list) {
    JsonValue array(JsonValue::value_t::array);
    auto& elements = array.get_ref<JsonValue::array_t&>();
    elements.reserve(list.size());
    for (const Pair pair : list) {
      JsonValue entry(JsonValue::value_t::array);
      auto& two = entry.get_ref<JsonValue::array_t&>();
      two.reserve(2);
      two.push_back(value(pair.key));
      two.push_back(value(pair.value));
      elements.push_back(std::move(entry));
    }
    return array;
  }

  std::string key_text(const view::None&, ValueRef) { return "none"; }
  std::string key_text(const view::Bool& x, ValueRef) {
    return x.value ? "bool:true" : "bool:false";
  }
  std::string key_text(const view::Int& x, ValueRef) { return int_key_text(x.value); }
  std::string key_text(const view::Long& x, ValueRef) { return "long:" + long_decimal(x.bytes); }
  std::string key_text(const view::Float& x, ValueRef) { return float_text(x.value); }
  std::string key_text(const view::Bytes& x, ValueRef) { return bytes_text(x.data); }
  std::string key_text(const view::Utf8& x, ValueRef) { return utf8_text(x.text); }
  std::string key_text(const view::Global& x, ValueRef) { return prefixed("global:", x.name); }
  // Compound keys: Tuple, List, Dict, Instance, Reduce, Callback.
  template <typename Compound>
  std::string key_text(const Compound&, ValueRef key) {
    // Once the budget is passed, later compound keys are not even rendered; their bare names may
    // collide, which does no harm as the result is dropped.
    if (exceeded_) return "json:";
    // Rendering comes first, so compound keys nested inside are charged before this one, and their
    // text counts again as part of this text.
    std::string text = "json:" + compact_json_text(value(key));
    if (bounded_) {
      // Compared before subtracting, since the unsigned remainder would wrap. The key (1,) gives
      // json:{"tuple":[1]}, 18 bytes: a budget of 20 leaves 2, and a second such key is refused. A
      // text of exactly the remaining size still fits.
      if (text.size() > key_text_left_) {
        exceeded_ = true;
        return "json:";
      }
      key_text_left_ -= text.size();
    }
    return text;
  }

  // While this is false the budget is ignored and exceeded_ is never set, which is why
  // value_to_json has no failure to report.
  bool bounded_ = false;
  std::size_t key_text_left_ = 0;
  bool exceeded_ = false;
};

}  // namespace

JsonValue value_to_json(ValueRef value) { return Renderer().value(value); }

// A value without compound keys passes with any budget, even 0; with 0 the first compound key is
// refused, as its text has at least the five bytes of "json:".
std::optional<JsonValue> value_to_json_within(ValueRef value, std::size_t key_text_budget) {
  Renderer renderer(key_text_budget);
  JsonValue json = renderer.value(value);
  if (renderer.exceeded()) return std::nullopt;
  return json;
}

std::string dict_key_text(ValueRef key) { return Renderer().key(key); }

std::string int_key_text(std::int64_t value) { return "int:" + std::to_string(value); }

std::string long_text(std::int64_t value) { return "long:" + std::to_string(value); }

std::string utf8_text(std::string_view text) { return prefixed("utf8:", text); }

JsonValue tuple_json(JsonValue items) { return single_member("tuple", std::move(items)); }

const JsonValue* tuple_json_items(const JsonValue& value) {
  if (!value.is_object()) return nullptr;
  // The pointer returned leads into `value` itself and lasts only as long as that array stays in
  // place.
  const auto items = value.find("tuple");
  return items == value.end() || !items->is_array() ? nullptr : &*items;
}

JsonValue* tuple_json_items(JsonValue& value) {
  // Casting const away is sound because the caller handed in a non-const object.
  return const_cast<JsonValue*>(tuple_json_items(std::as_const(value)));
}

std::string bytes_text(std::string_view bytes) {
  constexpr std::string_view kBase64Mark = "b64:";
  // Bytes that begin with the mark are encoded even when they are valid text: "b64:x" written
  // plainly would give "bytes:b64:x", which reads as encoded data.
  if (text::is_valid_utf8(bytes) && !bytes.starts_with(kBase64Mark)) {
    return prefixed("bytes:", bytes);
  }
  return "bytes:b64:" + base64_encode(bytes);
}

std::string float_text(double value) {
  // Sign and payload are dropped, so all NaN keys share one name, in step with KeyName, which
  // gives every NaN the same bits.
  if (std::isnan(value)) return "float:nan";
  if (std::isinf(value)) return value > 0 ? "float:inf" : "float:-inf";
  return "float:" + text::positional_number_text(value);
}

}  // namespace qpf::marshal
