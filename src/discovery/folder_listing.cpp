// The account files of one settings folder, and the path order shared with
// the drive scan.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/account_file_name.hpp"
#include "discovery/discovery.hpp"

namespace qpf::discovery {

namespace {

// The UTF-8 bytes decide; when two names differ only in what is not valid
// Unicode (both shown as U+FFFD) the native form breaks the tie, so that
// different paths never compare equal and duplicates end up side by side.
int compare_names(const platform::Path& a, const platform::Path& b) {
  const std::string text_a = platform::display(a);
  const std::string text_b = platform::display(b);
  if (const int by_text = std::string_view(text_a).compare(text_b); by_text != 0) return by_text;
  return a.native().compare(b.native());
}

}  // namespace

bool is_account_file_name(const platform::Path& name) {
  const auto text = platform::to_utf8(name);
  if (!text) return false;
  const std::string_view view = *text;
  return view.starts_with(kAccountFilePrefix) && view.ends_with(kAccountFileSuffix) &&
         view.find("__") == std::string_view::npos;
}

bool path_less(const platform::Path& a, const platform::Path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (const int order = compare_names(*ia, *ib); order != 0) return order < 0;
  }
  return ia == a.end() && ib != b.end();
}

Result<std::vector<platform::FoundFile>> list_settings_folder(const platform::Path& folder) {
  auto listing = platform::DirectoryListing::open(folder);
  if (!listing) return fail("settings directory: " + listing.error().text());
  const std::optional<platform::FileId> folder_id = listing->folder_id();
  std::vector<platform::FoundFile> found;
  while (auto entry = listing->next()) {
    if (!is_account_file_name(entry->name)) continue;
    // Only files and folders are taken, as by the drive scan: a link is
    // never followed, and a FIFO, socket or device could hold the run or feed
    // it without end. A folder is taken, and loading it fails.
    if (entry->kind == platform::EntryKind::kLink || entry->kind == platform::EntryKind::kOther) {
      continue;
    }
    platform::Path path = platform::join(folder, entry->name);
    if (entry->kind == platform::EntryKind::kFile && platform::is_not_plain_file(path)) continue;
    found.push_back(platform::FoundFile{std::move(path), folder_id});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const platform::FoundFile& a, const platform::FoundFile& b) {
                     return path_less(a.path, b.path);
                   });
  return found;
}

}  // namespace qpf::discovery
