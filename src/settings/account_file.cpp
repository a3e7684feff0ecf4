/*
 * Turns an account file's marshal stream into a settings tree, and the tree back into a stream
 * that replaces the file. Loading opens a handle, reads its bytes and decodes them, first by the
 * one pass when only the ui section is wanted, else through a decoded tree. The road taken is
 * recorded in the account's shape, which later selects how the stream is encoded, so tree and
 * shape must stay a matching pair. Failures come back as result texts, those about opening,
 * reading, decoding or writing with the file's path.
 */
#include "settings/account_file.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/account_file_name.hpp"
#include "marshal/reader.hpp"
#include "marshal/writer.hpp"

namespace qpf::settings {
namespace {

using NativeString = platform::Path::string_type;
using NativeChar = NativeString::value_type;

// The allowance that a file gets however small it is, 16 MiB. key_text_budget adds eight bytes for
// each byte of input, so a 1 MiB file may use 24 MiB of key text.
constexpr std::size_t kKeyTextFloor = std::size_t{16} << 20;

// The section's key as it stands in the stream. kUiMember is the same key in typed JSON, so the
// two must name the same section: one is used to find it when reading, the other to find it in the
// tree when saving.
constexpr std::string_view kUiBytes = "ui";

// The bound on the bytes of compound key texts in a file's typed JSON. Key
// texts grow with the file except where compound keys nest in compound keys;
// such a file would ask for far more memory than it could need.
std::size_t key_text_budget(std::size_t input_size) { return kKeyTextFloor + 8 * input_size; }

// The kind is part of the test: a key of another kind spelled "ui" is a different key and is
// treated as part of the rest.
bool is_ui_key(marshal::ValueRef key) {
  return key.kind() == marshal::Kind::kBytes && key.text() == kUiBytes;
}

// Whether the file may be rendered by its ui section alone
// (TreeScope::kUiSection); `ui` is set to the section when it has one.
bool ui_section_alone(marshal::ValueRef root, std::optional<marshal::ValueRef>& ui) {
  if (root.kind() != marshal::Kind::kDict) return false;
  const marshal::Pairs pairs = root.pairs();
  if (!marshal::keys_round_trip_locally(pairs)) return false;
  for (const marshal::Pair pair : pairs) {
    if (is_ui_key(pair.key)) {
      // The section's value is exempt from the round-trip test below, because saving rebuilds it
      // from its typed JSON anyway. Its key was tested above with the others.
      if (pair.value.kind() != marshal::Kind::kDict) return false;
      ui = pair.value;
    } else if (!marshal::round_trip_is_local(pair.value)) {
      // `ui` may already be set here, if its key came earlier in the Dict. The caller must ignore
      // it after a false result, as decode_account_tree does by rendering the root instead.
      return false;
    }
  }
  // A Dict without the key passes too, with `ui` left empty; ui_tree then gives an empty object.
  return true;
}

// An empty result of the conversion becomes an error here, so a success always holds a tree. That
// is why callers dereference the result twice without a second test.
Result<std::optional<JsonValue>> rendered(const platform::Path& path, marshal::ValueRef value,
                                          std::size_t input_size) {
  auto tree = marshal::value_to_json_within(value, key_text_budget(input_size));
  if (!tree) {
    return fail(platform::path_message(
        "decode", path,
        marshal::MarshalError::invalid_stream("dictionary keys nest too deeply to be rendered")
            .text()));
  }
  return tree;
}

// A tree made of the nodes of others, which must outlive it.
struct BorrowingTree {
  marshal::MarshalTree nodes;
};

// The stream with the rebuilt ui section in its place, or appended when the
// file had none.
BorrowingTree with_ui(marshal::ValueRef root, const marshal::MarshalTree* ui) {
  marshal::ValueBuilder builder;
  // Keys and values are pushed in turn after this mark, and close() makes one Dict of them, so
  // each key pushed must be followed by its value.
  const std::size_t mark = builder.open();
  bool placed = false;
  for (const marshal::Pair pair : root.pairs()) {
    builder.push(pair.key.node());
    if (ui != nullptr && is_ui_key(pair.key)) {
      // The new section takes the old one's place in the order: pairs a, ui, b are written as a,
      // new ui, b.
      builder.push(ui->root().node());
      placed = true;
    } else {
      // With a null `ui` this copies the stream's own section as well, so a tree without the
      // member does not remove the section from the stream.
      builder.push(pair.value.node());
    }
  }
  if (ui != nullptr && !placed) {
    builder.push(marshal::ValueBuilder::text_view(marshal::Kind::kBytes, kUiBytes));
    builder.push(ui->root().node());
  }
  return {builder.finish(builder.close(marshal::Kind::kDict, mark))};
}

// `corners` is true when the nodes come from the stream as read, which has not been through typed
// JSON, and false for a tree rebuilt from it. The loaded size serves only as a hint for the
// output's size.
Result<std::string> encoded(marshal::ValueRef value, bool had_checksum, bool corners,
                            std::size_t loaded_size) {
  auto bytes = marshal::encode_marshal(value, {.checksum = had_checksum,
                                               .sequential_flag = 1,
                                               .typed_json_corners = corners,
                                               .size_hint = loaded_size});
  if (!bytes) return fail("encode settings: " + bytes.error().text());
  return std::move(*bytes);
}

// For accounts whose tree is the whole top-level value. With a tree that holds the ui section
// alone it would write a stream without the rest.
Result<std::string> encode_tree(const SettingsTree& tree, bool had_checksum,
                                std::size_t loaded_size) {
  auto value = marshal::json_to_value(tree);
  if (!value) return fail("rebuild settings: " + value.error().text());
  return encoded(value->root(), had_checksum, false, loaded_size);
}

// The ui section rebuilt as in the whole tree, where one Dict encloses it;
// nothing when the tree has none.
Result<std::optional<marshal::MarshalTree>> rebuilt_ui(const SettingsTree& tree) {
  const auto ui_json = tree.find(kUiMember);
  if (ui_json == tree.end()) return std::optional<marshal::MarshalTree>();
  // The section is converted on its own here, so the 1 stands for the Dict that would enclose it,
  // keeping the nesting depth the same as when encode_tree converts everything.
  auto rebuilt = marshal::json_to_value(*ui_json, 1);
  if (!rebuilt) return fail("rebuild settings: " + rebuilt.error().text());
  return std::optional<marshal::MarshalTree>(std::move(*rebuilt));
}

// The rest is written as the round trip would give it back.
Result<std::string> encode_with_stream(const LoadedAccount& account,
                                       const marshal::MarshalTree& stream) {
  auto ui = rebuilt_ui(account.tree);
  if (!ui) return fail(std::move(ui).error());
  // The joined tree borrows nodes from both `stream` and `ui`, so it must be encoded before `ui`
  // goes out of scope; only the finished string leaves this function.
  const BorrowingTree whole = with_ui(stream.root(), *ui ? &**ui : nullptr);
  return encoded(whole.nodes.root(), account.had_checksum, true, account.loaded_size);
}

// The stream as parts, most of them the read stream's bytes.
Result<marshal::OnePassPieces> encode_with_rest(const LoadedAccount& account,
                                                const marshal::OnePassStream& rest) {
  auto ui = rebuilt_ui(account.tree);
  if (!ui) return fail(std::move(ui).error());
  // The pieces are returned after `ui` is gone, so they must not point into it. Those made of the
  // read stream's bytes rely on `rest`, so the account has to outlive them.
  auto pieces = marshal::write_pieces_in_one_pass(rest, *ui ? &**ui : nullptr);
  if (!pieces) return fail("encode settings: " + pieces.error().text());
  return std::move(*pieces);
}

// The ui section's typed JSON as the tree of a loaded account.
Result<SettingsTree> ui_tree(const platform::Path& path, std::optional<marshal::ValueRef> ui,
                             std::size_t input_size) {
  // An object even when there is no section, so that rebuilt_ui can look for the member and simply
  // not find it.
  SettingsTree tree = JsonValue::object();
  if (ui) {
    auto ui_json = rendered(path, *ui, input_size);
    if (!ui_json) return fail(std::move(ui_json).error());
    tree[std::string(kUiMember)] = std::move(**ui_json);
  }
  return tree;
}

}  // namespace

// Used for failed writes as well, through rewritten(), which is why some texts speak of changing
// or replacing the file.
std::string open_failure_text(const platform::FileFailure& failure) {
  switch (failure.problem) {
    case platform::FileProblem::kLink:
      return "the file is a link; a file found by a search is never opened through one";
    case platform::FileProblem::kNotRegular:
      return "not a regular file";
    case platform::FileProblem::kStream:
      return "names a stream of a file, not a file";
    case platform::FileProblem::kBusy:
      return "another run of qel-probe-formations is changing this file; try again when it has "
             "finished";
    case platform::FileProblem::kReplaced:
      return "the file was replaced while it was opened";
    case platform::FileProblem::kSeveralNames:
      return "the file has other names (hard links), which replacing it would leave with the old "
             "content; nothing was written";
    case platform::FileProblem::kChanged:
      return "the file was changed by another program while it was being changed; close the game "
             "client and run again";
    case platform::FileProblem::kFolderReplaced:
      return "its folder was replaced after it was searched; nothing was changed";
    case platform::FileProblem::kForeignLink:
      return failure.link + " " + std::string(platform::kForeignLinkText);
    // Both fall through to the system's own error text. When writing, rewritten() tests for
    // kReadOnly first and gives its own wording.
    case platform::FileProblem::kReadOnly:
    case platform::FileProblem::kSystem:
      break;
  }
  return failure.os.text();
}

// Wraps the bytes as a list of one part. The span points at this function's parameter, so it is
// valid only until the call returns.
Result<void> rewrite_account(const platform::Path& account, platform::AccountFile& file,
                             std::string_view bytes) {
  return rewrite_account(account, file, std::span<const std::string_view>(&bytes, 1));
}

namespace {

// Shared by the overloads that call the file's rewrite, so that a failure reads the same whichever
// way the bytes were handed over.
Result<void> rewritten(const platform::Path& account,
                       const Expected<void, platform::FileFailure>& written) {
  if (written) return {};
  const platform::FileFailure& failure = written.error();
  return fail(platform::path_message("write", account,
                                     failure.problem == platform::FileProblem::kReadOnly
                                         ? std::string("the file is read-only")
                                         : open_failure_text(failure)));
}

}  // namespace

Result<void> rewrite_account(const platform::Path& account, platform::AccountFile& file,
                             std::span<const std::string_view> pieces) {
  return rewritten(account, file.rewrite(pieces));
}

Result<void> rewrite_account(const platform::Path& account, platform::AccountFile& file,
                             const platform::AccountFile::ContentParts& content) {
  return rewritten(account, file.rewrite(content));
}

Result<platform::AccountFile> open_account_file(const platform::Path& path,
                                                platform::Purpose purpose, platform::Links links,
                                                const std::optional<platform::FileId>& listed_in) {
  auto file = platform::AccountFile::open(path, purpose, links, listed_in);
  // The prefix is "read" whatever `purpose` is, so a file that cannot be opened for a change is
  // reported this way too.
  if (!file) return fail(platform::path_message("read", path, open_failure_text(file.error())));
  return std::move(*file);
}

// The handle stays the caller's, so that the one the account was read through can be passed on to
// save_account.
Result<LoadedAccount> read_account(const platform::Path& path, platform::AccountFile& file,
                                   TreeScope scope) {
  auto bytes = file.read_bytes();
  if (!bytes) return fail(platform::path_message("read", path, bytes.error().text()));
  return decode_account(path, std::move(*bytes), scope);
}

// The handle lives only for this call. A command that means to save must call open_account_file
// and read_account itself and keep the handle.
Result<LoadedAccount> load_account(const platform::Path& path, TreeScope scope,
                                   platform::Links links) {
  auto file = open_account_file(path, platform::Purpose::kRead, links);
  if (!file) return fail(std::move(file).error());
  return read_account(path, *file, scope);
}

Result<LoadedAccount> load_account(const platform::FoundFile& found, TreeScope scope) {
  // The folder's identity from the listing goes along, so that a file is refused when its folder
  // was replaced between the search and this call.
  auto file = open_account_file(found.path, platform::Purpose::kRead, platform::Links::kRefuse,
                                found.folder);
  if (!file) return fail(std::move(file).error());
  return read_account(found.path, *file, scope);
}

Result<LoadedAccount> decode_account(const platform::Path& path, std::string_view bytes,
                                     TreeScope scope) {
  return decode_account(path, ByteBuffer(bytes), scope);
}

Result<LoadedAccount> decode_account(const platform::Path& path, ByteBuffer bytes,
                                     TreeScope scope) {
  if (scope != TreeScope::kWholeTree) {
    const std::size_t input_size = bytes.size();
    LoadedAccount account;
    account.loaded_size = input_size;
    const bool read_only = scope == TreeScope::kUiSectionReadOnly;
    // There are three outcomes: an error, a finished read, or success holding nothing, when the
    // pass steps aside. In the last case `bytes` has only been viewed and goes on intact to the
    // tree road below.
    auto one_pass = marshal::read_in_one_pass(bytes.view(), kUiBytes, !read_only);
    if (!one_pass) return fail(platform::path_message("decode", path, one_pass.error().text()));
    if (*one_pass) {
      // The stream to save is made of the bytes read and the pass's
      // patches: they are kept with it. A stream only read needs none of
      // them, and they go before the section's typed JSON is made.
      marshal::OnePassRead& read = **one_pass;
      if (read_only) {
        // The temporary takes over the memory and frees it at the end of this statement. The
        // section is rendered afterwards, so it must not refer to these bytes.
        ByteBuffer().swap(bytes);
      } else {
        read.stream.keep_input(std::move(bytes));
      }
      // The key-text budget is the whole file's, as the tree path's.
      std::optional<marshal::ValueRef> ui;
      if (read.section) ui = read.section->root();
      auto tree = ui_tree(path, ui, input_size);
      if (!tree) return fail(std::move(tree).error());
      account.tree = std::move(*tree);
      // Read before the stream is moved into the shape below.
      account.had_checksum = read.stream.had_checksum;
      if (read_only) {
        account.shape = UiSectionReadOnly{};
      } else {
        account.shape = UiSectionWithRest{std::move(read.stream)};
      }
      return account;
    }
  }
  // The tree owns its input as a string; the buffer's memory goes for good
  // before the tree is built.
  return decode_account_tree(path, std::move(bytes).take_string(), scope);
}

Result<LoadedAccount> decode_account_tree(const platform::Path& path, std::string bytes,
                                          TreeScope scope) {
  // Taken first, because the string is moved into the decoder and its size means nothing
  // afterwards.
  const std::size_t input_size = bytes.size();
  LoadedAccount account;
  account.loaded_size = input_size;
  auto decoded = marshal::decode_marshal(std::move(bytes));
  if (!decoded) return fail(platform::path_message("decode", path, decoded.error().text()));
  account.had_checksum = decoded->had_checksum;
  const marshal::ValueRef root = decoded->tree.root();
  std::optional<marshal::ValueRef> ui;
  if (scope != TreeScope::kWholeTree && ui_section_alone(root, ui)) {
    auto tree = ui_tree(path, ui, input_size);
    if (!tree) return fail(std::move(tree).error());
    account.tree = std::move(*tree);
    // `root` and `ui` refer to nodes of this tree, so it is moved into the account only after the
    // section has been rendered.
    account.shape = UiSectionWithStream{std::move(decoded->tree)};
    return account;
  }
  // The shape is not set on this road: it keeps the variant's first alternative, WholeTree, which
  // encode_account answers by encoding the tree alone.
  auto tree = rendered(path, root, input_size);
  if (!tree) return fail(std::move(tree).error());
  account.tree = std::move(**tree);
  return account;
}

Result<std::string> encode_account(const LoadedAccount& account) {
  if (const auto* rest = std::get_if<UiSectionWithRest>(&account.shape)) {
    auto pieces = encode_with_rest(account, rest->rest);
    if (!pieces) return fail(std::move(pieces).error());
    return pieces->joined();
  }
  if (const auto* stream = std::get_if<UiSectionWithStream>(&account.shape)) {
    return encode_with_stream(account, stream->stream);
  }
  // This test must come before the fallback: such a tree holds at most the ui section, and
  // encode_tree would take it for the whole file and drop the rest.
  if (std::holds_alternative<UiSectionReadOnly>(account.shape)) {
    return fail("encode settings: the account was loaded to be read only");
  }
  return encode_tree(account.tree, account.had_checksum, account.loaded_size);
}

Result<void> save_account(const platform::Path& path, platform::AccountFile& file,
                          const LoadedAccount& account) {
  // Written from the parts, without a copy of the whole stream.
  if (const auto* rest = std::get_if<UiSectionWithRest>(&account.shape)) {
    // `pieces` must live until the rewrite returns, since the callback below holds it by
    // reference.
    auto pieces = encode_with_rest(account, rest->rest);
    if (!pieces) return fail(std::move(pieces).error());
    return rewrite_account(path, file,
                           [&pieces](const std::function<void(std::string_view)>& part) {
                             pieces->for_each_part(part);
                           });
  }
  // The other shapes are encoded completely before the file is touched, so an encoding error, that
  // of a read-only account included, returns without a write.
  auto bytes = encode_account(account);
  if (!bytes) return fail(std::move(bytes).error());
  return rewrite_account(path, file, *bytes);
}

platform::Path name_without_extension(const platform::Path& account) {
  const NativeString name = account.filename().native();
  const auto dot = name.rfind(static_cast<NativeChar>('.'));
  // "core_user_1.dat" gives "core_user_1" and "a.b.dat" gives "a.b", while ".dat" and a name
  // without a dot are returned whole.
  if (dot == NativeString::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// "core_user_12.dat" gives "12", and "core_user_.dat" gives an empty text, not nothing. Final dots
// have to go before the extension is cut: on Windows "core_user_1.dat." would otherwise lose only
// its last dot and give "1.dat".
std::optional<std::string> account_id(const platform::Path& account) {
  // The name of the file the path reaches (Windows: without final dots).
  auto stem = platform::to_utf8(name_without_extension(platform::file_name_as_reached(account)));
  if (!stem || !stem->starts_with(kAccountFilePrefix)) return std::nullopt;
  return stem->substr(kAccountFilePrefix.size());
}

}  // namespace qpf::settings
