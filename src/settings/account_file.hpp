#pragma once

// Loading an account settings file into its settings tree, the backup copy
// beside it, and writing it back.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "marshal/json/typed_json.hpp"
#include "marshal/one_pass.hpp"
#include "marshal/tree.hpp"
#include "platform/platform.hpp"

namespace qpf::settings {

using JsonValue = marshal::JsonValue;
using SettingsTree = JsonValue;

// How much of a file's top-level value its settings tree renders.
enum class TreeScope {
  // Only the ui section, the part that the formations live in, where the
  // rest is sure to be written back as the whole tree's typed-JSON round
  // trip would give it: the top-level value is a Dict whose keys and other
  // values pass (round_trip_is_local), and its ui, if any, is a Dict. The
  // stream is read in one pass (marshal/one_pass.hpp) where that pass may
  // write it, else decoded into a tree. Any other file is rendered whole.
  kUiSection,
  // As kUiSection, for a file that is only read (list, export, accounts):
  // the one pass only checks the rest, which is not kept, and the loaded
  // account cannot be saved.
  kUiSectionReadOnly,
  // All of it.
  kWholeTree,
};

// What a loaded account holds besides its settings tree, for saving.
//   WholeTree: the tree is the typed JSON of the whole top-level value.
//   UiSectionWithRest: the tree holds only the member "bytes:ui" (or none,
//     if the file has no ui section) with the ui section's typed JSON; the
//     rest of the stream is kept in the writer's normal form.
//   UiSectionWithStream: the same tree; the decoded stream is kept, from
//     which the rest is written.
//   UiSectionReadOnly: the same tree, and nothing to save it with.
// The formation commands look only at "bytes:ui", so they see the same in
// all three.
struct WholeTree {};
struct UiSectionWithRest {
  marshal::OnePassStream rest;
};
struct UiSectionWithStream {
  marshal::MarshalTree stream;
};
struct UiSectionReadOnly {};

inline constexpr std::string_view kUiMember = "bytes:ui";

struct LoadedAccount {
  LoadedAccount() = default;
  LoadedAccount(LoadedAccount&&) = default;
  LoadedAccount& operator=(LoadedAccount&&) = default;
  // The tree lives until after the file was written: it is freed without
  // allocating, so that running out of memory then cannot end the process.
  ~LoadedAccount() { marshal::release_without_allocating(tree); }

  SettingsTree tree;
  bool had_checksum = false;
  // The size of the file as loaded, which its saved stream is expected to
  // be close to.
  std::size_t loaded_size = 0;
  std::variant<WholeTree, UiSectionWithRest, UiSectionWithStream, UiSectionReadOnly> shape;
};

// What opening an account file met, as the text after "read {}: ".
[[nodiscard]] std::string open_failure_text(const platform::FileFailure& failure);

// Opens one account file for a command (platform::AccountFile). Errors:
// "read {}: {}" with the system's error or what was refused: a link where
// none is followed, what is not a regular file, a Windows stream, another
// run's lock, a file replaced while it was opened, a found file whose
// folder is no longer the one listed (`listed_in`, see platform::FoundFile).
[[nodiscard]] Result<platform::AccountFile> open_account_file(
    const platform::Path& path, platform::Purpose purpose, platform::Links links,
    const std::optional<platform::FileId>& listed_in = std::nullopt);

// Reads and decodes the file opened as `file` from `path`. Errors: "read {}:
// {}", "decode {}: {}".
[[nodiscard]] Result<LoadedAccount> read_account(const platform::Path& path,
                                                 platform::AccountFile& file,
                                                 TreeScope scope = TreeScope::kUiSection);

// Opens, reads, decodes and renders one file. Errors: those of
// open_account_file and read_account.
[[nodiscard]] Result<LoadedAccount> load_account(const platform::Path& path,
                                                 TreeScope scope = TreeScope::kUiSection,
                                                 platform::Links links = platform::Links::kFollow);
// load_account on a file a folder listing found: never through a link, and
// only in the folder that listed it.
[[nodiscard]] Result<LoadedAccount> load_account(const platform::FoundFile& found, TreeScope scope);

// load_account on bytes already read from `path`.
[[nodiscard]] Result<LoadedAccount> decode_account(const platform::Path& path, ByteBuffer bytes,
                                                   TreeScope scope);
// The same on a copy of `bytes`.
[[nodiscard]] Result<LoadedAccount> decode_account(const platform::Path& path,
                                                   std::string_view bytes, TreeScope scope);

// decode_account's road through the decoded tree, which it takes for
// TreeScope::kWholeTree and for a stream the one pass steps aside from: the
// ui section alone, with the decoded stream kept to write the rest from,
// where the scope is not the whole tree and the rest allows it; otherwise
// the whole tree. The one pass must write the bytes this road writes.
[[nodiscard]] Result<LoadedAccount> decode_account_tree(const platform::Path& path,
                                                        std::string bytes, TreeScope scope);

// The stream that saving `account` writes: the settings tree rebuilt (only
// its ui section when the rest comes from the stream) and encoded as 7D 01,
// with a checksum block when the file had one. Errors: "rebuild settings:
// {}", "encode settings: {}".
[[nodiscard]] Result<std::string> encode_account(const LoadedAccount& account);

// Replaces the file opened as `file` from `path` with encode_account's
// stream (platform::AccountFile::rewrite: a new file renamed over it, so a
// failure leaves it as it was). Errors: those of encode_account, "write {}:
// {}" (a file marked read-only: "write {}: the file is read-only"; one with
// hard links: "write {}: the file has other names (hard links), ..."; one
// another program changed since it was read: "write {}: the file was changed
// by another program while it was being changed; close the game client and
// run again").
[[nodiscard]] Result<void> save_account(const platform::Path& path, platform::AccountFile& file,
                                        const LoadedAccount& account);

// Rewrites the file opened as `file` from `path` in place with `bytes`
// (platform::AccountFile::rewrite), which ends the handle's use. Errors:
// "write {}: {}" (a file marked read-only: "write {}: the file is
// read-only").
[[nodiscard]] Result<void> rewrite_account(const platform::Path& path, platform::AccountFile& file,
                                           std::string_view bytes);
// The same with the bytes given as the parts they are made of, in order.
[[nodiscard]] Result<void> rewrite_account(const platform::Path& path, platform::AccountFile& file,
                                           std::span<const std::string_view> pieces);
// The same with the parts handed over one at a time
// (platform::AccountFile::ContentParts).
[[nodiscard]] Result<void> rewrite_account(const platform::Path& path, platform::AccountFile& file,
                                           const platform::AccountFile::ContentParts& content);

// The file name of `account` without its extension: the part before the
// last dot, unless that dot is the first character of the name.
[[nodiscard]] platform::Path name_without_extension(const platform::Path& account);

// The account part of an account file's name: the rest of the file name
// without its extension (name_without_extension) after "core_user_", when
// that name is valid Unicode and begins with it; nothing otherwise.
[[nodiscard]] std::optional<std::string> account_id(const platform::Path& account);

}  // namespace qpf::settings
