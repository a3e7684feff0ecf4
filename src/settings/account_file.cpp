#include "settings/account_file.hpp"

#include <string>
#include <utility>
#include <vector>

#include "marshal/reader.hpp"
#include "marshal/writer.hpp"

namespace qpf::settings {
namespace {

using NativeString = platform::Path::string_type;
using NativeChar = NativeString::value_type;

constexpr std::string_view kAccountPrefix = "core_user_";
constexpr std::string_view kBackupExtension = "dat.before-probe-formations";
constexpr std::size_t kKeyTextFloor = std::size_t{16} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif
#else
constexpr bool kLeaksChecked = false;
#endif

// Frees `value` now, or keeps it reachable until the process ends.
template <typename T>
void release(T&& value, TreeRelease when) {
  T taken = std::move(value);
  if (when == TreeRelease::kNow || kLeaksChecked) return;
  static auto* const kept = new std::vector<T>();
  kept->push_back(std::move(taken));
}

std::string with_path(std::string_view what, const platform::Path& path, std::string_view detail) {
  std::string text(what);
  text += ' ';
  text += platform::display(path);
  text += ": ";
  text += detail;
  return text;
}

// The decoded value lives only inside this function, so that it is released
// as soon as the tree has been rendered.
Result<LoadedAccount> decode_account(const platform::Path& path, std::string bytes) {
  const std::size_t input_size = bytes.size();
  auto decoded = marshal::decode_marshal(std::move(bytes));
  if (!decoded) return fail(with_path("decode", path, decoded.error().text()));
  // Key texts grow with the file except where compound keys nest in compound
  // keys; such a file would ask for far more memory than it could need.
  auto tree = marshal::value_to_json_within(decoded->tree.root(), kKeyTextFloor + 8 * input_size);
  if (!tree) {
    return fail(with_path(
        "decode", path,
        marshal::MarshalError::invalid_stream("dictionary keys nest too deeply to be rendered")
            .text()));
  }
  LoadedAccount account;
  account.had_checksum = decoded->had_checksum;
  account.tree = std::move(*tree);
  return account;
}

Result<std::string> encode_tree(const SettingsTree& tree, bool had_checksum,
                                TreeRelease release_value) {
  auto value = marshal::json_to_value(tree);
  if (!value) return fail("rebuild settings: " + value.error().text());
  auto bytes =
      marshal::encode_marshal(value->root(), {.checksum = had_checksum, .sequential_flag = 1});
  release(std::move(*value), release_value);
  if (!bytes) return fail("encode settings: " + bytes.error().text());
  return std::move(*bytes);
}

Result<void> write_account(const platform::Path& account, const std::string& bytes) {
  auto written = platform::write_file(account, bytes);
  if (!written) return fail(with_path("write", account, written.error().text()));
  return {};
}

}  // namespace

Result<LoadedAccount> load_account(const platform::Path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(with_path("read", path, bytes.error().text()));
  return decode_account(path, std::move(*bytes));
}

platform::Path name_without_extension(const platform::Path& account) {
  const NativeString name = account.filename().native();
  const auto dot = name.rfind(static_cast<NativeChar>('.'));
  if (dot == NativeString::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string> account_id(const platform::Path& account) {
  auto stem = platform::to_utf8(name_without_extension(account));
  if (!stem || !stem->starts_with(kAccountPrefix)) return std::nullopt;
  return stem->substr(kAccountPrefix.size());
}

// Built from the path's own text rather than composed from its parts, which
// would respell what comes before the file name (".//a.dat" as "./a.dat",
// "Z:/s/a.dat" as "Z:/s\\a.dat").
platform::Path backup_path_for(const platform::Path& account) {
  const NativeString& text = account.native();
  NativeString backup = text.substr(0, text.size() - account.filename().native().size());
  backup += name_without_extension(account).native();
  backup += static_cast<NativeChar>('.');
  backup.append(kBackupExtension.begin(), kBackupExtension.end());
  return backup;
}

Result<platform::Path> backup_account(const platform::Path& account) {
  platform::Path backup = backup_path_for(account);
  auto copied = platform::copy_file(account, backup);
  if (!copied) return fail(with_path("backup", account, copied.error().text()));
  return backup;
}

Result<void> save_account(const platform::Path& account, const SettingsTree& tree,
                          bool had_checksum) {
  // The rebuilt marshal value is gone once encode_tree returns; only the
  // bytes are held while the file is written.
  auto bytes = encode_tree(tree, had_checksum, TreeRelease::kNow);
  if (!bytes) return fail(std::move(bytes).error());
  return write_account(account, *bytes);
}

Result<void> save_account(const platform::Path& account, SettingsTree&& tree, bool had_checksum,
                          TreeRelease when) {
  auto bytes = encode_tree(tree, had_checksum, when);
  release(std::move(tree), when);
  if (!bytes) return fail(std::move(bytes).error());
  return write_account(account, *bytes);
}

}  // namespace qpf::settings
