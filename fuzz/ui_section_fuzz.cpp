// Loading an account file by its ui section alone must be invisible: every
// stream goes through load, the apply edit and save once with the settings
// tree of the ui section and once with the whole tree, and both must list
// the same formations, write the same bytes and fail with the same message.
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

namespace {

using qpf::settings::TreeScope;

// Everything one road shows: the listed formations, the edit's count and
// the saved stream, or the message it stops with.
std::string road(const std::string& input, TreeScope scope, bool replace_existing) {
  static const std::vector<qpf::package::Formation> kPackage = {
      {2, "New", {{1.0, -2.5, 3.0, 37399467675.0}}}, {1, "alpha", {}}};
  auto loaded = qpf::settings::decode_account("core_user_1.dat", input, scope);
  if (!loaded) return "load: " + loaded.error();
  std::string shown;
  for (const auto& formation : qpf::settings::read_custom_formations(loaded->tree)) {
    shown += std::to_string(formation.id) + ' ' + formation.name + ' ' +
             std::to_string(formation.probes.size()) + '\n';
  }
  auto count = qpf::settings::edit_formations(loaded->tree, kPackage, replace_existing, 7);
  if (!count) return shown + "edit: " + count.error();
  auto bytes = qpf::settings::encode_account(*loaded);
  if (!bytes) return shown + "save: " + bytes.error();
  return shown + std::to_string(*count) + '\n' + *bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool replace_existing = size % 2 == 1;
  const std::string ui_section = road(input, TreeScope::kUiSection, replace_existing);
  const std::string whole_tree = road(input, TreeScope::kWholeTree, replace_existing);
  if (ui_section != whole_tree) {
    std::fprintf(stderr, "the ui section's road differs from the whole tree's\n");
    std::abort();
  }
  return 0;
}
