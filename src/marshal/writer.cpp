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

#include "marshal/adler32.hpp"
#include "marshal/depth_limit.hpp"
#include "marshal/emit.hpp"
#include "marshal/tags.hpp"

namespace qpf::marshal {
namespace {

using namespace tags;
using emit::kMaxFixedPart;
using emit::put_byte;
using emit::put_le;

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
      : emit_(expected), typed_json_corners_(typed_json_corners) {}

  // False when the value nests deeper than the limit.
  [[nodiscard]] bool write(const Node& node, std::uint32_t first_level) {
    if (first_level > static_cast<std::uint32_t>(kMaxDepth)) return false;
    return value(node, first_level);
  }
  [[nodiscard]] bool oversize() const { return emit_.oversize(); }
  emit::Output& out() { return emit_.out(); }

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

  emit::Emitter emit_;
  bool typed_json_corners_;
};

void Writer::scalar(const Node& node) {
  const std::string_view text(node.text, node.size);
  switch (node.kind) {
    case Kind::kNone:
      emit_.none();
      break;
    case Kind::kBool:
      emit_.boolean(node.integer != 0);
      break;
    case Kind::kInt:
      emit_.integer(node.integer);
      break;
    case Kind::kLong:
      emit_.long_integer(text);
      break;
    case Kind::kFloat:
      emit_.floating(node.number, typed_json_corners_);
      break;
    case Kind::kBytes:
      emit_.bytes(text);
      break;
    case Kind::kUtf8:
      emit_.utf8(text);
      break;
    case Kind::kGlobal:
      emit_.global(text);
      break;
    default:
      break;  // containers: see `container`
  }
}

bool Writer::container(const Node& node, std::uint32_t level) {
  const Node* children = node.children;
  const std::uint32_t n = node.size;
  const std::uint32_t below = level + 1;
  switch (node.kind) {
    case Kind::kTuple:
      emit_.tuple_header(n);
      return values(children, n, below);
    case Kind::kList:
      emit_.list_header(n);
      return values(children, n, below);
    case Kind::kDict: {
      emit_.dict_header(n);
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
      const Node& class_name = children[record::kInstanceClass];
      emit_.instance_header({class_name.text, class_name.size});
      return values(&children[record::kInstanceState], 1, below);
    }
    case Kind::kCallback:
      emit_.callback_header();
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
  if (typed_json_corners_ && has_state && children[record::kState].kind == Kind::kNone) {
    has_state = false;
  }
  emit_.reduce_header(newobj, (newobj ? 1 : 2) + (has_state ? 1 : 0));
  if (!newobj && !value(children[record::kCallable], header + 1)) return false;
  if (!value(children[record::kArgs], header + 1)) return false;
  if (has_state && !value(children[record::kState], header + 1)) return false;

  const Node& list_items = children[record::kListItems];
  if (!values(list_items.children, list_items.size, header)) return false;
  emit_.mark();
  const Node& dict_items = children[record::kDictItems];
  if (dict_items.size != 0 && !fits(header)) return false;
  const Node* pairs = dict_items.children;
  for (const Node* pair = pairs; pair != pairs + 2 * std::size_t{dict_items.size}; pair += 2) {
    if (!value(pair[0], header) || !value(pair[1], header)) return false;
  }
  emit_.mark();
  return true;
}

}  // namespace

MarshalError oversize_error() {
  return MarshalError::invalid_stream("a length or count of 2^31 or more");
}

Expected<std::string, MarshalError> encode_marshal(ValueRef value, EncodeOptions options) {
  Writer writer(options.size_hint, options.typed_json_corners);
  emit::Output& out = writer.out();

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
    return Unexpected(oversize_error());
  }
  if (options.checksum) {
    const std::uint32_t sum = adler32(out.written().substr(checksum_at + 4));
    put_le(out.at(checksum_at), sum);
  }
  return out.take();
}

}  // namespace qpf::marshal

namespace qpf::marshal {

Expected<std::string, MarshalError> encode_value_at(ValueRef value, std::uint32_t level,
                                                    bool typed_json_corners,
                                                    std::size_t size_hint) {
  Writer writer(size_hint, typed_json_corners);
  if (!writer.write(value.node(), level)) return Unexpected(MarshalError::too_deep());
  if (writer.oversize()) return Unexpected(oversize_error());
  return writer.out().take();
}

}  // namespace qpf::marshal
