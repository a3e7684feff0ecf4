// The search of whole drives for numbered account files.

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/account_file_name.hpp"
#include "discovery/discovery.hpp"
#include "discovery/drive_scan_impl.hpp"

namespace qpf::discovery {

namespace {

// The real file system. Notes the folders passed over because their path is
// too long for the system (only Wine refuses such a folder: the listings
// themselves go down by descriptor), each once.
class SystemLister {
 public:
  using Opened = Expected<platform::DirectoryListing, platform::OsError>;

  static Opened open(const platform::Path& p) { return platform::DirectoryListing::open(p); }
  Opened open_in(const platform::DirectoryListing& parent, const platform::Path& name,
                 const platform::Path& path) {
    Opened opened = platform::DirectoryListing::open_in(parent, name, path);
    if (!opened && platform::is_path_too_long(opened.error())) {
      platform::MonitorLock hold(monitor_);
      passed_over_.push_back(PassedOver{path, opened.error().text()});
    }
    return opened;
  }
  static std::optional<platform::FileId> folder_id(const platform::DirectoryListing& listing) {
    return listing.folder_id();
  }
  static bool is_system_view(const platform::Path& p) { return platform::is_system_view(p); }
  static bool is_not_plain_file(const platform::Path& p) { return platform::is_not_plain_file(p); }
  static std::optional<platform::FileId> file_id(const platform::Path& p) {
    return platform::file_id(p);
  }
  void found_in(const platform::Path& file, std::optional<platform::FileId> folder) {
    platform::MonitorLock hold(monitor_);
    folders_.emplace(file, folder);
  }

  // `paths`, files this lister's walks found, each with its folder's identity.
  std::vector<platform::FoundFile> with_folders(std::vector<platform::Path>&& paths) {
    std::vector<platform::FoundFile> found;
    found.reserve(paths.size());
    for (platform::Path& path : paths) {
      const auto at = folders_.find(path);
      std::optional<platform::FileId> folder;
      if (at != folders_.end()) folder = at->second;
      found.push_back(platform::FoundFile{std::move(path), folder});
    }
    return found;
  }

  // The folders passed over, in path order.
  std::vector<PassedOver> passed_over() {
    std::stable_sort(
        passed_over_.begin(), passed_over_.end(),
        [](const PassedOver& a, const PassedOver& b) { return path_less(a.folder, b.folder); });
    return std::move(passed_over_);
  }

 private:
  platform::Monitor monitor_;
  std::vector<PassedOver> passed_over_;
  // The identity of the folder each found file was listed in: the first
  // finding of a path counts, as a path is one folder's entry.
  std::map<platform::Path, std::optional<platform::FileId>> folders_;
};

// The real file system, showing progress in the console title.
class ProgressLister : public SystemLister {
 public:
  explicit ProgressLister(platform::ConsoleTitle& title) : title_(title) {}

  void begin_root(const platform::Path& root) {
    drive_ = platform::display(platform::plain_form(root));
  }

  // Called from every thread of the walk.
  Opened open(const platform::Path& p) { return counted(SystemLister::open(p)); }
  Opened open_in(const platform::DirectoryListing& parent, const platform::Path& name,
                 const platform::Path& path) {
    return counted(SystemLister::open_in(parent, name, path));
  }

 private:
  Opened counted(Opened listing) {
    if (listing) {
      platform::MonitorLock hold(monitor_);
      if (throttle_.folder_searched(detail::ProgressThrottle::Clock::now())) {
        title_.show(detail::progress_title(drive_, throttle_.folders()));
      }
    }
    return listing;
  }

  platform::Monitor monitor_;
  platform::ConsoleTitle& title_;
  detail::ProgressThrottle throttle_;
  std::string drive_;
};

template <typename Char>
bool equals_ascii(std::basic_string_view<Char> units, std::string_view ascii) {
  return std::equal(units.begin(), units.end(), ascii.begin(), ascii.end(),
                    [](Char u, char c) { return u == static_cast<Char>(c); });
}

template <typename Char>
bool is_ascii_digit(Char unit) {
  return unit >= static_cast<Char>('0') && unit <= static_cast<Char>('9');
}

std::basic_string_view<platform::Path::value_type> units_of(const platform::Path& name) {
  return name.native();
}

// Tested on the native code units: the pattern is pure ASCII, and a unit that
// is not ASCII (a part of an invalid sequence included, which the lossy
// conversion would turn into U+FFFD) fails it either way, so this equals the
// test on the lossily converted name without building that text per entry.
template <typename Char>
bool is_numbered(std::basic_string_view<Char> name) {
  constexpr std::string_view kPrefix = kAccountFilePrefix;
  constexpr std::string_view kSuffix = kAccountFileSuffix;
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  const auto digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return equals_ascii(name.substr(0, kPrefix.size()), kPrefix) &&
         equals_ascii(name.substr(name.size() - kSuffix.size()), kSuffix) &&
         std::all_of(digits.begin(), digits.end(), is_ascii_digit<Char>);
}

}  // namespace

bool is_numbered_account_file_name(const platform::Path& name) {
  return is_numbered(units_of(name));
}

namespace detail {

bool is_never_entered_folder_name(const platform::Path& name) {
  return equals_ascii(units_of(name), "$Recycle.Bin") ||
         equals_ascii(units_of(name), "System Volume Information");
}

bool ProgressThrottle::folder_searched(Clock::time_point now) {
  ++folders_;
  if (shown_ && now - last_shown_ < kInterval) return false;
  shown_ = true;
  last_shown_ = now;
  return true;
}

std::string progress_title(std::string_view drive, std::uint64_t folders) {
  return "qel-probe-formations: searching " + std::string(drive) + " (" + std::to_string(folders) +
         " folder(s) searched)";
}

void sort_and_deduplicate(std::vector<platform::Path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), path_less);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

unsigned scan_threads() { return std::min(8U, platform::listing_threads()); }

std::vector<platform::FoundFile> scan_folders_on(const std::vector<platform::Path>& roots,
                                                 unsigned threads,
                                                 std::vector<PassedOver>* passed_over) {
  SystemLister lister;
  std::vector<platform::Path> found = walk_roots_on_threads(lister, roots, threads);
  if (passed_over != nullptr) *passed_over = lister.passed_over();
  return lister.with_folders(std::move(found));
}

}  // namespace detail

std::vector<platform::FoundFile> scan_folders(const std::vector<platform::Path>& roots,
                                              std::vector<PassedOver>* passed_over) {
  return detail::scan_folders_on(roots, detail::scan_threads(), passed_over);
}

Result<std::vector<platform::FoundFile>> scan_settings_folder(
    const platform::Path& folder, std::vector<PassedOver>* passed_over) {
  auto listed = list_settings_folder(folder);
  if (!listed) return listed;
  std::vector<platform::FoundFile> below = scan_folders({folder}, passed_over);
  // The folder's own files first: each file is kept where it is found first.
  SystemLister lister;
  std::vector<platform::Path> paths;
  for (std::vector<platform::FoundFile>* part : {&*listed, &below}) {
    for (platform::FoundFile& file : *part) {
      lister.found_in(file.path, file.folder);
      paths.push_back(std::move(file.path));
    }
  }
  detail::keep_each_file_once(lister, paths);
  detail::sort_and_deduplicate(paths);
  return lister.with_folders(std::move(paths));
}

std::vector<platform::FoundFile> scan_drives(std::vector<PassedOver>* passed_over) {
  platform::ConsoleTitle title;
  if (!title.active()) return scan_folders(platform::drive_roots(), passed_over);
  ProgressLister lister(title);
  std::vector<platform::Path> found =
      detail::walk_roots_on_threads(lister, platform::drive_roots(), detail::scan_threads());
  if (passed_over != nullptr) *passed_over = lister.passed_over();
  return lister.with_folders(std::move(found));
}

}  // namespace qpf::discovery
