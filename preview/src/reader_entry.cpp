// The page's way into the tool's own reading, editing and writing code. The
// page keeps six lists of formations: the packages of its two package slots
// (0 and 1), the custom formations of an account file (2), what an apply or
// replace would leave in that account (3), a package pasted as text (4), and
// the work of the page's workbench (5).
// Each call returns one text, valid until the next call:
//   {"error":"<the tool's message>"}
// or
//   {"formations":[{"id":"<decimal>","name":"<name>","key":"<name as apply
//   compares it>","probes":<count>,"reach":<farthest coordinate from the
//   origin>,"cover":<the same with the probe's range>},...],"most":<the
//   custom formations an account holds at most>}
// and the probes of one formation are asked for when it is drawn:
//   [["<x>","<y>","<z>","<range>"],...]
// Ids and numbers travel as text: ids may lie beyond what a script number holds
// exactly, and the numbers are shown as the tool writes them (which, for many
// thousands of formations, would take too long to do for all at once). The
// outcome of an apply or replace adds each formation's origin (see
// outcome_json); a package written for the page is its text, an account file
// saved for it its bytes.
//
// Account files are loaded and edited by the tool's own code on files in the
// page's memory (emscripten's in-memory file system); nothing reaches the
// player's disk.

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
constexpr unsigned kDropped = 4;
constexpr unsigned kWork = 5;
// Packages dropped on the workbench and pasted text are each read and then
// taken formation by formation, so they do not share a list.
constexpr unsigned kPasted = 6;
constexpr unsigned kLists = 7;

std::string result;
std::vector<Formation> lists[kLists];
std::string account_name;
std::string account_bytes;
std::string edited_bytes;  // the account file as the last outcome left it, when asked to keep it
// For the work: which formations apply writes in the place of the account's
// formation of their name.
qpf::settings::Updating work_updating;
bool keep_edited = false;

void append_number(std::string& out, double value) {
  out += '"';
  out += qpf::text::json_number_text(value);
  out += '"';
}

void append_summary(std::string& out, const Formation& formation) {
  out += "{\"id\":\"" + std::to_string(formation.id) + "\",\"name\":";
  qpf::text::append_json_string(out, formation.name);
  out += ",\"key\":";
  qpf::text::append_json_string(out, qpf::text::ascii_lower(formation.name));
  out += ",\"probes\":" + std::to_string(formation.probes.size());
  // How far from the origin the probes lie, and their ranges with them, for
  // drawing every formation on one scale.
  double reach = 0;
  double cover = 0;
  const auto finite = [](double value) { return std::isfinite(value) ? std::fabs(value) : 0.0; };
  for (const auto& probe : formation.probes) {
    const double range = finite(probe.range);
    for (const double value : {probe.x, probe.y, probe.z}) {
      reach = std::max(reach, finite(value));
      cover = std::max(
          cover,
          std::min(finite(value) / 2 + range / 2, std::numeric_limits<double>::max() / 2) * 2);
    }
  }
  out += ",\"reach\":" + qpf::text::json_number_text(reach);
  out += ",\"cover\":" + qpf::text::json_number_text(cover) + "}";
}

std::string formations_json(const std::vector<Formation>& formations) {
  std::string out = "{\"formations\":[";
  for (std::size_t i = 0; i < formations.size(); ++i) {
    if (i) out += ',';
    append_summary(out, formations[i]);
  }
  out += "],\"most\":" + std::to_string(qpf::settings::kMaxCustomFormations) + "}";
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

// Keeps `formations` in list `slot` and answers with their summary. A file
// that is refused leaves the list as it was: the page goes on showing it.
const char* answer(unsigned slot, qpf::Result<std::vector<Formation>> formations) {
  if (formations) {
    lists[slot % kLists] = std::move(*formations);
    result = formations_json(lists[slot % kLists]);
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

// What `apply` (or `replace`) of list `slot` leaves in a fresh copy of the
// account (apply writing the formations of `updating` in the place of the
// account's of their names): its custom formations, read back from the saved
// file, and what the tool's edit decided for each formation of the list.
qpf::Result<std::vector<Formation>> edited_account(unsigned slot, bool replace_existing,
                                                   const qpf::settings::Updating& updating,
                                                   qpf::settings::EditDecisions& decisions) {
  if (auto copied = qpf::platform::write_file(account_path(), account_bytes); !copied) {
    return qpf::fail(copied.error().text());
  }
  {
    auto loaded = qpf::settings::load_account(account_path());
    if (!loaded) return qpf::fail(std::move(loaded).error());
    decisions = qpf::settings::decide_formations_edit(loaded->tree, lists[slot], replace_existing,
                                                      updating);
  }
  const std::vector<qpf::platform::Path> targets{account_path()};
  auto applied = qpf::settings::apply_package(lists[slot], targets, replace_existing, {},
                                              qpf::platform::Links::kFollow, updating);
  if (!applied) return qpf::fail(std::move(applied).error());
  if (keep_edited) {
    if (auto saved = qpf::platform::read_file(account_path())) edited_bytes = std::move(*saved);
  }
  auto loaded = qpf::settings::load_account(account_path());
  if (!loaded) return qpf::fail(std::move(loaded).error());
  return qpf::settings::read_custom_formations(loaded->tree);
}

// The outcome list with each formation's origin, and the offered formations
// that are not in it with the reason, as the tool's edit decided:
//   {"formations":[{...,"from":"account"|"package","source":<index>,
//    "updates":true (in the place of the account's formation of its name)},...],
//    "reported":<count>,"missing":[{"index":<i>,"reason":"<reason>","by":<j>,
//    "free":"<a name that would go in>"},...]}
// Reasons: "name-in-account", "name-in-package" (an earlier formation `by`
// took the name), "overwritten" (the later formation `by` has the same id).
// A formation left is the offered one written under its id, or one the
// account kept.
std::string outcome_json(const qpf::settings::EditDecisions& decisions) {
  using Kind = qpf::settings::FormationDecision::Kind;
  const auto& left = lists[kOutcome];
  std::unordered_map<std::int64_t, std::size_t> written;
  for (std::size_t i = 0; i < decisions.formations.size(); ++i) {
    const auto kind = decisions.formations[i].kind;
    if (kind == Kind::kWritten || kind == Kind::kUpdated)
      written.emplace(decisions.formations[i].id, i);
  }
  std::string out = "{\"formations\":[";
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (i) out += ',';
    append_summary(out, left[i]);
    out.pop_back();  // the summary's closing brace: the origin goes in front of it
    const auto source = written.find(left[i].id);
    if (source == written.end()) {
      out += ",\"from\":\"account\"";
    } else {
      out += ",\"from\":\"package\",\"source\":" + std::to_string(source->second);
      if (decisions.formations[source->second].kind == Kind::kUpdated) out += ",\"updates\":true";
    }
    out += '}';
  }
  out += "],\"reported\":" + std::to_string(decisions.count) + ",\"missing\":[";
  bool first = true;
  for (std::size_t i = 0; i < decisions.formations.size(); ++i) {
    const auto& decision = decisions.formations[i];
    if (decision.kind == Kind::kWritten || decision.kind == Kind::kUpdated) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"index\":" + std::to_string(i) + ",\"reason\":\"";
    out += decision.kind == Kind::kNameInTarget    ? "name-in-account"
           : decision.kind == Kind::kNameInPackage ? "name-in-package"
                                                   : "overwritten";
    out += '"';
    if (decision.kind != Kind::kNameInTarget) out += ",\"by\":" + std::to_string(decision.by);
    if (!decision.free_name.empty()) {
      out += ",\"free\":";
      qpf::text::append_json_string(out, decision.free_name);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

// Reads the page's description of formations (see qpf_write_package).
qpf::Result<qpf::package::Package> described_package(std::string_view bytes) {
  std::size_t at = 0;
  auto take = [&](void* into, std::size_t size) {
    if (bytes.size() - at < size) return false;
    std::memcpy(into, bytes.data() + at, size);
    at += size;
    return true;
  };
  qpf::package::Package package;
  package.format = std::string(qpf::package::kPackageFormat);
  package.version = qpf::package::kPackageVersion;
  std::uint32_t count = 0;
  if (!take(&count, 4)) return qpf::fail(std::string("the formations are cut short"));
  for (std::uint32_t f = 0; f < count; ++f) {
    Formation formation;
    std::uint32_t length = 0;
    if (!take(&formation.id, 8) || !take(&length, 4) || bytes.size() - at < length) {
      return qpf::fail(std::string("the formations are cut short"));
    }
    formation.name.assign(bytes.data() + at, length);
    at += length;
    std::uint32_t probes = 0;
    if (!take(&probes, 4) || (bytes.size() - at) / 32 < probes) {
      return qpf::fail(std::string("the formations are cut short"));
    }
    formation.probes.resize(probes);
    for (auto& probe : formation.probes) {
      take(&probe.x, 8);
      take(&probe.y, 8);
      take(&probe.z, 8);
      take(&probe.range, 8);
    }
    package.formations.push_back(std::move(formation));
  }
  return package;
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
  return answer(slot == kDropped || slot == kPasted ? slot : slot % 2,
                formations_of(qpf::package::read_package_text(std::string_view(bytes, size))));
}

// The package the tool carries inside itself.
EMSCRIPTEN_KEEPALIVE const char* qpf_builtin_package(unsigned slot) {
  return answer(slot % 2, formations_of(qpf::package::load_embedded_package()));
}

// The custom formations of an account file named `name` (UTF-8), as `list`
// reads them. A file that is refused leaves the account open before in place.
EMSCRIPTEN_KEEPALIVE const char* qpf_read_account(const char* name, const char* bytes,
                                                  std::size_t size) {
  std::string previous_name = std::exchange(account_name, plain_file_name(name));
  std::string previous_bytes = std::exchange(account_bytes, std::string(bytes, size));
  auto loaded = load_account_copy();
  remove_account_files();
  if (!loaded) {
    account_name = std::move(previous_name);
    account_bytes = std::move(previous_bytes);
  }
  return answer(kAccount, std::move(loaded));
}

// What `apply` (replace 0) or `replace` (replace 1) of list `slot` (the
// package in slot 0, or the work) would leave in the account file, or the
// tool's message refusing it; with 2 added, the saved file is kept for
// qpf_edited_account. Each formation left says where it came from, and each
// offered formation that is not among them says why (see outcome_json).
EMSCRIPTEN_KEEPALIVE const char* qpf_account_outcome(int replace, unsigned slot) {
  qpf::settings::EditDecisions decisions;
  edited_bytes = {};
  keep_edited = (replace & 2) != 0;
  auto edited = slot == kWork ? edited_account(kWork, (replace & 1) != 0, work_updating, decisions)
                              : edited_account(0, (replace & 1) != 0, {}, decisions);
  keep_edited = false;
  remove_account_files();
  if (!edited) {
    lists[kOutcome] = {};
    result = error_json(edited.error());
  } else {
    lists[kOutcome] = std::move(*edited);
    result = outcome_json(decisions);
  }
  return result.c_str();
}

// The workbench's work, described as for qpf_write_package, kept as list 5,
// with a byte for each formation: 1 when apply is to write it in the place
// of the account's formation of its name. Answers with its summary.
EMSCRIPTEN_KEEPALIVE const char* qpf_set_work(const char* bytes, std::size_t size,
                                              const unsigned char* updating, std::size_t count) {
  work_updating.assign(count, false);
  for (std::size_t i = 0; i < count; ++i) work_updating[i] = updating[i] != 0;
  return answer(kWork, formations_of(described_package(std::string_view(bytes, size))));
}

// The account file as the last qpf_account_outcome left it, byte for byte
// what the tool's apply or replace saves (its first byte is a marshal
// signature, never "{"), or {"error":...} when there is none.
EMSCRIPTEN_KEEPALIVE const char* qpf_edited_account() {
  result = edited_bytes.empty() ? error_json("nothing was worked out") : edited_bytes;
  return result.data();
}

// A package written with the tool's own writer, from formations the page
// describes in `bytes`: a count, then for each formation its id (8 bytes),
// the length of its UTF-8 name (4 bytes), the name, its probe count (4
// bytes) and four doubles per probe, all little-endian. Answers with the
// package text, or {"error":...} when the description is cut short.
EMSCRIPTEN_KEEPALIVE const char* qpf_write_package(const char* bytes, std::size_t size) {
  auto package = described_package(std::string_view(bytes, size));
  result = package ? qpf::package::package_to_text(*package) : error_json(package.error());
  return result.c_str();
}

// The numbers as the tool writes them in a package: ["<text>",...].
EMSCRIPTEN_KEEPALIVE const char* qpf_number_texts(const double* values, std::size_t count) {
  result = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) result += ',';
    append_number(result, values[i]);
  }
  result += ']';
  return result.c_str();
}

// Forgets the formations of list `slot`.
EMSCRIPTEN_KEEPALIVE void qpf_close(unsigned slot) { lists[slot % kLists] = {}; }

// The probes of formation `index` of list `slot` ("[]" if there is no such
// formation).
EMSCRIPTEN_KEEPALIVE const char* qpf_probes(unsigned slot, std::size_t index) {
  const auto& formations = lists[slot % kLists];
  result = index < formations.size() ? probes_json(formations[index]) : "[]";
  return result.c_str();
}

// The length in bytes of the last answer.
EMSCRIPTEN_KEEPALIVE std::size_t qpf_answer_size() { return result.size(); }

}  // extern "C"
