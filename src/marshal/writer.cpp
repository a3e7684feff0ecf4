#include "marshal/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "marshal/codec.hpp"
#include "marshal/long_integer.hpp"
#include "marshal/tags.hpp"

namespace qpf::marshal {
namespace {

using namespace tags;

// The most bytes a node writes besides its text: a tag, then for a text or
// a count an escaped length (0xFF and an i32), for an Instance its class
// name's tag and length, for an Int64 eight bytes. Checking for this much
// room once per node lets the node's bytes go in with plain stores.
constexpr std::size_t kMaxFixedPart = 16;

// The room a text of `size` bytes takes: none when it is too long for the
// format, as such a text is not copied (the stream is refused whole).
std::size_t text_room(std::uint32_t size) { return size <= INT32_MAX ? size : 0; }

// Little-endian `value` at `p`; the pointer past it.
template <typename T>
char* put_le(char* p, T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<char>(bits & 0xFF);
    if constexpr (sizeof(T) > 1) bits = static_cast<decltype(bits)>(bits >> 8);
  }
  return p + sizeof(T);
}

char* put_byte(char* p, std::uint8_t b) {
  *p = static_cast<char>(b);
  return p + 1;
}

char* put_bytes(char* p, const char* data, std::size_t n) {
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

// Where the writer's bytes go: one string whose room is reserved up front
// from the caller's hint and taken into use a chunk at a time, so that
// memory is touched only as far as the stream goes (a string's size is
// zero-filled when it grows). A writer asks for room, stores through the
// pointer it gets and hands back the pointer past what it stored.
class Output {
 public:
  // A value read from a stream of `expected` bytes is written somewhat
  // longer when that stream referred back to shared values, each of which is
  // now written out in full, or when an edit added to it: the room reserved
  // has an eighth to spare, which costs nothing until it is used.
  explicit Output(std::size_t expected) { data_.reserve(expected + expected / 8 + 4096); }

  // At least `n` bytes of room at the returned pointer.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) extend(n);
    return at_;
  }
  void advance_to(char* p) { at_ = p; }

  std::size_t size() const { return static_cast<std::size_t>(at_ - data_.data()); }
  std::string_view written() const { return std::string_view(data_.data(), size()); }
  char* at(std::size_t offset) { return data_.data() + offset; }

  std::string take() {
    data_.resize(size());
    return std::move(data_);
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{256} << 10;

  // Takes `n` bytes and a chunk more into use; the reserved room doubles
  // when the stream outgrows it.
  void extend(std::size_t n) {
    const std::size_t used = data_.empty() ? 0 : size();
    if (used + n > data_.capacity()) {
      data_.resize(used);  // only what is written is copied
      data_.reserve(std::max(data_.capacity() * 2, used + n + kChunk));
    }
    data_.resize(std::min(used + n + kChunk, data_.capacity()));
    at_ = data_.data() + used;
    end_ = data_.data() + data_.size();
  }

  std::string data_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// Writes a value tree depth first, one switch on each node's kind.
//
// Levels: the value handed to `write` stands at `first_level`; the children
// of a container stand one level below it; the header tuple of a Reduce is
// a level of its own between the record and its callable, args and state. A
// value standing deeper than level kMaxDepth fails the write. Scalars are
// written in their container's loop, so the level is checked once for a run
// of children.
class Writer {
 public:
  Writer(std::size_t expected, bool typed_json_corners)
      : out_(expected), typed_json_corners_(typed_json_corners) {}

  // False when the value nests deeper than the limit.
  [[nodiscard]] bool write(const Node& node, std::uint32_t first_level) {
    if (first_level > static_cast<std::uint32_t>(kMaxDepth)) return false;
    return value(node, first_level);
  }
  // A length or count of 2^31 or more was met; the format cannot hold it.
  [[nodiscard]] bool oversize() const { return oversize_; }
  Output& out() { return out_; }

 private:
  static bool fits(std::uint32_t level) { return level <= static_cast<std::uint32_t>(kMaxDepth); }

  // `node` stands at `level`, which the caller has checked.
  bool value(const Node& node, std::uint32_t level) {
    if (!is_compound(node.kind)) {
      scalar(node);
      return true;
    }
    return container(node, level);
  }

  // Values standing at `level`, in order.
  bool values(const Node* first, std::size_t count, std::uint32_t level) {
    if (count == 0) return true;
    if (!fits(level)) return false;
    for (const Node* n = first; n != first + count; ++n) {
      if (!value(*n, level)) return false;
    }
    return true;
  }

  void scalar(const Node& node);
  bool container(const Node& node, std::uint32_t level);
  bool reduce(const Node& node, std::uint32_t level);

  // An escaped length: one byte below 255, else 0xFF and an i32.
  char* length(char* p, std::size_t n) {
    if (n < 0xFF) return put_byte(p, static_cast<std::uint8_t>(n));
    if (n > static_cast<std::size_t>(INT32_MAX)) oversize_ = true;
    return put_le(put_byte(p, 0xFF), static_cast<std::int32_t>(n));
  }
  // A length and the bytes. Bytes too many for the format are left out: the
  // stream is refused whole.
  char* sized(char* p, const char* data, std::size_t n) {
    p = length(p, n);
    return oversize_ ? p : put_bytes(p, data, n);
  }
  // STR_EMPTY, STR_CHAR and the byte, or BUFFER and a sized run.
  char* byte_string(char* p, const char* data, std::size_t n) {
    if (n == 0) return put_byte(p, kStrEmpty);
    if (n == 1) return put_byte(put_byte(p, kStrChar), static_cast<std::uint8_t>(data[0]));
    return sized(put_byte(p, kBuffer), data, n);
  }

  Output out_;
  bool typed_json_corners_;
  bool oversize_ = false;
};

void Writer::scalar(const Node& node) {
  char* p = out_.room(kMaxFixedPart + text_room(node.size));
  switch (node.kind) {
    case Kind::kNone:
      p = put_byte(p, kNone);
      break;
    case Kind::kBool:
      p = put_byte(p, node.integer != 0 ? kTrue : kFalse);
      break;
    case Kind::kInt: {
      // The shortest integer form.
      const std::int64_t v = node.integer;
      if (v >= -1 && v <= 1) {
        p = put_byte(p, v == -1 ? kIntMinus1 : v == 0 ? kInt0 : kInt1);
      } else if (v >= INT8_MIN && v <= INT8_MAX) {
        p = put_le(put_byte(p, kInt8), static_cast<std::int8_t>(v));
      } else if (v >= INT16_MIN && v <= INT16_MAX) {
        p = put_le(put_byte(p, kInt16), static_cast<std::int16_t>(v));
      } else if (v >= INT32_MIN && v <= INT32_MAX) {
        p = put_le(put_byte(p, kInt32), static_cast<std::int32_t>(v));
      } else {
        p = put_le(put_byte(p, kInt64), v);
      }
      break;
    }
    case Kind::kLong: {
      const std::string_view bytes = shortest_long_bytes({node.text, node.size});
      p = sized(put_byte(p, kLong), bytes.data(), bytes.size());
      break;
    }
    case Kind::kFloat: {
      double v = node.number;
      // Typed JSON has one NaN, "float:nan", which comes back as the quiet one.
      if (typed_json_corners_ && std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
      if (v == 0.0) {
        p = put_byte(p, kFloat0);  // +0.0 and -0.0; NaN compares unequal
      } else {
        p = put_le(put_byte(p, kFloat), std::bit_cast<std::uint64_t>(v));
      }
      break;
    }
    case Kind::kBytes:
      p = byte_string(p, node.text, node.size);
      break;
    case Kind::kUtf8:
      if (node.size == 0) {
        p = put_byte(p, kUnicode0);
      } else {
        p = sized(put_byte(p, kUtf8), node.text, node.size);
      }
      break;
    case Kind::kGlobal:
      p = sized(put_byte(p, kGlobal), node.text, node.size);
      break;
    default:
      break;  // containers: see `container`
  }
  out_.advance_to(p);
}

bool Writer::container(const Node& node, std::uint32_t level) {
  const Node* children = node.children;
  const std::uint32_t n = node.size;
  const std::uint32_t below = level + 1;
  switch (node.kind) {
    case Kind::kTuple: {
      // A tag of its own for up to two elements, else a counted tuple.
      char* p = out_.room(kMaxFixedPart);
      if (n == 0) {
        p = put_byte(p, kTuple0);
      } else if (n == 1) {
        p = put_byte(p, kTuple1);
      } else if (n == 2) {
        p = put_byte(p, kTuple2);
      } else {
        p = length(put_byte(p, kTuple), n);
      }
      out_.advance_to(p);
      return values(children, n, below);
    }
    case Kind::kList: {
      char* p = out_.room(kMaxFixedPart);
      if (n == 0) {
        p = put_byte(p, kList0);
      } else if (n == 1) {
        p = put_byte(p, kList1);
      } else {
        p = length(put_byte(p, kList), n);
      }
      out_.advance_to(p);
      return values(children, n, below);
    }
    case Kind::kDict: {
      out_.advance_to(length(put_byte(out_.room(kMaxFixedPart), kDict), n));
      if (n == 0) return true;
      if (!fits(below)) return false;
      // Each pair's value first, then its key.
      for (const Node* pair = children; pair != children + 2 * std::size_t{n}; pair += 2) {
        if (!value(pair[1], below) || !value(pair[0], below)) return false;
      }
      return true;
    }
    case Kind::kInstance: {
      // The class name is a byte string inside the record, not a level of
      // its own.
      const Node& class_name = children[0];
      char* p = out_.room(kMaxFixedPart + text_room(class_name.size));
      p = byte_string(put_byte(p, kInstance), class_name.text, class_name.size);
      out_.advance_to(p);
      return values(&children[1], 1, below);
    }
    case Kind::kCallback:
      out_.advance_to(put_byte(out_.room(kMaxFixedPart), kCallback));
      return values(&children[0], 1, below);
    case Kind::kReduce:
      return reduce(node, level);
    default:
      return true;  // scalars: see `scalar`
  }
}

// The header tuple holds args (and callable without newobj) and the state if
// present; then the list items and the dict items (key first), each run
// ended by MARK.
bool Writer::reduce(const Node& node, std::uint32_t level) {
  // The header tuple is one level deeper than the record, like a nested
  // Tuple, and what it holds one deeper again.
  const std::uint32_t header = level + 1;
  if (!fits(header) || !fits(header + 1)) return false;
  const Node* children = node.children;
  const bool newobj = (node.flags & kNewObjFlag) != 0;
  bool has_state = (node.flags & kHasStateFlag) != 0;
  // Typed JSON writes a state holding None as "state": null, which comes
  // back as no state.
  if (typed_json_corners_ && has_state && children[2].kind == Kind::kNone) has_state = false;
  const std::size_t size = (newobj ? 1 : 2) + (has_state ? 1 : 0);

  char* p = out_.room(kMaxFixedPart);
  p = put_byte(p, newobj ? kNewObj : kReduce);
  p = put_byte(p, size == 1 ? kTuple1 : size == 2 ? kTuple2 : kTuple);
  if (size == 3) p = length(p, 3);
  out_.advance_to(p);
  if (!newobj && !value(children[0], header + 1)) return false;
  if (!value(children[1], header + 1)) return false;
  if (has_state && !value(children[2], header + 1)) return false;

  const Node& list_items = children[3];
  if (!values(list_items.children, list_items.size, header)) return false;
  out_.advance_to(put_byte(out_.room(1), kMark));
  const Node& dict_items = children[4];
  if (dict_items.size != 0 && !fits(header)) return false;
  const Node* pairs = dict_items.children;
  for (const Node* pair = pairs; pair != pairs + 2 * std::size_t{dict_items.size}; pair += 2) {
    if (!value(pair[0], header) || !value(pair[1], header)) return false;
  }
  out_.advance_to(put_byte(out_.room(1), kMark));
  return true;
}

}  // namespace

Expected<std::string, MarshalError> encode_marshal(ValueRef value, EncodeOptions options) {
  Writer writer(options.size_hint, options.typed_json_corners);
  Output& out = writer.out();

  // The header, then the checksum block's tag and four bytes that are filled
  // in once the value is written.
  char* p = out.room(kMaxFixedPart);
  if (options.sequential_flag != 0) {
    p = put_byte(put_byte(p, 0x7D), options.sequential_flag);
  } else {
    p = put_le(put_byte(p, 0x7E), std::int32_t{0});
  }
  std::size_t checksum_at = 0;
  if (options.checksum) {
    p = put_byte(p, kCrcCheck);
    checksum_at = static_cast<std::size_t>(p - out.at(0));
    p = put_le(p, std::uint32_t{0});
  }
  out.advance_to(p);

  // The reader counts a checksum block as a level of its own, so the value
  // inside one starts a level deeper.
  if (!writer.write(value.node(), options.checksum ? 2 : 1)) {
    return Unexpected(MarshalError::too_deep());
  }
  if (writer.oversize()) {
    return Unexpected(MarshalError::invalid_stream("a length or count of 2^31 or more"));
  }
  if (options.checksum) {
    const std::uint32_t sum = adler32(out.written().substr(checksum_at + 4));
    put_le(out.at(checksum_at), sum);
  }
  return out.take();
}

}  // namespace qpf::marshal
