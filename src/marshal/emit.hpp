#pragma once

// The writer's normal form, value by value: the one place that says which
// bytes each value is written as. The writer (a tree to a stream) and the
// transcoder (a stream to a stream, one_pass.hpp) both write through it.
//
// The canonical subset: no shared flags, no map, no references; the shortest
// integer form; FLOAT_0 for both zeros; STR_EMPTY, STR_CHAR or BUFFER for
// byte strings; UNICODE_0 or UTF8 for texts; a tag of its own for tuples of
// up to two and lists of up to one element; an escaped length in one byte
// below 255, else 0xFF and an i32.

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

#include "base/large_pages.hpp"
#include "marshal/long_integer.hpp"
#include "marshal/tags.hpp"

namespace qpf::marshal::emit {

// The most bytes a value writes besides its text: a tag, then for a text or
// a count an escaped length (0xFF and an i32), for an Instance its class
// name's tag and length, for a Reduce its header tuple's tag and count, for
// an Int64 eight bytes. Checking for this much room once per value lets its
// bytes go in with plain stores.
inline constexpr std::size_t kMaxFixedPart = 16;

// The room a text of `size` bytes takes: none when it is too long for the
// format, as such a text is not copied (the stream is refused whole).
inline std::size_t text_room(std::size_t size) {
  return size <= static_cast<std::size_t>(INT32_MAX) ? size : 0;
}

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

inline char* put_byte(char* p, std::uint8_t b) {
  *p = static_cast<char>(b);
  return p + 1;
}

// Short runs (most texts of a settings file) are copied with loads of fixed
// size, overlapping where they must, instead of a call.
inline char* put_bytes(char* p, const char* data, std::size_t n) {
  if (n > 16) {
    std::memcpy(p, data, n);
  } else if (n >= 8) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, data, 8);
    std::memcpy(&tail, data + n - 8, 8);
    std::memcpy(p, &head, 8);
    std::memcpy(p + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, data, 4);
    std::memcpy(&tail, data + n - 4, 4);
    std::memcpy(p, &head, 4);
    std::memcpy(p + n - 4, &tail, 4);
  } else if (n > 0) {
    p[0] = data[0];
    p[n / 2] = data[n / 2];
    p[n - 1] = data[n - 1];
  }
  return p + n;
}

// Where the bytes go: one string whose room is reserved up front from the
// caller's hint and taken into use a chunk at a time, so that memory is
// touched only as far as the stream goes (a string's size is zero-filled
// when it grows). A writer asks for room, stores through the pointer it gets
// and hands back the pointer past what it stored.
class Output {
 public:
  // A value read from a stream of `expected` bytes is written somewhat
  // longer when that stream referred back to shared values, each of which is
  // now written out in full, or when an edit added to it: the room reserved
  // has an eighth to spare, which costs nothing until it is used.
  explicit Output(std::size_t expected) {
    data_.reserve(expected + expected / 8 + 4096);
    advise_large_pages();
    // Nothing written and no room taken yet: the first room() takes it.
    at_ = end_ = data_.data();
  }

  // At least `n` bytes of room at the returned pointer.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) extend(n);
    return at_;
  }
  void advance_to(char* p) { at_ = p; }

  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(at_ - data_.data()); }
  [[nodiscard]] std::string_view written() const { return std::string_view(data_.data(), size()); }
  char* at(std::size_t offset) { return data_.data() + offset; }
  // Drops what was written from `offset` on.
  void truncate(std::size_t offset) { at_ = data_.data() + offset; }

  std::string take() {
    data_.resize(size());
    return std::move(data_);
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{256} << 10;

  // Asks for large pages behind the whole 2 MiB blocks of the room
  // reserved: a stream written into 4 KiB pages spends much of its time
  // taking them one fault at a time. Only blocks inside the room are
  // marked, and a block is taken only once the stream reaches it.
  void advise_large_pages() { qpf::advise_large_pages(data_.data(), data_.capacity()); }

  // Takes `n` bytes and a chunk more into use; the reserved room doubles
  // when the stream outgrows it.
  void extend(std::size_t n) {
    const std::size_t used = data_.empty() ? 0 : size();
    if (used + n > data_.capacity()) {
      data_.resize(used);  // only what is written is copied
      data_.reserve(std::max(data_.capacity() * 2, used + n + kChunk));
      advise_large_pages();
    }
    data_.resize(std::min(used + n + kChunk, data_.capacity()));
    at_ = data_.data() + used;
    end_ = data_.data() + data_.size();
  }

  std::string data_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// Writes values in the normal form into an Output. Each call writes one
// value's own bytes (a container's header; its children follow by further
// calls).
class Emitter {
 public:
  explicit Emitter(std::size_t expected) : out_(expected) {}

  Output& out() { return out_; }
  // A length or count of 2^31 or more was met; the format cannot hold it.
  [[nodiscard]] bool oversize() const { return oversize_; }

  void none() { one(tags::kNone); }
  void boolean(bool v) { one(v ? tags::kTrue : tags::kFalse); }
  void integer(std::int64_t v) {
    using namespace tags;
    char* p = out_.room(kMaxFixedPart);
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
    out_.advance_to(p);
  }
  // `typed_json_corners`: every NaN as the positive quiet NaN, as typed JSON
  // has one NaN, "float:nan", which comes back as the quiet one.
  void floating(double v, bool typed_json_corners) {
    if (typed_json_corners && std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    char* p = out_.room(kMaxFixedPart);
    if (v == 0.0) {
      p = put_byte(p, tags::kFloat0);  // +0.0 and -0.0; NaN compares unequal
    } else {
      p = put_le(put_byte(p, tags::kFloat), std::bit_cast<std::uint64_t>(v));
    }
    out_.advance_to(p);
  }
  // A Long's little-endian two's-complement bytes as read, in the fewest
  // bytes that hold the value with its sign.
  void long_integer(std::string_view bytes_as_read) {
    const std::string_view bytes = shortest_long_bytes(bytes_as_read);
    char* p = out_.room(kMaxFixedPart + text_room(bytes.size()));
    out_.advance_to(sized(put_byte(p, tags::kLong), bytes.data(), bytes.size()));
  }
  void bytes(std::string_view data) {
    char* p = out_.room(kMaxFixedPart + text_room(data.size()));
    out_.advance_to(byte_string(p, data.data(), data.size()));
  }
  void utf8(std::string_view text) {
    if (text.empty()) return one(tags::kUnicode0);
    char* p = out_.room(kMaxFixedPart + text_room(text.size()));
    out_.advance_to(sized(put_byte(p, tags::kUtf8), text.data(), text.size()));
  }
  void global(std::string_view name) {
    char* p = out_.room(kMaxFixedPart + text_room(name.size()));
    out_.advance_to(sized(put_byte(p, tags::kGlobal), name.data(), name.size()));
  }

  // A tag of its own for up to two elements, else a counted tuple.
  void tuple_header(std::size_t n) {
    using namespace tags;
    char* p = out_.room(kMaxFixedPart);
    out_.advance_to(tuple_tag(p, n));
  }
  void list_header(std::size_t n) {
    using namespace tags;
    char* p = out_.room(kMaxFixedPart);
    if (n == 0) {
      p = put_byte(p, kList0);
    } else if (n == 1) {
      p = put_byte(p, kList1);
    } else {
      p = length(put_byte(p, kList), n);
    }
    out_.advance_to(p);
  }
  // Then each pair's value, then its key.
  void dict_header(std::size_t n) {
    out_.advance_to(length(put_byte(out_.room(kMaxFixedPart), tags::kDict), n));
  }
  // The class name is a byte string inside the record; then the state.
  void instance_header(std::string_view class_name) {
    char* p = out_.room(kMaxFixedPart + text_room(class_name.size()));
    out_.advance_to(
        byte_string(put_byte(p, tags::kInstance), class_name.data(), class_name.size()));
  }
  void callback_header() { one(tags::kCallback); }
  // NEWOBJ or REDUCE and its header tuple of `fields` values (args, or
  // callable and args, then the state if written); then the fields, the list
  // items, MARK, the dict items key first, MARK.
  void reduce_header(bool newobj, std::size_t fields) {
    char* p = out_.room(kMaxFixedPart);
    out_.advance_to(tuple_tag(put_byte(p, newobj ? tags::kNewObj : tags::kReduce), fields));
  }
  void mark() { one(tags::kMark); }
  // The tag and escaped length that go before a text of `n` bytes of the
  // sized forms (BUFFER, UTF8, GLOBAL, LONG); its bytes follow.
  void sized_header(std::uint8_t tag, std::size_t n) {
    out_.advance_to(length(put_byte(out_.room(kMaxFixedPart), tag), n));
  }

  // The tuple header at `p` (which has room for it); the pointer past it.
  char* tuple_tag(char* p, std::size_t n) {
    using namespace tags;
    if (n == 0) return put_byte(p, kTuple0);
    if (n == 1) return put_byte(p, kTuple1);
    if (n == 2) return put_byte(p, kTuple2);
    return length(put_byte(p, kTuple), n);
  }

 private:
  void one(std::uint8_t tag) { out_.advance_to(put_byte(out_.room(1), tag)); }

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
    using namespace tags;
    if (n == 0) return put_byte(p, kStrEmpty);
    if (n == 1) return put_byte(put_byte(p, kStrChar), static_cast<std::uint8_t>(data[0]));
    return sized(put_byte(p, kBuffer), data, n);
  }

  Output out_;
  bool oversize_ = false;
};

}  // namespace qpf::marshal::emit
