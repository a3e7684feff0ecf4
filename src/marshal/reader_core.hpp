#pragma once

// The stream reader's rules, once, for every use of what it reads.
//
// Reader<Sink> checks every tag, length, limit and budget of the format in
// the order its messages are due, keeps the shared-object slots and the
// checksum, and hands what it reads to a sink: the compact tree builder
// (reader.cpp) or the transcoder that writes the writer's normal form as it
// reads (one_pass.cpp). A sink only builds; it never decides an error of the
// stream.
//
// A sink provides:
//   Value                      what a read value is to the sink; a default
//                              Value is None (an unfilled slot's content)
//   none, boolean, integer, floating (v, out)
//   text(kind, view, out)      a text that stays where it stands in the input
//                              (or in the string table)
//   converted_text(kind, text, out)  a text made while reading (UTF-16),
//                              there for the call only: the sink copies
//                              what it keeps of it
//   kind(v), tuple_size(v), extent(v)
//   begin_sequence(kind, n) -> Seq; element(seq) -> Value&; element_done(seq);
//   end_sequence(seq, out)
//   begin_dict(n) -> DictSeq; value_slot(d, point) -> Value&; key_slot(d) ->
//   Value&; pair_done(d); end_dict(d, out)
//   begin_record(kind) -> Rec; class_name(rec, guid); child(rec) -> Value&;
//   child_done(rec); end_record(rec, out)          (Instance, Callback)
//   begin_reduce(newobj) -> RedRec; expect_payload(r); reduce_fields(r, payload, first,
//   has_state); item(r) -> Value&; item_done(r); end_items(r, pairs);
//   end_reduce(r, flags, out)
//   reference(slot_value, out); stored(slot, value)
// and optionally watch_input(tag_at, pos): where the tag of the value being
// read stands and where the read stands, for a sink that compares what it
// makes with the bytes read,
// and may stop the read by returning false from any bool hook after setting
// its own reason (the transcoder does when a case is not its to write).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "marshal/adler32.hpp"
#include "marshal/depth_limit.hpp"
#include "marshal/error.hpp"
#include "marshal/string_table.hpp"
#include "marshal/tags.hpp"
#include "marshal/tree.hpp"

namespace qpf::marshal::detail {

// A reference shares its object within the tree, but whatever is made of the
// tree (its typed JSON, the value rebuilt from that, the stream written) holds
// a copy for each reference, so a short stream whose references nest could
// ask for exponentially many nodes. The copies a decode stands for are bounded
// by this many nodes per input byte, with a floor for small inputs that still
// use references generously.
inline constexpr std::size_t kCopyNodesPerByte = 2;
inline constexpr std::size_t kCopyNodesFloor = std::size_t{1} << 20;

// Size and height of a finished value, as the value model of one owner per
// value would hold it (every shared part a copy of its own); counted when it
// is stored as a shared object so that each reference to it can be charged up
// front. The class name of an Instance and the item runs of a Reduce are
// fields of their record, not values of their own.
struct Extent {
  std::size_t nodes = 1;
  std::size_t height = 1;
};

inline Extent combine(Extent a, Extent b) {
  return {a.nodes + b.nodes, std::max(a.height, b.height)};
}

// Where a read stands: enough to read the value that starts there again with
// the same slot numbers.
struct ReadPoint {
  std::size_t pos = 0;
  std::uint32_t depth = 0;
  std::size_t slots = 0;       // slots reserved so far (sequential stream)
  std::size_t map_cursor = 0;  // map entries taken so far (mapped stream)
};

// The end of a whole stream's read.
struct StreamEnd {
  std::size_t end_offset = 0;
  bool had_checksum = false;
};

inline std::uint32_t load_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t load_u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4))
                                                       << 32;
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

// Whether reading a value of this type reads no nested value and reserves no
// slot before its payload: such a value, as a container's element, is read
// without a nested call (its level is never checked, as it holds none).
constexpr bool reads_no_nested(std::uint8_t type) {
  using namespace tags;
  switch (type) {
    case kNone:
    case kGlobal:
    case kInt64:
    case kInt32:
    case kInt16:
    case kInt8:
    case kIntMinus1:
    case kInt0:
    case kInt1:
    case kFloat:
    case kFloat0:
    case kStr:
    case kStrEmpty:
    case kStrChar:
    case kStrShort:
    case kStrTable:
    case kUnicode:
    case kBuffer:
    case kTrue:
    case kFalse:
    case kUnicode0:
    case kUnicode1:
    case kUtf8:
    case kLong:
      return true;
    default:
      return false;
  }
}

template <typename Sink>
class Reader {
 public:
  using Value = typename Sink::Value;

  Reader(Sink& sink, std::string_view input)
      : sink_(sink),
        input_(input),
        data_(reinterpret_cast<const unsigned char*>(input.data())),
        limit_(input.size()),
        copy_budget_(std::max(kCopyNodesFloor, input.size() * kCopyNodesPerByte)),
        suffix_(input) {
    if constexpr (requires { sink.watch_input(&tag_at_, &pos_); })
      sink.watch_input(&tag_at_, &pos_);
  }

  // The whole stream: its header, its top-level value and the checksum of a
  // sequential stream.
  bool decode(Value& root, StreamEnd& end) {
    if (!read_header()) return false;
    depth_ = 1;
    if (!read_value(root)) return false;
    if (crc_seen_ && sequential_ && !verify_checksum(std::min(input_.size(), pos_))) return false;
    end.end_offset = pos_;
    end.had_checksum = crc_seen_;
    return true;
  }

  // The value at `point` of a stream read whole before, with the slot
  // numbers it had there. Slots that held a value when the read reached
  // `point` are `outside`: a reference to one, before the value stores it
  // again, stops the read with outside_reference() set.
  bool read_at(const ReadPoint& point, std::vector<bool> outside, Value& out) {
    if (!read_header()) return false;
    pos_ = point.pos;
    depth_ = point.depth;
    if (sequential_) slots_.resize(point.slots);
    slot_extents_.resize(slots_.size());
    map_cursor_ = point.map_cursor;
    outside_ = std::move(outside);
    outside_.resize(slots_.size(), false);
    return read_element(out);
  }
  [[nodiscard]] bool outside_reference() const { return outside_reference_; }

  [[nodiscard]] ReadPoint point() const { return {pos_, depth_, slots_.size(), map_cursor_}; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] MarshalError take_error() { return std::move(error_); }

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
  bool read_value(Value& out);
  bool read_nested(Value& out);
  bool read_element(Value& out);
  [[gnu::flatten]] bool read_key(Value& out);
  [[gnu::noinline]] bool read_other_key(Value& out) { return read_element(out); }

  // A container's element when it is one of the common scalars, read where
  // the container reads it, so that each kind of place (a Dict's values, a
  // sequence's elements) has branches of its own; anything else, and a
  // scalar that does not fit in the input, goes the element's way, which
  // gives its error.
  [[gnu::always_inline]] bool read_common(Value& out) {
    using namespace tags;
    if (pos_ < limit_ && depth_ < static_cast<std::uint32_t>(kMaxDepth)) {
      const unsigned char* p = data_ + pos_;
      const std::size_t left = remaining();
      // The sink is told of a value once the read stands past it, with
      // where it began.
      tag_at_ = pos_;
      switch (p[0]) {
        case kInt8:
          if (left < 2) break;
          pos_ += 2;
          sink_.integer(static_cast<std::int8_t>(p[1]), out);
          return true;
        case kInt16:
          if (left < 3) break;
          pos_ += 3;
          sink_.integer(static_cast<std::int16_t>(static_cast<std::uint16_t>(p[1] | p[2] << 8)),
                        out);
          return true;
        case kInt32:
          if (left < 5) break;
          pos_ += 5;
          sink_.integer(static_cast<std::int32_t>(load_u32(p + 1)), out);
          return true;
        case kInt64:
          if (left < 9) break;
          pos_ += 9;
          sink_.integer(static_cast<std::int64_t>(load_u64(p + 1)), out);
          return true;
        case kIntMinus1:
        case kInt0:
        case kInt1:
          ++pos_;
          sink_.integer(std::int64_t{p[0]} - kInt0, out);
          return true;
        case kFloat:
          if (left < 9) break;
          pos_ += 9;
          sink_.floating(std::bit_cast<double>(load_u64(p + 1)), out);
          return true;
        case kFloat0:
          ++pos_;
          sink_.floating(0.0, out);
          return true;
        case kTrue:
        case kFalse:
          ++pos_;
          sink_.boolean(p[0] == kTrue, out);
          return true;
        case kNone:
          ++pos_;
          sink_.none(out);
          return true;
        default:
          break;
      }
    }
    return read_element(out);
  }
  template <bool kElement>
  bool read_typed(std::uint8_t type, bool shared, Value& out);
  template <bool kElement, typename Read>
  bool level_below(Read read);

  template <typename T>
  bool read_fixed(T& out);
  bool read_length(std::int32_t& out);
  bool read_bytes(std::size_t n, std::string_view& out);
  bool read_sized(const char* negative_detail, std::int64_t& n);
  bool read_text(const char* negative_detail, std::string_view& out);

  bool read_shared_text(Kind kind, bool shared, Value& out);
  [[gnu::noinline]] bool read_unicode(Value& out);
  [[gnu::noinline]] bool read_unicode1(Value& out);

  [[gnu::noinline]] bool read_sequence(Kind kind, const char* negative_detail, bool shared,
                                       Value& out);
  [[gnu::noinline]] bool read_fixed_sequence(Kind kind, std::size_t n, bool shared, Value& out);
  [[gnu::noinline]] bool read_dict(bool shared, Value& out);
  [[gnu::noinline]] bool read_instance(bool shared, Value& out);
  [[gnu::noinline]] bool read_callback(Value& out);
  [[gnu::noinline]] bool read_reduce(bool newobj, bool shared, Value& out);
  template <typename Rec>
  bool read_reduce_items(Rec& rec, bool pairs);
  bool at_mark(bool& found);
  [[gnu::noinline]] bool read_reference(Value& out);
  [[gnu::noinline]] bool read_crc_check(Value& out);

  bool reserve_slot(std::optional<std::size_t>& slot, bool shared);
  bool store_slot(const std::optional<std::size_t>& slot, const Value& value);
  bool charge_copy(std::size_t nodes);
  bool verify_checksum(std::size_t range_end);

  Sink& sink_;
  std::string_view input_;
  const unsigned char* data_;
  std::size_t pos_ = 0;
  std::size_t tag_at_ = 0;
  std::size_t limit_;
  bool sequential_ = false;

  std::vector<Value> slots_;
  std::vector<Extent> slot_extents_;
  std::vector<std::int32_t> map_;
  std::size_t map_cursor_ = 0;
  std::uint32_t depth_ = 0;
  std::vector<bool> outside_;
  bool outside_reference_ = false;

  bool crc_seen_ = false;
  std::uint32_t crc_expected_ = 0;
  std::size_t crc_mark_ = 0;

  std::size_t copy_budget_;
  SuffixChecksum suffix_;
  // The UTF-8 of the last UTF-16 text read, its room kept from one to the
  // next: the sink copies what it keeps of it.
  std::string converted_;
  MarshalError error_ = MarshalError::unexpected_eof();
};

template <typename Sink>
bool Reader<Sink>::read_header() {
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

template <typename Sink>
bool Reader<Sink>::read_map() {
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
  slot_extents_.assign(map_.size(), Extent{});
  return true;
}

template <typename Sink>
template <typename T>
bool Reader<Sink>::read_fixed(T& out) {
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

template <typename Sink>
bool Reader<Sink>::read_length(std::int32_t& out) {
  std::uint8_t first = 0;
  if (!read_fixed(first)) return false;
  if (first != 0xFF) {
    out = first;
    return true;
  }
  return read_fixed(out);
}

// The next n bytes, as a view into the input.
template <typename Sink>
bool Reader<Sink>::read_bytes(std::size_t n, std::string_view& out) {
  if (remaining() < n) return eof();
  out = input_.substr(pos_, n);
  pos_ += n;
  return true;
}

// An escaped length that must not be negative.
template <typename Sink>
bool Reader<Sink>::read_sized(const char* negative_detail, std::int64_t& n) {
  std::int32_t length = 0;
  if (!read_length(length)) return false;
  if (length < 0) return invalid(negative_detail);
  n = length;
  return true;
}

// An escaped length and that many bytes, viewed where they stand.
template <typename Sink>
bool Reader<Sink>::read_text(const char* negative_detail, std::string_view& out) {
  std::int64_t n = 0;
  return read_sized(negative_detail, n) && read_bytes(static_cast<std::size_t>(n), out);
}

template <typename Sink>
bool Reader<Sink>::read_nested(Value& out) {
  if (++depth_ > static_cast<std::uint32_t>(kMaxDepth)) return fail(MarshalError::too_deep());
  if (!read_value(out)) return false;
  --depth_;
  return true;
}

// A nested value as the element of a container, read with one dispatch on
// its type: one that holds no nested value is read in place (it stands a
// level deeper, but holds no level to check); any other takes its level as
// it is read, which cannot exceed the limit as the container's stands below
// it. At the limit, or at the end of the input, it goes the general way,
// which gives the error.
template <typename Sink>
bool Reader<Sink>::read_element(Value& out) {
  if (pos_ >= limit_ || depth_ >= static_cast<std::uint32_t>(kMaxDepth)) [[unlikely]] {
    return read_nested(out);
  }
  tag_at_ = pos_;
  const std::uint8_t tag = data_[pos_++];
  return read_typed<true>(tag & tags::kTypeMask, (tag & tags::kSharedFlag) != 0, out);
}

// A Dict's key, as an element. Nearly every key is a byte string that is
// not shared (STR_SHORT, or BUFFER or STR with a length below 255): such a
// key is read here, where its branches are the keys' own; anything else, and
// a key that does not fit in the input, goes the element's way, which gives
// its error.
template <typename Sink>
bool Reader<Sink>::read_key(Value& out) {
  // The tags taken, as bits of a word: the key's tag is tested without a
  // branch for each, as keys of one Dict take turns between them.
  constexpr std::uint64_t kTextTags = std::uint64_t{1} << tags::kStrShort |
                                      std::uint64_t{1} << tags::kBuffer |
                                      std::uint64_t{1} << tags::kStr;
  if (remaining() >= 2 && depth_ < static_cast<std::uint32_t>(kMaxDepth)) {
    const std::uint8_t tag = data_[pos_];
    const std::size_t n = data_[pos_ + 1];
    // A length byte of 255 is the escape of BUFFER and STR, a length of
    // STR_SHORT.
    const bool short_text =
        (tag < 64) & ((kTextTags >> (tag & 63)) & 1) & ((tag == tags::kStrShort) | (n != 0xFF));
    if (short_text && remaining() - 2 >= n) {
      // The sink is told of the text once the read stands past it, as for
      // any other value.
      tag_at_ = pos_;
      const std::string_view text(reinterpret_cast<const char*>(data_) + pos_ + 2, n);
      pos_ += 2 + n;
      sink_.text(Kind::kBytes, text, out);
      return true;
    }
  }
  return read_other_key(out);
}

// `read()` as a value one level below where the read stands when it is an
// element (read_element has not taken its level), else as it is.
template <typename Sink>
template <bool kElement, typename Read>
bool Reader<Sink>::level_below(Read read) {
  if constexpr (kElement) {
    ++depth_;
    if (!read()) return false;
    --depth_;
    return true;
  } else {
    return read();
  }
}

template <typename Sink>
bool Reader<Sink>::read_value(Value& out) {
  if (pos_ >= limit_) return eof();
  tag_at_ = pos_;
  const std::uint8_t tag = data_[pos_++];
  return read_typed<false>(tag & tags::kTypeMask, (tag & tags::kSharedFlag) != 0, out);
}

template <typename Sink>
template <bool kElement>
bool Reader<Sink>::read_typed(std::uint8_t type, bool shared, Value& out) {
  using namespace tags;
  switch (type) {
    case kNone:
      sink_.none(out);
      return true;
    case kGlobal:
      return read_shared_text(Kind::kGlobal, shared, out);
    case kInt64: {
      std::int64_t v = 0;
      if (!read_fixed(v)) return false;
      sink_.integer(v, out);
      return true;
    }
    case kInt32: {
      std::int32_t v = 0;
      if (!read_fixed(v)) return false;
      sink_.integer(v, out);
      return true;
    }
    case kInt16: {
      std::int16_t v = 0;
      if (!read_fixed(v)) return false;
      sink_.integer(v, out);
      return true;
    }
    case kInt8: {
      std::int8_t v = 0;
      if (!read_fixed(v)) return false;
      sink_.integer(v, out);
      return true;
    }
    case kIntMinus1:
    case kInt0:
    case kInt1:
      sink_.integer(std::int64_t{type} - kInt0, out);
      return true;
    case kFloat: {
      std::uint64_t bits = 0;
      if (!read_fixed(bits)) return false;
      sink_.floating(std::bit_cast<double>(bits), out);
      return true;
    }
    case kFloat0:
      sink_.floating(0.0, out);
      return true;
    case kComplex:
      return fail(MarshalError::unsupported("TY_COMPLEX"));
    case kStr:
    case kBuffer:
      return read_shared_text(Kind::kBytes, shared, out);
    case kStrEmpty:
      sink_.text(Kind::kBytes, {}, out);
      return true;
    case kStrChar: {
      std::string_view byte;
      if (!read_bytes(1, byte)) return false;
      sink_.text(Kind::kBytes, byte, out);
      return true;
    }
    case kStrShort: {
      std::uint8_t n = 0;
      std::string_view text;
      if (!read_fixed(n) || !read_bytes(n, text)) return false;
      sink_.text(Kind::kBytes, text, out);
      return true;
    }
    case kStrTable: {
      std::uint8_t index = 0;
      if (!read_fixed(index)) return false;
      if (index < 1 || index > kStringTableSize) {
        return invalid("invalid string table index " + std::to_string(index));
      }
      sink_.text(Kind::kBytes, kStringTable[index - 1], out);
      return true;
    }
    case kUnicode:
      return read_unicode(out);
    case kTuple:
      return level_below<kElement>(
          [&] { return read_sequence(Kind::kTuple, "negative tuple length", shared, out); });
    case kList:
      return level_below<kElement>(
          [&] { return read_sequence(Kind::kList, "negative list length", shared, out); });
    case kDict:
      return level_below<kElement>([&] { return read_dict(shared, out); });
    case kInstance:
      return level_below<kElement>([&] { return read_instance(shared, out); });
    case kCallback:
      return level_below<kElement>([&] { return read_callback(out); });
    case kPickle:
      return fail(MarshalError::unsupported("TY_PICKLE"));
    case kReference:
      return level_below<kElement>([&] { return read_reference(out); });
    case kCrcCheck:
      return level_below<kElement>([&] { return read_crc_check(out); });
    case kTrue:
    case kFalse:
      sink_.boolean(type == kTrue, out);
      return true;
    case kPickler:
      return fail(MarshalError::unsupported("TY_PICKLER"));
    case kReduce:
      return level_below<kElement>([&] { return read_reduce(false, shared, out); });
    case kNewObj:
      return level_below<kElement>([&] { return read_reduce(true, shared, out); });
    case kTuple0:
      return level_below<kElement>(
          [&] { return read_fixed_sequence(Kind::kTuple, 0, false, out); });
    case kTuple1:
      return level_below<kElement>(
          [&] { return read_fixed_sequence(Kind::kTuple, 1, shared, out); });
    case kList0:
      return level_below<kElement>([&] { return read_fixed_sequence(Kind::kList, 0, false, out); });
    case kList1:
      return level_below<kElement>(
          [&] { return read_fixed_sequence(Kind::kList, 1, shared, out); });
    case kUnicode0:
      sink_.text(Kind::kUtf8, {}, out);
      return true;
    case kUnicode1:
      return read_unicode1(out);
    case kDbRow:
      return fail(MarshalError::unsupported("TY_DBROW"));
    case kWStream:
      return fail(MarshalError::unsupported("TY_WSTREAM"));
    case kTuple2:
      return level_below<kElement>(
          [&] { return read_fixed_sequence(Kind::kTuple, 2, shared, out); });
    case kUtf8: {
      std::string_view text;
      if (!read_text("negative utf8 length", text)) return false;
      if (!text::is_valid_utf8(text)) return invalid("bad utf-8 data");
      sink_.text(Kind::kUtf8, text, out);
      return true;
    }
    case kLong:
      // The bytes stay as they stand; the writer drops what sign extension
      // adds nothing.
      return read_shared_text(Kind::kLong, shared, out);
    default:
      return invalid("unknown type tag " + std::to_string(type) + " (" + type_name(type) + ")");
  }
}

// STR, BUFFER, GLOBAL and LONG: a sized run, taking a slot after it when
// shared.
template <typename Sink>
bool Reader<Sink>::read_shared_text(Kind kind, bool shared, Value& out) {
  std::string_view text;
  if (!read_text("negative buffer length", text)) return false;
  if (kind == Kind::kGlobal && !text::is_valid_utf8(text)) {
    return invalid("bad utf-8 in global name");
  }
  sink_.text(kind, text, out);
  std::optional<std::size_t> slot;
  return reserve_slot(slot, shared) && store_slot(slot, out);
}

template <typename Sink>
bool Reader<Sink>::read_unicode(Value& out) {
  std::int64_t units = 0;
  if (!read_sized("negative unicode length", units)) return false;
  const auto n = static_cast<std::size_t>(units);
  if (remaining() / 2 < n) return eof();
  const unsigned char* p = data_ + pos_;
  pos_ += 2 * n;
  std::string& text = converted_;
  text.clear();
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
  return sink_.converted_text(Kind::kUtf8, text, out);
}

template <typename Sink>
bool Reader<Sink>::read_unicode1(Value& out) {
  std::uint16_t unit = 0;
  if (!read_fixed(unit)) return false;
  if (unit >= 0xD800 && unit <= 0xDFFF) return invalid("bad utf-16 code unit");
  std::string& text = converted_;
  text.clear();
  text::append_utf8(text, unit);
  return sink_.converted_text(Kind::kUtf8, text, out);
}

template <typename Sink>
bool Reader<Sink>::read_sequence(Kind kind, const char* negative_detail, bool shared, Value& out) {
  std::int64_t n = 0;
  if (!read_sized(negative_detail, n)) return false;
  // Every element takes at least one byte.
  if (remaining() < static_cast<std::size_t>(n)) return eof();
  return read_fixed_sequence(kind, static_cast<std::size_t>(n), shared, out);
}

template <typename Sink>
bool Reader<Sink>::read_fixed_sequence(Kind kind, std::size_t n, bool shared, Value& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  auto seq = sink_.begin_sequence(kind, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!read_common(sink_.element(seq)) || !sink_.element_done(seq)) return false;
  }
  if (!sink_.end_sequence(seq, out)) return false;
  return store_slot(slot, out);
}

template <typename Sink>
bool Reader<Sink>::read_dict(bool shared, Value& out) {
  std::int64_t count = 0;
  if (!read_sized("negative dict length", count)) return false;
  const auto n = static_cast<std::size_t>(count);
  // Every entry takes at least two bytes: its value and its key.
  if (remaining() / 2 < n) return eof();
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  // The stream holds each value before its key.
  auto dict = sink_.begin_dict(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!read_common(sink_.value_slot(dict, point()))) return false;
    if (!read_key(sink_.key_slot(dict)) || !sink_.pair_done(dict)) return false;
  }
  if (!sink_.end_dict(dict, out)) return false;
  return store_slot(slot, out);
}

template <typename Sink>
bool Reader<Sink>::read_instance(bool shared, Value& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  auto rec = sink_.begin_record(Kind::kInstance);
  Value guid;
  if (!read_nested(guid)) return false;
  if (sink_.kind(guid) != Kind::kBytes && sink_.kind(guid) != Kind::kUtf8) {
    return invalid("TY_INSTANCE guid isn't a string");
  }
  if (!sink_.class_name(rec, guid)) return false;
  if (!read_element(sink_.child(rec)) || !sink_.child_done(rec)) return false;
  if (!sink_.end_record(rec, out)) return false;
  return store_slot(slot, out);
}

template <typename Sink>
bool Reader<Sink>::read_callback(Value& out) {
  auto rec = sink_.begin_record(Kind::kCallback);
  if (!read_element(sink_.child(rec)) || !sink_.child_done(rec)) return false;
  return sink_.end_record(rec, out);
}

template <typename Sink>
bool Reader<Sink>::read_reduce(bool newobj, bool shared, Value& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  auto rec = sink_.begin_reduce(newobj);
  sink_.expect_payload(rec);
  Value payload;
  if (!read_nested(payload)) return false;
  if (sink_.kind(payload) != Kind::kTuple) return invalid("reduce payload isn't a tuple");
  const std::size_t size = sink_.tuple_size(payload);
  // The fields the tuple supplies: args and state for NEWOBJ, callable, args
  // and state for REDUCE; elements past those are ignored.
  std::size_t first = 0;
  if (newobj) {
    if (size == 0) return invalid("empty newobj tuple");
  } else if (size < 2) {
    return invalid("reduce tuple too short");
  } else {
    first = 1;
  }
  const bool has_state = size > first + 1;
  if (!sink_.reduce_fields(rec, payload, first, has_state)) return false;
  if (!read_reduce_items(rec, false) || !read_reduce_items(rec, true)) return false;
  if (!sink_.end_reduce(
          rec,
          static_cast<std::uint8_t>((newobj ? kNewObjFlag : 0) | (has_state ? kHasStateFlag : 0)),
          out)) {
    return false;
  }
  return store_slot(slot, out);
}

// Whether the next byte is a MARK; consumes it if so.
template <typename Sink>
bool Reader<Sink>::at_mark(bool& found) {
  if (pos_ >= limit_) return eof();
  found = (data_[pos_] & tags::kTypeMask) == tags::kMark;
  if (found) ++pos_;
  return true;
}

// The list items, or the dict items (each a key, then its value), up to MARK.
template <typename Sink>
template <typename Rec>
bool Reader<Sink>::read_reduce_items(Rec& rec, bool pairs) {
  for (bool done = false;;) {
    if (!at_mark(done)) return false;
    if (done) break;
    if (!read_element(sink_.item(rec)) || !sink_.item_done(rec)) return false;
    if (pairs && (!read_element(sink_.item(rec)) || !sink_.item_done(rec))) return false;
  }
  return sink_.end_items(rec, pairs);
}

template <typename Sink>
bool Reader<Sink>::read_reference(Value& out) {
  std::int32_t id = 0;
  if (!read_length(id)) return false;
  const std::int64_t slot = sequential_ ? std::int64_t{id} : std::int64_t{id} - 1;
  if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) {
    return fail(MarshalError::bad_reference(id));
  }
  const auto index = static_cast<std::size_t>(slot);
  if (index < outside_.size() && outside_[index]) {
    outside_reference_ = true;
    return false;
  }
  // The copy takes the reference's place, so its levels start at this one.
  if (depth_ - 1 + slot_extents_[index].height > static_cast<std::uint32_t>(kMaxDepth)) {
    return fail(MarshalError::too_deep());
  }
  if (!charge_copy(slot_extents_[index].nodes)) return false;
  return sink_.reference(slots_[index], out);
}

template <typename Sink>
bool Reader<Sink>::read_crc_check(Value& out) {
  if (!read_fixed(crc_expected_)) return false;
  crc_seen_ = true;
  crc_mark_ = pos_;
  if (!sequential_ && !verify_checksum(input_.size())) return false;
  return read_nested(out);
}

template <typename Sink>
bool Reader<Sink>::verify_checksum(std::size_t range_end) {
  if (crc_mark_ > range_end) return invalid("crc range invalid");
  const std::uint32_t sum = range_end == input_.size()
                                ? suffix_.from(crc_mark_)
                                : adler32(input_.substr(crc_mark_, range_end - crc_mark_));
  if (sum != crc_expected_) return fail(MarshalError::checksum_mismatch());
  return true;
}

template <typename Sink>
bool Reader<Sink>::reserve_slot(std::optional<std::size_t>& slot, bool shared) {
  if (!shared) return true;
  if (sequential_) {
    slot = slots_.size();
    slots_.emplace_back();
    slot_extents_.push_back(Extent{});
    return true;
  }
  if (map_cursor_ >= map_.size()) return invalid("shared object table overflow");
  slot = static_cast<std::size_t>(map_[map_cursor_++] - 1);
  return true;
}

// The finished value is kept as the sink holds it (the tree's nodes never
// change once built), and charged as the copy that the value model made of
// it.
template <typename Sink>
bool Reader<Sink>::store_slot(const std::optional<std::size_t>& slot, const Value& value) {
  if (!slot) return true;
  const Extent extent = sink_.extent(value);
  if (!charge_copy(extent.nodes)) return false;
  slots_[*slot] = value;
  slot_extents_[*slot] = extent;
  if (*slot < outside_.size()) outside_[*slot] = false;
  return sink_.stored(*slot, pos_);
}

template <typename Sink>
bool Reader<Sink>::charge_copy(std::size_t nodes) {
  if (nodes > copy_budget_) return invalid("shared-object copies exceed the size of the stream");
  copy_budget_ -= nodes;
  return true;
}

}  // namespace qpf::marshal::detail
