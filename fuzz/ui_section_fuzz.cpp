// Loading an account file by its ui section alone must be invisible: every
// stream goes through load, the apply edit and save once with the settings
// tree of the ui section and once with the whole tree, and both must list
// the same formations, write the same bytes and fail with the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings_road.hpp"

namespace {

using qpf::fuzzing::road;
using qpf::testing::ReadRoad;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool replace_existing = size % 2 == 1;
  const std::string ui_section = road(input, ReadRoad::kUiSection, replace_existing);
  const std::string whole_tree = road(input, ReadRoad::kWholeTree, replace_existing);
  if (ui_section != whole_tree) {
    std::fprintf(stderr, "the ui section's road differs from the whole tree's\n");
    std::abort();
  }
  return 0;
}
