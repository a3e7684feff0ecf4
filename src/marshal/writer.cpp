#include "marshal/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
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

// Where the writer's bytes go: one string, sized up front from the caller's
// hint and grown only when the stream turns out larger.
class Buffer {
 public:
  explicit Buffer(std::size_t expected) : data_(std::max<std::size_t>(expected, 64), '\0') {}

  void byte(std::uint8_t b) {
    room(1);
    data_[size_++] = static_cast<char>(b);
  }
  template <typename T>
  void fixed(T value) {
    room(sizeof(T));
    store(size_, value);
    size_ += sizeof(T);
  }
  void bytes(std::string_view data) {
    room(data.size());
    if (!data.empty()) std::memcpy(data_.data() + size_, data.data(), data.size());
    size_ += data.size();
  }
  std::size_t size() const { return size_; }

  // Little-endian `value` at `at`, inside what is written.
  template <typename T>
  void store(std::size_t at, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      data_[at + i] = static_cast<char>(bits & 0xFF);
      if constexpr (sizeof(T) > 1) bits = static_cast<decltype(bits)>(bits >> 8);
    }
  }

  std::string_view written() const { return std::string_view(data_).substr(0, size_); }
  std::string take() {
    data_.resize(size_);
    return std::move(data_);
  }

 private:
  void room(std::size_t n) {
    if (data_.size() - size_ < n) data_.resize(std::max(data_.size() * 2, size_ + n));
  }

  std::string data_;
  std::size_t size_ = 0;
};

template <typename Sink = Buffer>
class Writer {
 public:
  // `depth` counts the levels that enclose the value: a checksum block is one.
  Writer(Sink& out, std::uint32_t depth, bool typed_json_corners)
      : out_(out), depth_(depth), typed_json_corners_(typed_json_corners) {}

  // False when the value nests deeper than the limit.
  bool write(ValueRef value);
  // A length or count of 2^31 or more was met; the format cannot hold it.
  bool oversize() const { return oversize_; }

 private:
  void length(std::size_t n);
  void sized(std::string_view bytes);
  void byte_string(std::string_view bytes);
  bool items(Items items);
  bool sequence(Items values, Type empty, Type one, Type two, Type counted);
  bool enter() { return ++depth_ <= static_cast<std::uint32_t>(kMaxDepth); }

  // One overload per payload type; `write` picks it by the value's type.
  bool emit(const view::None&);
  bool emit(const view::Bool& x);
  bool emit(const view::Int& x);
  bool emit(const view::Long& x);
  bool emit(const view::Float& x);
  bool emit(const view::Bytes& x);
  bool emit(const view::Utf8& x);
  bool emit(const view::Tuple& x);
  bool emit(const view::List& x);
  bool emit(const view::Dict& x);
  bool emit(const view::Global& x);
  bool emit(const view::Instance& x);
  bool emit(const view::Reduce& x);
  bool emit(const view::Callback& x);

  Sink& out_;
  std::uint32_t depth_;
  bool typed_json_corners_;
  bool oversize_ = false;
};

// An escaped length: one byte below 255, else 0xFF and an i32.
template <typename Sink>
void Writer<Sink>::length(std::size_t n) {
  if (n < 0xFF) return out_.byte(static_cast<std::uint8_t>(n));
  out_.byte(0xFF);
  if (n > static_cast<std::size_t>(INT32_MAX)) oversize_ = true;
  out_.fixed(static_cast<std::int32_t>(n));
}

template <typename Sink>
void Writer<Sink>::sized(std::string_view bytes) {
  length(bytes.size());
  out_.bytes(bytes);
}

// STR_EMPTY, STR_CHAR and the byte, or BUFFER and a sized run.
template <typename Sink>
void Writer<Sink>::byte_string(std::string_view bytes) {
  if (bytes.empty()) {
    out_.byte(kStrEmpty);
  } else if (bytes.size() == 1) {
    out_.byte(kStrChar);
    out_.byte(static_cast<std::uint8_t>(bytes[0]));
  } else {
    out_.byte(kBuffer);
    sized(bytes);
  }
}

template <typename Sink>
bool Writer<Sink>::items(Items values) {
  for (const ValueRef item : values) {
    if (!write(item)) return false;
  }
  return true;
}

// A tag of its own for up to two elements where the sequence has one (`two`
// is `counted` for a list), else the counted tag and an escaped count.
template <typename Sink>
bool Writer<Sink>::sequence(Items values, Type empty, Type one, Type two, Type counted) {
  const std::size_t n = values.size();
  if (n == 0) {
    out_.byte(empty);
  } else if (n == 1) {
    out_.byte(one);
  } else if (n == 2 && two != counted) {
    out_.byte(two);
  } else {
    out_.byte(counted);
    length(n);
  }
  return items(values);
}

template <typename Sink>
bool Writer<Sink>::write(ValueRef value) {
  if (!enter()) return false;
  if (!value.visit([this](const auto& payload) { return this->emit(payload); })) return false;
  --depth_;
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::None&) {
  out_.byte(kNone);
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Bool& x) {
  out_.byte(x.value ? kTrue : kFalse);
  return true;
}

// The shortest integer form.
template <typename Sink>
bool Writer<Sink>::emit(const view::Int& x) {
  const std::int64_t v = x.value;
  if (v == -1) {
    out_.byte(kIntMinus1);
  } else if (v == 0) {
    out_.byte(kInt0);
  } else if (v == 1) {
    out_.byte(kInt1);
  } else if (v >= -128 && v <= 127) {
    out_.byte(kInt8);
    out_.fixed(static_cast<std::int8_t>(v));
  } else if (v >= -32768 && v <= 32767) {
    out_.byte(kInt16);
    out_.fixed(static_cast<std::int16_t>(v));
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out_.byte(kInt32);
    out_.fixed(static_cast<std::int32_t>(v));
  } else {
    out_.byte(kInt64);
    out_.fixed(v);
  }
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Long& x) {
  out_.byte(kLong);
  sized(shortest_long_bytes(x.bytes));
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Float& x) {
  if (x.value == 0.0) {
    out_.byte(kFloat0);  // +0.0 and -0.0; NaN compares unequal
  } else if (typed_json_corners_ && std::isnan(x.value)) {
    // Typed JSON has one NaN, "float:nan", which comes back as the quiet one.
    out_.byte(kFloat);
    out_.fixed(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()));
  } else {
    out_.byte(kFloat);
    out_.fixed(std::bit_cast<std::uint64_t>(x.value));
  }
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Bytes& x) {
  byte_string(x.data);
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Utf8& x) {
  if (x.text.empty()) {
    out_.byte(kUnicode0);
  } else {
    out_.byte(kUtf8);
    sized(x.text);
  }
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Tuple& x) {
  return sequence(x.items, kTuple0, kTuple1, kTuple2, kTuple);
}

template <typename Sink>
bool Writer<Sink>::emit(const view::List& x) {
  return sequence(x.items, kList0, kList1, kList, kList);
}

// Each pair value first, then its key.
template <typename Sink>
bool Writer<Sink>::emit(const view::Dict& x) {
  out_.byte(kDict);
  length(x.pairs.size());
  for (const Pair pair : x.pairs) {
    if (!write(pair.value) || !write(pair.key)) return false;
  }
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Global& x) {
  out_.byte(kGlobal);
  sized(x.name);
  return true;
}

// The class name is a byte string inside the record, not a level of its own.
template <typename Sink>
bool Writer<Sink>::emit(const view::Instance& x) {
  out_.byte(kInstance);
  byte_string(x.class_name);
  return write(x.state);
}

// The header tuple holds args (and callable without newobj) and the state if
// present; then the list items and the dict items (key first), each run
// ended by MARK.
template <typename Sink>
bool Writer<Sink>::emit(const view::Reduce& x) {
  // The header tuple is one level deeper than the record, like a nested Tuple.
  if (!enter()) return false;
  std::optional<ValueRef> state = x.state;
  // Typed JSON writes a state holding None as "state": null, which comes
  // back as no state.
  if (typed_json_corners_ && state && state->kind() == Kind::kNone) state.reset();
  const std::size_t size = (x.newobj ? 1 : 2) + (state ? 1 : 0);
  out_.byte(x.newobj ? kNewObj : kReduce);
  out_.byte(size == 1 ? kTuple1 : size == 2 ? kTuple2 : kTuple);
  if (size == 3) length(3);
  if (!x.newobj && !write(x.callable)) return false;
  if (!write(x.args)) return false;
  if (state && !write(*state)) return false;
  --depth_;
  if (!items(x.list_items)) return false;
  out_.byte(kMark);
  for (const Pair pair : x.dict_items) {
    if (!write(pair.key) || !write(pair.value)) return false;
  }
  out_.byte(kMark);
  return true;
}

template <typename Sink>
bool Writer<Sink>::emit(const view::Callback& x) {
  out_.byte(kCallback);
  return write(x.value);
}

// Where write_stream put the four checksum bytes, and whether it wrote the
// value.
struct Written {
  bool ok = false;
  bool oversize = false;  // a length or count of 2^31 or more
  std::size_t checksum_at = 0;
};

// The header, then the checksum block's tag and four bytes that are filled in
// once the value is written. Not ok when the value nests too deep.
template <typename Sink>
Written write_stream(Sink& out, ValueRef value, EncodeOptions options) {
  Written written;
  if (options.sequential_flag != 0) {
    out.byte(0x7D);
    out.byte(options.sequential_flag);
  } else {
    out.byte(0x7E);
    out.fixed(std::int32_t{0});
  }
  if (options.checksum) {
    out.byte(kCrcCheck);
    written.checksum_at = out.size();
    out.fixed(std::uint32_t{0});
  }
  // The reader counts a checksum block as a level of its own, so the value
  // inside one starts a level deeper.
  Writer<Sink> writer(out, options.checksum ? 1 : 0, options.typed_json_corners);
  written.ok = writer.write(value);
  written.oversize = writer.oversize();
  return written;
}

}  // namespace

Expected<std::string, MarshalError> encode_marshal(ValueRef value, EncodeOptions options) {
  Buffer buffer(options.size_hint);
  const Written written = write_stream(buffer, value, options);
  if (!written.ok) return Unexpected(MarshalError::too_deep());
  if (written.oversize) {
    return Unexpected(MarshalError::invalid_stream("a length or count of 2^31 or more"));
  }
  if (options.checksum) {
    const std::size_t at = written.checksum_at;
    buffer.store(at, adler32(buffer.written().substr(at + 4)));
  }
  return buffer.take();
}

}  // namespace qpf::marshal
