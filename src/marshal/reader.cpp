#include "marshal/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "marshal/codec.hpp"
#include "marshal/string_table.hpp"
#include "marshal/tags.hpp"

namespace qpf::marshal {
namespace {

using namespace tags;

// A reference shares its object within the tree, but whatever is made of the
// tree (its typed JSON, the value rebuilt from that, the stream written) holds
// a copy for each reference, so a short stream whose references nest could
// ask for exponentially many nodes. The copies a decode stands for are bounded
// by this many nodes per input byte, with a floor for small inputs that still
// use references generously.
constexpr std::size_t kCopyNodesPerByte = 2;
constexpr std::size_t kCopyNodesFloor = std::size_t{1} << 20;

// A container of up to this many elements is read straight into its place in
// the tree, which is taken when its count is read; a larger one is gathered
// as its elements arrive, so that a count never sizes more than this much
// memory before the elements it claims are there.
constexpr std::size_t kInPlaceElements = 256;

// The tree's arena is sized up front for about this many bytes per input
// byte (settings files hold mostly small values of a few bytes each).
constexpr std::size_t kTreeBytesPerInputByte = 2;

// Size and height of a finished value, counted once when it is stored as a
// shared object so that each reference to it can be charged up front.
struct Extent {
  std::size_t nodes = 0;
  std::size_t height = 0;
};

Extent combine(Extent a, Extent b) { return {a.nodes + b.nodes, std::max(a.height, b.height)}; }

// Counted over the value as if every shared part were a copy of its own, as
// the value model of one owner per value would hold it.
Extent extent_of(const Node& node) {
  Extent children;
  std::size_t n = 0;
  switch (node.kind) {
    case Kind::kTuple:
    case Kind::kList:
      n = node.size;
      break;
    case Kind::kDict:
      n = 2 * std::size_t{node.size};
      break;
    case Kind::kInstance:
      // The class name is a field of the record, not a value of its own.
      children = extent_of(node.children[1]);
      break;
    case Kind::kCallback:
      n = 1;
      break;
    case Kind::kReduce: {
      children = combine(extent_of(node.children[0]), extent_of(node.children[1]));
      if (node.flags & kHasStateFlag) children = combine(children, extent_of(node.children[2]));
      // The item runs are fields of the record too: only their elements count.
      const Extent list = extent_of(node.children[3]);
      const Extent dict = extent_of(node.children[4]);
      children = combine(children, {list.nodes - 1, list.height - 1});
      children = combine(children, {dict.nodes - 1, dict.height - 1});
      break;
    }
    default:
      break;
  }
  for (std::size_t i = 0; i < n; ++i) children = combine(children, extent_of(node.children[i]));
  return {children.nodes + 1, children.height + 1};
}

// Adler-32 of the input from a mark to its end. A mapped stream verifies
// every CRC_CHECK over such a range; marks only move forward, so the sums are
// slid from one mark to the next instead of being recomputed each time.
class SuffixChecksum {
 public:
  explicit SuffixChecksum(std::string_view input) : input_(input) {}

  std::uint32_t from(std::size_t mark) {
    if (!computed_ || mark < mark_) {
      const std::uint32_t sum = adler32(input_.substr(mark));
      a_ = sum & 0xFFFF;
      b_ = sum >> 16;
      mark_ = mark;
      computed_ = true;
    }
    for (; mark_ < mark; ++mark_) {
      // Dropping the first byte x of a range of length L: a -= x, b -= L*x + 1.
      const std::uint64_t x = static_cast<unsigned char>(input_[mark_]);
      const std::uint64_t length = input_.size() - mark_;
      a_ = static_cast<std::uint32_t>((a_ + kMod - x) % kMod);
      b_ = static_cast<std::uint32_t>((b_ + kMod * 2 - (length % kMod * x + 1) % kMod) % kMod);
    }
    return (b_ << 16) | a_;
  }

 private:
  static constexpr std::uint64_t kMod = 65521;
  std::string_view input_;
  std::size_t mark_ = 0;
  std::uint32_t a_ = 1;
  std::uint32_t b_ = 0;
  bool computed_ = false;
};

class Reader {
 public:
  // `input_size` is the size of `input`.
  Reader(std::string input, std::size_t input_size)
      : builder_(std::move(input), input_size * kTreeBytesPerInputByte + 4096),
        input_(builder_.input()),
        data_(reinterpret_cast<const unsigned char*>(input_.data())),
        limit_(input_.size()),
        copy_budget_(std::max(kCopyNodesFloor, input_.size() * kCopyNodesPerByte)),
        suffix_(input_) {}

  Expected<DecodedStream, MarshalError> decode();

 private:
  // Every reader operation returns false after recording the error here.
  bool fail(MarshalError error) {
    error_ = std::move(error);
    return false;
  }
  bool eof() { return fail(MarshalError::unexpected_eof()); }
  bool invalid(std::string detail) { return fail(MarshalError::invalid_stream(std::move(detail))); }

  std::size_t remaining() const { return limit_ - pos_; }

  bool read_header();
  bool read_map();
  bool read_value(Node& out);
  bool read_nested(Node& out);
  bool read_element(Node& out);
  bool push_nested();
  bool read_typed(std::uint8_t type, bool shared, Node& out);

  template <typename T>
  bool read_fixed(T& out);
  bool read_length(std::int32_t& out);
  bool read_bytes(std::size_t n, std::string_view& out);
  bool read_sized(const char* negative_detail, std::int64_t& n);
  bool read_text(Kind kind, const char* negative_detail, Node& out);

  bool read_byte_string(bool shared, Node& out);
  bool read_global(bool shared, Node& out);
  bool read_long(bool shared, Node& out);
  bool read_str_short(Node& out);
  bool read_str_table(Node& out);
  bool read_unicode(Node& out);
  bool read_unicode1(Node& out);
  bool read_utf8(Node& out);

  bool read_sequence(Kind kind, const char* negative_detail, bool shared, Node& out);
  bool read_fixed_sequence(Kind kind, std::size_t n, bool shared, Node& out);
  bool read_dict(bool shared, Node& out);
  bool claim_room(std::size_t n, std::size_t bytes_each);
  bool read_instance(bool shared, Node& out);
  bool read_callback(Node& out);
  bool read_reduce(bool newobj, bool shared, Node& out);
  bool read_reduce_items(bool pairs, Node& out);
  bool at_mark(bool& found);
  bool read_reference(Node& out);
  bool read_crc_check(Node& out);

  bool reserve_slot(std::optional<std::size_t>& slot, bool shared);
  bool store_slot(const std::optional<std::size_t>& slot, const Node& value);
  bool charge_copy(std::size_t nodes);
  bool verify_checksum(std::size_t range_end);

  ValueBuilder builder_;
  std::string_view input_;
  const unsigned char* data_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  bool sequential_ = false;

  std::vector<Node> slots_;
  std::vector<Extent> slot_extents_;
  std::vector<std::int32_t> map_;
  std::size_t map_cursor_ = 0;
  std::uint32_t depth_ = 0;
  std::size_t outstanding_ = 0;  // bytes still due to claimed container elements

  bool crc_seen_ = false;
  std::uint32_t crc_expected_ = 0;
  std::size_t crc_mark_ = 0;

  std::size_t copy_budget_;
  SuffixChecksum suffix_;
  MarshalError error_ = MarshalError::unexpected_eof();
};

std::uint32_t load_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t load_u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4))
                                                       << 32;
}

Expected<DecodedStream, MarshalError> Reader::decode() {
  if (!read_header()) return Unexpected(std::move(error_));
  depth_ = 1;
  Node root;
  if (!read_value(root)) return Unexpected(std::move(error_));
  if (crc_seen_ && sequential_ && !verify_checksum(std::min(input_.size(), pos_))) {
    return Unexpected(std::move(error_));
  }
  DecodedStream result;
  result.end_offset = pos_;
  result.had_checksum = crc_seen_;
  // The slots and the map go before the tree is handed out.
  std::vector<Node>().swap(slots_);
  result.tree = builder_.finish(root);
  return result;
}

bool Reader::read_header() {
  if (input_.empty()) return eof();
  if (data_[0] == 0x7D) {
    if (input_.size() < 2) return eof();
    pos_ = 2;
    if (data_[1] != 0) {
      sequential_ = true;
      return true;
    }
  } else if (data_[0] == 0x7E) {
    pos_ = 1;
  } else {
    return invalid("missing marshal signature");
  }
  return read_map();
}

bool Reader::read_map() {
  std::int32_t count = 0;
  if (!read_fixed(count)) return false;
  if (count < 0) return invalid("negative mapcount");
  if (count == 0) return true;
  const std::size_t map_bytes = std::size_t{4} * static_cast<std::size_t>(count);
  if (input_.size() - pos_ < map_bytes) return invalid("truncated shared-object map");
  const std::size_t map_start = input_.size() - map_bytes;
  map_.resize(static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < map_.size(); ++k) {
    const auto entry = static_cast<std::int32_t>(load_u32(data_ + map_start + 4 * k));
    if (entry < 1 || entry > count) return invalid("bogus shared-object map entry");
    map_[k] = entry;
  }
  limit_ = map_start;
  slots_.resize(map_.size());
  slot_extents_.assign(map_.size(), Extent{1, 1});
  return true;
}

template <typename T>
bool Reader::read_fixed(T& out) {
  if (remaining() < sizeof(T)) return eof();
  const unsigned char* p = data_ + pos_;
  pos_ += sizeof(T);
  if constexpr (sizeof(T) == 1) {
    out = static_cast<T>(p[0]);
  } else if constexpr (sizeof(T) == 2) {
    out = static_cast<T>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
  } else if constexpr (sizeof(T) == 4) {
    out = static_cast<T>(load_u32(p));
  } else {
    out = static_cast<T>(load_u64(p));
  }
  return true;
}

bool Reader::read_length(std::int32_t& out) {
  std::uint8_t first = 0;
  if (!read_fixed(first)) return false;
  if (first != 0xFF) {
    out = first;
    return true;
  }
  return read_fixed(out);
}

// The next n bytes, as a view into the input.
bool Reader::read_bytes(std::size_t n, std::string_view& out) {
  if (remaining() < n) return eof();
  out = input_.substr(pos_, n);
  pos_ += n;
  return true;
}

// An escaped length that must not be negative.
bool Reader::read_sized(const char* negative_detail, std::int64_t& n) {
  std::int32_t length = 0;
  if (!read_length(length)) return false;
  if (length < 0) return invalid(negative_detail);
  n = length;
  return true;
}

// An escaped length and that many bytes, viewed where they stand.
bool Reader::read_text(Kind kind, const char* negative_detail, Node& out) {
  std::int64_t n = 0;
  std::string_view text;
  if (!read_sized(negative_detail, n) || !read_bytes(static_cast<std::size_t>(n), text)) {
    return false;
  }
  out = ValueBuilder::text_view(kind, text);
  return true;
}

bool Reader::read_nested(Node& out) {
  if (++depth_ > static_cast<std::uint32_t>(kMaxDepth)) return fail(MarshalError::too_deep());
  if (!read_value(out)) return false;
  --depth_;
  return true;
}

// A nested value as the element of a container: the scalars that most
// elements are, read here without a nested call, exactly as read_typed reads
// them (their shared flag reserves nothing); anything else, or too little
// input for the scalar, goes the general way, which also gives the error.
bool Reader::read_element(Node& out) {
  if (pos_ < limit_ && depth_ < static_cast<std::uint32_t>(kMaxDepth)) {
    const unsigned char* p = data_ + pos_;
    const std::size_t left = limit_ - pos_;
    switch (p[0] & kTypeMask) {
      case kNone:
        out = ValueBuilder::none();
        pos_ += 1;
        return true;
      case kTrue:
      case kFalse:
        out = ValueBuilder::boolean((p[0] & kTypeMask) == kTrue);
        pos_ += 1;
        return true;
      case kIntMinus1:
      case kInt0:
      case kInt1:
        out = ValueBuilder::integer(std::int64_t{p[0] & kTypeMask} - kInt0);
        pos_ += 1;
        return true;
      case kInt8:
        if (left < 2) break;
        out = ValueBuilder::integer(static_cast<std::int8_t>(p[1]));
        pos_ += 2;
        return true;
      case kInt16:
        if (left < 3) break;
        out = ValueBuilder::integer(static_cast<std::int16_t>(p[1] | p[2] << 8));
        pos_ += 3;
        return true;
      case kInt32:
        if (left < 5) break;
        out = ValueBuilder::integer(static_cast<std::int32_t>(load_u32(p + 1)));
        pos_ += 5;
        return true;
      case kInt64:
        if (left < 9) break;
        out = ValueBuilder::integer(static_cast<std::int64_t>(load_u64(p + 1)));
        pos_ += 9;
        return true;
      case kFloat:
        if (left < 9) break;
        out = ValueBuilder::floating(std::bit_cast<double>(load_u64(p + 1)));
        pos_ += 9;
        return true;
      case kFloat0:
        out = ValueBuilder::floating(0.0);
        pos_ += 1;
        return true;
      case kStrShort:
        if (left < 2 || left - 2 < p[1]) break;
        out = ValueBuilder::text_view(Kind::kBytes, input_.substr(pos_ + 2, p[1]));
        pos_ += 2 + std::size_t{p[1]};
        return true;
      case kStr:
      case kBuffer:
        // A shared one takes a slot; a long one has a four-byte length.
        if ((p[0] & kSharedFlag) != 0 || left < 2 || p[1] == 0xFF || left - 2 < p[1]) break;
        out = ValueBuilder::text_view(Kind::kBytes, input_.substr(pos_ + 2, p[1]));
        pos_ += 2 + std::size_t{p[1]};
        return true;
      case kUtf8: {
        if (left < 2 || p[1] == 0xFF || left - 2 < p[1]) break;
        const std::string_view text = input_.substr(pos_ + 2, p[1]);
        if (!text::is_valid_utf8(text)) break;
        out = ValueBuilder::text_view(Kind::kUtf8, text);
        pos_ += 2 + std::size_t{p[1]};
        return true;
      }
      default:
        break;
    }
  }
  return read_nested(out);
}

// A nested value pushed as the next child of the container being read.
bool Reader::push_nested() {
  Node child;
  if (!read_element(child)) return false;
  builder_.push(child);
  return true;
}

bool Reader::read_value(Node& out) {
  if (pos_ >= limit_) return eof();
  const std::uint8_t tag = data_[pos_++];
  return read_typed(tag & kTypeMask, (tag & kSharedFlag) != 0, out);
}

bool Reader::read_typed(std::uint8_t type, bool shared, Node& out) {
  switch (type) {
    case kNone:
      out = ValueBuilder::none();
      return true;
    case kGlobal:
      return read_global(shared, out);
    case kInt64: {
      std::int64_t v = 0;
      if (!read_fixed(v)) return false;
      out = ValueBuilder::integer(v);
      return true;
    }
    case kInt32: {
      std::int32_t v = 0;
      if (!read_fixed(v)) return false;
      out = ValueBuilder::integer(v);
      return true;
    }
    case kInt16: {
      std::int16_t v = 0;
      if (!read_fixed(v)) return false;
      out = ValueBuilder::integer(v);
      return true;
    }
    case kInt8: {
      std::int8_t v = 0;
      if (!read_fixed(v)) return false;
      out = ValueBuilder::integer(v);
      return true;
    }
    case kIntMinus1:
      out = ValueBuilder::integer(-1);
      return true;
    case kInt0:
      out = ValueBuilder::integer(0);
      return true;
    case kInt1:
      out = ValueBuilder::integer(1);
      return true;
    case kFloat: {
      std::uint64_t bits = 0;
      if (!read_fixed(bits)) return false;
      out = ValueBuilder::floating(std::bit_cast<double>(bits));
      return true;
    }
    case kFloat0:
      out = ValueBuilder::floating(0.0);
      return true;
    case kComplex:
      return fail(MarshalError::unsupported("TY_COMPLEX"));
    case kStr:
    case kBuffer:
      return read_byte_string(shared, out);
    case kStrEmpty:
      out = ValueBuilder::text_view(Kind::kBytes, {});
      return true;
    case kStrChar: {
      std::string_view byte;
      if (!read_bytes(1, byte)) return false;
      out = ValueBuilder::text_view(Kind::kBytes, byte);
      return true;
    }
    case kStrShort:
      return read_str_short(out);
    case kStrTable:
      return read_str_table(out);
    case kUnicode:
      return read_unicode(out);
    case kTuple:
      return read_sequence(Kind::kTuple, "negative tuple length", shared, out);
    case kList:
      return read_sequence(Kind::kList, "negative list length", shared, out);
    case kDict:
      return read_dict(shared, out);
    case kInstance:
      return read_instance(shared, out);
    case kCallback:
      return read_callback(out);
    case kPickle:
      return fail(MarshalError::unsupported("TY_PICKLE"));
    case kReference:
      return read_reference(out);
    case kCrcCheck:
      return read_crc_check(out);
    case kTrue:
      out = ValueBuilder::boolean(true);
      return true;
    case kFalse:
      out = ValueBuilder::boolean(false);
      return true;
    case kPickler:
      return fail(MarshalError::unsupported("TY_PICKLER"));
    case kReduce:
      return read_reduce(false, shared, out);
    case kNewObj:
      return read_reduce(true, shared, out);
    case kTuple0:
      return read_fixed_sequence(Kind::kTuple, 0, false, out);
    case kTuple1:
      return read_fixed_sequence(Kind::kTuple, 1, shared, out);
    case kList0:
      return read_fixed_sequence(Kind::kList, 0, false, out);
    case kList1:
      return read_fixed_sequence(Kind::kList, 1, shared, out);
    case kUnicode0:
      out = ValueBuilder::text_view(Kind::kUtf8, {});
      return true;
    case kUnicode1:
      return read_unicode1(out);
    case kDbRow:
      return fail(MarshalError::unsupported("TY_DBROW"));
    case kWStream:
      return fail(MarshalError::unsupported("TY_WSTREAM"));
    case kTuple2:
      return read_fixed_sequence(Kind::kTuple, 2, shared, out);
    case kUtf8:
      return read_utf8(out);
    case kLong:
      return read_long(shared, out);
    default:
      return invalid("unknown type tag " + std::to_string(type) + " (" + type_name(type) + ")");
  }
}

bool Reader::read_byte_string(bool shared, Node& out) {
  if (!read_text(Kind::kBytes, "negative buffer length", out)) return false;
  std::optional<std::size_t> slot;
  return reserve_slot(slot, shared) && store_slot(slot, out);
}

bool Reader::read_global(bool shared, Node& out) {
  if (!read_text(Kind::kGlobal, "negative buffer length", out)) return false;
  if (!text::is_valid_utf8(ValueRef(&out).text())) return invalid("bad utf-8 in global name");
  std::optional<std::size_t> slot;
  return reserve_slot(slot, shared) && store_slot(slot, out);
}

// The bytes stay as they stand; the writer drops what sign extension adds
// nothing.
bool Reader::read_long(bool shared, Node& out) {
  if (!read_text(Kind::kLong, "negative buffer length", out)) return false;
  std::optional<std::size_t> slot;
  return reserve_slot(slot, shared) && store_slot(slot, out);
}

bool Reader::read_str_short(Node& out) {
  std::uint8_t n = 0;
  std::string_view text;
  if (!read_fixed(n) || !read_bytes(n, text)) return false;
  out = ValueBuilder::text_view(Kind::kBytes, text);
  return true;
}

bool Reader::read_str_table(Node& out) {
  std::uint8_t index = 0;
  if (!read_fixed(index)) return false;
  if (index < 1 || index > kStringTableSize) {
    return invalid("invalid string table index " + std::to_string(index));
  }
  out = ValueBuilder::text_view(Kind::kBytes, kStringTable[index - 1]);
  return true;
}

bool Reader::read_unicode(Node& out) {
  std::int64_t units = 0;
  if (!read_sized("negative unicode length", units)) return false;
  const auto n = static_cast<std::size_t>(units);
  if (remaining() / 2 < n) return eof();
  const unsigned char* p = data_ + pos_;
  pos_ += 2 * n;
  std::string text;
  text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t unit = static_cast<std::uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return invalid("bad utf-16 data");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == n) return invalid("bad utf-16 data");
      const std::uint32_t low = static_cast<std::uint32_t>(p[2 * i + 2] | p[2 * i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return invalid("bad utf-16 data");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    text::append_utf8(text, unit);
  }
  out = builder_.text_copy(Kind::kUtf8, text);
  return true;
}

bool Reader::read_unicode1(Node& out) {
  std::uint16_t unit = 0;
  if (!read_fixed(unit)) return false;
  if (unit >= 0xD800 && unit <= 0xDFFF) return invalid("bad utf-16 code unit");
  std::string text;
  text::append_utf8(text, unit);
  out = builder_.text_copy(Kind::kUtf8, text);
  return true;
}

bool Reader::read_utf8(Node& out) {
  if (!read_text(Kind::kUtf8, "negative utf8 length", out)) return false;
  if (!text::is_valid_utf8(ValueRef(&out).text())) return invalid("bad utf-8 data");
  return true;
}

bool Reader::read_sequence(Kind kind, const char* negative_detail, bool shared, Node& out) {
  std::int64_t n = 0;
  if (!read_sized(negative_detail, n)) return false;
  // Every element takes at least one byte.
  if (remaining() < static_cast<std::size_t>(n)) return eof();
  return read_fixed_sequence(kind, static_cast<std::size_t>(n), shared, out);
}

bool Reader::read_fixed_sequence(Kind kind, std::size_t n, bool shared, Node& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  const bool claimed = claim_room(n, 1);
  if (n <= kInPlaceElements) {
    Node* elements = n == 0 ? nullptr : builder_.children(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (claimed) --outstanding_;  // the element starts now
      if (!read_element(elements[i])) return false;
    }
    out = ValueBuilder::container(kind, elements, n);
  } else {
    const std::size_t mark = builder_.open();
    for (std::size_t i = 0; i < n; ++i) {
      if (claimed) --outstanding_;
      if (!push_nested()) return false;
    }
    out = builder_.close(kind, mark);
  }
  return store_slot(slot, out);
}

bool Reader::read_dict(bool shared, Node& out) {
  std::int64_t count = 0;
  if (!read_sized("negative dict length", count)) return false;
  const auto n = static_cast<std::size_t>(count);
  // Every entry takes at least two bytes: its value and its key.
  if (remaining() / 2 < n) return eof();
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  const bool claimed = claim_room(n, 2);
  // The stream holds each value before its key; the tree, key first.
  if (n <= kInPlaceElements / 2) {
    Node* entries = n == 0 ? nullptr : builder_.children(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      if (claimed) --outstanding_;
      if (!read_element(entries[2 * i + 1])) return false;
      if (claimed) --outstanding_;
      if (!read_element(entries[2 * i])) return false;
    }
    out = ValueBuilder::container(Kind::kDict, entries, 2 * n);
  } else {
    const std::size_t mark = builder_.open();
    for (std::size_t i = 0; i < n; ++i) {
      Node value;
      Node key;
      if (claimed) --outstanding_;
      if (!read_element(value)) return false;
      if (claimed) --outstanding_;
      if (!read_element(key)) return false;
      builder_.push(key);
      builder_.push(value);
    }
    out = builder_.close(Kind::kDict, mark);
  }
  return store_slot(slot, out);
}

// The elements still due in the enclosing containers need bytes of their
// own, so a container's count is trusted only while all of them together fit
// in what remains; a stream that claims more fails before it is used up.
// (The builder gathers children as they arrive, so a count never sizes an
// allocation by itself; the bookkeeping keeps the order of the checks.)
bool Reader::claim_room(std::size_t n, std::size_t bytes_each) {
  const std::size_t left = remaining();
  if (outstanding_ > left || (left - outstanding_) / bytes_each < n) return false;
  outstanding_ += n * bytes_each;
  return true;
}

bool Reader::read_instance(bool shared, Node& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  Node guid;
  if (!read_nested(guid)) return false;
  const std::size_t mark = builder_.open();
  if (guid.kind == Kind::kBytes) {
    const std::string_view bytes = ValueRef(&guid).text();
    builder_.push(text::is_valid_utf8(bytes)
                      ? ValueBuilder::text_view(Kind::kUtf8, bytes)
                      : builder_.text_copy(Kind::kUtf8, text::utf8_lossy(bytes)));
  } else if (guid.kind == Kind::kUtf8) {
    builder_.push(guid);
  } else {
    return invalid("TY_INSTANCE guid isn't a string");
  }
  if (!push_nested()) return false;
  out = builder_.close(Kind::kInstance, mark);
  return store_slot(slot, out);
}

bool Reader::read_callback(Node& out) {
  const std::size_t mark = builder_.open();
  if (!push_nested()) return false;
  out = builder_.close(Kind::kCallback, mark);
  return true;
}

bool Reader::read_reduce(bool newobj, bool shared, Node& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  Node payload;
  if (!read_nested(payload)) return false;
  if (payload.kind != Kind::kTuple) return invalid("reduce payload isn't a tuple");
  const Items items = ValueRef(&payload).items();
  // The fields the tuple supplies: args and state for NEWOBJ, callable, args
  // and state for REDUCE; elements past those are ignored.
  std::size_t first = 0;
  if (newobj) {
    if (items.empty()) return invalid("empty newobj tuple");
  } else if (items.size() < 2) {
    return invalid("reduce tuple too short");
  } else {
    first = 1;
  }
  const bool has_state = items.size() > first + 1;
  const std::size_t mark = builder_.open();
  builder_.push(newobj ? ValueBuilder::none() : items[0].node());
  builder_.push(items[first].node());
  builder_.push(has_state ? items[first + 1].node() : ValueBuilder::none());
  Node list_items;
  Node dict_items;
  if (!read_reduce_items(false, list_items) || !read_reduce_items(true, dict_items)) return false;
  builder_.push(list_items);
  builder_.push(dict_items);
  out = builder_.close(Kind::kReduce, mark,
                       (newobj ? kNewObjFlag : 0) | (has_state ? kHasStateFlag : 0));
  return store_slot(slot, out);
}

// Whether the next byte is a MARK; consumes it if so.
bool Reader::at_mark(bool& found) {
  if (pos_ >= limit_) return eof();
  found = (data_[pos_] & kTypeMask) == kMark;
  if (found) ++pos_;
  return true;
}

// The list items, or the dict items (each a key, then its value), up to MARK.
bool Reader::read_reduce_items(bool pairs, Node& out) {
  const std::size_t mark = builder_.open();
  for (bool done = false;;) {
    if (!at_mark(done)) return false;
    if (done) break;
    if (!push_nested() || (pairs && !push_nested())) return false;
  }
  out = builder_.close(pairs ? Kind::kDict : Kind::kList, mark);
  return true;
}

bool Reader::read_reference(Node& out) {
  std::int32_t id = 0;
  if (!read_length(id)) return false;
  const std::int64_t slot = sequential_ ? std::int64_t{id} : std::int64_t{id} - 1;
  if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) {
    return fail(MarshalError::bad_reference(id));
  }
  const auto index = static_cast<std::size_t>(slot);
  // The copy takes the reference's place, so its levels start at this one.
  if (depth_ - 1 + slot_extents_[index].height > static_cast<std::uint32_t>(kMaxDepth)) {
    return fail(MarshalError::too_deep());
  }
  if (!charge_copy(slot_extents_[index].nodes)) return false;
  out = slots_[index];
  return true;
}

bool Reader::read_crc_check(Node& out) {
  if (!read_fixed(crc_expected_)) return false;
  crc_seen_ = true;
  crc_mark_ = pos_;
  if (!sequential_ && !verify_checksum(input_.size())) return false;
  return read_nested(out);
}

bool Reader::verify_checksum(std::size_t range_end) {
  if (crc_mark_ > range_end) return invalid("crc range invalid");
  const std::uint32_t sum = range_end == input_.size()
                                ? suffix_.from(crc_mark_)
                                : adler32(input_.substr(crc_mark_, range_end - crc_mark_));
  if (sum != crc_expected_) return fail(MarshalError::checksum_mismatch());
  return true;
}

bool Reader::reserve_slot(std::optional<std::size_t>& slot, bool shared) {
  if (!shared) return true;
  if (sequential_) {
    slot = slots_.size();
    slots_.emplace_back();
    slot_extents_.push_back(Extent{1, 1});
    return true;
  }
  if (map_cursor_ >= map_.size()) return invalid("shared object table overflow");
  slot = static_cast<std::size_t>(map_[map_cursor_++] - 1);
  return true;
}

// The finished value is shared, not copied: nodes never change once built.
// It is still charged as the copy that the value model made of it.
bool Reader::store_slot(const std::optional<std::size_t>& slot, const Node& value) {
  if (!slot) return true;
  const Extent extent = extent_of(value);
  if (!charge_copy(extent.nodes)) return false;
  slots_[*slot] = value;
  slot_extents_[*slot] = extent;
  return true;
}

bool Reader::charge_copy(std::size_t nodes) {
  if (nodes > copy_budget_) return invalid("shared-object copies exceed the size of the stream");
  copy_budget_ -= nodes;
  return true;
}

}  // namespace

Expected<DecodedStream, MarshalError> decode_marshal(std::string input) {
  const std::size_t size = input.size();
  return Reader(std::move(input), size).decode();
}

}  // namespace qpf::marshal
