/*
 * Prepares the benchmarks' input files. A ScratchFolder holds them, the two stream functions make
 * their contents from the synthetic generator, and copy_over followed by settle renews a working
 * copy before a run. Failures go to die, which aborts without running destructors, so the scratch
 * folder stays on the disk after a failed run.
 */
#include "account_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "support/synthetic_settings.hpp"

namespace qpf::bench {
namespace {

// As many formations as a player keeps: the game allows ten.
constexpr std::size_t kRealisticFormations = 6;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "settings bench: %s\n", what.c_str());
  std::abort();
}

}  // namespace

ScratchFolder::ScratchFolder() {
  std::error_code ec;
  const platform::Path base = std::filesystem::temp_directory_path(ec);
  if (ec) die("temporary folder: " + ec.message());
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    platform::Path candidate = base / ("qpf-settings-bench-" + std::to_string(entropy()));
    // A name already taken gives false without an error, so the loop draws another number, up to
    // 16 times.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  die("cannot create a scratch folder under " + platform::display(base));
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // With an error_code a failed removal is ignored instead of throwing out of the destructor,
  // which would end the program.
  std::filesystem::remove_all(path_, ec);
}

platform::Path ScratchFolder::write(std::string_view name, std::string_view bytes) const {
  platform::Path file = path_ / platform::path_from_utf8(name);
  auto written = platform::write_file(file, bytes);
  if (!written) die("write " + platform::display(file) + ": " + written.error().text());
  return file;
}

std::string formations_only_stream(std::size_t formations) {
  // With no room asked for, the generator writes the ui section alone.
  return synthetic_settings_stream(0, formations);
}

std::string account_stream(std::size_t approx_bytes) {
  return synthetic_settings_stream(approx_bytes, kRealisticFormations);
}

void copy_over(const platform::Path& from, const platform::Path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) die("copy " + platform::display(from) + ": " + ec.message());
}

void sync_file(const platform::Path& file) {
  // Reading rights are enough: fsync flushes the file's data whichever descriptor wrote it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + platform::display(file));
  if (::fsync(fd) != 0) die("fsync " + platform::display(file));
  ::close(fd);
}

void settle(const std::vector<platform::Path>& files) {
  for (const platform::Path& file : files) {
    std::error_code ec;
    // A backup that no run has made yet is skipped, since sync_file would abort on it.
    if (std::filesystem::exists(file, ec)) sync_file(file);
  }
}

}  // namespace qpf::bench
