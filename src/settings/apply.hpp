#pragma once

// Writing the formations of a package into account settings files.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "package/package.hpp"
#include "platform/platform.hpp"
#include "settings/account_file.hpp"

namespace qpf::settings {

inline constexpr std::size_t kMaxCustomFormations = 10;

// Where report lines go, each one whole with its newline at the end (the
// line's own: everything before it is its text); the tool writes them to
// standard output.
using ReportSink = std::function<void(std::string_view line)>;

// The account part of a file name for the report: its account_id, or
// "unknown".
[[nodiscard]] std::string account_label(const platform::Path& account);

// One target's edit, worked out on its loaded settings tree before anything
// is backed up or written: the new formations dictionary with the
// carried-over entries and the package's formations, and the selection kept
// valid.
struct FormationsEdit {
  FormationsEdit() = default;
  FormationsEdit(FormationsEdit&&) = default;
  FormationsEdit& operator=(FormationsEdit&&) = default;
  // Freed without allocating, as the loaded tree it was planned on.
  ~FormationsEdit() { marshal::release_without_allocating(dictionary); }

  // The count the report shows.
  std::size_t count = 0;
  // The tree already holds what the edit would write, so the file is left as
  // it is (no backup, no write). "The same" is: a ui section whose formations
  // record is in the form the tool writes, {"tuple": ["long:" stamp,
  // dictionary]}, with a dictionary that rebuilds alike with the new one
  // (record_holds: the members in the same order under the same names, so
  // the same ids; each formation's name and probes, in order, each number of
  // the same kind and value; the entries the edit carries over unchanged),
  // and a selection the edit leaves (one that names a formation of the new
  // dictionary, or names the package's first already). The stamp is not
  // compared: it is the time the tool last wrote the record, not part of
  // the formations. Nothing outside the formations and the selection is
  // looked at.
  bool already_held = false;
  JsonValue dictionary;
  // The selected id the selection record takes, when it must change.
  std::optional<std::int64_t> selection;
};

// Which formations of a package apply writes in the place of the target's
// entry of the same name instead of skipping them: formation i when
// updating[i] (missing items are false). The entry is the first with the
// name (ASCII lower case compared) whose id is zero or more; the formation
// takes its member name, so its id, and its position. Replace ignores it.
using Updating = std::vector<bool>;

// Works out the edit of `tree`, which it only reads. Errors: the limit of 10
// ("target would contain {} custom formations; QEL supports at most 10"),
// "settings root is not an object", "settings ui is not an object".
[[nodiscard]] Result<FormationsEdit> plan_formations_edit(
    const SettingsTree& tree, const std::vector<package::Formation>& formations,
    bool replace_existing, const Updating& updating = {});

// Writes a planned edit into the tree it was planned on, unchanged since:
// the ui section if the tree has none, the selection, and the formations
// record with `stamp`. Cannot fail.
void write_formations_edit(SettingsTree& tree, FormationsEdit edit, std::int64_t stamp);

// Both at once, for a tree that is to be written whatever it holds (a tree
// that already holds the formations gets the new stamp). Gives the count the
// report shows; the tree is changed only when it succeeds.
[[nodiscard]] Result<std::size_t> edit_formations(SettingsTree& tree,
                                                  const std::vector<package::Formation>& formations,
                                                  bool replace_existing, std::int64_t stamp);

// What the edit does with one formation of the package.
struct FormationDecision {
  enum class Kind {
    // Written under `id`: its own, or a fresh one when its own is negative
    // or (apply) an entry of the target has it.
    kWritten,
    // Skipped by apply: an entry of the target has the name (ASCII lower
    // case compared).
    kNameInTarget,
    // Skipped by apply: the earlier formation `by` went in under the name.
    kNameInPackage,
    // Written by replace, then taken over by the later formation `by` with
    // the same id, which keeps its place.
    kTakenOver,
    // Written by apply in the place of the target's entry of the same name
    // (asked for with `updating`), under that entry's id.
    kUpdated,
  };
  Kind kind = Kind::kWritten;
  std::int64_t id = 0;
  std::size_t by = 0;
  // For a formation skipped by its name: a name like it that neither the
  // target nor the package takes, nor another such suggestion.
  std::string free_name;
};

// The whole edit, decided formation by formation, in package order.
struct EditDecisions {
  std::vector<FormationDecision> formations;
  // The count the report shows.
  std::size_t count = 0;
  // The custom formations (ids zero or more) the target would hold.
  std::size_t custom_count = 0;
  // The message the edit is refused with, if it is (see
  // plan_formations_edit); the decisions are those it would have made.
  std::optional<std::string> refused;
};

// What plan_formations_edit decides for each formation of `tree`'s edit,
// which it only reads. Never fails: a refusal is in `refused`.
[[nodiscard]] EditDecisions decide_formations_edit(
    const SettingsTree& tree, const std::vector<package::Formation>& formations,
    bool replace_existing, const Updating& updating = {});

// Applies the formations to each target in order: load, plan the edit, back
// up, write the edit, save, report "Account {}: {} formation(s); backup saved
// as {}\n", each target opened once for all of it (platform::AccountFile). A
// target that already holds what the edit would write
// (FormationsEdit::already_held) is left exactly as it is, its backup too,
// and reported as "Account {}: {} formation(s); already holds these
// formations; left as it is\n": so running the same package (or install)
// again never replaces the backup of the file as it was before. A target the
// edit refuses is left as it is as well, with no backup made. `links` says
// whether the targets were named (a link to a file is that file) or found by
// a search or a folder listing (a link is never followed). A target that is one of this
// run's backups is refused. The first failure ends the run; earlier targets
// stay written. Every target's trees are freed before the next target is
// loaded.
// With `updating`, apply writes those formations in the place of the entries
// of their names (see Updating).
[[nodiscard]] Result<void> apply_package(const std::vector<package::Formation>& formations,
                                         const std::vector<platform::Path>& targets,
                                         bool replace_existing, const ReportSink& report,
                                         platform::Links links = platform::Links::kFollow,
                                         const Updating& updating = {});

// apply_package on files a search or a folder listing found: a link is
// never followed, and each file is opened only in the folder whose listing
// found it (platform::FoundFile).
[[nodiscard]] Result<void> apply_package(const std::vector<package::Formation>& formations,
                                         const std::vector<platform::FoundFile>& targets,
                                         bool replace_existing, const ReportSink& report);

}  // namespace qpf::settings
