// The page's way into the tool's own reading and editing code. The page keeps
// four lists of formations: the packages of its two package slots (0 and 1),
// the custom formations of an account file (2), and what an apply or replace
// would leave in that account (3). Each call returns one JSON text, valid
// until the next call:
//   {"error":"<the tool's message>"}
// or
//   {"formations":[{"id":"<decimal>","name":"<name>","key":"<name as apply
//   compares it>","probes":<count>},...]}
// and the probes of one formation are asked for when it is drawn:
//   [["<x>","<y>","<z>","<range>"],...]
// Ids and numbers travel as text: ids may lie beyond what a script number holds
// exactly, and the numbers are shown as the tool writes them (which, for many
// thousands of formations, would take too long to do for all at once).
//
// Account files are loaded and edited by the tool's own code on files in the
// page's memory (emscripten's in-memory file system); nothing reaches the
// player's disk.

#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "package/package.hpp"
#include "settings/account_file.hpp"
#include "settings/apply.hpp"
#include "settings/backups.hpp"
#include "settings/formations.hpp"

namespace {

using qpf::package::Formation;

constexpr unsigned kAccount = 2;
constexpr unsigned kOutcome = 3;

std::string result;
std::vector<Formation> lists[4];
std::string account_name;
std::string account_bytes;

void append_number(std::string& out, double value) {
  out += '"';
  out += qpf::text::json_number_text(value);
  out += '"';
}

std::string formations_json(const std::vector<Formation>& formations) {
  std::string out = "{\"formations\":[";
  bool first_formation = true;
  for (const auto& formation : formations) {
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

std::string probes_json(const Formation& formation) {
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

// Keeps `formations` in list `slot` and answers with their summary.
const char* answer(unsigned slot, qpf::Result<std::vector<Formation>> formations) {
  lists[slot % 4] = {};
  if (formations) {
    lists[slot % 4] = std::move(*formations);
    result = formations_json(lists[slot % 4]);
  } else {
    result = error_json(formations.error());
  }
  return result.c_str();
}

qpf::Result<std::vector<Formation>> formations_of(qpf::Result<qpf::package::Package> package) {
  if (!package) return qpf::fail(std::move(package).error());
  return std::move(package->formations);
}

// The account file under its own name in the page's memory, so that the
// tool's messages name it as the player knows it.
qpf::platform::Path account_path() { return qpf::platform::Path(account_name); }

void remove_account_files() {
  std::remove(account_name.c_str());
  std::remove(qpf::settings::backup_path_for(account_path()).c_str());
}

qpf::Result<std::vector<Formation>> load_account_copy() {
  const auto written = qpf::platform::write_file(account_path(), account_bytes);
  if (!written) return qpf::fail(written.error().text());
  auto loaded = qpf::settings::load_account(account_path());
  if (!loaded) return qpf::fail(std::move(loaded).error());
  return qpf::settings::read_custom_formations(loaded->tree);
}

// What `apply` (or `replace`) of package slot 0 leaves in a fresh copy of
// the account: its custom formations, read back from the saved file.
qpf::Result<std::vector<Formation>> edited_account(bool replace_existing) {
  if (auto copied = qpf::platform::write_file(account_path(), account_bytes); !copied) {
    return qpf::fail(copied.error().text());
  }
  const std::vector<qpf::platform::Path> targets{account_path()};
  auto applied = qpf::settings::apply_package(lists[0], targets, replace_existing, nullptr);
  if (!applied) return qpf::fail(std::move(applied).error());
  auto loaded = qpf::settings::load_account(account_path());
  if (!loaded) return qpf::fail(std::move(loaded).error());
  return qpf::settings::read_custom_formations(loaded->tree);
}

// A file name as the browser gives it, as one name in the current folder.
std::string plain_file_name(std::string_view name) {
  std::string plain;
  for (const char c : name) plain += c == '/' || c == '\0' ? '_' : c;
  if (plain.empty() || plain == "." || plain == "..") plain = "core_user_.dat";
  return plain;
}

}  // namespace

extern "C" {

// The bytes of a package file, read as the tool's `apply` reads them.
EMSCRIPTEN_KEEPALIVE const char* qpf_read_package(unsigned slot, const char* bytes,
                                                  std::size_t size) {
  return answer(slot % 2,
                formations_of(qpf::package::read_package_text(std::string_view(bytes, size))));
}

// The package the tool carries inside itself.
EMSCRIPTEN_KEEPALIVE const char* qpf_builtin_package(unsigned slot) {
  return answer(slot % 2, formations_of(qpf::package::load_embedded_package()));
}

// The custom formations of an account file named `name` (UTF-8), as `list`
// reads them.
EMSCRIPTEN_KEEPALIVE const char* qpf_read_account(const char* name, const char* bytes,
                                                  std::size_t size) {
  account_name = plain_file_name(name);
  account_bytes.assign(bytes, size);
  const char* answered = answer(kAccount, load_account_copy());
  remove_account_files();
  return answered;
}

// What `apply` (replace 0) or `replace` (replace 1) of the package in slot 0
// would leave in the account file, or the tool's message refusing it.
EMSCRIPTEN_KEEPALIVE const char* qpf_account_outcome(int replace) {
  const char* answered = answer(kOutcome, edited_account(replace != 0));
  remove_account_files();
  return answered;
}

// The probes of formation `index` of list `slot` ("[]" if there is no such
// formation).
EMSCRIPTEN_KEEPALIVE const char* qpf_probes(unsigned slot, std::size_t index) {
  const auto& formations = lists[slot % 4];
  result = index < formations.size() ? probes_json(formations[index]) : "[]";
  return result.c_str();
}

// The length in bytes of the last answer.
EMSCRIPTEN_KEEPALIVE std::size_t qpf_answer_size() { return result.size(); }

}  // extern "C"
