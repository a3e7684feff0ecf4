#include "marshal/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "marshal/codec.hpp"
#include "marshal/string_table.hpp"
#include "marshal/tags.hpp"
#include "platform/base/text.hpp"

namespace qpf::marshal {
namespace {

using namespace tags;

// Names of the type numbers 1 to 47; the unnamed ones read "UNKNOWN".
constexpr const char* kTypeNames[] = {
    "UNKNOWN",   "NONE",     "GLOBAL",    "INT64",     "INT32",    "INT16",     "INT8",
    "INT_N1",    "INT_0",    "INT_1",     "FLOAT",     "FLOAT_0",  "COMPLEX",   "STR",
    "STR_EMPTY", "STR_CHAR", "STR_SHORT", "STR_TABLE", "UNICODE",  "BUFFER",    "TUPLE",
    "LIST",      "DICT",     "INSTANCE",  "UNKNOWN",   "CALLBACK", "PICKLE",    "REFERENCE",
    "CRC_CHECK", "UNKNOWN",  "UNKNOWN",   "TRUE",      "FALSE",    "PICKLER",   "REDUCE",
    "NEWOBJ",    "TUPLE0",   "TUPLE1",    "LIST0",     "LIST1",    "UNICODE_0", "UNICODE_1",
    "DBROW",     "WSTREAM",  "TUPLE2",    "MARK",      "UTF8",     "LONG"};

const char* type_name(std::uint8_t type) {
  return type < std::size(kTypeNames) ? kTypeNames[type] : "UNKNOWN";
}

// References copy whole subtrees, so a short stream whose references nest can
// ask for exponentially many nodes. The copies a decode may make are bounded
// by this many nodes per input byte, with a floor for small inputs that still
// use references generously.
constexpr std::size_t kCopyNodesPerByte = 2;
constexpr std::size_t kCopyNodesFloor = std::size_t{1} << 20;

// Size and height of a finished value, counted once when it is stored as a
// shared object so that each reference to it can be charged up front.
struct Extent {
  std::size_t nodes = 0;
  std::size_t height = 0;
};

Extent extent_of(const MarshalValue& value);

Extent extent_of_items(const ValueList& items) {
  Extent e;
  for (const MarshalValue& item : items) {
    const Extent c = extent_of(item);
    e.nodes += c.nodes;
    e.height = std::max(e.height, c.height);
  }
  return e;
}

Extent extent_of_pairs(const PairList& pairs) {
  Extent e;
  for (const DictEntry& pair : pairs) {
    const Extent k = extent_of(pair.key);
    const Extent v = extent_of(pair.value);
    e.nodes += k.nodes + v.nodes;
    e.height = std::max({e.height, k.height, v.height});
  }
  return e;
}

Extent combine(Extent a, Extent b) { return {a.nodes + b.nodes, std::max(a.height, b.height)}; }

Extent extent_of(const MarshalValue& value) {
  Extent children;
  if (const auto* t = value.get_if<Tuple>()) {
    children = extent_of_items(t->items);
  } else if (const auto* l = value.get_if<List>()) {
    children = extent_of_items(l->items);
  } else if (const auto* d = value.get_if<Dict>()) {
    children = extent_of_pairs(d->pairs);
  } else if (const auto* i = value.get_if<Instance>()) {
    children = extent_of(*i->state);
  } else if (const auto* c = value.get_if<Callback>()) {
    children = extent_of(*c->value);
  } else if (const auto* r = value.get_if<Reduce>()) {
    children = combine(extent_of_items(r->list_items), extent_of_pairs(r->dict_items));
    children = combine(children, combine(extent_of(*r->callable), extent_of(*r->args)));
    if (r->state) children = combine(children, extent_of(**r->state));
  }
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
  explicit Reader(std::string_view input)
      : input_(input),
        data_(reinterpret_cast<const unsigned char*>(input.data())),
        limit_(input.size()),
        copy_budget_(std::max(kCopyNodesFloor, input.size() * kCopyNodesPerByte)),
        suffix_(input) {}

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
  bool read_value(MarshalValue& out);
  bool read_nested(MarshalValue& out);
  bool read_typed(std::uint8_t type, bool shared, MarshalValue& out);

  template <typename T>
  bool read_fixed(T& out);
  bool read_length(std::int32_t& out);
  bool read_bytes(std::size_t n, std::string& out);
  bool read_sized(const char* negative_detail, std::int64_t& n);

  bool read_byte_string(bool shared, MarshalValue& out);
  bool read_global(bool shared, MarshalValue& out);
  bool read_long(bool shared, MarshalValue& out);
  bool read_str_short(MarshalValue& out);
  bool read_str_table(MarshalValue& out);
  bool read_unicode(MarshalValue& out);
  bool read_unicode1(MarshalValue& out);
  bool read_utf8(MarshalValue& out);

  template <typename Seq>
  bool read_sequence(const char* negative_detail, bool shared, MarshalValue& out);
  template <typename Seq>
  bool read_fixed_sequence(std::size_t n, bool shared, MarshalValue& out);
  bool read_dict(bool shared, MarshalValue& out);
  template <typename Items>
  bool reserve_room(Items& items, std::size_t n, std::size_t bytes_each);
  bool read_instance(bool shared, MarshalValue& out);
  bool read_reduce(bool newobj, bool shared, MarshalValue& out);
  bool read_reduce_items(Reduce& record);
  bool at_mark(bool& found);
  bool read_reference(MarshalValue& out);
  bool read_crc_check(MarshalValue& out);

  bool reserve_slot(std::optional<std::size_t>& slot, bool shared);
  bool store_slot(const std::optional<std::size_t>& slot, const MarshalValue& value);
  bool charge_copy(std::size_t nodes);
  bool verify_checksum(std::size_t range_end);

  std::string_view input_;
  const unsigned char* data_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  bool sequential_ = false;

  std::vector<MarshalValue> slots_;
  std::vector<Extent> slot_extents_;
  std::vector<std::int32_t> map_;
  std::size_t map_cursor_ = 0;
  std::uint32_t depth_ = 0;
  std::size_t outstanding_ = 0;  // bytes still due to reserved container elements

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
  DecodedStream result;
  if (!read_value(result.value)) return Unexpected(std::move(error_));
  if (crc_seen_ && sequential_ && !verify_checksum(std::min(input_.size(), pos_))) {
    return Unexpected(std::move(error_));
  }
  result.end_offset = pos_;
  result.had_checksum = crc_seen_;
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

bool Reader::read_bytes(std::size_t n, std::string& out) {
  if (remaining() < n) return eof();
  out.assign(input_.data() + pos_, n);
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

bool Reader::read_nested(MarshalValue& out) {
  if (++depth_ > static_cast<std::uint32_t>(kMaxDepth)) return fail(MarshalError::too_deep());
  if (!read_value(out)) return false;
  --depth_;
  return true;
}

bool Reader::read_value(MarshalValue& out) {
  if (pos_ >= limit_) return eof();
  const std::uint8_t tag = data_[pos_++];
  return read_typed(tag & kTypeMask, (tag & kSharedFlag) != 0, out);
}

bool Reader::read_typed(std::uint8_t type, bool shared, MarshalValue& out) {
  switch (type) {
    case kNone:
      out.emplace<None>();
      return true;
    case kGlobal:
      return read_global(shared, out);
    case kInt64: {
      std::int64_t v = 0;
      if (!read_fixed(v)) return false;
      out.emplace<Int>(Int{v});
      return true;
    }
    case kInt32: {
      std::int32_t v = 0;
      if (!read_fixed(v)) return false;
      out.emplace<Int>(Int{v});
      return true;
    }
    case kInt16: {
      std::int16_t v = 0;
      if (!read_fixed(v)) return false;
      out.emplace<Int>(Int{v});
      return true;
    }
    case kInt8: {
      std::int8_t v = 0;
      if (!read_fixed(v)) return false;
      out.emplace<Int>(Int{v});
      return true;
    }
    case kIntMinus1:
      out.emplace<Int>(Int{-1});
      return true;
    case kInt0:
      out.emplace<Int>(Int{0});
      return true;
    case kInt1:
      out.emplace<Int>(Int{1});
      return true;
    case kFloat: {
      std::uint64_t bits = 0;
      if (!read_fixed(bits)) return false;
      out.emplace<Float>(Float{std::bit_cast<double>(bits)});
      return true;
    }
    case kFloat0:
      out.emplace<Float>(Float{0.0});
      return true;
    case kComplex:
      return fail(MarshalError::unsupported("TY_COMPLEX"));
    case kStr:
    case kBuffer:
      return read_byte_string(shared, out);
    case kStrEmpty:
      out.emplace<Bytes>();
      return true;
    case kStrChar:
      return read_bytes(1, out.emplace<Bytes>().data);
    case kStrShort:
      return read_str_short(out);
    case kStrTable:
      return read_str_table(out);
    case kUnicode:
      return read_unicode(out);
    case kTuple:
      return read_sequence<Tuple>("negative tuple length", shared, out);
    case kList:
      return read_sequence<List>("negative list length", shared, out);
    case kDict:
      return read_dict(shared, out);
    case kInstance:
      return read_instance(shared, out);
    case kCallback: {
      Callback callback;
      if (!read_nested(*callback.value)) return false;
      out.emplace<Callback>(std::move(callback));
      return true;
    }
    case kPickle:
      return fail(MarshalError::unsupported("TY_PICKLE"));
    case kReference:
      return read_reference(out);
    case kCrcCheck:
      return read_crc_check(out);
    case kTrue:
      out.emplace<Bool>(Bool{true});
      return true;
    case kFalse:
      out.emplace<Bool>(Bool{false});
      return true;
    case kPickler:
      return fail(MarshalError::unsupported("TY_PICKLER"));
    case kReduce:
      return read_reduce(false, shared, out);
    case kNewObj:
      return read_reduce(true, shared, out);
    case kTuple0:
      out.emplace<Tuple>();
      return true;
    case kTuple1:
      return read_fixed_sequence<Tuple>(1, shared, out);
    case kList0:
      out.emplace<List>();
      return true;
    case kList1:
      return read_fixed_sequence<List>(1, shared, out);
    case kUnicode0:
      out.emplace<Utf8>();
      return true;
    case kUnicode1:
      return read_unicode1(out);
    case kDbRow:
      return fail(MarshalError::unsupported("TY_DBROW"));
    case kWStream:
      return fail(MarshalError::unsupported("TY_WSTREAM"));
    case kTuple2:
      return read_fixed_sequence<Tuple>(2, shared, out);
    case kUtf8:
      return read_utf8(out);
    case kLong:
      return read_long(shared, out);
    default:
      return invalid("unknown type tag " + std::to_string(type) + " (" + type_name(type) + ")");
  }
}

bool Reader::read_byte_string(bool shared, MarshalValue& out) {
  std::int64_t n = 0;
  if (!read_sized("negative buffer length", n) || !read_bytes(n, out.emplace<Bytes>().data)) {
    return false;
  }
  std::optional<std::size_t> slot;
  return reserve_slot(slot, shared) && store_slot(slot, out);
}

bool Reader::read_global(bool shared, MarshalValue& out) {
  std::int64_t n = 0;
  Global global;
  if (!read_sized("negative buffer length", n) || !read_bytes(n, global.name)) return false;
  if (!text::is_valid_utf8(global.name)) return invalid("bad utf-8 in global name");
  out.emplace<Global>(std::move(global));
  std::optional<std::size_t> slot;
  return reserve_slot(slot, shared) && store_slot(slot, out);
}

bool Reader::read_long(bool shared, MarshalValue& out) {
  std::int64_t n = 0;
  std::string raw;
  if (!read_sized("negative buffer length", n) || !read_bytes(n, raw)) return false;
  Long number;
  if (!raw.empty()) {
    const bool negative = (static_cast<unsigned char>(raw.back()) & 0x80) != 0;
    // A negative number's magnitude is (~bytes) + 1.
    if (negative) {
      for (char& c : raw) c = static_cast<char>(~c);
    }
    import_bits(number.value, raw.begin(), raw.end(), 8, false);
    if (negative) number.value = -(number.value + 1);
  }
  out.emplace<Long>(std::move(number));
  std::optional<std::size_t> slot;
  return reserve_slot(slot, shared) && store_slot(slot, out);
}

bool Reader::read_str_short(MarshalValue& out) {
  std::uint8_t n = 0;
  return read_fixed(n) && read_bytes(n, out.emplace<Bytes>().data);
}

bool Reader::read_str_table(MarshalValue& out) {
  std::uint8_t index = 0;
  if (!read_fixed(index)) return false;
  if (index < 1 || index > kStringTableSize) {
    return invalid("invalid string table index " + std::to_string(index));
  }
  out.emplace<Bytes>(Bytes{std::string(kStringTable[index - 1])});
  return true;
}

bool Reader::read_unicode(MarshalValue& out) {
  std::int64_t units = 0;
  if (!read_sized("negative unicode length", units)) return false;
  const auto n = static_cast<std::size_t>(units);
  if (remaining() / 2 < n) return eof();
  const unsigned char* p = data_ + pos_;
  pos_ += 2 * n;
  Utf8 result;
  result.text.reserve(n);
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
    text::append_utf8(result.text, unit);
  }
  out.emplace<Utf8>(std::move(result));
  return true;
}

bool Reader::read_unicode1(MarshalValue& out) {
  std::uint16_t unit = 0;
  if (!read_fixed(unit)) return false;
  if (unit >= 0xD800 && unit <= 0xDFFF) return invalid("bad utf-16 code unit");
  Utf8 result;
  text::append_utf8(result.text, unit);
  out.emplace<Utf8>(std::move(result));
  return true;
}

bool Reader::read_utf8(MarshalValue& out) {
  std::int64_t n = 0;
  if (!read_sized("negative utf8 length", n)) return false;
  std::string& utf8 = out.emplace<Utf8>().text;
  if (!read_bytes(n, utf8)) return false;
  if (!text::is_valid_utf8(utf8)) return invalid("bad utf-8 data");
  return true;
}

template <typename Seq>
bool Reader::read_sequence(const char* negative_detail, bool shared, MarshalValue& out) {
  std::int64_t n = 0;
  if (!read_sized(negative_detail, n)) return false;
  // Every element takes at least one byte.
  if (remaining() < static_cast<std::size_t>(n)) return eof();
  return read_fixed_sequence<Seq>(static_cast<std::size_t>(n), shared, out);
}

template <typename Seq>
bool Reader::read_fixed_sequence(std::size_t n, bool shared, MarshalValue& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  Seq& seq = out.emplace<Seq>();
  const bool reserved = reserve_room(seq.items, n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (reserved) --outstanding_;  // the element starts now
    if (!read_nested(seq.items.emplace_back())) return false;
  }
  return store_slot(slot, out);
}

bool Reader::read_dict(bool shared, MarshalValue& out) {
  std::int64_t count = 0;
  if (!read_sized("negative dict length", count)) return false;
  const auto n = static_cast<std::size_t>(count);
  // Every entry takes at least two bytes: its value and its key.
  if (remaining() / 2 < n) return eof();
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  Dict& dict = out.emplace<Dict>();
  const bool reserved = reserve_room(dict.pairs, n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    DictEntry& pair = dict.pairs.emplace_back();
    if (reserved) --outstanding_;
    if (!read_nested(pair.value)) return false;
    if (reserved) --outstanding_;
    if (!read_nested(pair.key)) return false;
  }
  return store_slot(slot, out);
}

template <typename Items>
bool Reader::reserve_room(Items& items, std::size_t n, std::size_t bytes_each) {
  // The elements still due in the enclosing containers need bytes of their
  // own, so room is reserved only while all of them together fit in what
  // remains; a stream that claims more fails before it is used up, and its
  // containers grow as elements actually arrive.
  const std::size_t left = remaining();
  if (outstanding_ > left || (left - outstanding_) / bytes_each < n) return false;
  items.reserve(n);
  outstanding_ += n * bytes_each;
  return true;
}

bool Reader::read_instance(bool shared, MarshalValue& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  Instance instance;
  {
    MarshalValue guid;
    if (!read_nested(guid)) return false;
    if (auto* bytes = guid.get_if<Bytes>()) {
      instance.class_name = text::utf8_lossy(bytes->data);
    } else if (auto* utf8 = guid.get_if<Utf8>()) {
      instance.class_name = std::move(utf8->text);
    } else {
      return invalid("TY_INSTANCE guid isn't a string");
    }
  }
  if (!read_nested(*instance.state)) return false;
  out.emplace<Instance>(std::move(instance));
  return store_slot(slot, out);
}

bool Reader::read_reduce(bool newobj, bool shared, MarshalValue& out) {
  std::optional<std::size_t> slot;
  if (!reserve_slot(slot, shared)) return false;
  MarshalValue payload;
  if (!read_nested(payload)) return false;
  auto* tuple = payload.get_if<Tuple>();
  if (tuple == nullptr) return invalid("reduce payload isn't a tuple");
  ValueList& items = tuple->items;
  Reduce record;
  record.newobj = newobj;
  // The fields the tuple supplies: args and state for NEWOBJ, callable, args
  // and state for REDUCE; elements past those are ignored.
  std::size_t first = 0;
  if (newobj) {
    if (items.empty()) return invalid("empty newobj tuple");
  } else {
    if (items.size() < 2) return invalid("reduce tuple too short");
    *record.callable = std::move(items[0]);
    first = 1;
  }
  *record.args = std::move(items[first]);
  if (items.size() > first + 1) record.state.emplace(std::move(items[first + 1]));
  if (!read_reduce_items(record)) return false;
  out.emplace<Reduce>(std::move(record));
  return store_slot(slot, out);
}

// Whether the next byte is a MARK; consumes it if so.
bool Reader::at_mark(bool& found) {
  if (pos_ >= limit_) return eof();
  found = (data_[pos_] & kTypeMask) == kMark;
  if (found) ++pos_;
  return true;
}

bool Reader::read_reduce_items(Reduce& record) {
  for (bool done = false;;) {
    if (!at_mark(done)) return false;
    if (done) break;
    if (!read_nested(record.list_items.emplace_back())) return false;
  }
  for (bool done = false;;) {
    if (!at_mark(done)) return false;
    if (done) break;
    DictEntry& pair = record.dict_items.emplace_back();
    if (!read_nested(pair.key) || !read_nested(pair.value)) return false;
  }
  return true;
}

bool Reader::read_reference(MarshalValue& out) {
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

bool Reader::read_crc_check(MarshalValue& out) {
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

bool Reader::store_slot(const std::optional<std::size_t>& slot, const MarshalValue& value) {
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

Expected<DecodedStream, MarshalError> decode_marshal(std::string_view input) {
  return Reader(input).decode();
}

}  // namespace qpf::marshal
