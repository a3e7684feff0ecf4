#pragma once

// The drive scan's walk, written once over a "lister" so that tests can run
// it over folder trees as Windows reports them (reparse points with their
// tags) on any system. The tool itself instantiates it only for the real
// listing in drive_scan.cpp.
//
// A Lister provides
//   open(const Path&)           -> a value that tests true when the folder
//                                  could be opened and whose operator* is a
//                                  movable listing with
//                                  next() -> std::optional<platform::DirEntry>
//   is_system_view(const Path&) -> bool: folders never entered
//   is_not_plain_file(const Path&) -> bool: a found file to leave out
//   file_id(const Path&)        -> std::optional<platform::FileId>
// and may provide begin_root(const Path&), told each root before its walk.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "discovery/discovery.hpp"
#include "platform/platform.hpp"

namespace qpf::discovery::detail {

// "$Recycle.Bin" and "System Volume Information", exact letter case.
[[nodiscard]] bool is_never_entered_folder_name(const platform::Path& name);

// Sorts `paths` with path_less (stably) and drops each path equal to the one
// before it.
void sort_and_deduplicate(std::vector<platform::Path>& paths);

// Keeps each file of `found` once, where it was found first: drops a path
// whose file has the identity of a file kept before it (the same file on two
// drives, under Wine C:\ and Z:\...\drive_c; another hard link), and a path
// that `lister` says is not a plain file (under Wine a link to a file or a
// FIFO, listed as plain files). A file whose identity cannot be
// had is kept.
template <typename Lister>
void keep_each_file_once(Lister& lister, std::vector<platform::Path>& found) {
  std::vector<platform::FileId> kept_ids;
  std::vector<platform::Path> kept;
  kept.reserve(found.size());
  for (platform::Path& path : found) {
    if (lister.is_not_plain_file(path)) continue;
    if (const std::optional<platform::FileId> id = lister.file_id(path)) {
      if (std::find(kept_ids.begin(), kept_ids.end(), *id) != kept_ids.end()) continue;
      kept_ids.push_back(*id);
    }
    kept.push_back(std::move(path));
  }
  found = std::move(kept);
}

// Appends the numbered account files under `folder` to `found`, depth first
// in the order the listings deliver entries. The folders being walked are kept
// on an explicit stack, one open listing per level, so that a deep tree cannot
// exhaust the call stack.
template <typename Lister>
void walk_folder(Lister& lister, const platform::Path& folder, std::vector<platform::Path>& found) {
  using Opened = decltype(lister.open(folder));
  using Listing = std::remove_cvref_t<decltype(*std::declval<Opened&>())>;
  struct Level {
    Listing listing;
    platform::Path path;
  };

  if (lister.is_system_view(folder)) return;
  auto opened = lister.open(folder);
  if (!opened) return;
  std::vector<Level> stack;
  stack.push_back(Level{std::move(*opened), folder});
  while (!stack.empty()) {
    auto entry = stack.back().listing.next();
    if (!entry) {
      stack.pop_back();
      continue;
    }
    switch (entry->kind) {
      case platform::EntryKind::kLink:
      case platform::EntryKind::kOther:
        break;
      case platform::EntryKind::kFile:
        if (is_numbered_account_file_name(entry->name)) {
          found.push_back(platform::join(stack.back().path, entry->name));
        }
        break;
      case platform::EntryKind::kFolder: {
        if (is_never_entered_folder_name(entry->name)) break;
        platform::Path child = platform::join(stack.back().path, entry->name);
        if (lister.is_system_view(child)) break;
        auto child_listing = lister.open(child);
        if (!child_listing) break;
        stack.push_back(Level{std::move(*child_listing), std::move(child)});
        break;
      }
    }
  }
}

// When the scan's progress is shown: counts the folders searched and lets
// one showing through per interval, the first at once.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // A few times per second at most: often enough to look alive, rarely
  // enough to cost nothing next to the listings.
  static constexpr std::chrono::milliseconds kInterval{250};

  // Counts one more folder searched at `now`; true when progress is to be
  // shown now.
  [[nodiscard]] bool folder_searched(Clock::time_point now);
  [[nodiscard]] std::uint64_t folders() const { return folders_; }

 private:
  std::uint64_t folders_ = 0;
  bool shown_ = false;
  Clock::time_point last_shown_{};
};

// The console title during the scan: the drive being searched and the
// number of folders searched so far.
[[nodiscard]] std::string progress_title(std::string_view drive, std::uint64_t folders);

// Every numbered account file under `roots`, each file once
// (keep_each_file_once), sorted and without duplicate paths.
template <typename Lister>
std::vector<platform::Path> walk_roots(Lister& lister, const std::vector<platform::Path>& roots) {
  std::vector<platform::Path> found;
  for (const auto& root : roots) {
    if constexpr (requires { lister.begin_root(root); }) lister.begin_root(root);
    walk_folder(lister, root, found);
  }
  keep_each_file_once(lister, found);
  sort_and_deduplicate(found);
  return found;
}

}  // namespace qpf::discovery::detail
