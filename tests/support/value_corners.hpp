#pragma once

// The expected result of a round trip through typed JSON and through the
// stream writer: the few places where a value is allowed to come back
// different, applied to the original so that the rest compares exactly.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <variant>

#include "marshal/json/typed_json.hpp"
#include "support/marshal_value.hpp"
#include "support/marshal_values.hpp"

namespace qpf::testing {

// What value_to_json then json_to_value gives back: a Reduce state holding
// None becomes absent; dict keys that render to one member name collapse to
// one pair at the first key's position holding the last value; every NaN
// becomes the positive quiet NaN.
inline marshal::MarshalValue after_typed_json(const marshal::MarshalValue& value);

// What encode then decode gives back: -0.0 becomes +0.0; the callable of a
// record with `newobj` set becomes None.
inline marshal::MarshalValue after_stream(const marshal::MarshalValue& value);

namespace detail {

template <typename Leaf>
marshal::MarshalValue transform(const marshal::MarshalValue& value, const Leaf& leaf,
                                bool typed_json);

template <typename Leaf>
marshal::ValueList transform_list(const marshal::ValueList& items, const Leaf& leaf,
                                  bool typed_json) {
  marshal::ValueList out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(transform(item, leaf, typed_json));
  return out;
}

template <typename Leaf>
marshal::PairList transform_pairs(const marshal::PairList& pairs, const Leaf& leaf, bool typed_json,
                                  bool collapse_keys) {
  marshal::PairList out;
  out.reserve(pairs.size());
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& pair : pairs) {
    marshal::DictEntry entry{transform(pair.key, leaf, typed_json),
                             transform(pair.value, leaf, typed_json)};
    if (collapse_keys) {
      const auto [it, inserted] = position.emplace(marshal::dict_key_text(pair.key), out.size());
      if (!inserted) {
        out[it->second].value = std::move(entry.value);
        continue;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

template <typename Leaf>
marshal::MarshalValue transform(const marshal::MarshalValue& value, const Leaf& leaf,
                                bool typed_json) {
  using namespace marshal;
  if (const auto* x = value.get_if<Float>()) return leaf(*x);
  if (const auto* x = value.get_if<Tuple>())
    return Tuple{transform_list(x->items, leaf, typed_json)};
  if (const auto* x = value.get_if<List>()) return List{transform_list(x->items, leaf, typed_json)};
  if (const auto* x = value.get_if<Dict>()) {
    return Dict{transform_pairs(x->pairs, leaf, typed_json, typed_json)};
  }
  if (const auto* x = value.get_if<Instance>()) {
    return Instance{x->class_name, transform(*x->state, leaf, typed_json)};
  }
  if (const auto* x = value.get_if<Callback>()) {
    return Callback{transform(*x->value, leaf, typed_json)};
  }
  if (const auto* x = value.get_if<Reduce>()) {
    Reduce out;
    out.list_items = transform_list(x->list_items, leaf, typed_json);
    out.dict_items = transform_pairs(x->dict_items, leaf, typed_json, false);
    out.callable = (!typed_json && x->newobj) ? MarshalValue(None{})
                                              : transform(*x->callable, leaf, typed_json);
    out.args = transform(*x->args, leaf, typed_json);
    if (x->state && !(typed_json && (**x->state).is<None>())) {
      out.state = Box<MarshalValue>(transform(**x->state, leaf, typed_json));
    }
    out.newobj = x->newobj;
    return out;
  }
  return value;
}

}  // namespace detail

inline marshal::MarshalValue after_typed_json(const marshal::MarshalValue& value) {
  return detail::transform(
      value,
      [](const marshal::Float& f) {
        if (std::isnan(f.value)) return marshal::Float{std::numeric_limits<double>::quiet_NaN()};
        return f;
      },
      true);
}

inline marshal::MarshalValue after_stream(const marshal::MarshalValue& value) {
  return detail::transform(
      value, [](const marshal::Float& f) { return f.value == 0 ? marshal::Float{0.0} : f; }, false);
}

}  // namespace qpf::testing
