// The drive scan: the numbered name rule, the walk over real folders, and the
// walk over trees as Windows reports them (reparse points and their tags).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/drive_scan_impl.hpp"
#include "support/found_files.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#endif

namespace qpf::discovery {
namespace {

namespace fs = std::filesystem;
using platform::DirEntry;
using platform::EntryKind;
using platform::Path;
using testing::paths_of;

TEST(IsNumberedAccountFileName, AcceptsAndRefuses) {
  const std::pair<const char*, bool> cases[] = {
      {"core_user_123.dat", true},
      {"core_user_.dat", true},
      {"core_user_0.dat", true},
      {"core_user_0123456789.dat", true},
      {"core_user_abc.dat", false},
      {"core_user_12a.dat", false},
      {"core_user_1.DAT", false},
      {"Core_user_1.dat", false},
      {"core_user_1 (copy).dat", false},
      {"core_user_1.dat.before-probe-formations", false},
      {"core_user__1.dat", false},
      {"core_user_-1.dat", false},
      {"core_user_\xef\xbc\x91.dat", false},  // FULLWIDTH DIGIT ONE
      {"core_user_\xd9\xa1.dat", false},      // ARABIC-INDIC DIGIT ONE
      {"core_user_\xef\xbf\xbd.dat", false},  // U+FFFD itself
      {"core_user_1.dat ", false},
      {"core_user_", false},
      {"core_user.dat", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_numbered_account_file_name(platform::path_from_utf8(name)), expected) << name;
  }
}

TEST(IsNumberedAccountFileName, InvalidUnitsAreNeverDigits) {
#ifdef _WIN32
  EXPECT_FALSE(is_numbered_account_file_name(Path(L"core_user_\xD800.dat")));
  EXPECT_FALSE(is_numbered_account_file_name(Path(L"core_user_1\xDC01.dat")));
#else
  EXPECT_FALSE(is_numbered_account_file_name(Path("core_user_\xff.dat")));
  EXPECT_FALSE(is_numbered_account_file_name(Path("core_user_1\xb1.dat")));
  EXPECT_FALSE(is_numbered_account_file_name(Path("core_user_\xc0\xb1.dat")));  // overlong '1'
#endif
}

// ---- A tree as Windows reports it ----------------------------------------

constexpr std::uint32_t kFileAttrs = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
constexpr std::uint32_t kDirAttrs = platform::kAttributeDirectory;
constexpr std::uint32_t kReparse = platform::kAttributeReparsePoint;
constexpr std::uint32_t kTagSymlink = 0xA000000C;
constexpr std::uint32_t kTagMountPoint = 0xA0000003;
constexpr std::uint32_t kTagDedup = 0x80000017;
constexpr std::uint32_t kTagUnixLink = 0;  // how Wine reports a Unix symbolic link

DirEntry entry(const char* name, std::uint32_t attributes, std::uint32_t tag = 0) {
  return DirEntry{Path(name), platform::classify_windows_entry(attributes, tag)};
}

struct FakeTree {
  std::map<Path, std::vector<DirEntry>> folders;
  std::set<Path> failing;       // present, but opening fails (access denied)
  std::set<Path> system_views;  // never entered
  std::set<Path> file_links;    // links to files listed as plain files (Wine)
  std::map<Path, platform::FileId> ids;
};

// Counts the listings open at once; walks on several threads open and
// close them from every thread.
struct LiveListings {
  platform::Monitor monitor;
  int live = 0;
  int max_live = 0;
};

class FakeListing {
 public:
  FakeListing(Path path, const std::vector<DirEntry>& entries, LiveListings& live)
      : path_(std::move(path)), entries_(&entries), live_(&live) {
    platform::MonitorLock hold(live.monitor);
    live.max_live = std::max(live.max_live, ++live.live);
  }
  FakeListing(FakeListing&& other) noexcept
      : path_(std::move(other.path_)),
        entries_(other.entries_),
        next_(other.next_),
        live_(std::exchange(other.live_, nullptr)) {}
  FakeListing& operator=(FakeListing&&) = delete;
  ~FakeListing() {
    if (live_ == nullptr) return;
    platform::MonitorLock hold(live_->monitor);
    --live_->live;
  }

  std::optional<DirEntry> next() {
    if (next_ == entries_->size()) return std::nullopt;
    return (*entries_)[next_++];
  }
  const Path& path() const { return path_; }

 private:
  Path path_;
  const std::vector<DirEntry>* entries_;
  std::size_t next_ = 0;
  LiveListings* live_;
};

struct FakeLister {
  explicit FakeLister(const FakeTree& t) : tree(t) {}

  const FakeTree& tree;
  platform::Monitor monitor;
  std::vector<Path> opened;  // every open attempt, in order
  LiveListings listings;

  std::optional<FakeListing> open(const Path& folder) {
    {
      platform::MonitorLock hold(monitor);
      opened.push_back(folder);
    }
    const auto it = tree.folders.find(folder);
    if (it == tree.folders.end() || tree.failing.count(folder) != 0) return std::nullopt;
    return FakeListing(folder, it->second, listings);
  }
  // The fake tree has no descriptors: a subfolder is its path.
  std::optional<FakeListing> open_in(const FakeListing&, const Path&, const Path& folder) {
    return open(folder);
  }
  // A folder's identity is its path, unless the tree gives one.
  std::optional<platform::FileId> folder_id(const FakeListing& listing) const {
    const auto it = tree.ids.find(listing.path());
    if (it != tree.ids.end()) return it->second;
    return platform::FileId{0xF01D, std::hash<Path>{}(listing.path())};
  }
  bool is_system_view(const Path& folder) const { return tree.system_views.count(folder) != 0; }
  bool is_not_plain_file(const Path& file) const { return tree.file_links.count(file) != 0; }
  std::optional<platform::FileId> file_id(const Path& file) const {
    const auto it = tree.ids.find(file);
    if (it == tree.ids.end()) return std::nullopt;
    return it->second;
  }
};

// C:/ holding a folder link, a junction and a deduplicated folder that all
// lead to (or hold) account files, plus file links and a locked folder.
FakeTree windows_tree() {
  const Path c("C:/");
  FakeTree tree;
  tree.folders[c] = {
      entry("Users", kDirAttrs),
      entry("UsersLink", kDirAttrs | kReparse, kTagSymlink),
      entry("Documents and Settings", kDirAttrs | kReparse, kTagMountPoint),
      entry("Dedup", kDirAttrs | kReparse, kTagDedup),
      entry("UnixLink", kDirAttrs | kReparse, kTagUnixLink),
      entry("Locked", kDirAttrs),
      entry("$Recycle.Bin", kDirAttrs),
      entry("System Volume Information", kDirAttrs),
      entry("Proc", kDirAttrs),
      entry("core_user_1.dat", kFileAttrs | kReparse, kTagSymlink),  // a file link
      entry("core_user_2.dat", kFileAttrs | kReparse, kTagDedup),    // a plain file
      entry("core_user_3.dat", kDirAttrs),                           // a folder
  };
  tree.folders[c / "Users"] = {entry("s", kDirAttrs)};
  tree.folders[c / "Users" / "s"] = {entry("core_user_10.dat", kFileAttrs),
                                     entry("core_user_x.dat", kFileAttrs)};
  // Link and junction targets, were they followed, would hold the same files.
  tree.folders[c / "UsersLink"] = tree.folders[c / "Users"];
  tree.folders[c / "Documents and Settings"] = tree.folders[c / "Users"];
  tree.folders[c / "UnixLink"] = tree.folders[c / "Users"];
  tree.folders[c / "Dedup"] = {entry("core_user_4.dat", kFileAttrs)};
  tree.folders[c / "Locked"] = {entry("core_user_5.dat", kFileAttrs)};
  tree.failing.insert(c / "Locked");
  tree.folders[c / "$Recycle.Bin"] = {entry("core_user_6.dat", kFileAttrs)};
  tree.folders[c / "System Volume Information"] = {entry("core_user_7.dat", kFileAttrs)};
  tree.folders[c / "Proc"] = {entry("core_user_8.dat", kFileAttrs)};
  tree.system_views.insert(c / "Proc");
  tree.folders[c / "core_user_3.dat"] = {entry("core_user_9.dat", kFileAttrs)};
  return tree;
}

TEST(WalkFolder, FollowsOnlyFoldersAndPlainReparsePoints) {
  const FakeTree tree = windows_tree();
  FakeLister lister(tree);
  std::vector<Path> found;
  detail::walk_folder(lister, Path("C:/"), found);

  const Path c("C:/");
  // Depth first, in listing order; no sorting at this level.
  EXPECT_EQ(found, (std::vector<Path>{c / "Users" / "s" / "core_user_10.dat",
                                      c / "Dedup" / "core_user_4.dat", c / "core_user_2.dat",
                                      c / "core_user_3.dat" / "core_user_9.dat"}));
  // Links, junctions, the two skipped names and the system view are never
  // opened; files are never opened either (their kind came from the listing).
  EXPECT_EQ(lister.opened, (std::vector<Path>{c, c / "Users", c / "Users" / "s", c / "Dedup",
                                              c / "Locked", c / "core_user_3.dat"}));
  EXPECT_EQ(lister.listings.live, 0);
  EXPECT_EQ(lister.listings.max_live, 3);  // C:/, Users, s: one listing per level
}

TEST(WalkFolder, LinksBackToAParentEndTheWalk) {
  // Under Wine: C:/s/up leads back to C:/, C:/s/data to C:/d; followed, the
  // walk would never end and would find core_user_1.dat again and again.
  const Path c("C:/");
  FakeTree tree;
  tree.folders[c] = {entry("s", kDirAttrs), entry("d", kDirAttrs)};
  tree.folders[c / "s"] = {entry("up", kDirAttrs | kReparse, kTagUnixLink),
                           entry("data", kDirAttrs | kReparse, kTagUnixLink)};
  tree.folders[c / "d"] = {entry("core_user_1.dat", kFileAttrs)};
  tree.folders[c / "s" / "up"] = tree.folders[c];
  tree.folders[c / "s" / "data"] = tree.folders[c / "d"];
  FakeLister lister(tree);
  EXPECT_EQ(detail::walk_roots(lister, {c}), std::vector<Path>{c / "d" / "core_user_1.dat"});
  EXPECT_EQ(lister.opened, (std::vector<Path>{c, c / "s", c / "d"}));
}

TEST(WalkFolder, AppendsToWhatIsAlreadyFound) {
  FakeTree tree;
  tree.folders[Path("D:/")] = {entry("core_user_1.dat", kFileAttrs)};
  FakeLister lister(tree);
  std::vector<Path> found{Path("Z:/core_user_0.dat")};
  detail::walk_folder(lister, Path("D:/"), found);
  EXPECT_EQ(found, (std::vector<Path>{Path("Z:/core_user_0.dat"), Path("D:/core_user_1.dat")}));
}

TEST(WalkRoots, SortsAcrossDrivesAndDropsDuplicates) {
  FakeTree tree;
  tree.folders[Path("A:/")] = {entry("z", kDirAttrs)};
  tree.folders[Path("A:/") / "z"] = {entry("core_user_1.dat", kFileAttrs)};
  tree.folders[Path("C:/")] = {entry("a b", kDirAttrs), entry("a", kDirAttrs)};
  tree.folders[Path("C:/") / "a b"] = {entry("core_user_1.dat", kFileAttrs)};
  tree.folders[Path("C:/") / "a"] = {entry("core_user_1.dat", kFileAttrs),
                                     entry("core_user_02.dat", kFileAttrs)};
  FakeLister lister(tree);
  // B: has no drive; C: is given twice, and once more through a subfolder.
  const auto found = detail::walk_roots(
      lister, {Path("C:/"), Path("B:/"), Path("A:/"), Path("C:/"), Path("C:/") / "a"});
  EXPECT_EQ(found,
            (std::vector<Path>{
                Path("A:/") / "z" / "core_user_1.dat", Path("C:/") / "a" / "core_user_02.dat",
                Path("C:/") / "a" / "core_user_1.dat", Path("C:/") / "a b" / "core_user_1.dat"}));
}

TEST(WalkRoots, TakesEachFileOnceWhereItIsFoundFirst) {
  // Under Wine: C:'s files again below Z:'s view of the prefix, a Unix link
  // to a file listed as the file itself, and files whose identity is unknown.
  const Path c("C:/");
  const Path z("Z:/");
  const Path prefix_c = z / "home" / "p" / "drive_c";
  FakeTree tree;
  tree.folders[c] = {entry("s", kDirAttrs)};
  tree.folders[c / "s"] = {entry("core_user_1.dat", kFileAttrs),
                           entry("core_user_2.dat", kFileAttrs)};
  tree.folders[z] = {entry("home", kDirAttrs), entry("a", kDirAttrs)};
  tree.folders[z / "home"] = {entry("p", kDirAttrs)};
  tree.folders[z / "home" / "p"] = {entry("drive_c", kDirAttrs)};
  tree.folders[prefix_c] = tree.folders[c];
  tree.folders[prefix_c / "s"] = tree.folders[c / "s"];
  tree.folders[z / "a"] = {entry("core_user_3.dat", kFileAttrs),
                           entry("core_user_4.dat", kFileAttrs),
                           entry("core_user_5.dat", kFileAttrs)};
  tree.ids[c / "s" / "core_user_1.dat"] = {1, 1};
  tree.ids[prefix_c / "s" / "core_user_1.dat"] = {1, 1};
  tree.ids[prefix_c / "s" / "core_user_2.dat"] = {1, 2};  // its C: path is not examinable
  tree.ids[z / "a" / "core_user_3.dat"] = {1, 3};
  tree.ids[z / "a" / "core_user_4.dat"] = {1, 3};  // a hard link to core_user_3.dat
  tree.file_links.insert(z / "a" / "core_user_5.dat");
  FakeLister lister(tree);
  // Z: is walked first here, so its paths are the ones found first.
  EXPECT_EQ(detail::walk_roots(lister, {c, z}),
            (std::vector<Path>{c / "s" / "core_user_1.dat", c / "s" / "core_user_2.dat",
                               z / "a" / "core_user_3.dat", prefix_c / "s" / "core_user_2.dat"}));
  EXPECT_EQ(
      detail::walk_roots(lister, {z, c}),
      (std::vector<Path>{c / "s" / "core_user_2.dat", z / "a" / "core_user_3.dat",
                         prefix_c / "s" / "core_user_1.dat", prefix_c / "s" / "core_user_2.dat"}));
}

TEST(WalkRoots, NothingFoundIsEmpty) {
  FakeTree tree;
  tree.folders[Path("C:/")] = {entry("core_user_abc.dat", kFileAttrs)};
  FakeLister lister(tree);
  EXPECT_TRUE(detail::walk_roots(lister, {Path("C:/"), Path("D:/")}).empty());
}

// ---- The walk on several threads ------------------------------------------

// A random tree as Windows and Wine report it: folders, reparse points of
// every kind (followed or not), account files and names that are not, hard
// links (shared identities), links to files listed as files, folders that
// fail to open or are never entered, kernel views, and Z: showing C:'s tree
// again below Z:/drive_c with the same identities, as Wine shows its prefix.
class RandomTree {
 public:
  explicit RandomTree(unsigned seed) : seed_(seed), rng_(seed) {
    fill(Path("D:/"), 0);
    fill_from_seed(Path("C:/"));
    const Path z("Z:/");
    tree.folders[z] = {entry("drive_c", kDirAttrs), entry("core_user_1.dat", kFileAttrs)};
    fill_from_seed(z / "drive_c");
    roots = {Path("A:/"), Path("C:/"), Path("D:/"), Path("Z:/")};
    if (pick(2) == 0) roots.insert(roots.begin() + pick(roots.size() + 1), Path("C:/"));
    if (!folders_.empty()) roots.push_back(folders_[pick(folders_.size())]);
  }

  FakeTree tree;
  std::vector<Path> roots;

 private:
  std::size_t pick(std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(rng_);
  }

  // The same choices and identities for every folder filled from here.
  void fill_from_seed(const Path& folder) {
    rng_.seed(seed_ + 1);
    next_id_ = 0;
    fill(folder, 0);
  }

  void fill(const Path& folder, int depth) {
    folders_.push_back(folder);
    std::vector<DirEntry>& entries = tree.folders[folder];
    const std::size_t count = pick(depth < 3 ? 9 : 4);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      const Path path = folder / ("e" + n);
      const std::size_t kind = pick(100);
      if (kind < 30) {  // a folder, or a reparse point presenting one
        entries.push_back(
            entry(("e" + n).c_str(), pick(5) == 0 ? kDirAttrs | kReparse : kDirAttrs, kTagDedup));
        if (depth < 5) fill(path, depth + 1);
      } else if (kind < 40) {  // a link of one kind or another, leading to files
        const std::uint32_t tags[] = {kTagSymlink, kTagMountPoint, kTagUnixLink};
        entries.push_back(entry(("e" + n).c_str(), kDirAttrs | kReparse, tags[pick(3)]));
        tree.folders[path] = {entry("core_user_1.dat", kFileAttrs)};
      } else if (kind < 50) {  // entered never or not at all: files inside are not found
        const char* names[] = {"$Recycle.Bin", "System Volume Information"};
        const std::string name = depth == 0 && i < 2 ? names[i] : "e" + n;
        entries.push_back(entry(name.c_str(), kDirAttrs));
        tree.folders[folder / name] = {entry("core_user_2.dat", kFileAttrs)};
        if (name == "e" + n) (pick(2) == 0 ? tree.failing : tree.system_views).insert(path);
      } else if (kind < 85) {  // an account file, maybe another name of one
        const std::string name = "core_user_" + std::to_string(pick(4)) + n + ".dat";
        const Path file = folder / name;
        entries.push_back(pick(8) == 0 ? entry(name.c_str(), kFileAttrs | kReparse, kTagSymlink)
                                       : entry(name.c_str(), kFileAttrs));
        const std::size_t identity = pick(10);
        if (identity < 6) {
          tree.ids[file] = {7, static_cast<std::uint64_t>(++next_id_)};
        } else if (identity < 9 && next_id_ > 0) {
          tree.ids[file] = {7, 1 + pick(static_cast<std::size_t>(next_id_))};  // a hard link
        }
        if (pick(10) == 0) tree.file_links.insert(file);
      } else {
        const char* names[] = {"core_user_x.dat", "core_user_1.DAT", "data.bin"};
        entries.push_back(entry((names[pick(3)] + n).c_str(), kFileAttrs));
      }
    }
  }

  unsigned seed_;
  std::mt19937 rng_;
  int next_id_ = 0;
  std::vector<Path> folders_;
};

std::vector<Path> distinct(std::vector<Path> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

TEST(WalkRootsOnThreads, FindsWhatOneThreadFinds) {
  std::size_t found_at_all = 0;
  for (unsigned seed = 1; seed <= 100; ++seed) {
    const RandomTree random(seed);
    FakeLister one(random.tree);
    const std::vector<Path> expected = detail::walk_roots(one, random.roots);
    found_at_all += expected.size();
    std::sort(one.opened.begin(), one.opened.end());
    // With room for 1 or no folder waiting, threads walk subfolders
    // themselves, as in a folder of very many folders. With room for few
    // listings held open, folders are opened again from those above.
    struct Way {
      unsigned threads;
      std::size_t most_waiting;
      std::size_t most_held;
      std::size_t most_held_waiting;
    };
    const Way ways[] = {
        {1, detail::kMostWaiting, 2, 0},
        {2, detail::kMostWaiting, detail::kMostHeldPerThread, detail::kMostHeldWaiting},
        {3, detail::kMostWaiting, detail::kMostHeldPerThread, detail::kMostHeldWaiting},
        {8, detail::kMostWaiting, detail::kMostHeldPerThread, detail::kMostHeldWaiting},
        {3, 1, detail::kMostHeldPerThread, detail::kMostHeldWaiting},
        {8, 0, detail::kMostHeldPerThread, detail::kMostHeldWaiting},
        {3, detail::kMostWaiting, 2, 1},
        {8, detail::kMostWaiting, 2, 0},
        {3, 1, 2, 2},
        {8, 0, 2, 0},
    };
    for (const Way& w : ways) {
      const std::string way = "seed " + std::to_string(seed) + ", " + std::to_string(w.threads) +
                              " threads, room for " + std::to_string(w.most_waiting) +
                              " waiting, " + std::to_string(w.most_held) + " and " +
                              std::to_string(w.most_held_waiting) + " held";
      FakeLister many(random.tree);
      EXPECT_EQ(detail::walk_roots_on_threads(many, random.roots, w.threads, w.most_waiting,
                                              w.most_held, w.most_held_waiting),
                expected)
          << way;
      // The same folders asked for (so the same progress); none twice
      // unless a listing was let go for want of room.
      std::sort(many.opened.begin(), many.opened.end());
      const bool room_for_all = w.most_held == detail::kMostHeldPerThread;
      if (room_for_all) {
        EXPECT_EQ(many.opened, one.opened) << way;
      } else {
        EXPECT_EQ(distinct(many.opened), distinct(one.opened)) << way;
      }
      EXPECT_EQ(many.listings.live, 0);
      // Listings open at once: those the folders with subfolders waiting
      // hold, and on each thread the one being read, those its own walk
      // holds and the few of a way opened again.
      const std::size_t own = w.most_waiting == detail::kMostWaiting ? 1 : w.most_held + 1;
      EXPECT_LE(static_cast<std::size_t>(many.listings.max_live),
                w.most_held_waiting + w.threads * (own + 3))
          << way;
    }
  }
  EXPECT_GT(found_at_all, 100U);
}

TEST(WalkRootsOnThreads, AFailingThreadStopsTheWalk) {
  // No memory on one thread (a listing that throws): the walk ends and the
  // caller gets the exception instead of the process ending.
  struct ThrowingLister : FakeLister {
    using FakeLister::FakeLister;
    std::optional<FakeListing> open(const Path& folder) {
      if (folder == Path("C:/") / "e1") throw std::bad_alloc();
      return FakeLister::open(folder);
    }
    std::optional<FakeListing> open_in(const FakeListing&, const Path&, const Path& folder) {
      return open(folder);
    }
  };
  FakeTree tree;
  const Path c("C:/");
  for (const char* name : {"e0", "e1", "e2", "e3"}) {
    tree.folders[c].push_back(entry(name, kDirAttrs));
    tree.folders[c / name] = {entry("core_user_1.dat", kFileAttrs)};
  }
  ThrowingLister lister(tree);
  EXPECT_THROW((void)detail::walk_roots_on_threads(lister, {c}, 4), std::bad_alloc);
  EXPECT_EQ(lister.listings.live, 0);
}

// A folder that another takes the place of once it was listed: opened again
// (its listing let go for want of room), it is the other one, which the walk
// must never enter.
TEST(WalkRootsOnThreads, AFolderOpenedAgainIsTheOneListed) {
  struct SwappingLister : FakeLister {
    using FakeLister::FakeLister;
    Path swapped;
    Path replacement;
    bool listed = false;
    platform::Monitor swapping;
    std::optional<FakeListing> open(const Path& folder) {
      if (folder != swapped) return FakeLister::open(folder);
      platform::MonitorLock hold(swapping);
      if (!std::exchange(listed, true)) return FakeLister::open(folder);
      return FakeLister::open(replacement);
    }
    std::optional<FakeListing> open_in(const FakeListing&, const Path&, const Path& folder) {
      return open(folder);
    }
  };
  const Path c("C:/");
  FakeTree tree;
  tree.folders[c] = {entry("a", kDirAttrs)};
  for (const Path& a : {c / "a", c / "other"}) {
    const char* file = a == c / "a" ? "core_user_1.dat" : "core_user_99.dat";
    for (const char* b : {"b1", "b2", "b3"}) {
      tree.folders[a].push_back(entry(b, kDirAttrs));
      tree.folders[a / b] = {entry("c", kDirAttrs), entry(file, kFileAttrs)};
      tree.folders[a / b / "c"] = {entry(file, kFileAttrs)};
    }
  }
  struct Way {
    unsigned threads;
    std::size_t most_held;
    std::size_t most_held_waiting;
  };
  for (const Way w : {Way{1, 2, 0}, Way{1, 3, 0}, Way{3, 2, 0}, Way{3, 2, 1}, Way{8, 2, 0}}) {
    SwappingLister lister(tree);
    lister.swapped = c / "a";
    lister.replacement = c / "other";
    const auto found = detail::walk_roots_on_threads(lister, {c}, w.threads, detail::kMostWaiting,
                                                     w.most_held, w.most_held_waiting);
    for (const Path& file : found) {
      EXPECT_NE(file.filename(), Path("core_user_99.dat"))
          << file << ", " << w.threads << " threads, " << w.most_held << " held";
    }
  }
  // With room for every listing nothing is opened twice: everything is found.
  SwappingLister lister(tree);
  lister.swapped = c / "a";
  lister.replacement = c / "other";
  EXPECT_EQ(detail::walk_roots(lister, {c}).size(), 6U);
}

// ---- Progress in the console title -----------------------------------------

TEST(ProgressThrottle, FirstAtOnceThenOncePerInterval) {
  using Clock = detail::ProgressThrottle::Clock;
  constexpr auto kInterval = detail::ProgressThrottle::kInterval;
  const Clock::time_point t0{};
  const std::chrono::milliseconds ms{1};
  struct Step {
    Clock::time_point now;
    bool shown;
  };
  const std::vector<Step> steps = {
      {t0, true},
      {t0, false},
      {t0 + kInterval - ms, false},
      {t0 + kInterval, true},
      {t0 + kInterval + ms, false},
      {t0 + 2 * kInterval - ms, false},
      {t0 + 5 * kInterval, true},  // after a long pause
      {t0 + 5 * kInterval + ms, false},
  };
  detail::ProgressThrottle throttle;
  std::uint64_t count = 0;
  for (const Step& step : steps) {
    ++count;
    EXPECT_EQ(throttle.folder_searched(step.now), step.shown) << "folder " << count;
    EXPECT_EQ(throttle.folders(), count);  // every folder counts, shown or not
  }
}

TEST(ProgressTitle, DriveAndFoldersSoFar) {
  EXPECT_EQ(detail::progress_title("C:\\", 1),
            "qel-probe-formations: searching C:\\ (1 folder(s) searched)");
  EXPECT_EQ(detail::progress_title("E:\\", 123456),
            "qel-probe-formations: searching E:\\ (123456 folder(s) searched)");
}

// ---- Real folders ----------------------------------------------------------

void touch(const Path& path) {
  fs::create_directories(path.parent_path());
  testing::write_bytes(path, "x");
}

TEST(ScanFolders, WalksRealFolders) {
  testing::TempDir dir;
  const Path& root = dir.path();
  touch(root / "a" / "core_user_1.dat");
  touch(root / "a b" / "core_user_1.dat");
  touch(root / "a" / "deep" / "er" / "core_user_22.dat");
  touch(root / "a" / "core_user_abc.dat");
  touch(root / "a" / "core_user_1 (copy).dat");
  touch(root / "a" / "core_user_1.dat.before-probe-formations");
  touch(root / "$Recycle.Bin" / "core_user_2.dat");
  touch(root / "System Volume Information" / "core_user_3.dat");
  // Elsewhere: on Windows the two spellings would name one folder.
  touch(root / "d" / "$RECYCLE.BIN" / "core_user_4.dat");
  touch(root / "core_user_5.dat" / "core_user_6.dat");  // a folder named like an account file
  touch(root / ".hidden" / "core_user_7.dat");
  std::vector<Path> expected = {
      root / ".hidden" / "core_user_7.dat",
      root / "a" / "core_user_1.dat",
      root / "a" / "deep" / "er" / "core_user_22.dat",
      root / "a b" / "core_user_1.dat",
      root / "core_user_5.dat" / "core_user_6.dat",
      root / "d" / "$RECYCLE.BIN" / "core_user_4.dat",
  };
  // The settings-folder listing, by contrast, lists that folder; it passes
  // over links and FIFOs as the scan does.
  const std::vector<Path> listed_expected = {root / "core_user_5.dat"};
#ifndef _WIN32
  // Links to a folder with account files and to an account file: not followed.
  fs::create_directory_symlink(root / "a", root / "link_to_a");
  fs::create_symlink(root / "a" / "core_user_1.dat", root / "core_user_8.dat");
  fs::create_directory_symlink(root, root / "a" / "loop");
  // Reading a FIFO waits for a writer: the scan takes regular files only.
  ASSERT_EQ(mkfifo((root / "a" / "core_user_10.dat").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((root / "core_user_10.dat").c_str(), 0600), 0);
  // A second root holding another name of a file found before: taken once.
  testing::TempDir later;
  fs::create_hard_link(root / "a" / "core_user_1.dat", later / "core_user_11.dat");
  EXPECT_EQ(paths_of(scan_folders({root, later.path()})), expected);
  // A folder whose name is not Unicode is still entered.
  touch(root / std::string("\xff") / "core_user_9.dat");
  expected.push_back(root / std::string("\xff") / "core_user_9.dat");
#endif
  const std::vector<platform::FoundFile> found = scan_folders({root});
  EXPECT_EQ(paths_of(found), expected);
  // Each with the folder that listed it.
  for (const platform::FoundFile& file : found) {
    EXPECT_EQ(file.folder, platform::file_id(file.path.parent_path())) << file.path;
  }

  const auto listed = list_settings_folder(root);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(paths_of(*listed), listed_expected);
  for (const platform::FoundFile& file : *listed) EXPECT_EQ(file.folder, platform::file_id(root));
}

TEST(ScanFolders, MissingRootsAndOverlapsAreHarmless) {
  testing::TempDir dir;
  touch(dir / "s" / "core_user_1.dat");
  const auto found = scan_folders({dir / "missing", dir.path(), dir / "s", dir.path()});
  EXPECT_EQ(paths_of(found), std::vector<Path>{dir / "s" / "core_user_1.dat"});
  EXPECT_TRUE(scan_folders({dir / "missing"}).empty());
  EXPECT_TRUE(scan_folders({}).empty());
}

// A file found is opened only in the folder whose listing found it: once
// that folder has been renamed away and another folder (or, natively, a link
// to one) has taken its name, the path leads nowhere, and the folder put back
// leads to the file again.
TEST(ScanFolders, AFileFoundIsOpenedOnlyInTheFolderThatListedIt) {
  struct Swap {
    const char* name;
    bool link;
  };
  std::vector<Swap> swaps = {{"another folder", false}};
#ifndef _WIN32
  swaps.push_back({"a link to another folder", true});
#endif
  for (const Swap& swap : swaps) {
    testing::TempDir dir;
    testing::TempDir other;
    fs::create_directory(dir / "s");
    fs::create_directory(other / "s");
    testing::write_bytes(dir / "s" / "core_user_1.dat", "listed");
    testing::write_bytes(other / "s" / "core_user_1.dat", "elsewhere");
    const std::vector<platform::FoundFile> found = scan_folders({dir.path()});
    ASSERT_EQ(found.size(), 1U) << swap.name;
    const auto read = [&] {
      return platform::AccountFile::open(found[0].path, platform::Purpose::kRead,
                                         platform::Links::kRefuse, found[0].folder);
    };
    {
      auto file = read();
      ASSERT_TRUE(file.has_value()) << swap.name << ": " << file.error().os.text();
      const auto bytes = file->read_all();
      EXPECT_TRUE(bytes.has_value() && *bytes == "listed") << swap.name;
    }
    fs::rename(dir / "s", dir / "s.listed");
    if (swap.link) {
      fs::create_directory_symlink(other / "s", dir / "s");
    } else {
      fs::rename(other / "s", dir / "s");
    }
    {
      auto file = read();
      ASSERT_FALSE(file.has_value()) << swap.name;
      EXPECT_EQ(file.error().problem, platform::FileProblem::kFolderReplaced) << swap.name;
    }
    if (swap.link) {
      fs::remove(dir / "s");
    } else {
      fs::rename(dir / "s", other / "s");
    }
    fs::rename(dir / "s.listed", dir / "s");
    auto file = read();
    ASSERT_TRUE(file.has_value()) << swap.name << ": " << file.error().os.text();
    const auto bytes = file->read_all();
    EXPECT_TRUE(bytes.has_value() && *bytes == "listed") << swap.name;
  }
}

// Random real trees: folders, account files and other names, hard links
// within a root and across roots, and natively links to folders (back up
// the tree too) and to files, FIFOs and (unless root) unreadable folders.
TEST(ScanFoldersOnThreads, RealTreesGiveWhatOneThreadGives) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&rng](std::size_t below) {
      return std::uniform_int_distribution<std::size_t>(0, below - 1)(rng);
    };
    testing::TempDir dir;
    testing::TempDir other;
    std::vector<Path> folders{dir.path()};
    std::vector<Path> files;
    std::vector<Path> locked;
    for (int i = 0; i < 150; ++i) {
      const Path& folder = folders[pick(folders.size())];
      const std::string n = std::to_string(i);
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
          fs::create_directory(folder / ("d" + n));
          folders.push_back(folder / ("d" + n));
          break;
        case 3:
        case 4:
        case 5:
          touch(folder / ("core_user_" + n + ".dat"));
          files.push_back(folder / ("core_user_" + n + ".dat"));
          break;
        case 6:  // another name of an account file, here or in the other root
          if (!files.empty()) {
            fs::create_hard_link(files[pick(files.size())], (pick(2) == 0 ? folder : other.path()) /
                                                                ("core_user_h" + n + ".dat"));
          }
          break;
        case 7:
          touch(folder / ("core_user_" + n + ".bin"));
          break;
        default: {
#ifndef _WIN32
          const Path target = pick(2) == 0    ? folders[pick(folders.size())]
                              : files.empty() ? dir.path()
                                              : files[pick(files.size())];
          fs::create_symlink(target, folder / ("core_user_l" + n + ".dat"));
          if (pick(3) == 0) {
            ASSERT_EQ(mkfifo((folder / ("core_user_f" + n + ".dat")).c_str(), 0600), 0);
          }
          if (pick(4) == 0 && folder != dir.path() && geteuid() != 0) locked.push_back(folder);
#endif
          break;
        }
      }
    }
    // Inner folders first: a locked folder's subfolders cannot be changed.
    const auto deeper = [](const Path& a, const Path& b) {
      return a.native().size() > b.native().size();
    };
    std::sort(locked.begin(), locked.end(), deeper);
    for (const Path& folder : locked) fs::permissions(folder, fs::perms::none);
    const std::vector<Path> roots{dir.path(), folders[pick(folders.size())], other.path(),
                                  dir.path()};
    const std::vector<platform::FoundFile> expected = detail::scan_folders_on(roots, 1);
    EXPECT_FALSE(expected.empty());
    for (const unsigned threads : {2U, 8U}) {
      EXPECT_EQ(detail::scan_folders_on(roots, threads), expected)
          << "seed " << seed << ", " << threads << " threads";
    }
    for (auto it = locked.rbegin(); it != locked.rend(); ++it) {
      fs::permissions(*it, fs::perms::owner_all);
    }
  }
}

// A tree made outside this program, named by QPF_SCAN_TREE: the Wine mount
// test makes one with mount points and links, which a program under Wine
// cannot make.
TEST(ScanFoldersOnThreads, GivenTreeGivesWhatOneThreadGives) {
  const char* given = std::getenv("QPF_SCAN_TREE");
  if (given == nullptr) GTEST_SKIP() << "no tree named by QPF_SCAN_TREE";
  const std::vector<Path> roots{platform::path_from_utf8(given)};
  const std::vector<platform::FoundFile> expected = detail::scan_folders_on(roots, 1);
  EXPECT_FALSE(expected.empty());
  for (const unsigned threads : {2U, 8U}) {
    EXPECT_EQ(detail::scan_folders_on(roots, threads), expected) << threads << " threads";
  }
}

#ifndef _WIN32
// ---- Deep trees and folders swapped, natively ------------------------------

// Makes `names` folders, each inside the one before, from the folder `fd`
// (not closed), and gives the descriptor of the last; by descriptor, as
// paths this long cannot be opened by name.
int make_chain(int fd, const std::vector<std::string>& names) {
  int at = dup(fd);
  for (const std::string& name : names) {
    if (mkdirat(at, name.c_str(), 0700) != 0) ADD_FAILURE() << "mkdirat: " << std::strerror(errno);
    const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(at);
    at = next;
  }
  return at;
}

void make_file_at(int fd, const char* name) {
  const int file = openat(fd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(write(file, "x", 1), 1);
  close(file);
}

// Removes everything inside the folder `path`, however deep, holding two
// descriptors at most: the recursive removal of the test's temporary folder
// cannot, for paths this long.
void empty_folder(const Path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<std::string> names;  // of the folders gone down into
  for (;;) {
    DIR* dir = fdopendir(dup(fd));
    ASSERT_NE(dir, nullptr);
    std::optional<std::string> found;
    while (const dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        found = e->d_name;
        break;
      }
    }
    closedir(dir);
    if (found) {
      const int below = openat(fd, found->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (below < 0) {
        ASSERT_EQ(unlinkat(fd, found->c_str(), 0), 0) << std::strerror(errno);
        continue;
      }
      close(fd);
      fd = below;
      names.push_back(*found);
      continue;
    }
    if (names.empty()) break;
    const int above = openat(fd, "..", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = above;
    ASSERT_EQ(unlinkat(fd, names.back().c_str(), AT_REMOVEDIR), 0) << std::strerror(errno);
    names.pop_back();
  }
  close(fd);
}

TEST(ScanFolders, ReachesPathsOfAnyLength) {
  testing::TempDir dir;
  const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  const std::vector<std::string> names(105, std::string(200, 'n'));
  const int deep = make_chain(top, names);
  close(top);
  make_file_at(deep, "core_user_1.dat");
  close(deep);
  Path expected = dir.path();
  for (const std::string& name : names) expected /= name;
  expected /= "core_user_1.dat";
  ASSERT_GT(expected.native().size(), 21000U);
  for (const unsigned threads : {1U, 8U}) {
    std::vector<PassedOver> passed_over;
    EXPECT_EQ(paths_of(detail::scan_folders_on({dir.path()}, threads, &passed_over)),
              std::vector<Path>{expected})
        << threads << " threads";
    EXPECT_TRUE(passed_over.empty());
  }
  empty_folder(dir.path());
}

// The real listings, with a hook that changes the tree just before the
// folder `swapped` is opened (the second time it is, when `again`): as
// another user could between the listing of a folder and the opening of its
// subfolder.
struct RealLister {
  using Opened = Expected<platform::DirectoryListing, platform::OsError>;
  Path swapped;
  bool again = false;
  std::function<void()> swap;
  std::atomic<int> opens{0};  // of `swapped`
  static Opened open(const Path& p) { return platform::DirectoryListing::open(p); }
  Opened open_in(const platform::DirectoryListing& parent, const Path& name, const Path& path) {
    if (swap && path == swapped && opens.fetch_add(1) == (again ? 1 : 0)) swap();
    return platform::DirectoryListing::open_in(parent, name, path);
  }
  static std::optional<platform::FileId> folder_id(const platform::DirectoryListing& listing) {
    return listing.folder_id();
  }
  static bool is_system_view(const Path&) { return false; }
  static bool is_not_plain_file(const Path&) { return false; }
  static std::optional<platform::FileId> file_id(const Path& p) { return platform::file_id(p); }
};

// A tree deeper than the descriptors the process may hold, walked with room
// for few listings: each level holds a folder going on and one with an
// account file. None is missed.
TEST(ScanFolders, DeeperThanTheDescriptorsAllowed) {
  testing::TempDir dir;
  constexpr int kDepth = 400;
  int at = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  for (int level = 0; level < kDepth; ++level) {
    const int side = make_chain(at, {"e"});
    make_file_at(side, ("core_user_" + std::to_string(level) + ".dat").c_str());
    close(side);
    const int next = make_chain(at, {"d"});
    close(at);
    at = next;
  }
  close(at);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit fewer = was;
  fewer.rlim_cur = std::min<rlim_t>(was.rlim_cur, 150);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fewer), 0);
  for (const unsigned threads : {1U, 8U}) {
    RealLister lister;
    EXPECT_EQ(
        detail::walk_roots_on_threads(lister, {dir.path()}, threads, detail::kMostWaiting, 8, 16)
            .size(),
        std::size_t{kDepth})
        << threads << " threads";
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  empty_folder(dir.path());
}

TEST(ScanFolders, AFolderSwappedAfterItWasListedLeadsNowhere) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  const Path a = dir / "a";
  for (const char* b : {"b1", "b2", "b3"}) {
    touch(a / b / "c" / "core_user_1.dat");
    touch(elsewhere / b / "c" / "core_user_99.dat");
  }
  touch(elsewhere / "core_user_98.dat");
  const auto no_file_from_elsewhere = [&](const std::vector<Path>& found, const std::string& way) {
    for (const Path& file : found) {
      EXPECT_EQ(file.filename(), Path("core_user_1.dat")) << file << ", " << way;
    }
  };
  // Swapped for a link to another folder between its listing and its
  // opening: not followed.
  for (const unsigned threads : {1U, 3U}) {
    RealLister lister;
    lister.swapped = a;
    lister.swap = [&] {
      fs::rename(a, dir / "a.away");
      fs::create_directory_symlink(elsewhere.path(), a);
    };
    const auto found = detail::walk_roots_on_threads(lister, {dir.path()}, threads);
    no_file_from_elsewhere(found, std::to_string(threads) + " threads, link");
    EXPECT_EQ(lister.opens, 1);
    fs::remove(a);
    fs::rename(dir / "a.away", a);
  }
  // Swapped for another folder once listed, while its listing was let go
  // for want of room: opened again, it is not the folder listed.
  for (const unsigned threads : {1U, 3U}) {
    RealLister lister;
    lister.swapped = a;
    lister.again = true;
    lister.swap = [&] {
      fs::rename(a, dir / "a.away");
      fs::rename(elsewhere.path(), a);
    };
    const auto found =
        detail::walk_roots_on_threads(lister, {dir.path()}, threads, detail::kMostWaiting, 2, 0);
    no_file_from_elsewhere(found, std::to_string(threads) + " threads, folder");
    EXPECT_GE(lister.opens, 2);
    fs::rename(a, elsewhere.path());
    fs::rename(dir / "a.away", a);
  }
}

TEST(ScanFolders, PassesOverUnreadableFolders) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root; see WalkFolder tests";
  testing::TempDir dir;
  touch(dir / "locked" / "core_user_1.dat");
  touch(dir / "open" / "core_user_2.dat");
  fs::permissions(dir / "locked", fs::perms::none);
  EXPECT_EQ(paths_of(scan_folders({dir.path()})),
            std::vector<Path>{dir / "open" / "core_user_2.dat"});
}
#endif

}  // namespace
}  // namespace qpf::discovery
