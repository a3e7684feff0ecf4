#include "settings/apply.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "marshal/json/ordered_members.hpp"
#include "settings/account_file.hpp"
#include "settings/backups.hpp"
#include "settings/formations.hpp"

namespace qpf::settings {
namespace {

using package::Formation;

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kFileTimeAt1970 = 116444736000000000;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000;
// Who took a name: an entry of the target, or a formation of the package by
// its index.
constexpr std::size_t kTarget = static_cast<std::size_t>(-1);

// Everything one target's edit works with; nothing of it outlives the target.
// Names and ids are looked up exactly, through hash sets: a package of many
// thousand formations would otherwise search them from the start for every
// formation.
struct TargetEdit {
  bool replace_existing = false;
  marshal::OrderedMembers dictionary;
  std::unordered_map<std::string, std::size_t> taken_names;
  std::unordered_set<std::int64_t> used_ids;
  // In replace mode every formation keeps its own id, so a fresh id must
  // also avoid the ids that later formations of the package will claim.
  std::unordered_set<std::int64_t> reserved_ids;
  std::int64_t next_free_id = 1;
  std::size_t added = 0;
  // The members of the new dictionary whose id is zero or more.
  std::size_t custom_count = 0;
  // When asked for: what was decided for each formation, and which
  // formation wrote each id.
  std::vector<FormationDecision>* decisions = nullptr;
  std::unordered_map<std::int64_t, std::size_t> written_by;
  // With apply: the formations to write in the place of the target's entry
  // of their name, and those entries' member names by lowered name.
  const Updating* updating = nullptr;
  std::unordered_map<std::string, std::string> entry_of_name;
};

// The lowered name of a formation entry, when the entry has a name string.
std::optional<std::string> entry_name(const JsonValue& entry) {
  const JsonValue* tuple = marshal::tuple_json_items(entry);
  if (tuple == nullptr || tuple->empty()) return std::nullopt;
  const JsonValue& name = (*tuple)[0];
  if (!name.is_string()) return std::nullopt;
  return text::ascii_lower(after_type_prefix(name.get_ref<const std::string&>()));
}

// Copies the kept members of the loaded dictionary `old` (null when the file
// has none) into the new one, so that an edit refused later leaves the tree
// as it was.
// Each member's id is read from its name once, here: the used ids, the
// largest of them and the count of custom formations start from it.
std::optional<std::int64_t> carry_over(const JsonValue* old, TargetEdit& edit) {
  std::optional<std::int64_t> largest;
  if (old == nullptr) return largest;
  for (const auto& [name, entry] : old->get_ref<const JsonValue::object_t&>()) {
    const auto id = entry_id(name);
    const bool negative = id && *id < 0;
    if (!negative) {
      if (auto lowered = entry_name(entry)) {
        if (edit.updating && id) edit.entry_of_name.emplace(*lowered, name);
        edit.taken_names.emplace(std::move(*lowered), kTarget);
      }
    }
    if (edit.replace_existing && !negative) continue;
    edit.dictionary.insert(name, entry);
    if (!id) continue;
    edit.used_ids.insert(*id);
    if (*id >= 0) {
      ++edit.custom_count;
      if (!largest || *id > *largest) largest = *id;
    }
  }
  return largest;
}

void prepare_ids(const std::vector<Formation>& formations, std::optional<std::int64_t> largest,
                 TargetEdit& edit) {
  if (edit.replace_existing) {
    for (const Formation& formation : formations) {
      if (formation.id >= 0) edit.reserved_ids.insert(formation.id);
    }
  }
  // At the top of the range the search for a free id starts again from 1.
  edit.next_free_id = !largest || *largest == kMaxId ? 1 : *largest + 1;
}

std::int64_t after(std::int64_t id) { return id == kMaxId ? 1 : id + 1; }

std::int64_t fresh_id(TargetEdit& edit) {
  while (edit.used_ids.contains(edit.next_free_id) ||
         edit.reserved_ids.contains(edit.next_free_id)) {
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
  if (!edit.replace_existing && edit.used_ids.contains(formation.id)) return fresh_id(edit);
  return formation.id;
}

void add_formation(const Formation& formation, std::size_t index, TargetEdit& edit) {
  std::string lowered = text::ascii_lower(formation.name);
  if (!edit.replace_existing) {
    if (const auto taken = edit.taken_names.find(lowered); taken != edit.taken_names.end()) {
      const auto entry = edit.entry_of_name.find(lowered);
      if (taken->second == kTarget && entry != edit.entry_of_name.end() &&
          index < edit.updating->size() && (*edit.updating)[index]) {
        // The entry keeps its place and its id, which is counted already.
        edit.dictionary.insert(entry->second, formation_entry(formation));
        if (edit.decisions) {
          edit.decisions->push_back(
              {FormationDecision::Kind::kUpdated, *entry_id(entry->second), 0, {}});
        }
        // Written once: a later formation of the name is skipped for it.
        edit.entry_of_name.erase(entry);
        taken->second = index;
        ++edit.added;
        return;
      }
      if (edit.decisions) {
        const bool target = taken->second == kTarget;
        edit.decisions->push_back({target ? FormationDecision::Kind::kNameInTarget
                                          : FormationDecision::Kind::kNameInPackage,
                                   0,
                                   target ? 0 : taken->second,
                                   {}});
      }
      return;
    }
  }
  const std::int64_t id = id_for(formation, edit);
  edit.used_ids.insert(id);
  // A name met again keeps its place and its id, which is counted already.
  if (edit.dictionary.insert(formation_member_name(id), formation_entry(formation))) {
    ++edit.custom_count;
  }
  if (edit.decisions) {
    // Only replace writes an id twice: the earlier formation is taken over.
    const auto [earlier, first] = edit.written_by.try_emplace(id, index);
    if (!first) {
      (*edit.decisions)[earlier->second] = {FormationDecision::Kind::kTakenOver, id, index, {}};
      earlier->second = index;
    }
    edit.decisions->push_back({FormationDecision::Kind::kWritten, id, 0, {}});
  }
  edit.taken_names.emplace(std::move(lowered), index);
  ++edit.added;
}

// A name for each formation skipped by its name: "<name> (2)", "(3)", ...,
// the first that no entry, no formation of the package and no other
// suggestion takes.
void suggest_free_names(const std::vector<Formation>& formations, TargetEdit& edit) {
  for (const Formation& formation : formations) {
    edit.taken_names.emplace(text::ascii_lower(formation.name), kTarget);
  }
  for (std::size_t i = 0; i < formations.size(); ++i) {
    FormationDecision& decision = (*edit.decisions)[i];
    if (decision.kind != FormationDecision::Kind::kNameInTarget &&
        decision.kind != FormationDecision::Kind::kNameInPackage) {
      continue;
    }
    for (std::size_t n = 2;; ++n) {
      std::string name = formations[i].name + " (" + std::to_string(n) + ")";
      if (edit.taken_names.emplace(text::ascii_lower(name), i).second) {
        decision.free_name = std::move(name);
        break;
      }
    }
  }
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

// The selected id the selection record takes when the selected formation is
// gone (the package's first formation), unless it holds that id already.
std::optional<std::int64_t> selection_change(const JsonValue& ui,
                                             marshal::OrderedMembers& dictionary,
                                             const std::vector<Formation>& formations) {
  const auto record = ui.find(kSelectionKey);
  if (record == ui.end() || !record->is_object()) return std::nullopt;
  const JsonValue* items = marshal::tuple_json_items(*record);
  if (items == nullptr) return std::nullopt;
  const std::string selected = formation_member_name(selected_id(*items));
  if (dictionary.find(selected) != nullptr || items->size() < 2) return std::nullopt;
  const std::int64_t id = formations.empty() ? 0 : formations.front().id;
  if (rebuilds_alike((*items)[1], JsonValue(id))) return std::nullopt;
  return id;
}

// The checks that may refuse the edit, then what it would write.
Result<FormationsEdit> planned(const SettingsTree& tree, TargetEdit edit, std::size_t count,
                               const std::vector<Formation>& formations) {
  if (edit.custom_count > kMaxCustomFormations) {
    return fail("target would contain " + std::to_string(edit.custom_count) +
                " custom formations; QEL supports at most 10");
  }
  if (!tree.is_object()) return fail("settings root is not an object");
  const auto ui = tree.find(kUiKey);
  if (ui != tree.end() && !ui->is_object()) return fail("settings ui is not an object");
  FormationsEdit planned;
  planned.count = count;
  if (ui == tree.end()) {
    planned.dictionary = edit.dictionary.take();
    return planned;
  }
  // The selection is checked against the new dictionary before it is taken.
  planned.selection = selection_change(*ui, edit.dictionary, formations);
  planned.dictionary = edit.dictionary.take();
  const auto record = ui->find(kFormationsKey);
  planned.already_held =
      !planned.selection && record != ui->end() && record_holds(*record, planned.dictionary);
  return planned;
}

std::string report_start(const platform::Path& target, std::size_t count) {
  return "Account " + account_label(target) + ": " + std::to_string(count) + " formation(s); ";
}

std::string report_line(const platform::Path& target, std::size_t count,
                        const platform::Path& backup) {
  return report_start(target, count) + "backup saved as " + platform::display(backup) + "\n";
}

std::string left_alone_line(const platform::Path& target, std::size_t count) {
  return report_start(target, count) + "already holds these formations; left as it is\n";
}

Result<void> apply_to_target(const std::vector<Formation>& formations, const platform::Path& target,
                             const std::optional<platform::FileId>& listed_in,
                             bool replace_existing, const Updating& updating, platform::Links links,
                             Backups& backups, const ReportSink& report) {
  // One open for the whole of the target: read, backup and write go through
  // it, under the run's lock.
  auto file = open_account_file(target, platform::Purpose::kEdit, links, listed_in);
  if (!file) return fail(std::move(file).error());
  if (auto own = backups.refuse_own(target, file->id()); !own) return own;
  auto loaded = read_account(target, *file);
  if (!loaded) return fail(std::move(loaded).error());
  // Worked out before the backup: a file the edit refuses, or that already
  // holds these formations, keeps the backup of what it held before (an
  // earlier run's, which a second run would otherwise replace with that
  // run's own output).
  auto edit = plan_formations_edit(loaded->tree, formations, replace_existing, updating);
  if (!edit) return fail(std::move(edit).error());
  if (edit->already_held) {
    backups.left_alone(target, file->id());
    if (report) report(left_alone_line(target, edit->count));
    return {};
  }
  auto backup = backups.back_up(target, *file);
  if (!backup) return fail(std::move(backup).error());

  const std::size_t count = edit->count;
  write_formations_edit(loaded->tree, std::move(*edit), file_time_stamp());
  // Made before the save: once the file is written, running out of memory
  // must not turn its success into a failure.
  const std::string line = report ? report_line(target, count, *backup) : std::string();
  auto saved = save_account(target, *file, *loaded);
  if (!saved) return saved;
  backups.rewritten(target, file->id());
  if (report) report(line);
  return {};
}

// The edit, and with `decisions` what it decides for each formation.
Result<FormationsEdit> plan_edit(const SettingsTree& tree, const std::vector<Formation>& formations,
                                 bool replace_existing, const Updating& updating,
                                 EditDecisions* decisions) {
  TargetEdit edit;
  edit.replace_existing = replace_existing;
  if (!replace_existing && !updating.empty()) edit.updating = &updating;
  if (decisions) edit.decisions = &decisions->formations;
  const JsonValue* old = find_formations_dictionary(tree);
  edit.dictionary = marshal::OrderedMembers((old ? old->size() : 0) + formations.size());
  const std::optional<std::int64_t> largest = carry_over(old, edit);
  prepare_ids(formations, largest, edit);
  for (std::size_t i = 0; i < formations.size(); ++i) add_formation(formations[i], i, edit);
  const std::size_t count = replace_existing ? formations.size() : edit.added;
  if (decisions) {
    decisions->count = count;
    decisions->custom_count = edit.custom_count;
    if (!replace_existing) suggest_free_names(formations, edit);
  }
  return planned(tree, std::move(edit), count, formations);
}

}  // namespace

Result<FormationsEdit> plan_formations_edit(const SettingsTree& tree,
                                            const std::vector<Formation>& formations,
                                            bool replace_existing, const Updating& updating) {
  return plan_edit(tree, formations, replace_existing, updating, nullptr);
}

EditDecisions decide_formations_edit(const SettingsTree& tree,
                                     const std::vector<Formation>& formations,
                                     bool replace_existing, const Updating& updating) {
  EditDecisions decisions;
  decisions.formations.reserve(formations.size());
  auto plan = plan_edit(tree, formations, replace_existing, updating, &decisions);
  if (plan) {
    decisions.count = plan->count;
  } else {
    decisions.refused = std::move(plan).error();
  }
  return decisions;
}

void write_formations_edit(SettingsTree& tree, FormationsEdit edit, std::int64_t stamp) {
  auto ui = tree.find(kUiKey);
  if (ui == tree.end()) ui = tree.emplace(std::string(kUiKey), JsonValue::object()).first;
  if (edit.selection) {
    // Planned only where the record has the shape that holds a selected id.
    (*marshal::tuple_json_items(ui->at(std::string(kSelectionKey))))[1] = *edit.selection;
  }
  (*ui)[std::string(kFormationsKey)] = formations_record(stamp, std::move(edit.dictionary));
}

Result<std::size_t> edit_formations(SettingsTree& tree, const std::vector<Formation>& formations,
                                    bool replace_existing, std::int64_t stamp) {
  auto edit = plan_formations_edit(std::as_const(tree), formations, replace_existing);
  if (!edit) return fail(std::move(edit).error());
  const std::size_t count = edit->count;
  write_formations_edit(tree, std::move(*edit), stamp);
  return count;
}

std::string account_label(const platform::Path& account) {
  return account_id(account).value_or("unknown");
}

Result<void> apply_package(const std::vector<package::Formation>& formations,
                           const std::vector<platform::Path>& targets, bool replace_existing,
                           const ReportSink& report, platform::Links links,
                           const Updating& updating) {
  if (targets.empty()) return fail("no core_user account files found");
  Backups backups;
  for (const platform::Path& target : targets) {
    // Each file's trees are freed before the next file is loaded.
    auto done = apply_to_target(formations, target, std::nullopt, replace_existing, updating, links,
                                backups, report);
    if (!done) return done;
  }
  return {};
}

Result<void> apply_package(const std::vector<package::Formation>& formations,
                           const std::vector<platform::FoundFile>& targets, bool replace_existing,
                           const ReportSink& report) {
  if (targets.empty()) return fail("no core_user account files found");
  Backups backups;
  for (const platform::FoundFile& target : targets) {
    auto done = apply_to_target(formations, target.path, target.folder, replace_existing, {},
                                platform::Links::kRefuse, backups, report);
    if (!done) return done;
  }
  return {};
}

}  // namespace qpf::settings
