#include "marshal/json/typed_json.hpp"

#include "base/text.hpp"

namespace qpf::marshal {
namespace {

// The text of compound keys must be exact and stable, so the tool writes it
// itself instead of relying on the JSON library's output settings.
void append_compact(std::string& out, const JsonValue& value);

void append_array(std::string& out, const JsonValue& array) {
  out.push_back('[');
  bool first = true;
  for (const JsonValue& item : array) {
    if (!first) out.push_back(',');
    first = false;
    append_compact(out, item);
  }
  out.push_back(']');
}

void append_object(std::string& out, const JsonValue& object) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, member] : object.get_ref<const JsonValue::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    text::append_json_string(out, name);
    out.push_back(':');
    append_compact(out, member);
  }
  out.push_back('}');
}

// Binary values never come out of the typed-JSON rendering; they are written
// as an array of byte values so that nothing is silently dropped.
void append_binary(std::string& out, const JsonValue::binary_t& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

void append_compact(std::string& out, const JsonValue& value) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      out += text::json_number_text(value.get<double>());
      break;
    case Type::string:
      text::append_json_string(out, value.get_ref<const std::string&>());
      break;
    case Type::array:
      append_array(out, value);
      break;
    case Type::object:
      append_object(out, value);
      break;
    case Type::binary:
      append_binary(out, value.get_binary());
      break;
  }
}

}  // namespace

std::string compact_json_text(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace qpf::marshal
