// The page's way into the tool's package reader. Each call returns one JSON
// text, valid until the next call:
//   {"error":"<the tool's message>"}
// or
//   {"formations":[{"id":"<decimal>","name":"<name>","key":"<name as apply
//   compares it>","probes":[["<x>","<y>","<z>","<range>"],...]},...]}
// Ids and numbers travel as text: ids may lie beyond what a script number holds
// exactly, and the numbers are shown as the tool writes them.

#include <emscripten/emscripten.h>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "package/package.hpp"
#include "platform/text.hpp"

namespace {

std::string result;

void append_number(std::string& out, double value) {
  out += '"';
  out += qpf::text::json_number_text(value);
  out += '"';
}

std::string formations_json(const qpf::package::Package& package) {
  std::string out = "{\"formations\":[";
  bool first_formation = true;
  for (const auto& formation : package.formations) {
    if (!first_formation) out += ',';
    first_formation = false;
    out += "{\"id\":\"" + std::to_string(formation.id) + "\",\"name\":";
    qpf::text::append_json_string(out, formation.name);
    out += ",\"key\":";
    qpf::text::append_json_string(out, qpf::text::ascii_lower(formation.name));
    out += ",\"probes\":[";
    bool first_probe = true;
    for (const auto& probe : formation.probes) {
      if (!first_probe) out += ',';
      first_probe = false;
      out += '[';
      append_number(out, probe.x);
      out += ',';
      append_number(out, probe.y);
      out += ',';
      append_number(out, probe.z);
      out += ',';
      append_number(out, probe.range);
      out += ']';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::string error_json(std::string_view message) {
  std::string out = "{\"error\":";
  // The reader quotes input bytes in its messages; they must stay valid text.
  qpf::text::append_json_string(out, qpf::text::utf8_lossy(message));
  out += '}';
  return out;
}

const char* answer(const qpf::Result<qpf::package::Package>& package) {
  try {
    result = package ? formations_json(*package) : error_json(package.error());
  } catch (const std::bad_alloc&) {
    result.clear();
    result.shrink_to_fit();
    result = error_json("out of memory");
  }
  return result.c_str();
}

}  // namespace

extern "C" {

// The bytes of a package file, read as the tool's `apply` reads them.
EMSCRIPTEN_KEEPALIVE const char* qpf_read_package(const char* bytes, std::size_t size) {
  try {
    return answer(qpf::package::read_package_text(std::string_view(bytes, size)));
  } catch (const std::bad_alloc&) {
    return answer(qpf::fail("out of memory"));
  }
}

// The package the tool carries inside itself.
EMSCRIPTEN_KEEPALIVE const char* qpf_builtin_package() {
  return answer(qpf::package::load_embedded_package());
}

// The length in bytes of the last answer.
EMSCRIPTEN_KEEPALIVE std::size_t qpf_answer_size() { return result.size(); }

}  // extern "C"
