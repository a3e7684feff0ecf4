#include "marshal/writer.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "marshal/codec.hpp"
#include "marshal/tags.hpp"

namespace qpf::marshal {
namespace {

using namespace tags;

// The output buffer: a string whose size runs ahead of what has been
// written, so that each value costs one capacity check and plain stores
// instead of a check per byte. It starts at the size the value is expected
// to take; growing a large string copies and zero-fills it every time.
class Output {
 public:
  explicit Output(std::size_t expected) { buf_.resize(std::max(expected, kMinimumSize)); }

  // Room for n more bytes at the write position.
  char* room(std::size_t n) {
    if (buf_.size() - pos_ < n) grow(n);
    return buf_.data() + pos_;
  }
  void advance(std::size_t n) { pos_ += n; }
  std::size_t size() const { return pos_; }

  std::string take() {
    buf_.resize(pos_);
    return std::move(buf_);
  }

 private:
  static constexpr std::size_t kMinimumSize = 64;

  void grow(std::size_t n) { buf_.resize(std::max(buf_.size() * 2, pos_ + n)); }

  std::string buf_;
  std::size_t pos_ = 0;
};

// The number of bytes the writer emits for a value. It reads only the
// nodes, not the string contents, so it is cheap next to writing, and it
// descends no deeper than the writer may.
std::size_t escaped_length_size(std::size_t n) { return n < 0xFF ? 1 : 5; }

std::size_t integer_size(std::int64_t v) {
  if (v >= -1 && v <= 1) return 1;
  if (v >= -128 && v <= 127) return 2;
  if (v >= -32768 && v <= 32767) return 3;
  if (v >= INT32_MIN && v <= INT32_MAX) return 5;
  return 9;
}

// The two's-complement bytes of a long integer: enough for its highest bit
// and the sign above it, none for zero.
std::size_t long_size(const BigInt& v) {
  if (v == 0) return 0;
  const BigInt magnitude = v < 0 ? BigInt(-v - 1) : v;
  if (magnitude == 0) return 1;
  return (boost::multiprecision::msb(magnitude) + 1) / 8 + 1;
}

// A tag, then a count for more than `inline_counts` elements (the tuple and
// list tags for fewer carry the count themselves).
std::size_t container_head_size(std::size_t n, std::size_t inline_counts) {
  return 1 + (n > inline_counts ? escaped_length_size(n) : 0);
}

std::size_t expected_size(const MarshalValue& value, std::uint32_t depth);

std::size_t expected_items_size(const ValueList& items, std::uint32_t depth) {
  std::size_t total = 0;
  for (const MarshalValue& item : items) total += expected_size(item, depth);
  return total;
}

std::size_t expected_pairs_size(const PairList& pairs, std::uint32_t depth) {
  std::size_t total = 0;
  for (const DictEntry& pair : pairs) {
    total += expected_size(pair.key, depth) + expected_size(pair.value, depth);
  }
  return total;
}

std::size_t expected_size(const MarshalValue& value, std::uint32_t depth) {
  if (++depth > static_cast<std::uint32_t>(kMaxDepth)) return 0;
  // A byte string or text with a tag of its own for zero (and one) bytes.
  const auto run = [](std::size_t n) { return 1 + escaped_length_size(n) + n; };
  const auto string = [&run](std::size_t n, std::size_t short_form) {
    return n < short_form ? 1 + n : run(n);
  };
  switch (value.v.index()) {
    case 2:
      return integer_size(value.as<Int>().value);
    case 3:
      return run(long_size(value.as<Long>().value));
    case 4:
      return value.as<Float>().value == 0.0 ? 1 : 9;
    case 5:
      return string(value.as<Bytes>().data.size(), 2);
    case 6:
      return string(value.as<Utf8>().text.size(), 1);
    case 7: {
      const ValueList& items = value.as<Tuple>().items;
      return container_head_size(items.size(), 2) + expected_items_size(items, depth);
    }
    case 8: {
      const ValueList& items = value.as<List>().items;
      return container_head_size(items.size(), 1) + expected_items_size(items, depth);
    }
    case 9: {
      const PairList& pairs = value.as<Dict>().pairs;
      return 1 + escaped_length_size(pairs.size()) + expected_pairs_size(pairs, depth);
    }
    case 10:
      return run(value.as<Global>().name.size());
    case 11: {
      const Instance& instance = value.as<Instance>();
      return 1 + string(instance.class_name.size(), 2) + expected_size(*instance.state, depth);
    }
    case 12: {
      const Reduce& r = value.as<Reduce>();
      // The record's and the header tuple's tags, a count for a header of
      // three, and two marks.
      std::size_t total = 4 + (!r.newobj && r.state ? 1 : 0) + expected_size(*r.args, depth);
      if (!r.newobj) total += expected_size(*r.callable, depth);
      if (r.state) total += expected_size(**r.state, depth);
      return total + expected_items_size(r.list_items, depth) +
             expected_pairs_size(r.dict_items, depth);
    }
    case 13:
      return 1 + expected_size(*value.as<Callback>().value, depth);
    default:
      return 1;
  }
}

// Appends through a raw cursor within room the caller has made.
class Cursor {
 public:
  explicit Cursor(char* p) : start_(p), p_(p) {}
  void byte(std::uint8_t b) { *p_++ = static_cast<char>(b); }
  template <typename T>
  void fixed(T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p_, &bits, sizeof(T));
      p_ += sizeof(T);
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        *p_++ = static_cast<char>(bits & 0xFF);
        if constexpr (sizeof(T) > 1) bits = static_cast<decltype(bits)>(bits >> 8);
      }
    }
  }
  void bytes(std::string_view data) {
    if (!data.empty()) std::memcpy(p_, data.data(), data.size());
    p_ += data.size();
  }
  std::size_t written() const { return static_cast<std::size_t>(p_ - start_); }

 private:
  char* start_;
  char* p_;
};

// The most any value writes ahead of its children or its byte run: a tag, an
// escaped length or a fixed number, and a second tag.
constexpr std::size_t kMaxHead = 16;

class Writer {
 public:
  explicit Writer(Output& out) : out_(out) {}

  // False when the value nests deeper than the limit.
  bool write(const MarshalValue& value);
  // A length or count of 2^31 or more was met; the format cannot hold it.
  bool oversize() const { return oversize_; }

 private:
  // Runs `emit` on a cursor with room for `n` bytes and commits what it wrote.
  template <typename Emit>
  void put(std::size_t n, Emit emit) {
    Cursor cursor(out_.room(n));
    emit(cursor);
    out_.advance(cursor.written());
  }
  void tag(Type t) {
    put(1, [t](Cursor& c) { c.byte(t); });
  }
  void length(Cursor& c, std::size_t n);
  void sized(Cursor& c, std::string_view bytes);
  void byte_string(std::string_view bytes);
  void integer(std::int64_t v);
  void big_integer(const BigInt& v);
  void floating(double v);
  void text(std::string_view utf8);
  void global(std::string_view name);
  bool items(const ValueList& items);
  bool tuple(const ValueList& items);
  bool list(const ValueList& items);
  bool dict(const PairList& pairs);
  bool reduce(const Reduce& record);
  bool dispatch(const MarshalValue& value);

  Output& out_;
  std::uint32_t depth_ = 0;
  bool oversize_ = false;
};

void Writer::length(Cursor& c, std::size_t n) {
  if (n < 0xFF) return c.byte(static_cast<std::uint8_t>(n));
  c.byte(0xFF);
  if (n > static_cast<std::size_t>(INT32_MAX)) oversize_ = true;
  c.fixed(static_cast<std::int32_t>(n));
}

// The cursor must have room for the length and the bytes.
void Writer::sized(Cursor& c, std::string_view bytes) {
  length(c, bytes.size());
  c.bytes(bytes);
}

void Writer::byte_string(std::string_view bytes) {
  put(kMaxHead + bytes.size(), [&](Cursor& c) {
    if (bytes.empty()) {
      c.byte(kStrEmpty);
    } else if (bytes.size() == 1) {
      c.byte(kStrChar);
      c.byte(static_cast<std::uint8_t>(bytes[0]));
    } else {
      c.byte(kBuffer);
      sized(c, bytes);
    }
  });
}

void Writer::integer(std::int64_t v) {
  put(kMaxHead, [v](Cursor& c) {
    if (v == -1) return c.byte(kIntMinus1);
    if (v == 0) return c.byte(kInt0);
    if (v == 1) return c.byte(kInt1);
    if (v >= -128 && v <= 127) return c.byte(kInt8), c.fixed(static_cast<std::int8_t>(v));
    if (v >= -32768 && v <= 32767) return c.byte(kInt16), c.fixed(static_cast<std::int16_t>(v));
    if (v >= INT32_MIN && v <= INT32_MAX) {
      return c.byte(kInt32), c.fixed(static_cast<std::int32_t>(v));
    }
    c.byte(kInt64);
    c.fixed(v);
  });
}

void Writer::big_integer(const BigInt& v) {
  // A negative v is written as the inverted bytes of -v - 1, which is its
  // two's complement; either way one more byte holds the sign when the top
  // bit of the magnitude is taken.
  std::string bytes;
  const bool negative = v < 0;
  if (v != 0) {
    const BigInt magnitude = negative ? BigInt(-v - 1) : v;
    if (magnitude != 0) export_bits(magnitude, std::back_inserter(bytes), 8, false);
    if (bytes.empty() || (static_cast<unsigned char>(bytes.back()) & 0x80) != 0) {
      bytes.push_back('\0');
    }
    if (negative) {
      for (char& c : bytes) c = static_cast<char>(~c);
    }
  }
  put(kMaxHead + bytes.size(), [&](Cursor& c) {
    c.byte(kLong);
    sized(c, bytes);
  });
}

void Writer::floating(double v) {
  put(kMaxHead, [v](Cursor& c) {
    if (v == 0.0) return c.byte(kFloat0);  // +0.0 and -0.0; NaN compares unequal
    c.byte(kFloat);
    c.fixed(std::bit_cast<std::uint64_t>(v));
  });
}

void Writer::text(std::string_view utf8) {
  put(kMaxHead + utf8.size(), [&](Cursor& c) {
    if (utf8.empty()) return c.byte(kUnicode0);
    c.byte(kUtf8);
    sized(c, utf8);
  });
}

void Writer::global(std::string_view name) {
  put(kMaxHead + name.size(), [&](Cursor& c) {
    c.byte(kGlobal);
    sized(c, name);
  });
}

bool Writer::items(const ValueList& items) {
  for (const MarshalValue& item : items) {
    if (!write(item)) return false;
  }
  return true;
}

bool Writer::tuple(const ValueList& values) {
  switch (values.size()) {
    case 0:
      tag(kTuple0);
      return true;
    case 1:
      tag(kTuple1);
      break;
    case 2:
      tag(kTuple2);
      break;
    default:
      put(kMaxHead, [&](Cursor& c) { c.byte(kTuple), length(c, values.size()); });
  }
  return items(values);
}

bool Writer::list(const ValueList& values) {
  switch (values.size()) {
    case 0:
      tag(kList0);
      return true;
    case 1:
      tag(kList1);
      break;
    default:
      put(kMaxHead, [&](Cursor& c) { c.byte(kList), length(c, values.size()); });
  }
  return items(values);
}

bool Writer::dict(const PairList& pairs) {
  put(kMaxHead, [&](Cursor& c) { c.byte(kDict), length(c, pairs.size()); });
  for (const DictEntry& pair : pairs) {
    if (!write(pair.value) || !write(pair.key)) return false;
  }
  return true;
}

bool Writer::reduce(const Reduce& record) {
  // The header tuple is one level deeper than the record, like a nested Tuple.
  if (++depth_ > static_cast<std::uint32_t>(kMaxDepth)) return false;
  const std::size_t size = (record.newobj ? 1 : 2) + (record.state ? 1 : 0);
  put(kMaxHead, [&](Cursor& c) {
    c.byte(record.newobj ? kNewObj : kReduce);
    c.byte(size == 1 ? kTuple1 : size == 2 ? kTuple2 : kTuple);
    if (size == 3) length(c, 3);
  });
  if (!record.newobj && !write(*record.callable)) return false;
  if (!write(*record.args)) return false;
  if (record.state && !write(**record.state)) return false;
  --depth_;
  if (!items(record.list_items)) return false;
  tag(kMark);
  for (const DictEntry& pair : record.dict_items) {
    if (!write(pair.key) || !write(pair.value)) return false;
  }
  tag(kMark);
  return true;
}

bool Writer::write(const MarshalValue& value) {
  if (++depth_ > static_cast<std::uint32_t>(kMaxDepth)) return false;
  if (!dispatch(value)) return false;
  --depth_;
  return true;
}

bool Writer::dispatch(const MarshalValue& value) {
  switch (value.v.index()) {
    case 0:
      tag(kNone);
      return true;
    case 1:
      tag(value.as<Bool>().value ? kTrue : kFalse);
      return true;
    case 2:
      integer(value.as<Int>().value);
      return true;
    case 3:
      big_integer(value.as<Long>().value);
      return true;
    case 4:
      floating(value.as<Float>().value);
      return true;
    case 5:
      byte_string(value.as<Bytes>().data);
      return true;
    case 6:
      text(value.as<Utf8>().text);
      return true;
    case 7:
      return tuple(value.as<Tuple>().items);
    case 8:
      return list(value.as<List>().items);
    case 9:
      return dict(value.as<Dict>().pairs);
    case 10:
      global(value.as<Global>().name);
      return true;
    case 11: {
      const Instance& instance = value.as<Instance>();
      tag(kInstance);
      byte_string(instance.class_name);
      return write(*instance.state);
    }
    case 12:
      return reduce(value.as<Reduce>());
    default:
      tag(kCallback);
      return write(*value.as<Callback>().value);
  }
}

}  // namespace

Expected<std::string, MarshalError> encode_marshal(const MarshalValue& value,
                                                   EncodeOptions options) {
  // Twelve bytes cover the largest header and the checksum block; each write
  // asks for up to kMaxHead bytes more than it uses, so the last one must not
  // find the buffer full.
  Output out(12 + expected_size(value, 0) + kMaxHead);
  {
    Cursor c(out.room(kMaxHead));
    if (options.sequential_flag != 0) {
      c.byte(0x7D);
      c.byte(options.sequential_flag);
    } else {
      c.byte(0x7E);
      c.fixed(std::int32_t{0});
    }
    out.advance(c.written());
  }
  std::size_t checksum_at = 0;
  if (options.checksum) {
    Cursor c(out.room(kMaxHead));
    c.byte(kCrcCheck);
    c.fixed(std::uint32_t{0});  // filled in below
    out.advance(c.written());
    checksum_at = out.size() - 4;
  }
  Writer writer(out);
  if (!writer.write(value)) return Unexpected(MarshalError::too_deep());
  if (writer.oversize()) {
    return Unexpected(MarshalError::invalid_stream("a length or count of 2^31 or more"));
  }
  std::string stream = out.take();
  if (options.checksum) {
    const std::uint32_t sum = adler32(std::string_view(stream).substr(checksum_at + 4));
    for (std::size_t i = 0; i < 4; ++i) {
      stream[checksum_at + i] = static_cast<char>(sum >> (8 * i));
    }
  }
  return stream;
}

std::uint32_t adler32(std::string_view bytes) {
  // 5552 is the largest block after which b cannot overflow 32 bits. Within a
  // block, eight bytes at a time are added as one weighted sum, which gives the
  // same a and b at every eighth byte without the byte-to-byte dependency.
  constexpr std::uint32_t kMod = 65521;
  constexpr std::size_t kBlock = 5552;
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t n = left < kBlock ? left : kBlock;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const unsigned char* q = p + i;
      b += 8 * a + 8u * q[0] + 7u * q[1] + 6u * q[2] + 5u * q[3] + 4u * q[4] + 3u * q[5] +
           2u * q[6] + q[7];
      a += 0u + q[0] + q[1] + q[2] + q[3] + q[4] + q[5] + q[6] + q[7];
    }
    for (; i < n; ++i) {
      a += p[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
    p += n;
    left -= n;
  }
  return (b << 16) | a;
}

}  // namespace qpf::marshal
