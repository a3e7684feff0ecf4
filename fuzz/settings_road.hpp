#pragma once

// What one road through loading, editing and saving an account shows, for
// the fuzz targets that compare two roads.

#include <string>
#include <vector>

#include "package/package.hpp"
#include "settings/account_file.hpp"
#include "settings/apply.hpp"
#include "settings/formations.hpp"
#include "support/account_roads.hpp"

namespace qpf::fuzzing {

using testing::ReadRoad;

// Everything one road shows: the listed formations, the edit's count and
// the saved stream, or the message it stops with.
inline std::string road(const std::string& input, ReadRoad scope, bool replace_existing) {
  static const std::vector<qpf::package::Formation> kPackage = {
      {2, "New", {{1.0, -2.5, 3.0, 37399467675.0}}}, {1, "alpha", {}}};
  auto loaded = qpf::testing::decode_by("core_user_1.dat", input, scope);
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

}  // namespace qpf::fuzzing
