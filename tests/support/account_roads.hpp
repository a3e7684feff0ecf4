#pragma once

// Test roads into account files that the tool itself never takes on their
// own: reading through the decoded tree alone (the tool goes there only
// where the one pass steps aside from a stream), and saving a tree to a
// path in one call, creating the file when it is missing.

#include <cerrno>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "settings/account_file.hpp"

namespace qpf::testing {

// The scopes the tool reads with, and the tree road alone.
enum class ReadRoad { kUiSection, kUiSectionReadOnly, kUiSectionByTree, kWholeTree };

inline Result<settings::LoadedAccount> decode_by(const platform::Path& path, std::string bytes,
                                                 ReadRoad road) {
  switch (road) {
    case ReadRoad::kUiSection:
      return settings::decode_account(path, std::move(bytes), settings::TreeScope::kUiSection);
    case ReadRoad::kUiSectionReadOnly:
      return settings::decode_account(path, std::move(bytes),
                                      settings::TreeScope::kUiSectionReadOnly);
    case ReadRoad::kUiSectionByTree:
      return settings::decode_account_tree(path, std::move(bytes), settings::TreeScope::kUiSection);
    case ReadRoad::kWholeTree:
      break;
  }
  return settings::decode_account(path, std::move(bytes), settings::TreeScope::kWholeTree);
}

// Writes `bytes` as the account file `path`: replaced as the tool replaces
// it where it exists, created where it is missing. Errors: "write {}: {}".
inline Result<void> write_account_bytes(const platform::Path& path, const std::string& bytes) {
  auto file = platform::AccountFile::open(path, platform::Purpose::kEdit, platform::Links::kFollow);
  if (file) return settings::rewrite_account(path, *file, bytes);
  if (file.error().problem == platform::FileProblem::kSystem && file.error().os.code == ENOENT) {
    auto written = platform::write_file(path, bytes);
    if (!written) return fail(platform::path_message("write", path, written.error().text()));
    return {};
  }
  return fail(platform::path_message("write", path, settings::open_failure_text(file.error())));
}

// Saves `account` to `path` as write_account_bytes writes. Errors: those of
// settings::encode_account, "write {}: {}".
inline Result<void> save_account_to(const platform::Path& path,
                                    const settings::LoadedAccount& account) {
  auto bytes = settings::encode_account(account);
  if (!bytes) return fail(std::move(bytes).error());
  return write_account_bytes(path, *bytes);
}

// Rebuilds and encodes the whole tree `tree` (7D 01, a checksum block when
// `had_checksum`) and saves it as write_account_bytes writes. Errors:
// "rebuild settings: {}", "encode settings: {}", "write {}: {}".
inline Result<void> save_account_to(const platform::Path& path, const settings::SettingsTree& tree,
                                    bool had_checksum) {
  settings::LoadedAccount account;
  account.tree = tree;
  account.had_checksum = had_checksum;
  return save_account_to(path, account);
}

}  // namespace qpf::testing
