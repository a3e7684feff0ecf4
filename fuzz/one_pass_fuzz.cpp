// Saving a file by the one pass must be invisible: every stream goes through
// load, apply or replace and save once by the one pass and once by the tree
// path, and both must list the same formations, write the same bytes and
// stop with the same message; the read-only pass must list what the tree
// path lists. Each input is also tried as a section of a
// settings-like stream: after an empty ui, before it, and as the ui itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/package.hpp"
#include "settings/account_file.hpp"
#include "settings/apply.hpp"
#include "settings/formations.hpp"
#include "settings_road.hpp"

namespace {

using qpf::fuzzing::road;
using qpf::testing::ReadRoad;

// What a read-only command shows.
std::string listing(const std::string& input, ReadRoad scope) {
  auto loaded = qpf::testing::decode_by("core_user_1.dat", input, scope);
  if (!loaded) return "load: " + loaded.error();
  std::string shown;
  for (const auto& formation : qpf::settings::read_custom_formations(loaded->tree)) {
    shown += std::to_string(formation.id) + ' ' + formation.name + '\n';
  }
  return shown;
}

void compare(const std::string& stream, bool replace_existing) {
  const std::string one_pass = road(stream, ReadRoad::kUiSection, replace_existing) +
                               listing(stream, ReadRoad::kUiSectionReadOnly);
  const std::string tree = road(stream, ReadRoad::kUiSectionByTree, replace_existing) +
                           listing(stream, ReadRoad::kUiSectionByTree);
  if (one_pass != tree) {
    std::fprintf(stderr, "the one pass differs from the tree path\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool replace_existing = size % 2 == 1;
  compare(input, replace_existing);
  // The value of a sequential stream, or the bytes as they are.
  const std::string value =
      size >= 2 && input[0] == '\x7D' && input[1] != '\0' ? input.substr(2) : input;
  const std::string ui_key = "\x13\x02ui";
  const std::string empty_ui = std::string("\x16\x00", 2) + ui_key;
  compare("\x7D\x01\x16\x02" + empty_ui + value + "\x0Fx", !replace_existing);
  compare("\x7D\x01\x16\x02" + value + "\x0Fx" + empty_ui, replace_existing);
  compare("\x7D\x01\x16\x01" + value + ui_key, !replace_existing);
  return 0;
}
