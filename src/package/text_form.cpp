// The one written form of a package: two-space pretty JSON, members in field
// order, "[]" for empty arrays, no final newline.

#include <string>

#include "base/text.hpp"
#include "package/package.hpp"

namespace qpf::package {
namespace {

// Two spaces a level; the cast to an unsigned type means `level` must not be negative.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// `"name": ` at the given level.
void member_name(std::string& out, int level, std::string_view name) {
  indent(out, level);
  text::append_json_string(out, name);
  out += ": ";
}

// The opening brace goes where write_array has already indented; only the closing brace is
// indented here, to the same level.
void write_probe(std::string& out, const Probe& probe, int level) {
  out += "{\n";
  // This order fixes the member order in the text; the reader matches members by name and takes
  // them in any order.
  const std::pair<std::string_view, double> fields[] = {
      {"x", probe.x}, {"y", probe.y}, {"z", probe.z}, {"range", probe.range}};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    member_name(out, level + 1, fields[i].first);
    out += text::json_number_text(fields[i].second);
    // JSON allows no comma after the last member, so at i = 3 only the line feed is added.
    out += i + 1 < std::size(fields) ? ",\n" : "\n";
  }
  indent(out, level);
  out += "}";
}

// An array member's value: "[]", or one element per line at `level` + 1.
template <typename T, typename WriteElement>
void write_array(std::string& out, const std::vector<T>& elements, int level,
                 WriteElement write_element) {
  // Without this case an empty list would be split over two lines.
  if (elements.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    indent(out, level + 1);
    // Each element gets its own level, one deeper than the brackets: a formation stands at 2, its
    // members at 3, a probe at 4 and its x at 5, ten spaces in.
    write_element(out, elements[i], level + 1);
    out += i + 1 < elements.size() ? ",\n" : "\n";
  }
  indent(out, level);
  out += "]";
}

void write_formation(std::string& out, const Formation& formation, int level) {
  out += "{\n";
  member_name(out, level + 1, "id");
  // Integer text keeps every digit of a 64-bit id, which a double could not do beyond 2^53.
  out += std::to_string(formation.id);
  out += ",\n";
  member_name(out, level + 1, "name");
  text::append_json_string(out, formation.name);
  out += ",\n";
  member_name(out, level + 1, "probes");
  write_array(out, formation.probes, level + 1, write_probe);
  out += "\n";
  indent(out, level);
  out += "}";
}

}  // namespace

std::string package_to_text(const Package& package) {
  std::string out = "{\n";
  member_name(out, 1, "format");
  text::append_json_string(out, package.format);
  out += ",\n";
  member_name(out, 1, "version");
  out += std::to_string(package.version);
  out += ",\n";
  member_name(out, 1, "formations");
  write_array(out, package.formations, 1, write_formation);
  out += "\n}";
  return out;
}

}  // namespace qpf::package
