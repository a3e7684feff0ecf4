#pragma once

// Rewriting a stream whose top-level value is a Dict, one section of which
// is edited, in one pass: everything is transcoded value by value into the
// writer's normal form as it is read (what encode_marshal would write for
// the decoded value with typed_json_corners), kept as the bytes read and
// what differs from them, and only the section is read into a tree; saving
// writes the section's new bytes in its place and the checksum over the
// result. No tree of the whole stream, and no copy of it, is built.
//
// The pass gives the stream's own error where the stream has one (the one
// decode_marshal gives), and steps aside (no result, no error) wherever its
// bytes might differ from those of the whole stream's tree path, which the
// caller then takes:
//   - the top-level value is not a Dict, or its keys are not distinct
//     scalars, or the section is there and is not a Dict;
//   - a Dict outside the section has keys that are not distinct scalars (a
//     key clash: the typed JSON of the whole tree keeps one of the pairs);
//   - the section refers to a shared value stored before it began (the
//     section is read into its tree alone) -- this includes a section that
//     is itself a reference;
//   - a Reduce whose payload tuple came by reference, or whose payload, or an
//     Instance whose class name, holds a shared value (their bytes are
//     rewritten in place, under the slot's recorded bytes);
//   - a value outside the section nests deeper than the writer may write it
//     (the reader counts a checksum block where it stands, the writer at the
//     top), or holds a length the format cannot hold.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"
#include "marshal/error.hpp"
#include "marshal/tree.hpp"

namespace qpf::marshal {

// The stream in the writer's normal form, the section's value to be
// written anew. Its bytes are not held whole: most of them are the read
// stream's own, and it keeps only the spots where the written bytes differ
// (a tag's flags, a shorter integer or length, another text form, a shared
// value written again, ...). The written stream is a program of steps, each
// a run of the read bytes or bytes of its own, with a mark every so many
// steps so that any stretch of it can be found without reading it from the
// start.
struct OnePassStream {
  // The steps, each an unsigned LEB128 number (n << 2 | step):
  //   kCopy: the next n read bytes; kPatch: the n bytes that follow;
  //   kReplace: the n bytes that follow, in place of the next n read bytes;
  //   kSeek: the read bytes go on from n.
  static constexpr unsigned kCopy = 0;
  static constexpr unsigned kPatch = 1;
  static constexpr unsigned kSeek = 2;
  static constexpr unsigned kReplace = 3;
  std::string program;
  // Where the written stream stands at a step, and the read byte next.
  struct Mark {
    std::size_t at = 0;
    std::size_t step = 0;
    std::size_t next_read = 0;
  };
  std::vector<Mark> marks;  // the first at the start
  std::size_t size = 0;     // of the written stream, from the top-level Dict

  bool had_checksum = false;
  // The Dict's count, where it stands, how many bytes it takes.
  std::size_t count = 0;
  std::size_t count_at = 0;
  std::size_t count_size = 0;
  // The section's value in the written stream; when the Dict has no such
  // key, both stand at its end, where a new pair goes.
  bool has_section = false;
  std::size_t section_begin = 0;
  std::size_t section_end = 0;
  // The key's bytes, written after a section that is added.
  std::string key_bytes;

  // The read stream the runs refer to: the caller's, which must outlive
  // this and stay as it is, until it is handed over by keep_input.
  [[nodiscard]] std::string_view input() const { return owns_input_ ? kept_.view() : input_; }
  void refer_to(std::string_view input) {
    input_ = input;
    owns_input_ = false;
  }
  // Takes over the read stream's bytes (the same bytes as those read).
  void keep_input(ByteBuffer bytes) {
    kept_ = std::move(bytes);
    owns_input_ = true;
  }
  // Each part of the written bytes in [from, to), in order, to `part`.
  void for_each_part(std::size_t from, std::size_t to,
                     const std::function<void(std::string_view)>& part) const;

 private:
  std::string_view input_;
  ByteBuffer kept_;
  bool owns_input_ = false;
};

struct OnePassRead {
  OnePassStream stream;
  // The section's value, with texts of its own; none when the Dict has no
  // such key.
  std::optional<MarshalTree> section;
  std::size_t end_offset = 0;
};

// Reads `stream`; `section_key` is the Bytes key of the section. Nothing
// (and no error) for a case that is not the pass's to write (above). The
// result's `stream` refers to `stream`'s bytes (OnePassStream::input) until
// they are handed to it with keep_input. Without
// `keep_stream` the stream is only checked and its bytes are not kept (the
// result's `stream` cannot be written); a key that comes by reference is
// then a case for the tree path too.
[[nodiscard]] Expected<std::optional<OnePassRead>, MarshalError> read_in_one_pass(
    std::string_view stream, std::string_view section_key, bool keep_stream = true);

// The whole stream write_in_one_pass gives, as the parts it is made of:
// most of them ranges of the read stream's bytes (OnePassStream::input),
// which must outlive it and stay as they are; the rest its own.
class OnePassPieces {
 public:
  OnePassPieces(const OnePassStream& stream, std::string head, std::string value, std::string count,
                bool with_section)
      : stream_(&stream),
        head_(std::move(head)),
        value_(std::move(value)),
        count_(std::move(count)),
        with_section_(with_section) {}

  // The parts in their order, none of them empty.
  [[nodiscard]] std::vector<std::string_view> pieces() const;
  // Each part in its order to `part`, without gathering them first.
  void for_each_part(const std::function<void(std::string_view)>& part) const;
  // The parts joined.
  [[nodiscard]] std::string joined() const;

  // The head: 7D 01 and the checksum block.
  std::string& head() { return head_; }

 private:
  const OnePassStream* stream_;
  std::string head_;
  std::string value_;
  std::string count_;
  bool with_section_;
};

// The whole stream: 7D 01, a checksum block when the read stream had one,
// the Dict with `section`'s bytes for its section (added as the last pair
// when it had none; the read bytes kept when `section` is null), the
// checksum taken over the parts. Errors as encode_marshal's for the section.
[[nodiscard]] Expected<OnePassPieces, MarshalError> write_pieces_in_one_pass(
    const OnePassStream& stream, const MarshalTree* section);

// The same stream in one buffer.
[[nodiscard]] Expected<std::string, MarshalError> write_in_one_pass(const OnePassStream& stream,
                                                                    const MarshalTree* section);

}  // namespace qpf::marshal
