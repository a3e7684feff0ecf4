#pragma once

// The drive scan's walk, written once over a "lister" so that tests can run
// it over folder trees as Windows reports them (reparse points with their
// tags) on any system. The tool itself instantiates it only for the real
// listing in drive_scan.cpp. The walk exists twice: on the calling thread
// (walk_folder, walk_roots) and on several threads (walk_roots_on_threads),
// which gives the same list.
//
// The walk goes down by folder: each subfolder is opened from the listing
// of the folder that listed it (open_in), never again by a path, so that a
// folder swapped for a link once listed leads nowhere new and a path of any
// length is reached. The paths are built alongside, for the results. Only a
// bounded number of listings stays open (most_held); a folder whose listing
// was let go is opened again from the deepest one still open, name by name,
// and only when each folder on the way is the one listed before (its
// identity).
//
// A Lister provides
//   open(const Path&)           -> a value that tests true when the folder
//                                  could be opened and whose operator* is a
//                                  movable listing with
//                                  next() -> std::optional<platform::DirEntry>
//   open_in(const Listing& parent, const Path& name, const Path& path)
//                               -> the same, for the subfolder `name` of the
//                                  folder `parent` lists, whose path is `path`
//   folder_id(const Listing&)   -> std::optional<platform::FileId>
//   is_system_view(const Path&) -> bool: folders never entered
//   is_not_plain_file(const Path&) -> bool: a found file to leave out
//   file_id(const Path&)        -> std::optional<platform::FileId>
// and may provide begin_root(const Path&), told each root before its walk,
// and found_in(const Path& file, std::optional<platform::FileId> folder),
// told each account file found with the identity of the folder whose
// listing gave it (folder_id of that listing), from whichever thread found
// it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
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

// How many listings one walk on one thread keeps open at most (its
// descriptors on POSIX), and how many the folders whose subfolders wait
// for the threads keep open together: with 8 threads well below the 1,024
// descriptors a process is commonly allowed, however deep the tree.
inline constexpr std::size_t kMostHeldPerThread = 48;
inline constexpr std::size_t kMostHeldWaiting = 128;

using WalkPlace = std::vector<std::uint64_t>;

// The place of entry `index` of the folder at `folder_place`.
inline WalkPlace place_in(const WalkPlace& folder_place, std::uint64_t index) {
  WalkPlace place;
  place.reserve(folder_place.size() + 1);
  place = folder_place;
  place.push_back(index);
  return place;
}

template <typename Lister>
concept NotesFolders = requires(Lister& lister, const platform::Path& file,
                                std::optional<platform::FileId> folder) {
  lister.found_in(file, folder);
};

template <typename Lister>
using ListingOf = std::remove_cvref_t<decltype(*std::declval<decltype(std::declval<Lister&>().open(
                                                   std::declval<const platform::Path&>()))&>())>;

// The folders a walk on one thread is in, from the folder it started at to
// the deepest: one level each, with the entries not yet taken and, while
// there is room, the folder's listing held open. A level whose listing is
// let go keeps what is left of its entries, and the listing is opened again
// from the deepest level above that still holds one, should a subfolder of
// it be entered.
template <typename Lister>
class FolderStack {
 public:
  using Listing = ListingOf<Lister>;

  FolderStack(Lister& lister, Listing&& top, platform::Path path, WalkPlace place,
              std::size_t most_held)
      : lister_(lister), most_held_(std::max<std::size_t>(most_held, 2)) {
    levels_.push_back(Level{std::move(top),
                            true,
                            {},
                            0,
                            std::nullopt,
                            platform::Path(),
                            std::move(path),
                            std::move(place),
                            0});
    held_ = 1;
  }

  [[nodiscard]] bool empty() const { return levels_.empty(); }
  [[nodiscard]] const platform::Path& path() const { return levels_.back().path; }
  [[nodiscard]] const WalkPlace& place() const { return levels_.back().place; }

  // The identity of the deepest folder, as its listing gives it.
  [[nodiscard]] std::optional<platform::FileId> folder_id() {
    Level& level = levels_.back();
    if (level.held && !level.id) level.id = lister_.folder_id(*level.held);
    return level.id;
  }

  // The next entry of the deepest folder and its index there; nothing when
  // that folder is done, which is then left.
  std::optional<platform::DirEntry> next(std::uint64_t& index) {
    Level& level = levels_.back();
    std::optional<platform::DirEntry> entry;
    if (level.streaming) {
      entry = level.held->next();
    } else if (level.next_rest < level.rest.size()) {
      entry = std::move(level.rest[level.next_rest++]);
    }
    if (!entry) {
      if (level.held) --held_;
      levels_.pop_back();
      return std::nullopt;
    }
    index = level.next_index++;
    return entry;
  }

  // Enters the subfolder `name` of the deepest folder; false when it cannot
  // be opened.
  bool enter(const platform::Path& name, platform::Path path, WalkPlace place) {
    const std::size_t parent = levels_.size() - 1;
    if (!hold(parent)) return false;
    auto opened = lister_.open_in(*levels_[parent].held, name, path);
    if (!opened) return false;
    levels_.push_back(Level{
        std::move(*opened), true, {}, 0, std::nullopt, name, std::move(path), std::move(place), 0});
    ++held_;
    make_room(levels_.size() - 1);
    return true;
  }

 private:
  struct Level {
    std::optional<Listing> held;
    bool streaming = true;  // the entries come from `held`, else from `rest`
    std::vector<platform::DirEntry> rest;
    std::size_t next_rest = 0;
    std::optional<platform::FileId> id;  // taken when `held` is let go, or a file is found
    platform::Path name;                 // in the folder above
    platform::Path path;
    WalkPlace place;
    std::uint64_t next_index = 0;
  };

  // Lets go of listings, the shallowest first, until no more than
  // most_held_ are open; never that of the first level (where every
  // reopening starts), of the deepest or of `keep`.
  void make_room(std::size_t keep) {
    for (std::size_t i = 1; held_ > most_held_ && i + 1 < levels_.size(); ++i) {
      if (i != keep && levels_[i].held) let_go(levels_[i]);
    }
  }

  void let_go(Level& level) {
    if (level.streaming) {
      while (auto entry = level.held->next()) level.rest.push_back(std::move(*entry));
      level.streaming = false;
    }
    level.id = lister_.folder_id(*level.held);
    level.held.reset();
    --held_;
  }

  // Makes level `i` hold its listing, opening it again from the deepest
  // level above that holds one; false when a folder on the way is missing
  // or is not the one listed before.
  bool hold(std::size_t i) {
    if (levels_[i].held) return true;
    std::size_t from = i;
    while (!levels_[from].held) --from;  // the first level always holds one
    for (std::size_t j = from + 1; j <= i; ++j) {
      Level& level = levels_[j];
      auto opened = lister_.open_in(*levels_[j - 1].held, level.name, level.path);
      if (!opened || !level.id || lister_.folder_id(*opened) != level.id) return false;
      level.held.emplace(std::move(*opened));
      ++held_;
      make_room(j);
    }
    return true;
  }

  Lister& lister_;
  std::size_t most_held_;
  std::vector<Level> levels_;
  std::size_t held_ = 0;
};

// What one entry of the folder `folder` adds to a walk: `on_file(path)` for
// a numbered account file, `on_folder(path)` for a folder to enter; links
// and other entries nothing.
template <typename Lister, typename OnFile, typename OnFolder>
void take_entry(Lister& lister, const platform::Path& folder, const platform::DirEntry& entry,
                OnFile&& on_file, OnFolder&& on_folder) {
  switch (entry.kind) {
    case platform::EntryKind::kLink:
    case platform::EntryKind::kOther:
      break;
    case platform::EntryKind::kFile:
      if (is_numbered_account_file_name(entry.name)) on_file(platform::join(folder, entry.name));
      break;
    case platform::EntryKind::kFolder: {
      if (is_never_entered_folder_name(entry.name)) break;
      platform::Path child = platform::join(folder, entry.name);
      if (lister.is_system_view(child)) break;
      on_folder(std::move(child));
      break;
    }
  }
}

// Walks the tree below the folder `top` lists, at `path` with its place
// `place`, depth first in the order the listings deliver entries:
// `on_file(place, path)` for each numbered account file. The folders being
// walked are kept on an explicit stack, so that a deep tree cannot exhaust
// the call stack.
template <typename Lister, typename OnFile>
void walk_from(Lister& lister, ListingOf<Lister>&& top, platform::Path path, WalkPlace place,
               std::size_t most_held, OnFile&& on_file) {
  FolderStack<Lister> stack(lister, std::move(top), std::move(path), std::move(place), most_held);
  std::uint64_t index = 0;
  while (!stack.empty()) {
    const auto entry = stack.next(index);
    if (!entry) continue;
    take_entry(
        lister, stack.path(), *entry,
        [&](platform::Path&& file) {
          if constexpr (NotesFolders<Lister>) lister.found_in(file, stack.folder_id());
          on_file(place_in(stack.place(), index), std::move(file));
        },
        [&](platform::Path&& child) {
          (void)stack.enter(entry->name, std::move(child), place_in(stack.place(), index));
        });
  }
}

// Appends the numbered account files under `folder` to `found`, depth first
// in the order the listings deliver entries.
template <typename Lister>
void walk_folder(Lister& lister, const platform::Path& folder, std::vector<platform::Path>& found,
                 std::size_t most_held = kMostHeldPerThread) {
  if (lister.is_system_view(folder)) return;
  auto opened = lister.open(folder);
  if (!opened) return;
  walk_from(lister, std::move(*opened), folder, WalkPlace{}, most_held,
            [&found](WalkPlace&&, platform::Path&& file) { found.push_back(std::move(file)); });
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

struct PlacedFile {
  WalkPlace place;
  platform::Path path;
};

// A folder listed by the walk on several threads, for as long as folders
// below it wait: they are opened from its listing while it is held, else
// from the deepest folder above that holds one.
template <typename Listing>
struct ListedFolder {
  std::shared_ptr<ListedFolder> parent;  // nothing for a root
  platform::Path name;                   // in the parent
  platform::Path path;
  // Guarded by the monitor of the walk's HeldListings.
  std::shared_ptr<Listing> held;
  std::optional<platform::FileId> id;  // taken when `held` is let go
  std::size_t waiting = 0;             // subfolders not yet opened
};

template <typename Listing>
struct WaitingFolderOf {
  std::shared_ptr<ListedFolder<Listing>> parent;  // nothing for a root
  platform::Path name;
  platform::Path path;
  WalkPlace place;
};

// The listing an open gave, or nothing when it failed.
template <typename Opened>
auto taken(Opened&& opened) -> std::optional<std::remove_cvref_t<decltype(*opened)>> {
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// The listings that folders listed by the walk on several threads hold, at
// most `most` at once: past that, the one held longest is let go, as the
// folders held last are the deepest, whose subfolders the threads take
// first.
template <typename Listing>
class HeldListings {
 public:
  using Folder = ListedFolder<Listing>;

  explicit HeldListings(std::size_t most) : most_(most) {}

  platform::Monitor monitor;

  // With the lock held: makes `folder` hold `listing`, letting another go
  // when there is no room; when `most` is 0 only takes its identity.
  template <typename Lister>
  void hold(Lister& lister, const std::shared_ptr<Folder>& folder,
            std::shared_ptr<Listing> listing) {
    if (folder->held) return;
    if (most_ == 0) {
      folder->id = lister.folder_id(*listing);
      return;
    }
    while (held_ >= most_ && !order_.empty()) {
      const std::shared_ptr<Folder> oldest = order_.front().lock();
      order_.pop_front();
      if (oldest) let_go(lister, *oldest);
    }
    folder->held = std::move(listing);
    ++held_;
    // Folders that let go on their own leave their place behind: cleared
    // from time to time, so that this stays about `most` long.
    if (order_.size() >= 4 * most_) {
      std::erase_if(order_, [](const std::weak_ptr<Folder>& f) {
        const auto at = f.lock();
        return !at || !at->held;
      });
    }
    order_.push_back(folder);
  }

  // With the lock held: `folder` closes its listing, keeping its identity.
  template <typename Lister>
  void let_go(Lister& lister, Folder& folder) {
    if (!folder.held) return;
    folder.id = lister.folder_id(*folder.held);
    folder.held.reset();
    --held_;
  }

 private:
  std::size_t most_;
  std::size_t held_ = 0;
  std::deque<std::weak_ptr<Folder>> order_;
};

// Opens a folder that waited: from its parent's listing, opening that
// again first (and each folder above that let its listing go, checking
// each is the one listed before, and holding it again) when it was let go.
// The parent lets its listing go once its last subfolder is opened.
template <typename Lister>
auto open_waiting(Lister& lister, HeldListings<ListingOf<Lister>>& holding,
                  const WaitingFolderOf<ListingOf<Lister>>& folder)
    -> std::optional<ListingOf<Lister>> {
  using Listing = ListingOf<Lister>;
  using Folder = ListedFolder<Listing>;
  if (!folder.parent) return taken(lister.open(folder.path));
  std::shared_ptr<Listing> from;
  std::vector<std::shared_ptr<Folder>> way;  // from the parent up, without a held listing
  {
    platform::MonitorLock hold(holding.monitor);
    for (std::shared_ptr<Folder> at = folder.parent; at != nullptr; at = at->parent) {
      if (at->held) {
        from = at->held;
        break;
      }
      way.push_back(at);
    }
  }
  for (auto it = way.rbegin(); it != way.rend() && (from || it == way.rbegin()); ++it) {
    const std::shared_ptr<Folder>& at = *it;
    auto step = from ? taken(lister.open_in(*from, at->name, at->path))
                     : taken(lister.open(at->path));  // a root
    from.reset();
    std::optional<platform::FileId> id;
    {
      platform::MonitorLock hold(holding.monitor);
      id = at->id;
    }
    if (!step || !id || lister.folder_id(*step) != id) break;
    from = std::make_shared<Listing>(std::move(*step));
    platform::MonitorLock hold(holding.monitor);
    holding.hold(lister, at, from);
  }
  std::optional<Listing> result;
  if (from) {
    if (auto o = lister.open_in(*from, folder.name, folder.path)) result.emplace(std::move(*o));
  }
  from.reset();
  platform::MonitorLock hold(holding.monitor);
  if (--folder.parent->waiting == 0) holding.let_go(lister, *folder.parent);
  return result;
}

// Lists a waiting folder once: its numbered account files go to `found`,
// the subfolders to enter to `subfolders`, both in listing order and each
// with its place. Once `subfolders` holds `most` folders (or from the start
// when `most` is 0), further subfolders are walked here at once
// (walk_from), so that what waits stays bounded even in a folder of a
// million folders.
template <typename Lister>
void list_for_walk(Lister& lister, HeldListings<ListingOf<Lister>>& holding,
                   const WaitingFolderOf<ListingOf<Lister>>& folder, std::size_t most,
                   std::size_t most_held,
                   std::vector<WaitingFolderOf<ListingOf<Lister>>>& subfolders,
                   std::vector<PlacedFile>& found) {
  using Listing = ListingOf<Lister>;
  auto opened = open_waiting(lister, holding, folder);
  if (!opened) return;
  Listing& listing = *opened;
  auto listed = std::make_shared<ListedFolder<Listing>>();
  listed->parent = folder.parent;
  listed->name = folder.name;
  listed->path = folder.path;
  const std::size_t waiting_before = subfolders.size();
  std::optional<std::optional<platform::FileId>> id;  // taken at the first file found
  std::uint64_t index = 0;
  for (auto entry = listing.next(); entry; entry = listing.next(), ++index) {
    take_entry(
        lister, folder.path, *entry,
        [&](platform::Path&& file) {
          if constexpr (NotesFolders<Lister>) {
            if (!id) id = lister.folder_id(listing);
            lister.found_in(file, *id);
          }
          found.push_back(PlacedFile{place_in(folder.place, index), std::move(file)});
        },
        [&](platform::Path&& child) {
          if (subfolders.size() < most) {
            subfolders.push_back(WaitingFolderOf<Listing>{listed, entry->name, std::move(child),
                                                          place_in(folder.place, index)});
            return;
          }
          auto below = lister.open_in(listing, entry->name, child);
          if (!below) return;
          walk_from(lister, std::move(*below), std::move(child), place_in(folder.place, index),
                    most_held, [&found](WalkPlace&& place, platform::Path&& file) {
                      found.push_back(PlacedFile{std::move(place), std::move(file)});
                    });
        });
  }
  const std::size_t waiting = subfolders.size() - waiting_before;
  if (waiting == 0) return;
  auto held = std::make_shared<Listing>(std::move(listing));
  platform::MonitorLock hold(holding.monitor);
  listed->waiting = waiting;
  holding.hold(lister, listed, std::move(held));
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
std::vector<platform::Path> walk_roots(Lister& lister, const std::vector<platform::Path>& roots,
                                       std::size_t most_held = kMostHeldPerThread) {
  std::vector<platform::Path> found;
  for (const auto& root : roots) {
    if constexpr (requires { lister.begin_root(root); }) lister.begin_root(root);
    walk_folder(lister, root, found, most_held);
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
std::vector<platform::Path> walk_roots_on_threads(
    Lister& lister, const std::vector<platform::Path>& roots, unsigned threads,
    std::size_t most_waiting = kMostWaiting, std::size_t most_held = kMostHeldPerThread,
    std::size_t most_held_waiting = kMostHeldWaiting) {
  if (threads <= 1) return walk_roots(lister, roots, most_held);
  using WaitingFolder = WaitingFolderOf<ListingOf<Lister>>;
  HeldListings<ListingOf<Lister>> holding(most_held_waiting);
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
      shared.waiting.push_back(WaitingFolder{nullptr, roots[i], roots[i], WalkPlace{i}});
      shared.unfinished = 1;
    }
  };
  start_next_root();

  platform::run_on_threads(threads, [&shared, &lister, &holding, &start_next_root, most_waiting,
                                     most_held](unsigned) {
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
        list_for_walk(lister, holding, next, room, most_held, subfolders, mine);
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
[[nodiscard]] std::vector<platform::FoundFile> scan_folders_on(
    const std::vector<platform::Path>& roots, unsigned threads,
    std::vector<PassedOver>* passed_over = nullptr);

}  // namespace qpf::discovery::detail
