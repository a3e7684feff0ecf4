// The strict package reader. A valid package in the common forms is read by
// the quick scanner (package_scanner.cpp); any other text by the full reader
// here. nlohmann's SAX parser does the syntax, the number kinds and the
// syntax-error positions; the handler below checks the schema as the events
// arrive and builds the records directly, so no JSON tree is ever built.
// Semantic faults are placed by tracking how far the parser has consumed the
// input (see ConsumedIterator).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "package/package.hpp"
#include "package/reader.hpp"

namespace qpf::package {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Walks the text like a plain pointer and publishes how far the parser has
// read, so that the handler can locate the token behind each event.
class ConsumedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ConsumedIterator(const char* at, const char** consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  ConsumedIterator& operator++() {
    *consumed_ = ++at_;
    return *this;
  }
  ConsumedIterator operator++(int) {
    ConsumedIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const ConsumedIterator& a, const ConsumedIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  const char** consumed_;
};

// "line L, column C: " for the byte at `offset` (one past the end for the end
// of the input). Lines end at line feeds; columns count bytes from 1.
std::string position_prefix(std::string_view text, std::size_t offset) {
  return text::position_text(text, offset) + ": ";
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// What a value in some place of the package must be.
enum class Slot {
  kPackage,
  kFormation,
  kProbe,
  kFormationList,
  kProbeList,
  kString,
  kVersion,
  kId,
  kNumber,
  kIgnored,
};

const char* slot_description(Slot slot) {
  switch (slot) {
    case Slot::kPackage:
      return "a package object or array";
    case Slot::kFormation:
      return "a formation object or array";
    case Slot::kProbe:
      return "a probe object or array";
    case Slot::kFormationList:
      return "an array of formations";
    case Slot::kProbeList:
      return "an array of probes";
    case Slot::kString:
      return "a string";
    case Slot::kVersion:
      return "an integer from 0 to 4294967295";
    case Slot::kId:
      return "an integer from -9223372036854775808 to 9223372036854775807";
    case Slot::kNumber:
      return "a number";
    case Slot::kIgnored:
      break;
  }
  return "nothing";
}

enum class Record { kPackage, kFormation, kProbe };

struct Field {
  std::string_view name;
  Slot slot;
  double Probe::*coordinate = nullptr;  // where a probe's number goes
};

struct RecordShape {
  std::string_view name;
  std::vector<Field> fields;
};

const RecordShape& shape_of(Record record) {
  static const RecordShape kPackageShape{"package",
                                         {{"format", Slot::kString},
                                          {"version", Slot::kVersion},
                                          {"formations", Slot::kFormationList}}};
  static const RecordShape kFormationShape{
      "formation", {{"id", Slot::kId}, {"name", Slot::kString}, {"probes", Slot::kProbeList}}};
  static const RecordShape kProbeShape{"probe",
                                       {{"x", Slot::kNumber, &Probe::x},
                                        {"y", Slot::kNumber, &Probe::y},
                                        {"z", Slot::kNumber, &Probe::z},
                                        {"range", Slot::kNumber, &Probe::range}}};
  switch (record) {
    case Record::kPackage:
      return kPackageShape;
    case Record::kFormation:
      return kFormationShape;
    case Record::kProbe:
      return kProbeShape;
  }
  return kProbeShape;
}

// One open object or array of the package structure. The structure is at
// most five levels deep; anything deeper lies inside an ignored member and is
// only counted.
struct Frame {
  enum class Kind { kRecordObject, kRecordArray, kList };
  Kind kind = Kind::kList;
  Record record = Record::kPackage;  // the record, or the list's element record
  std::size_t field = 0;             // array form: next field; object form: current member
  bool ignoring_member = false;      // object form: current member is unknown
  unsigned seen = 0;                 // object form: bit per field already given
};

// How a scalar event describes itself in messages and what it holds.
struct Scalar {
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString };
  explicit Scalar(Kind k) : kind(k) {}
  Kind kind;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // the string, or the number's own text
};

class PackageHandler {
 public:
  using json = nlohmann::json;

  PackageHandler(std::string_view text, const char** consumed) : text_(text), consumed_(consumed) {}

  Package& package() { return package_; }
  const std::string& error() const { return error_; }
  // Where the fault of error() lies: a byte offset, the text's size for its end.
  std::size_t error_offset() const { return error_offset_; }

  // ---- nlohmann SAX interface ------------------------------------------
  bool null() { return scalar(Scalar(Scalar::Kind::kNull), literal_start(4)); }
  bool boolean(bool value) {
    Scalar s(Scalar::Kind::kBool);
    s.text = value ? "true" : "false";
    return scalar(s, literal_start(value ? 4 : 5));
  }
  bool number_integer(json::number_integer_t value) {
    Scalar s(Scalar::Kind::kSigned);
    s.signed_value = value;
    const std::size_t at = number_start();
    // The library reads "-0" as the integer 0; as a coordinate it is -0.0.
    const bool negative_zero = value == 0 && text_[at] == '-';
    s.text = negative_zero ? "-0" : std::to_string(value);
    s.float_value = negative_zero ? -0.0 : static_cast<double>(value);
    return scalar(s, at);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Scalar s(Scalar::Kind::kUnsigned);
    s.unsigned_value = value;
    s.text = std::to_string(value);
    return scalar(s, number_start());
  }
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    Scalar s(Scalar::Kind::kFloat);
    s.float_value = value;
    s.text = raw;
    return scalar(s, number_start());
  }
  bool string(json::string_t& value) {
    Scalar s(Scalar::Kind::kString);
    s.text = std::move(value);
    return scalar(s, string_start());
  }
  bool binary(json::binary_t&) { return fail_at(offset(), "unexpected binary value"); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    return member(name, string_start());
  }
  // A number beyond the double range (1e400) is placed at the number, like
  // the schema's faults; a syntax error at the byte the parser stopped on,
  // `position` being the count of bytes it has read.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (ex.id == 406) return fail_at(number_start(), library_text(ex));
    return fail_at(position == 0 ? 0 : position - 1, library_text(ex));
  }

 private:
  // ---- Where the token behind the current event starts ------------------
  std::size_t offset() const { return static_cast<std::size_t>(*consumed_ - text_.data()); }
  std::size_t literal_start(std::size_t length) const { return offset() - length; }
  std::size_t bracket_start() const { return offset() - 1; }
  // The parser has read one byte past a number (unless the input ended), and
  // the byte before a number never belongs to a number.
  std::size_t number_start() const {
    std::size_t at = offset();
    while (at > 0 && !is_number_byte(text_[at - 1])) --at;
    while (at > 0 && is_number_byte(text_[at - 1])) --at;
    return at;
  }
  // The last byte read is the closing quote; the opening one is the nearest
  // quote before it that is not escaped.
  std::size_t string_start() const {
    std::size_t at = offset() - 1;
    while (at > 0) {
      --at;
      if (text_[at] != '"') continue;
      std::size_t backslashes = 0;
      while (at > backslashes && text_[at - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return at;
    }
    return at;
  }

  // nlohmann's own text without its "[json.exception...] parse error at
  // line L, column C: " prefix, which is replaced by ours.
  static std::string library_text(const nlohmann::detail::exception& ex) {
    std::string_view what = text::without_json_library_tag(ex.what());
    if (what.substr(0, 11) == "parse error") {
      const std::size_t colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    // The library quotes input bytes, which need not be valid UTF-8.
    return text::utf8_lossy(what);
  }

  bool fail_at(std::size_t at, std::string_view message) {
    if (error_.empty()) {
      error_ = position_prefix(text_, at) + std::string(message);
      error_offset_ = std::min(at, text_.size());
    }
    return false;
  }

  // ---- The schema --------------------------------------------------------
  Slot expected() const {
    if (frames_.empty()) return Slot::kPackage;
    const Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::Kind::kList:
        return top.record == Record::kFormation ? Slot::kFormation : Slot::kProbe;
      case Frame::Kind::kRecordObject:
        return top.ignoring_member ? Slot::kIgnored : shape_of(top.record).fields[top.field].slot;
      case Frame::Kind::kRecordArray:
        return shape_of(top.record).fields[top.field].slot;
    }
    return Slot::kIgnored;
  }

  // How the place of the next value is named in messages.
  std::string place() const {
    const Frame& top = frames_.back();
    if (top.kind == Frame::Kind::kList) {
      return top.record == Record::kFormation ? "an element of \"formations\""
                                              : "an element of \"probes\"";
    }
    return "\"" + std::string(shape_of(top.record).fields[top.field].name) + "\"";
  }

  bool wrong_value(Slot slot, std::size_t at, std::string_view found) {
    const std::string where = frames_.empty() ? "the package text" : place();
    return fail_at(at,
                   where + " must be " + slot_description(slot) + ", found " + std::string(found));
  }

  // Before a value is taken in an array form: there must be room for it.
  bool check_room(std::size_t at) {
    if (frames_.empty()) return true;
    const Frame& top = frames_.back();
    if (top.kind != Frame::Kind::kRecordArray) return true;
    const RecordShape& shape = shape_of(top.record);
    if (top.field < shape.fields.size()) return true;
    return fail_at(at, std::string(shape.name) + " array has more than " +
                           std::to_string(shape.fields.size()) + " values");
  }

  bool scalar(const Scalar& s, std::size_t at) {
    if (skip_depth_ > 0) return true;
    if (!check_room(at)) return false;
    const Slot slot = expected();
    if (slot == Slot::kIgnored) return value_done();
    if (!store(slot, s)) return wrong_value(slot, at, found_text(s));
    return value_done();
  }

  static std::string found_text(const Scalar& s) {
    switch (s.kind) {
      case Scalar::Kind::kNull:
        return "null";
      case Scalar::Kind::kString:
        return "a string";
      default:
        return s.text;
    }
  }

  // Puts the scalar in its place; false when it does not fit the slot.
  bool store(Slot slot, const Scalar& s) {
    switch (slot) {
      case Slot::kString:
        if (s.kind != Scalar::Kind::kString) return false;
        string_target() = s.text;
        return true;
      case Slot::kVersion:
        return store_version(s);
      case Slot::kId:
        return store_id(s);
      case Slot::kNumber:
        return store_number(s);
      default:
        return false;
    }
  }

  bool store_version(const Scalar& s) {
    std::uint64_t value = 0;
    if (s.kind == Scalar::Kind::kUnsigned) {
      value = s.unsigned_value;
    } else if (s.kind == Scalar::Kind::kSigned && s.signed_value == 0) {
      value = 0;  // "-0"
    } else {
      return false;
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    package_.version = static_cast<std::uint32_t>(value);
    return true;
  }

  bool store_id(const Scalar& s) {
    std::int64_t value = 0;
    if (s.kind == Scalar::Kind::kSigned) {
      value = s.signed_value;
    } else if (s.kind == Scalar::Kind::kUnsigned &&
               s.unsigned_value <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      value = static_cast<std::int64_t>(s.unsigned_value);
    } else {
      return false;
    }
    package_.formations.back().id = value;
    return true;
  }

  bool store_number(const Scalar& s) {
    double value = 0;
    switch (s.kind) {
      case Scalar::Kind::kUnsigned:
        value = static_cast<double>(s.unsigned_value);
        break;
      case Scalar::Kind::kSigned:
      case Scalar::Kind::kFloat:
        value = s.float_value;
        break;
      default:
        return false;
    }
    number_target() = value;
    return true;
  }

  std::string& string_target() {
    const Frame& top = frames_.back();
    if (top.record == Record::kPackage) return package_.format;
    return package_.formations.back().name;
  }

  // The probe field is the one the shape names for the current place, in
  // the object form and the array form alike.
  double& number_target() {
    Probe& probe = package_.formations.back().probes.back();
    return probe.*shape_of(Record::kProbe).fields[frames_.back().field].coordinate;
  }

  bool open(bool is_array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const std::size_t at = bracket_start();
    if (!check_room(at)) return false;
    const Slot slot = expected();
    Frame frame;
    switch (slot) {
      case Slot::kIgnored:
        skip_depth_ = 1;
        return true;
      case Slot::kPackage:
        frame.record = Record::kPackage;
        break;
      case Slot::kFormation:
        frame.record = Record::kFormation;
        package_.formations.emplace_back();
        break;
      case Slot::kProbe:
        frame.record = Record::kProbe;
        package_.formations.back().probes.emplace_back();
        break;
      case Slot::kFormationList:
      case Slot::kProbeList:
        if (!is_array) return wrong_value(slot, at, "an object");
        frame.kind = Frame::Kind::kList;
        frame.record = slot == Slot::kFormationList ? Record::kFormation : Record::kProbe;
        frames_.push_back(frame);
        return true;
      default:
        return wrong_value(slot, at, is_array ? "an array" : "an object");
    }
    frame.kind = is_array ? Frame::Kind::kRecordArray : Frame::Kind::kRecordObject;
    frames_.push_back(frame);
    return true;
  }

  bool member(const std::string& name, std::size_t at) {
    Frame& top = frames_.back();
    const RecordShape& shape = shape_of(top.record);
    top.ignoring_member = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].name != name) continue;
      if ((top.seen & (1u << i)) != 0) return fail_at(at, "duplicate member \"" + name + "\"");
      top.seen |= 1u << i;
      top.field = i;
      top.ignoring_member = false;
    }
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) return value_done();
      return true;
    }
    const Frame& top = frames_.back();
    const RecordShape& shape = shape_of(top.record);
    if (top.kind == Frame::Kind::kRecordObject) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if ((top.seen & (1u << i)) == 0) {
          return fail_at(bracket_start(), "missing member \"" + std::string(shape.fields[i].name) +
                                              "\" in " + std::string(shape.name));
        }
      }
    } else if (top.kind == Frame::Kind::kRecordArray && top.field < shape.fields.size()) {
      return fail_at(bracket_start(), "missing value \"" +
                                          std::string(shape.fields[top.field].name) + "\" in " +
                                          std::string(shape.name) + " array");
    }
    frames_.pop_back();
    return value_done();
  }

  // A whole value has been taken in the current place.
  bool value_done() {
    if (!frames_.empty() && frames_.back().kind == Frame::Kind::kRecordArray) {
      ++frames_.back().field;
    }
    return true;
  }

  std::string_view text_;
  const char** consumed_;
  Package package_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace

Result<Package> read_package_fully(std::string_view text) {
  // The library would skip a byte-order mark silently; a package must not
  // start with one.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return fail(position_prefix(text, 0) + "a byte-order mark is not allowed");
  }
  // The library takes a NUL byte for the end of the input, which would hide
  // whatever follows it. It reads only the bytes before the first NUL; a
  // fault it finds before that byte stands, and anything else is the NUL's
  // fault, since no NUL byte can belong to a JSON text.
  const std::size_t nul = std::min(text.find('\0'), text.size());
  const std::string_view readable = text.substr(0, nul);
  const char* consumed = readable.data();
  PackageHandler handler(readable, &consumed);
  try {
    const ConsumedIterator first(readable.data(), &consumed);
    const ConsumedIterator last(readable.data() + readable.size(), &consumed);
    const bool parsed = nlohmann::json::sax_parse(first, last, &handler);
    if (!parsed && !handler.error().empty() && handler.error_offset() < nul) {
      return fail(handler.error());
    }
    if (nul < text.size())
      return fail(position_prefix(text, nul) + std::string(text::kNulByteRefused));
    if (!parsed) {
      if (handler.error().empty()) return fail("the package text could not be read");
      return fail(handler.error());
    }
  } catch (const std::bad_alloc&) {
    throw;  // reported by the frame as running out of memory
  } catch (const std::exception& ex) {
    return fail(std::string("the package text could not be read: ") + ex.what());
  }
  return std::move(handler.package());
}

Result<Package> parse_package(std::string_view text) {
  {
    std::optional<Package> quick = scan_package(text);
    if (quick) return std::move(*quick);
  }
  return read_package_fully(text);
}

}  // namespace qpf::package
