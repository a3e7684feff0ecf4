#pragma once

// Account settings files on disk for the settings benchmarks: a scratch
// folder that removes itself, and the contents the benchmarks write into it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace qpf::bench {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes. Aborts when it cannot be made: a
// benchmark without its files has nothing to measure.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const platform::Path& path() const { return path_; }

  // Writes `bytes` to `name` in the folder (aborting on failure) and returns
  // its path.
  [[nodiscard]] platform::Path write(std::string_view name, std::string_view bytes) const;

 private:
  platform::Path path_;
};

// A settings stream that holds nothing but a ui section whose formations
// dictionary has `formations` entries (and the selection record): the file
// a wide formations dictionary is read from.
[[nodiscard]] std::string formations_only_stream(std::size_t formations);

// A settings stream of about `approx_bytes` with realistic sections and a ui
// section holding a handful of formations: the file a package is applied to.
[[nodiscard]] std::string account_stream(std::size_t approx_bytes);

// Copies `from` over `to` with the system's copy, aborting on failure.
void copy_over(const platform::Path& from, const platform::Path& to);

// Flushes `file` to the disk (fsync), aborting on failure: what `sync FILE`
// does, in this process.
void sync_file(const platform::Path& file);

// Writes the files that exist of `files` to the disk, so that a timed round
// starts on files at rest, as an account file and its backup from an earlier
// day are. Emptying a file whose pages are still being written waits for that
// write: a file restored just before a round would make the round wait for
// its write-back while files of the round before had settled.
void settle(const std::vector<platform::Path>& files);

}  // namespace qpf::bench
