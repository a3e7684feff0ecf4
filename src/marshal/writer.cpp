#include "marshal/writer.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "marshal/codec.hpp"
#include "marshal/tags.hpp"

namespace qpf::marshal {
namespace {

using namespace tags;

// The output buffer: raw capacity that runs ahead of what has been written,
// so that each value costs one capacity check and plain stores. Nothing is
// zero-filled; growing doubles the capacity through realloc, which moves
// large blocks by remapping their pages rather than copying them.
class Output {
 public:
  Output() { grow(0); }

  // Room for n more bytes at the write position.
  char* room(std::size_t n) {
    if (capacity_ - pos_ < n) grow(n);
    return buf_.get() + pos_;
  }
  void advance(std::size_t n) { pos_ += n; }
  std::size_t size() const { return pos_; }
  char* data() { return buf_.get(); }

  std::string take() const { return std::string(buf_.get(), pos_); }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  static constexpr std::size_t kInitialCapacity = 4096;

  void grow(std::size_t n) {
    std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
    while (capacity - pos_ < n) capacity *= 2;
    void* p = std::realloc(buf_.get(), capacity);
    if (p == nullptr) throw std::bad_alloc();
    (void)buf_.release();
    buf_.reset(static_cast<char*>(p));
    capacity_ = capacity;
  }

  std::unique_ptr<char, Free> buf_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
};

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

// The two's-complement bytes of a long integer, little-endian, in the fewest
// bytes that hold it with its sign; none for zero. A negative v is written as
// the inverted bytes of -v - 1.
std::string long_bytes(const BigInt& v) {
  std::string bytes;
  if (v == 0) return bytes;
  const bool negative = v < 0;
  const BigInt magnitude = negative ? BigInt(-v - 1) : v;
  if (magnitude != 0) export_bits(magnitude, std::back_inserter(bytes), 8, false);
  if (bytes.empty() || (static_cast<unsigned char>(bytes.back()) & 0x80) != 0) {
    bytes.push_back('\0');
  }
  if (negative) {
    for (char& c : bytes) c = static_cast<char>(~c);
  }
  return bytes;
}

class Writer {
 public:
  // `depth` counts the levels that enclose the value: a checksum block is one.
  Writer(Output& out, std::uint32_t depth) : out_(out), depth_(depth) {}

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
  bool items(const ValueList& items);
  bool sequence(const ValueList& values, Type empty, Type one, Type two, Type counted);
  bool enter() { return ++depth_ <= static_cast<std::uint32_t>(kMaxDepth); }

  // One overload per payload type; `write` picks it by the value's type.
  bool emit(const None&);
  bool emit(const Bool& x);
  bool emit(const Int& x);
  bool emit(const Long& x);
  bool emit(const Float& x);
  bool emit(const Bytes& x);
  bool emit(const Utf8& x);
  bool emit(const Tuple& x);
  bool emit(const List& x);
  bool emit(const Dict& x);
  bool emit(const Global& x);
  bool emit(const Instance& x);
  bool emit(const Reduce& x);
  bool emit(const Callback& x);

  Output& out_;
  std::uint32_t depth_;
  bool oversize_ = false;
};

// An escaped length: one byte below 255, else 0xFF and an i32.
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

// STR_EMPTY, STR_CHAR and the byte, or BUFFER and a sized run.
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

bool Writer::items(const ValueList& values) {
  for (const MarshalValue& item : values) {
    if (!write(item)) return false;
  }
  return true;
}

// A tag of its own for up to two elements where the sequence has one (`two`
// is `counted` for a list), else the counted tag and an escaped count.
bool Writer::sequence(const ValueList& values, Type empty, Type one, Type two, Type counted) {
  const std::size_t n = values.size();
  put(kMaxHead, [&](Cursor& c) {
    if (n == 0) return c.byte(empty);
    if (n == 1) return c.byte(one);
    if (n == 2 && two != counted) return c.byte(two);
    c.byte(counted);
    length(c, n);
  });
  return items(values);
}

bool Writer::write(const MarshalValue& value) {
  if (!enter()) return false;
  if (!value.visit([this](const auto& payload) { return emit(payload); })) return false;
  --depth_;
  return true;
}

bool Writer::emit(const None&) {
  tag(kNone);
  return true;
}

bool Writer::emit(const Bool& x) {
  tag(x.value ? kTrue : kFalse);
  return true;
}

// The shortest integer form.
bool Writer::emit(const Int& x) {
  const std::int64_t v = x.value;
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
  return true;
}

bool Writer::emit(const Long& x) {
  const std::string bytes = long_bytes(x.value);
  put(kMaxHead + bytes.size(), [&](Cursor& c) {
    c.byte(kLong);
    sized(c, bytes);
  });
  return true;
}

bool Writer::emit(const Float& x) {
  const double v = x.value;
  put(kMaxHead, [v](Cursor& c) {
    if (v == 0.0) return c.byte(kFloat0);  // +0.0 and -0.0; NaN compares unequal
    c.byte(kFloat);
    c.fixed(std::bit_cast<std::uint64_t>(v));
  });
  return true;
}

bool Writer::emit(const Bytes& x) {
  byte_string(x.data);
  return true;
}

bool Writer::emit(const Utf8& x) {
  const std::string_view utf8 = x.text;
  put(kMaxHead + utf8.size(), [&](Cursor& c) {
    if (utf8.empty()) return c.byte(kUnicode0);
    c.byte(kUtf8);
    sized(c, utf8);
  });
  return true;
}

bool Writer::emit(const Tuple& x) { return sequence(x.items, kTuple0, kTuple1, kTuple2, kTuple); }

bool Writer::emit(const List& x) { return sequence(x.items, kList0, kList1, kList, kList); }

// Each pair value first, then its key.
bool Writer::emit(const Dict& x) {
  put(kMaxHead, [&](Cursor& c) { c.byte(kDict), length(c, x.pairs.size()); });
  for (const DictEntry& pair : x.pairs) {
    if (!write(pair.value) || !write(pair.key)) return false;
  }
  return true;
}

bool Writer::emit(const Global& x) {
  const std::string_view name = x.name;
  put(kMaxHead + name.size(), [&](Cursor& c) {
    c.byte(kGlobal);
    sized(c, name);
  });
  return true;
}

// The class name is a byte string inside the record, not a level of its own.
bool Writer::emit(const Instance& x) {
  tag(kInstance);
  byte_string(x.class_name);
  return write(*x.state);
}

// The header tuple holds args (and callable without newobj) and the state if
// present; then the list items and the dict items (key first), each run
// ended by MARK.
bool Writer::emit(const Reduce& x) {
  // The header tuple is one level deeper than the record, like a nested Tuple.
  if (!enter()) return false;
  const std::size_t size = (x.newobj ? 1 : 2) + (x.state ? 1 : 0);
  put(kMaxHead, [&](Cursor& c) {
    c.byte(x.newobj ? kNewObj : kReduce);
    c.byte(size == 1 ? kTuple1 : size == 2 ? kTuple2 : kTuple);
    if (size == 3) length(c, 3);
  });
  if (!x.newobj && !write(*x.callable)) return false;
  if (!write(*x.args)) return false;
  if (x.state && !write(**x.state)) return false;
  --depth_;
  if (!items(x.list_items)) return false;
  tag(kMark);
  for (const DictEntry& pair : x.dict_items) {
    if (!write(pair.key) || !write(pair.value)) return false;
  }
  tag(kMark);
  return true;
}

bool Writer::emit(const Callback& x) {
  tag(kCallback);
  return write(*x.value);
}

}  // namespace

Expected<std::string, MarshalError> encode_marshal(const MarshalValue& value,
                                                   EncodeOptions options) {
  Output out;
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
  // The reader counts a checksum block as a level of its own, so the value
  // inside one starts a level deeper.
  Writer writer(out, options.checksum ? 1 : 0);
  if (!writer.write(value)) return Unexpected(MarshalError::too_deep());
  if (writer.oversize()) {
    return Unexpected(MarshalError::invalid_stream("a length or count of 2^31 or more"));
  }
  if (options.checksum) {
    const std::string_view body(out.data() + checksum_at + 4, out.size() - checksum_at - 4);
    const std::uint32_t sum = adler32(body);
    Cursor c(out.data() + checksum_at);
    c.fixed(sum);
  }
  return out.take();
}

}  // namespace qpf::marshal
