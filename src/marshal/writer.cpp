#include "marshal/writer.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "marshal/reader.hpp"

namespace qpf::marshal {
namespace {

enum Tag : std::uint8_t {
  kNone = 0x01,
  kGlobal = 0x02,
  kInt64 = 0x03,
  kInt32 = 0x04,
  kInt16 = 0x05,
  kInt8 = 0x06,
  kIntMinus1 = 0x07,
  kInt0 = 0x08,
  kInt1 = 0x09,
  kFloat = 0x0A,
  kFloat0 = 0x0B,
  kStrEmpty = 0x0E,
  kStrChar = 0x0F,
  kBuffer = 0x13,
  kTuple = 0x14,
  kList = 0x15,
  kDict = 0x16,
  kInstance = 0x17,
  kCallback = 0x19,
  kCrcCheck = 0x1C,
  kTrue = 0x1F,
  kFalse = 0x20,
  kReduce = 0x22,
  kNewObj = 0x23,
  kTuple0 = 0x24,
  kTuple1 = 0x25,
  kList0 = 0x26,
  kList1 = 0x27,
  kUnicode0 = 0x28,
  kTuple2 = 0x2C,
  kMark = 0x2D,
  kUtf8 = 0x2E,
  kLong = 0x2F,
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // False when the value nests deeper than the limit.
  bool write(const MarshalValue& value);
  // A length or count of 2^31 or more was met; the format cannot hold it.
  bool oversize() const { return oversize_; }

 private:
  void tag(Tag t) { out_.push_back(static_cast<char>(t)); }
  template <typename T>
  void fixed(T value);
  void length(std::size_t n);
  void sized(std::string_view bytes);
  void byte_string(std::string_view bytes);
  void integer(std::int64_t v);
  void big_integer(const BigInt& v);
  void floating(double v);
  void text(std::string_view utf8);
  bool items(const ValueList& items);
  bool tuple(const ValueList& items);
  bool list(const ValueList& items);
  bool dict(const PairList& pairs);
  bool reduce(const Reduce& record);
  bool dispatch(const MarshalValue& value);

  std::string& out_;
  std::uint32_t depth_ = 0;
  bool oversize_ = false;
};

template <typename T>
void Writer::fixed(T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out_.push_back(static_cast<char>(bits & 0xFF));
    if constexpr (sizeof(T) > 1) bits = static_cast<decltype(bits)>(bits >> 8);
  }
}

void Writer::length(std::size_t n) {
  if (n < 0xFF) {
    out_.push_back(static_cast<char>(n));
    return;
  }
  out_.push_back('\xFF');
  if (n > static_cast<std::size_t>(INT32_MAX)) oversize_ = true;
  fixed(static_cast<std::int32_t>(n));
}

void Writer::sized(std::string_view bytes) {
  length(bytes.size());
  out_.append(bytes);
}

void Writer::byte_string(std::string_view bytes) {
  if (bytes.empty()) {
    tag(kStrEmpty);
  } else if (bytes.size() == 1) {
    tag(kStrChar);
    out_.push_back(bytes[0]);
  } else {
    tag(kBuffer);
    sized(bytes);
  }
}

void Writer::integer(std::int64_t v) {
  if (v == -1) return tag(kIntMinus1);
  if (v == 0) return tag(kInt0);
  if (v == 1) return tag(kInt1);
  if (v >= -128 && v <= 127) return tag(kInt8), fixed(static_cast<std::int8_t>(v));
  if (v >= -32768 && v <= 32767) return tag(kInt16), fixed(static_cast<std::int16_t>(v));
  if (v >= INT32_MIN && v <= INT32_MAX) return tag(kInt32), fixed(static_cast<std::int32_t>(v));
  tag(kInt64);
  fixed(v);
}

void Writer::big_integer(const BigInt& v) {
  tag(kLong);
  if (v == 0) {
    out_.push_back('\0');
    return;
  }
  // A negative v is written as the inverted bytes of -v - 1, which is its
  // two's complement; either way one more byte holds the sign when the top
  // bit of the magnitude is taken.
  const bool negative = v < 0;
  const BigInt magnitude = negative ? BigInt(-v - 1) : v;
  std::string bytes;
  if (magnitude != 0) export_bits(magnitude, std::back_inserter(bytes), 8, false);
  if (bytes.empty() || (static_cast<unsigned char>(bytes.back()) & 0x80) != 0) {
    bytes.push_back('\0');
  }
  if (negative) {
    for (char& c : bytes) c = static_cast<char>(~c);
  }
  sized(bytes);
}

void Writer::floating(double v) {
  if (v == 0.0) return tag(kFloat0);  // +0.0 and -0.0; NaN compares unequal
  tag(kFloat);
  fixed(std::bit_cast<std::uint64_t>(v));
}

void Writer::text(std::string_view utf8) {
  if (utf8.empty()) return tag(kUnicode0);
  tag(kUtf8);
  sized(utf8);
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
      tag(kTuple), length(values.size());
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
      tag(kList), length(values.size());
  }
  return items(values);
}

bool Writer::dict(const PairList& pairs) {
  tag(kDict);
  length(pairs.size());
  for (const DictEntry& pair : pairs) {
    if (!write(pair.value) || !write(pair.key)) return false;
  }
  return true;
}

bool Writer::reduce(const Reduce& record) {
  tag(record.newobj ? kNewObj : kReduce);
  // The header tuple is one level deeper than the record, like a nested Tuple.
  if (++depth_ > static_cast<std::uint32_t>(kMaxDepth)) return false;
  const std::size_t size = (record.newobj ? 1 : 2) + (record.state ? 1 : 0);
  tag(size == 1 ? kTuple1 : size == 2 ? kTuple2 : kTuple);
  if (size == 3) length(3);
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
      tag(kGlobal), sized(value.as<Global>().name);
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
  std::string out;
  if (options.sequential_flag != 0) {
    out.push_back('\x7D');
    out.push_back(static_cast<char>(options.sequential_flag));
  } else {
    out.append("\x7E\0\0\0\0", 5);
  }
  std::size_t checksum_at = 0;
  if (options.checksum) {
    out.push_back(static_cast<char>(kCrcCheck));
    checksum_at = out.size();
    out.append(4, '\0');
  }
  Writer writer(out);
  if (!writer.write(value)) return Unexpected(MarshalError::too_deep());
  if (writer.oversize()) {
    return Unexpected(MarshalError::invalid_stream("a length or count of 2^31 or more"));
  }
  if (options.checksum) {
    const std::uint32_t sum = adler32(std::string_view(out).substr(checksum_at + 4));
    for (std::size_t i = 0; i < 4; ++i) out[checksum_at + i] = static_cast<char>(sum >> (8 * i));
  }
  return out;
}

std::uint32_t adler32(std::string_view bytes) {
  // 5552 is the largest block after which b cannot overflow 32 bits.
  constexpr std::uint32_t kMod = 65521;
  constexpr std::size_t kBlock = 5552;
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t n = left < kBlock ? left : kBlock;
    for (std::size_t i = 0; i < n; ++i) {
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
