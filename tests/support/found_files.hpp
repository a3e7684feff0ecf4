#pragma once

// The paths of files a listing or a scan found, in order, for tests that
// compare only those.

#include <vector>

#include "platform/platform.hpp"

namespace qpf::testing {

[[nodiscard]] inline std::vector<platform::Path> paths_of(
    const std::vector<platform::FoundFile>& found) {
  std::vector<platform::Path> paths;
  paths.reserve(found.size());
  for (const platform::FoundFile& file : found) paths.push_back(file.path);
  return paths;
}

}  // namespace qpf::testing
