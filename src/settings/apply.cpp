#include "settings/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/text.hpp"
#include "settings/account_file.hpp"
#include "settings/formations.hpp"

namespace qpf::settings {
namespace {

using package::Formation;

constexpr std::string_view kAccountPrefix = "core_user_";
constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kFileTimeAt1970 = 116444736000000000;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000;

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Everything one target's edit works with; nothing of it outlives the target.
struct TargetEdit {
  bool replace_existing = false;
  JsonValue dictionary = JsonValue::object();
  std::vector<std::string> taken_names;
  std::vector<std::int64_t> used_ids;
  // In replace mode every formation keeps its own id, so a fresh id must
  // also avoid the ids that later formations of the package will claim.
  std::vector<std::int64_t> reserved_ids;
  std::int64_t next_free_id = 1;
  std::size_t added = 0;
  // Where each member name sits in `dictionary`: a package of many thousand
  // formations would otherwise make every insertion search the members
  // from the start (minutes for 100,000 formations).
  std::unordered_map<std::string, std::size_t> positions;
};

JsonValue::object_t::Container& members_of(JsonValue& dictionary) {
  return static_cast<JsonValue::object_t::Container&>(dictionary.get_ref<JsonValue::object_t&>());
}

// The dictionary rule: a new name is appended, a known one keeps its place
// and takes the new value.
void insert_member(TargetEdit& edit, std::string name, JsonValue value) {
  auto& members = members_of(edit.dictionary);
  const auto [at, added] = edit.positions.try_emplace(name, members.size());
  if (added) {
    members.emplace_back(std::move(name), std::move(value));
  } else {
    members[at->second].second = std::move(value);
  }
}

// The lowered name of a formation entry, when the entry has a name string.
std::optional<std::string> entry_name(const JsonValue& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto tuple = entry.find("tuple");
  if (tuple == entry.end() || !tuple->is_array() || tuple->empty()) return std::nullopt;
  const JsonValue& name = (*tuple)[0];
  if (!name.is_string()) return std::nullopt;
  return text::ascii_lower(after_type_prefix(name.get_ref<const std::string&>()));
}

// Moves the kept members of the loaded dictionary into the new one. The
// members of a JSON object are unique, so they are appended without the
// lookup that insertion by name does (which would make this quadratic).
void carry_over(SettingsTree& tree, TargetEdit& edit) {
  // The loaded tree is ours and its old record is replaced or never saved.
  auto* old = const_cast<JsonValue*>(find_formations_dictionary(tree));
  if (old == nullptr) return;
  auto& members = old->get_ref<JsonValue::object_t&>();
  auto& kept = members_of(edit.dictionary);
  kept.reserve(edit.replace_existing ? 0 : members.size());
  for (auto& [name, entry] : members) {
    const auto id = entry_id(name);
    const bool negative = id && *id < 0;
    if (!negative) {
      if (auto lowered = entry_name(entry)) edit.taken_names.push_back(std::move(*lowered));
    }
    if (!edit.replace_existing || negative) {
      edit.positions.emplace(name, kept.size());
      kept.emplace_back(name, std::move(entry));
    }
  }
}

void prepare_ids(const std::vector<Formation>& formations, TargetEdit& edit) {
  std::optional<std::int64_t> largest;
  for (const auto& [name, entry] : edit.dictionary.items()) {
    const auto id = entry_id(name);
    if (!id) continue;
    edit.used_ids.push_back(*id);
    if (*id >= 0 && (!largest || *id > *largest)) largest = *id;
  }
  if (edit.replace_existing) {
    for (const Formation& formation : formations) {
      if (formation.id >= 0) edit.reserved_ids.push_back(formation.id);
    }
  }
  // At the top of the range the search for a free id starts again from 1.
  edit.next_free_id = !largest || *largest == kMaxId ? 1 : *largest + 1;
}

std::int64_t after(std::int64_t id) { return id == kMaxId ? 1 : id + 1; }

std::int64_t fresh_id(TargetEdit& edit) {
  while (contains(edit.used_ids, edit.next_free_id) ||
         contains(edit.reserved_ids, edit.next_free_id)) {
    edit.next_free_id = after(edit.next_free_id);
  }
  const std::int64_t id = edit.next_free_id;
  edit.next_free_id = after(id);
  return id;
}

// Negative ids mark the game's own entries, which readers never show as
// formations: a formation stored under one would vanish, or overwrite the
// game's entry, so it gets a fresh id instead.
std::int64_t id_for(const Formation& formation, TargetEdit& edit) {
  if (formation.id < 0) return fresh_id(edit);
  if (!edit.replace_existing && contains(edit.used_ids, formation.id)) return fresh_id(edit);
  return formation.id;
}

void add_formation(const Formation& formation, TargetEdit& edit) {
  std::string lowered = text::ascii_lower(formation.name);
  if (!edit.replace_existing && contains(edit.taken_names, lowered)) return;
  const std::int64_t id = id_for(formation, edit);
  edit.used_ids.push_back(id);
  insert_member(edit, formation_member_name(id), formation_entry(formation));
  edit.taken_names.push_back(std::move(lowered));
  ++edit.added;
}

std::size_t custom_formation_count(const JsonValue& dictionary) {
  std::size_t count = 0;
  for (const auto& [name, entry] : dictionary.items()) {
    const auto id = entry_id(name);
    if (id && *id >= 0) ++count;
  }
  return count;
}

// The current time as a Windows file time in whole seconds.
std::int64_t file_time_stamp() {
  const std::int64_t seconds = platform::seconds_since_epoch();
  if (seconds < 0) return kFileTimeAt1970;
  // A clock this far ahead cannot be stored; the latest stamp stands in.
  if (seconds > (kMaxId - kFileTimeAt1970) / kFileTimeTicksPerSecond) return kMaxId;
  return seconds * kFileTimeTicksPerSecond + kFileTimeAt1970;
}

std::int64_t selected_id(const JsonValue& items) {
  if (items.size() < 2) return -1;
  const JsonValue& id = items[1];
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(kMaxId) ? -1 : static_cast<std::int64_t>(value);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return -1;
}

// Points the selection at the package's first formation when the selected
// formation is gone.
void keep_selection_valid(JsonValue& ui, const JsonValue& dictionary,
                          const std::vector<Formation>& formations) {
  const auto record = ui.find(kSelectionKey);
  if (record == ui.end() || !record->is_object()) return;
  const auto items = record->find("tuple");
  if (items == record->end() || !items->is_array()) return;
  const std::string selected = formation_member_name(selected_id(*items));
  if (dictionary.contains(selected) || items->size() < 2) return;
  (*items)[1] = formations.empty() ? std::int64_t{0} : formations.front().id;
}

// Steps that change the tree; a refusal leaves the file as it is.
Result<void> write_formations(SettingsTree& tree, TargetEdit edit,
                              const std::vector<Formation>& formations) {
  const std::size_t count = custom_formation_count(edit.dictionary);
  if (count > kMaxCustomFormations) {
    return fail("target would contain " + std::to_string(count) +
                " custom formations; QEL supports at most 10");
  }
  if (!tree.is_object()) return fail("settings root is not an object");
  if (!tree.contains(kUiKey)) tree[std::string(kUiKey)] = JsonValue::object();
  JsonValue& ui = tree[std::string(kUiKey)];
  if (!ui.is_object()) return fail("settings ui is not an object");
  JsonValue& record = ui[std::string(kFormationsKey)];
  record = formations_record(file_time_stamp(), std::move(edit.dictionary));
  keep_selection_valid(ui, record["tuple"][1], formations);
  return {};
}

std::string report_line(const platform::Path& target, std::size_t count,
                        const platform::Path& backup) {
  return "Account " + account_label(target) + ": " + std::to_string(count) +
         " formation(s); backup saved as " + platform::display(backup) + "\n";
}

// The backups this run has made. A target whose backup would replace the
// backup this run made of the same file (the same path again, or another
// spelling of it) keeps that backup: the second copy would be the first
// pass's output, not the file as it was before the run. Any other name gets
// a backup of its own: a hard link under another name has a backup file of
// its own, and a different file whose backup name is the same is backed up
// as always. Files are compared by their identity, taken once per target.
struct Backups {
  struct Made {
    platform::Path target;
    std::optional<platform::FileId> target_id;
    std::optional<platform::FileId> backup_id;
  };
  std::vector<Made> made;

  static bool same(const std::optional<platform::FileId>& a,
                   const std::optional<platform::FileId>& b) {
    return a && b && *a == *b;
  }

  Result<platform::Path> back_up(const platform::Path& target) {
    const platform::Path backup = backup_path_for(target);
    const auto target_id = platform::file_id(target);
    const auto backup_id = platform::file_id(backup);
    for (const Made& earlier : made) {
      if (earlier.target == target ||
          (same(earlier.target_id, target_id) && same(earlier.backup_id, backup_id))) {
        return backup;
      }
    }
    auto copied = backup_account(target);
    if (copied) made.push_back({target, target_id, platform::file_id(*copied)});
    return copied;
  }
};

Result<void> apply_to_target(const std::vector<Formation>& formations, const platform::Path& target,
                             bool replace_existing, Backups& backups, const ReportSink& report) {
  auto loaded = load_account(target);
  if (!loaded) return fail(std::move(loaded).error());
  auto backup = backups.back_up(target);
  if (!backup) return fail(std::move(backup).error());

  TargetEdit edit;
  edit.replace_existing = replace_existing;
  carry_over(loaded->tree, edit);
  prepare_ids(formations, edit);
  for (const Formation& formation : formations) add_formation(formation, edit);
  const std::size_t count = replace_existing ? formations.size() : edit.added;

  auto written = write_formations(loaded->tree, std::move(edit), formations);
  if (!written) return written;
  auto saved = save_account(target, loaded->tree, loaded->had_checksum);
  if (!saved) return saved;
  if (report) report(report_line(target, count, *backup));
  return {};
}

}  // namespace

std::string account_label(const platform::Path& account) {
  const auto stem = platform::to_utf8(name_without_extension(account));
  if (!stem || !stem->starts_with(kAccountPrefix)) return "unknown";
  return stem->substr(kAccountPrefix.size());
}

Result<void> apply_package(const std::vector<package::Formation>& formations,
                           const std::vector<platform::Path>& targets, bool replace_existing,
                           const ReportSink& report) {
  if (targets.empty()) return fail("no core_user account files found");
  Backups backups;
  for (const platform::Path& target : targets) {
    auto done = apply_to_target(formations, target, replace_existing, backups, report);
    if (!done) return done;
  }
  return {};
}

}  // namespace qpf::settings
