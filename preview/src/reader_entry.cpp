// The page's way into the tool's package reader. The page holds two packages
// (slot 0 and 1); each call returns one JSON text, valid until the next call.
// Reading a package answers
//   {"error":"<the tool's message>"}
// or
//   {"formations":[{"id":"<decimal>","name":"<name>","key":"<name as apply
//   compares it>","probes":<count>},...]}
// and the probes of one formation are asked for when it is drawn:
//   [["<x>","<y>","<z>","<range>"],...]
// Ids and numbers travel as text: ids may lie beyond what a script number holds
// exactly, and the numbers are shown as the tool writes them (which, for many
// thousands of formations, would take too long to do for all at once).

#include <emscripten/emscripten.h>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "package/package.hpp"
#include "platform/text.hpp"

namespace {

std::string result;
qpf::package::Package packages[2];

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
    out += ",\"probes\":" + std::to_string(formation.probes.size()) + "}";
  }
  out += "]}";
  return out;
}

std::string probes_json(const qpf::package::Formation& formation) {
  std::string out = "[";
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
  out += ']';
  return out;
}

std::string error_json(std::string_view message) {
  std::string out = "{\"error\":";
  // The reader quotes input bytes in its messages; they must stay valid text.
  qpf::text::append_json_string(out, qpf::text::utf8_lossy(message));
  out += '}';
  return out;
}

// Keeps a package read into `slot` and answers with its summary.
const char* answer(unsigned slot, qpf::Result<qpf::package::Package> package) {
  packages[slot % 2] = {};
  try {
    if (package) {
      packages[slot % 2] = std::move(*package);
      result = formations_json(packages[slot % 2]);
    } else {
      result = error_json(package.error());
    }
  } catch (const std::bad_alloc&) {
    packages[slot % 2] = {};
    result.clear();
    result.shrink_to_fit();
    result = error_json("out of memory");
  }
  return result.c_str();
}

}  // namespace

extern "C" {

// The bytes of a package file, read as the tool's `apply` reads them.
EMSCRIPTEN_KEEPALIVE const char* qpf_read_package(unsigned slot, const char* bytes,
                                                  std::size_t size) {
  try {
    return answer(slot, qpf::package::read_package_text(std::string_view(bytes, size)));
  } catch (const std::bad_alloc&) {
    return answer(slot, qpf::fail("out of memory"));
  }
}

// The package the tool carries inside itself.
EMSCRIPTEN_KEEPALIVE const char* qpf_builtin_package(unsigned slot) {
  return answer(slot, qpf::package::load_embedded_package());
}

// The probes of formation `index` of the package in `slot` ("[]" if there is
// no such formation), or {"error":"out of memory"}.
EMSCRIPTEN_KEEPALIVE const char* qpf_probes(unsigned slot, std::size_t index) {
  const auto& formations = packages[slot % 2].formations;
  try {
    result = index < formations.size() ? probes_json(formations[index]) : "[]";
  } catch (const std::bad_alloc&) {
    result.clear();
    result.shrink_to_fit();
    result = error_json("out of memory");
  }
  return result.c_str();
}

// The length in bytes of the last answer.
EMSCRIPTEN_KEEPALIVE std::size_t qpf_answer_size() { return result.size(); }

}  // extern "C"
