#pragma once

// The drive scan's walk, written once over a "lister" so that tests can run
// it over folder trees as Windows reports them (reparse points with their
// tags) on any system. The tool itself instantiates it only for the real
// listing in drive_scan.cpp. The walk exists twice: on the calling thread
// (walk_folder, walk_roots) and on several threads (walk_roots_on_threads),
// which gives the same list.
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
#include <exception>
#include <iterator>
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

// ---- The same walk on several threads ----------------------------------------
//
// Each thread takes a folder waiting to be listed, lists it whole and leaves
// its subfolders waiting, the last left first, so that the threads go deep
// as the walk on one thread does and what waits stays a few folders per
// level. Every file found carries its place in the order of the walk on one
// thread: the index of its root, then the index of each entry on the way in
// its folder's listing. Sorted by those places the files are the list that
// walk_folder gives, whatever the threads' timing, and the rest (each file
// once where it is found first, sorted, without duplicates) is the same.
// The Lister's functions are called from every thread at once.

using WalkPlace = std::vector<std::uint64_t>;

struct PlacedFile {
  WalkPlace place;
  platform::Path path;
};

struct WaitingFolder {
  platform::Path path;
  WalkPlace place;
};

// The place of entry `index` of the folder at `folder_place`.
inline WalkPlace place_in(const WalkPlace& folder_place, std::uint64_t index) {
  WalkPlace place;
  place.reserve(folder_place.size() + 1);
  place = folder_place;
  place.push_back(index);
  return place;
}

// What one entry of a folder at `folder`, with its place `place`, adds to
// the walk: a numbered account file to `found`, a folder to enter to
// `subfolders`; links and other entries nothing.
template <typename Lister>
void take_entry(Lister& lister, const platform::Path& folder, const platform::DirEntry& entry,
                WalkPlace&& place, std::vector<WaitingFolder>& subfolders,
                std::vector<PlacedFile>& found) {
  switch (entry.kind) {
    case platform::EntryKind::kLink:
    case platform::EntryKind::kOther:
      break;
    case platform::EntryKind::kFile:
      if (is_numbered_account_file_name(entry.name)) {
        found.push_back(PlacedFile{std::move(place), platform::join(folder, entry.name)});
      }
      break;
    case platform::EntryKind::kFolder: {
      if (is_never_entered_folder_name(entry.name)) break;
      platform::Path child = platform::join(folder, entry.name);
      if (lister.is_system_view(child)) break;
      subfolders.push_back(WaitingFolder{std::move(child), std::move(place)});
      break;
    }
  }
}

// walk_folder on this thread alone, from a folder that is to be entered:
// its numbered account files go to `found`, each with its place.
template <typename Lister>
void walk_here(Lister& lister, WaitingFolder&& top, std::vector<PlacedFile>& found) {
  using Opened = decltype(lister.open(top.path));
  using Listing = std::remove_cvref_t<decltype(*std::declval<Opened&>())>;
  struct Level {
    Listing listing;
    WaitingFolder folder;
    std::uint64_t next_index = 0;
  };
  auto opened = lister.open(top.path);
  if (!opened) return;
  std::vector<Level> stack;
  stack.push_back(Level{std::move(*opened), std::move(top)});
  std::vector<WaitingFolder> child;
  while (!stack.empty()) {
    Level& level = stack.back();
    auto entry = level.listing.next();
    if (!entry) {
      stack.pop_back();
      continue;
    }
    take_entry(lister, level.folder.path, *entry, place_in(level.folder.place, level.next_index++),
               child, found);
    if (child.empty()) continue;
    auto child_listing = lister.open(child.back().path);
    if (child_listing) stack.push_back(Level{std::move(*child_listing), std::move(child.back())});
    child.clear();
  }
}

// Lists `folder` once: its numbered account files go to `found`, the
// subfolders to enter to `subfolders`, both in listing order and each with
// its place. Once `subfolders` holds `most` folders (or from the start when
// `most` is 0), further subfolders are walked here at once (walk_here), so
// that what waits stays bounded even in a folder of a million folders.
template <typename Lister>
void list_for_walk(Lister& lister, const WaitingFolder& folder, std::size_t most,
                   std::vector<WaitingFolder>& subfolders, std::vector<PlacedFile>& found) {
  auto opened = lister.open(folder.path);
  if (!opened) return;
  auto& listing = *opened;
  std::uint64_t index = 0;
  std::vector<WaitingFolder> child;
  for (auto entry = listing.next(); entry; entry = listing.next(), ++index) {
    if (subfolders.size() < most) {
      take_entry(lister, folder.path, *entry, place_in(folder.place, index), subfolders, found);
      continue;
    }
    take_entry(lister, folder.path, *entry, place_in(folder.place, index), child, found);
    if (!child.empty()) walk_here(lister, std::move(child.back()), found);
    child.clear();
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

// How many folders may wait to be listed, about: past it a thread walks
// the folders it meets itself. A few thousand keep every thread busy and
// take a few megabytes at most.
inline constexpr std::size_t kMostWaiting = 4096;

// walk_roots on `threads` threads: the same list. The roots are walked one
// after another (begin_root is told each, from whichever thread starts it),
// each by all threads. Folders waiting to be listed stay below about
// `most_waiting` plus that many per thread. An exception of a thread (no
// memory) stops the others and is thrown again here. One thread is
// walk_roots itself.
template <typename Lister>
std::vector<platform::Path> walk_roots_on_threads(Lister& lister,
                                                  const std::vector<platform::Path>& roots,
                                                  unsigned threads,
                                                  std::size_t most_waiting = kMostWaiting) {
  if (threads <= 1) return walk_roots(lister, roots);
  struct Shared {
    platform::Monitor monitor;
    std::vector<WaitingFolder> waiting;  // the last is taken first
    std::size_t unfinished = 0;          // folders of this root waiting or being listed
    std::size_t next_root = 0;
    bool stopped = false;
    std::exception_ptr failure;
    std::vector<PlacedFile> found;
  } shared;
  // With the lock held, once the root before is done: starts the next root
  // that is to be walked; when none is left, `unfinished` stays 0.
  const auto start_next_root = [&shared, &lister, &roots] {
    while (shared.unfinished == 0 && shared.next_root < roots.size()) {
      const std::size_t i = shared.next_root++;
      if constexpr (requires { lister.begin_root(roots[i]); }) lister.begin_root(roots[i]);
      if (lister.is_system_view(roots[i])) continue;
      shared.waiting.push_back(WaitingFolder{roots[i], WalkPlace{i}});
      shared.unfinished = 1;
    }
  };
  start_next_root();

  platform::run_on_threads(threads, [&shared, &lister, &start_next_root, most_waiting](unsigned) {
    try {
      std::vector<PlacedFile> mine;
      std::vector<WaitingFolder> subfolders;
      for (;;) {
        WaitingFolder next;
        std::size_t room = 0;  // for this folder's subfolders to wait
        {
          platform::MonitorLock hold(shared.monitor);
          while (!shared.stopped && shared.waiting.empty() && shared.unfinished > 0) {
            shared.monitor.wait();
          }
          if (shared.stopped || shared.unfinished == 0) break;  // stopped, or every root done
          next = std::move(shared.waiting.back());
          shared.waiting.pop_back();
          if (shared.waiting.size() < most_waiting) room = most_waiting;
        }
        subfolders.clear();
        list_for_walk(lister, next, room, subfolders, mine);
        platform::MonitorLock hold(shared.monitor);
        shared.waiting.insert(shared.waiting.end(), std::make_move_iterator(subfolders.rbegin()),
                              std::make_move_iterator(subfolders.rend()));
        shared.unfinished += subfolders.size();
        --shared.unfinished;
        if (shared.unfinished == 0) start_next_root();
        if (shared.unfinished == 0 || !shared.waiting.empty()) shared.monitor.notify_all();
      }
      platform::MonitorLock hold(shared.monitor);
      shared.found.insert(shared.found.end(), std::make_move_iterator(mine.begin()),
                          std::make_move_iterator(mine.end()));
    } catch (...) {
      platform::MonitorLock hold(shared.monitor);
      if (!shared.failure) shared.failure = std::current_exception();
      shared.stopped = true;
      shared.monitor.notify_all();
    }
  });
  if (shared.failure) std::rethrow_exception(shared.failure);

  std::sort(shared.found.begin(), shared.found.end(),
            [](const PlacedFile& a, const PlacedFile& b) { return a.place < b.place; });
  std::vector<platform::Path> found;
  found.reserve(shared.found.size());
  for (PlacedFile& file : shared.found) found.push_back(std::move(file.path));
  keep_each_file_once(lister, found);
  sort_and_deduplicate(found);
  return found;
}

// How many threads the scan uses: up to 8, no more than the system lists
// folders with at once to good effect (platform::listing_threads: 2 under
// Wine). More than 8 gain little on the file systems measured and cost
// memory.
[[nodiscard]] unsigned scan_threads();

// scan_folders on `threads` threads (1: on the calling thread alone).
[[nodiscard]] std::vector<platform::Path> scan_folders_on(const std::vector<platform::Path>& roots,
                                                          unsigned threads);

}  // namespace qpf::discovery::detail
