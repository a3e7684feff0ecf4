#pragma once

// Loading an account settings file into its settings tree, the backup copy
// beside it, and writing it back.

#include <optional>
#include <string>

#include "marshal/json/typed_json.hpp"
#include "platform/base/result.hpp"
#include "platform/platform.hpp"

namespace qpf::settings {

using JsonValue = marshal::JsonValue;
using SettingsTree = JsonValue;

struct LoadedAccount {
  SettingsTree tree;
  bool had_checksum = false;
};

// Reads, decodes and renders one file. Errors: "read {}: {}", "decode {}: {}".
[[nodiscard]] Result<LoadedAccount> load_account(const platform::Path& path);

// The file name of `account` without its extension: the part before the
// last dot, unless that dot is the first character of the name.
[[nodiscard]] platform::Path name_without_extension(const platform::Path& account);

// The account part of an account file's name: the rest of the file name
// without its extension (name_without_extension) after "core_user_", when
// that name is valid Unicode and begins with it; nothing otherwise.
[[nodiscard]] std::optional<std::string> account_id(const platform::Path& account);

// The path with the extension of its file name replaced by
// "dat.before-probe-formations"; everything before the file name is kept
// exactly as written. A path that ends in a separator has an empty file name.
[[nodiscard]] platform::Path backup_path_for(const platform::Path& account);

// Copies the account file to its backup path, leaves the backup writable for
// its owner (a read-only account file gives a read-only copy) and returns
// that path. A backup that is already read-only is not replaced. Error:
// "backup {}: {}" with the account file's path.
[[nodiscard]] Result<platform::Path> backup_account(const platform::Path& account);

// Rebuilds, encodes (7D 01, a checksum block when `had_checksum`) and
// rewrites the file in place. Errors: "rebuild settings: {}",
// "encode settings: {}", "write {}: {}".
[[nodiscard]] Result<void> save_account(const platform::Path& account, const SettingsTree& tree,
                                        bool had_checksum);

// When the trees of a file go: freed before the call returns, or left to the
// end of the process, which gives back all its memory at once, for the last
// file of a run (freeing a large tree node by node takes longer than
// building it). Builds that check for leaks free them in either case.
enum class TreeRelease { kNow, kAtExit };

// save_account that takes the tree over and releases it, and the marshal
// value rebuilt from it, as `release` says.
[[nodiscard]] Result<void> save_account(const platform::Path& account, SettingsTree&& tree,
                                        bool had_checksum, TreeRelease release);

}  // namespace qpf::settings
