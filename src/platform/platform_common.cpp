// The parts of the platform layer that are the same on every system.

#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace qpf::platform {

std::string OsError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

std::string WholeFileFailure::text() const {
  switch (problem) {
    case WholeFileProblem::kNotRegular:
      return "not a regular file";
    case WholeFileProblem::kTooLarge:
      return "the file is larger than the most that is read";
    case WholeFileProblem::kProcessLink:
      return link + " is a link of the system's process view, which is never followed";
    case WholeFileProblem::kForeignLink:
      return link + " " + std::string(kForeignLinkText);
    case WholeFileProblem::kSystem:
      break;
  }
  return os.text();
}

std::string path_message(std::string_view what, const Path& path, std::string_view detail) {
  std::string text(what);
  text += ' ';
  text += display(path);
  text += ": ";
  text += detail;
  return text;
}

std::int64_t seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Rounds down, not towards zero: half a second before 1970 gives -1, where a plain duration_cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

bool same_file(const Path& a, const Path& b) {
  const auto first = file_id(a);
  // Two missing files both give an empty optional, and empty optionals compare equal, so this must
  // be ruled out before the identities are compared.
  if (!first) return false;
  const auto second = file_id(b);
  return second && *first == *second;
}

namespace {

// How many times an open is made again when the path named another file once
// the lock was taken: a run that had the file opened before another run put
// its new file in its place, and locked it only after that run had finished.
constexpr int kOpensWhenReplaced = 16;

}  // namespace

Expected<AccountFile, FileFailure> AccountFile::open(const Path& path, Purpose purpose, Links links,
                                                     const std::optional<FileId>& listed_in) {
  for (int attempt = 1;; ++attempt) {
    auto opened = open_once(path, purpose, links, listed_in, attempt > 1);
    if (opened || opened.error().problem != FileProblem::kReplaced ||
        attempt == kOpensWhenReplaced) {
      return opened;
    }
  }
}

// The new content given whole, or as the parts it is made of, is handed
// over part by part as any other.
Expected<void, FileFailure> AccountFile::rewrite(std::string_view bytes) {
  return rewrite(std::span<const std::string_view>(&bytes, 1));
}

Expected<void, FileFailure> AccountFile::rewrite(std::span<const std::string_view> pieces) {
  return rewrite([pieces](const std::function<void(std::string_view)>& part) {
    for (const std::string_view piece : pieces) part(piece);
  });
}

}  // namespace qpf::platform
