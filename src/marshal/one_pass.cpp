#include "marshal/one_pass.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <bit>
#include "base/text.hpp"
#include "marshal/adler32.hpp"
#include "marshal/depth_limit.hpp"
#include "marshal/emit.hpp"
#include "marshal/keys.hpp"
#include "marshal/reader.hpp"
#include "marshal/reader_core.hpp"
#include "marshal/writer.hpp"

namespace qpf::marshal {
namespace {

using detail::Extent;
using detail::ReadPoint;

// The header the pass leaves room for: 7D 01, then CRC_CHECK and its four
// bytes when the stream turns out to have a checksum.
constexpr std::size_t kHeaderRoom = 7;
constexpr std::size_t kNoStore = std::numeric_limits<std::size_t>::max();

// What a value read is to the transcoder: where its bytes stand in the
// output, and what the whole stream's tree path would know of it.
struct Piece {
  Kind kind = Kind::kNone;
  bool clash = false;        // a Dict at or below it has a key clash
  std::uint32_t levels = 1;  // the levels the writer gives it
  std::size_t start = 0;     // its bytes; none for an unfilled slot
  std::size_t end = 0;
  Extent extent;
  std::size_t count = 0;  // a Tuple's elements
};

// The children of a container, gathered as they are read.
struct Gathered {
  Extent extent{0, 0};
  std::uint32_t levels = 0;
  bool clash = false;

  // A child standing one level below its container.
  void add(const Piece& p) {
    extent = detail::combine(extent, p.extent);
    levels = std::max(levels, p.levels);
    clash = clash || p.clash;
  }
};

std::size_t escaped_length(const char* p, std::size_t& header) {
  const auto first = static_cast<unsigned char>(p[0]);
  if (first != 0xFF) {
    header = 1;
    return first;
  }
  header = 5;
  return detail::load_u32(reinterpret_cast<const unsigned char*>(p + 1));
}

// The text of a byte string or text in the normal form.
std::string_view normal_text(const char* p) {
  using namespace tags;
  switch (static_cast<std::uint8_t>(p[0])) {
    case kStrEmpty:
    case kUnicode0:
      return {};
    case kStrChar:
      return {p + 1, 1};
    default: {
      std::size_t header = 0;
      const std::size_t n = escaped_length(p + 1, header);
      return {p + 1 + header, n};
    }
  }
}

// The transcoder: a reader's sink that writes every value in the normal
// form as it is read, and keeps of the top-level Dict where its count and
// each entry stand. With kWritesAll false it writes only the keys of the
// Dict being read, to check them, and keeps nothing: the check of a stream
// that is only read.
template <bool kWritesAll>
class TranscodeSink {
 public:
  using Value = Piece;

  TranscodeSink(std::size_t input_size, std::string_view section_key)
      : emit_(kWritesAll ? input_size : 0) {
    emit::Emitter key(0);
    key.bytes(section_key);
    section_key_ = std::string(key.out().written());
    emit_.out().advance_to(emit_.out().room(kHeaderRoom) + kHeaderRoom);
  }

  // Set when the read stopped because the case is the tree path's.
  [[nodiscard]] bool stepped_aside() const { return aside_; }

  // --- scalars
  void none(Piece& out) {
    const std::size_t start = here();
    if (writes()) emit_.none();
    scalar(Kind::kNone, start, out);
  }
  void boolean(bool v, Piece& out) {
    const std::size_t start = here();
    if (writes()) emit_.boolean(v);
    scalar(Kind::kBool, start, out);
  }
  void integer(std::int64_t v, Piece& out) {
    const std::size_t start = here();
    if (writes()) emit_.integer(v);
    scalar(Kind::kInt, start, out);
  }
  void floating(double v, Piece& out) {
    const std::size_t start = here();
    if (writes()) emit_.floating(v, true);
    scalar(Kind::kFloat, start, out);
  }
  void text(Kind kind, std::string_view text, Piece& out) {
    const std::size_t start = here();
    if (!writes()) {
      scalar(kind, start, out);
      return;
    }
    switch (kind) {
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
        emit_.long_integer(text);
        break;
    }
    scalar(kind, start, out);
  }
  bool converted_text(Kind kind, std::string_view text, Piece& out) {
    this->text(kind, text, out);
    return true;
  }

  static Kind kind(const Piece& p) { return p.kind; }
  static std::size_t tuple_size(const Piece& p) { return p.count; }
  static Extent extent(const Piece& p) { return p.extent; }

  // A reference writes the shared value's bytes again, where it was first
  // written; an unfilled slot (a value still being read, or none stored
  // yet) is None.
  bool reference(const Piece& slot, Piece& out) {
    // None, or an unfilled slot's None: the same one byte.
    if (slot.kind == Kind::kNone) {
      none(out);
      return true;
    }
    if (!kWritesAll) {
      // A key by reference cannot be named without the bytes of the slot.
      if (key_next_) return aside();
      out = slot;
      out.start = out.end = here();
      return true;
    }
    const std::size_t n = slot.end - slot.start;
    emit::Output& o = emit_.out();
    const std::size_t start = here();
    char* p = o.room(n);
    std::memcpy(p, o.at(slot.start), n);
    o.advance_to(p + n);
    out = slot;
    out.start = start;
    out.end = start + n;
    return true;
  }
  bool stored(std::size_t slot, std::size_t pos) {
    ++stores_;
    if (slot >= first_store_.size()) first_store_.resize(slot + 1, kNoStore);
    if (first_store_[slot] == kNoStore) first_store_[slot] = pos;
    return true;
  }

  // --- Tuple, List
  struct RedRec;
  struct Seq {
    Kind kind;
    std::size_t n;
    std::size_t start;
    RedRec* payload_of;
    std::size_t i = 0;
    Gathered children{};
    Piece scratch{};
  };
  Seq begin_sequence(Kind kind, std::size_t n) {
    const std::size_t start = here();
    if (kWritesAll && kind == Kind::kTuple) {
      emit_.tuple_header(n);
    } else if (kWritesAll) {
      emit_.list_header(n);
    }
    opened();
    RedRec* payload_of = std::exchange(pending_payload_, nullptr);
    return Seq{kind, n, start, payload_of};
  }
  static Piece& element(Seq& s) { return s.scratch; }
  bool element_done(Seq& s) {
    s.children.add(s.scratch);
    if (s.payload_of != nullptr && s.i < 3) s.payload_of->fields[s.i] = s.scratch;
    ++s.i;
    return true;
  }
  bool end_sequence(Seq& s, Piece& out) {
    --open_;
    container(s.kind, s.start, s.children, out);
    out.count = s.n;
    if (s.payload_of != nullptr) s.payload_of->payload_read = true;
    return true;
  }

  // --- Dict
  struct DictSeq {
    std::size_t start;
    std::size_t keys_mark;
    bool root;
    Gathered children{};
    bool key_clash = false;
    ReadPoint point{};
    Piece value{};
    Piece key{};
  };
  DictSeq begin_dict(std::size_t n) {
    const std::size_t start = here();
    if (kWritesAll) emit_.dict_header(n);
    const bool root = open_ == 0 && !root_seen_;
    if (root) {
      root_seen_ = true;
      root_start_ = start;
      stream_.count = n;
      stream_.count_at = start + 1;
      stream_.count_size = here() - stream_.count_at;
    }
    opened();
    return DictSeq{start, key_spans_.size(), root};
  }
  static Piece& value_slot(DictSeq& d, const ReadPoint& point) {
    if (d.root) d.point = point;
    return d.value;
  }
  Piece& key_slot(DictSeq& d) {
    key_next_ = true;
    return d.key;
  }
  bool pair_done(DictSeq& d) {
    key_next_ = false;
    d.children.add(d.value);
    d.children.add(d.key);
    if (is_compound(d.key.kind)) {
      d.key_clash = true;
    } else {
      key_spans_.push_back({d.key.start, d.key.end - d.key.start});
    }
    if (d.root) return root_pair(d);
    return true;
  }
  bool end_dict(DictSeq& d, Piece& out) {
    --open_;
    if (!d.key_clash) d.key_clash = !keys_distinct(d.keys_mark);
    key_spans_.resize(d.keys_mark);
    // Only the keys were written: those of this Dict are checked.
    if (!kWritesAll && !d.root) emit_.out().truncate(d.start);
    // A key clash of the top-level Dict's own keys sends the whole stream
    // down the tree path at once.
    if (d.root && d.key_clash) return aside();
    d.children.clash = d.children.clash || d.key_clash;
    container(Kind::kDict, d.start, d.children, out);
    return true;
  }

  // --- Instance, Callback
  struct Rec {
    Kind kind;
    std::size_t start;
    std::size_t stores;
    Gathered children{};
    Piece scratch{};
  };
  Rec begin_record(Kind kind) {
    const std::size_t start = here();
    if (kWritesAll && kind == Kind::kInstance) {
      emit_.out().advance_to(emit::put_byte(emit_.out().room(1), tags::kInstance));
    } else if (kWritesAll) {
      emit_.callback_header();
    }
    opened();
    return Rec{kind, start, stores_};
  }
  // The class name was written as the value it was read as; the record
  // holds it as a byte string of its text, the invalid UTF-8 of a Bytes
  // name replaced. A name that was stored as a shared value keeps its slot's
  // bytes where they stand, which this would change.
  bool class_name(Rec& r, const Piece& guid) {
    if (!kWritesAll) return true;
    if (stores_ != r.stores) return aside();
    const std::string_view text = normal_text(emit_.out().at(guid.start));
    if (guid.kind == Kind::kBytes && text::is_valid_utf8(text)) return true;
    const std::string name = guid.kind == Kind::kUtf8 ? std::string(text) : text::utf8_lossy(text);
    emit_.out().truncate(r.start);
    emit_.instance_header(name);
    return true;
  }
  static Piece& child(Rec& r) { return r.scratch; }
  bool child_done(Rec& r) {
    r.children.add(r.scratch);
    return true;
  }
  bool end_record(Rec& r, Piece& out) {
    --open_;
    container(r.kind, r.start, r.children, out);
    return true;
  }

  // --- Reduce
  struct RedRec {
    bool newobj;
    std::size_t start;
    std::size_t stores;
    Piece fields[3]{};
    bool payload_read = false;
    Gathered children{};
    Piece scratch{};
  };
  RedRec begin_reduce(bool newobj) {
    const std::size_t start = here();
    if (kWritesAll) {
      emit_.out().advance_to(
          emit::put_byte(emit_.out().room(1), newobj ? tags::kNewObj : tags::kReduce));
    }
    opened();
    return RedRec{newobj, start, stores_};
  }
  // The next tuple begun is the record's payload (unless it came by
  // reference, which reduce_fields finds).
  void expect_payload(RedRec& r) { pending_payload_ = &r; }
  // The payload was written as the tuple it was read as, right after the
  // record's tag; the record's header tuple holds only the fields (elements
  // past the state are dropped) and, by the typed JSON's rule, no state that
  // is None, so its count is known only now: the header is written over the
  // payload's and the fields moved up to it.
  bool reduce_fields(RedRec& r, const Piece& payload, std::size_t first, bool has_state) {
    pending_payload_ = nullptr;
    // The payload's fields were gathered as the tuple was read (the reader
    // has checked that it is one); by reference they were not. Its shared
    // values would have their bytes moved.
    (void)payload;
    if (!r.payload_read || (kWritesAll && stores_ != r.stores)) return aside();
    emit::Output& o = emit_.out();
    const Piece none;
    const Piece& callable = r.newobj ? none : r.fields[0];
    const Piece& args = r.fields[first];
    const Piece* state = has_state ? &r.fields[first + 1] : nullptr;
    const bool keep_state = state != nullptr && state->kind != Kind::kNone;
    r.children.add(callable);
    r.children.add(args);
    if (state != nullptr) r.children.add(*state);
    // The header tuple is a level of the writer's between the record and its
    // fields, and the writer asks for both levels whatever the fields are;
    // the items stand one level below the record.
    std::uint32_t levels = 2;
    if (!r.newobj) levels = std::max(levels, callable.levels + 1);
    levels = std::max(levels, args.levels + 1);
    if (keep_state) levels = std::max(levels, state->levels + 1);
    r.children.levels = levels;
    if (!kWritesAll) return true;

    const std::size_t fields = (r.newobj ? 1 : 2) + (keep_state ? 1 : 0);
    const std::size_t from = r.fields[0].start;
    const std::size_t to = keep_state ? state->end : args.end;
    char header[8];
    const auto header_size = static_cast<std::size_t>(emit_.tuple_tag(header, fields) - header);
    const std::size_t at = r.start + 1;
    std::memmove(o.at(at + header_size), o.at(from), to - from);
    std::memcpy(o.at(at), header, header_size);
    o.truncate(at + header_size + (to - from));
    return true;
  }
  static Piece& item(RedRec& r) { return r.scratch; }
  bool item_done(RedRec& r) {
    r.children.add(r.scratch);
    return true;
  }
  bool end_items(RedRec&, bool) {
    if (kWritesAll) emit_.mark();
    return true;
  }
  bool end_reduce(RedRec& r, std::uint8_t, Piece& out) {
    --open_;
    container(Kind::kReduce, r.start, r.children, out);
    return true;
  }

  // --- what the read leaves

  // Whether the top-level value `root` is the one this pass writes, and how
  // deep its entries may stand: the checksum block the writer puts at the
  // top is a level of its own.
  bool finish(const Piece& root, bool had_checksum) {
    if (!root_seen_ || root.kind != Kind::kDict || root.start != root_start_) return false;
    if (emit_.oversize()) return false;
    if (has_section_ && section_.kind != Kind::kDict) return false;
    const std::uint32_t entry_level = had_checksum ? 3 : 2;
    if (entry_level + others_levels_ - 1 > static_cast<std::uint32_t>(kMaxDepth)) return false;
    stream_.had_checksum = had_checksum;
    stream_.has_section = has_section_;
    stream_.section_begin = has_section_ ? section_.start : here();
    stream_.section_end = has_section_ ? section_.end : here();
    stream_.key_bytes = section_key_;
    if (kWritesAll) stream_.bytes = emit_.out().take();
    return true;
  }
  [[nodiscard]] bool has_section() const { return has_section_; }
  [[nodiscard]] const ReadPoint& section_point() const { return section_point_; }
  // The slots that held a stored value when the section began.
  [[nodiscard]] std::vector<bool> outside_section() const {
    std::vector<bool> outside(first_store_.size());
    for (std::size_t i = 0; i < outside.size(); ++i) {
      outside[i] = first_store_[i] != kNoStore && first_store_[i] <= section_point_.pos;
    }
    return outside;
  }
  OnePassStream take_stream() { return std::move(stream_); }

 private:
  std::size_t here() { return emit_.out().size(); }
  // Whether the value read now is written: every value, or a key.
  [[nodiscard]] bool writes() const { return kWritesAll || key_next_; }
  // A container begins: what it holds is not a key itself.
  void opened() {
    key_next_ = false;
    ++open_;
  }
  bool aside() {
    aside_ = true;
    return false;
  }

  void scalar(Kind kind, std::size_t start, Piece& out) {
    key_next_ = false;
    out.kind = kind;
    out.clash = false;
    out.levels = 1;
    out.start = start;
    out.end = here();
    out.extent = Extent{};
  }
  void container(Kind kind, std::size_t start, const Gathered& children, Piece& out) {
    out.kind = kind;
    out.clash = children.clash;
    out.levels = 1 + children.levels;
    out.start = start;
    out.end = here();
    out.extent = {children.extent.nodes + 1, children.extent.height + 1};
  }

  // An entry of the top-level Dict. The stream holds each value before its
  // key, so the section is known only once its value was read: every value
  // is transcoded, and the section's read again into its tree afterwards.
  bool root_pair(DictSeq& d) {
    const std::string_view key(emit_.out().at(d.key.start), d.key.end - d.key.start);
    if (d.key.kind == Kind::kBytes && key == section_key_) {
      has_section_ = true;
      section_ = d.value;
      section_point_ = d.point;
      return true;
    }
    // A key clash outside the section: the tree path's typed JSON differs.
    if (d.value.clash) return aside();
    others_levels_ = std::max(others_levels_, d.value.levels);
    return true;
  }

  // Whether the keys' bytes in the normal form differ from each other. The
  // normal form of a scalar is one per key as the typed JSON names keys (the
  // shortest integer and long, every NaN the quiet one, each kind a tag of
  // its own), but for the zeros, both FLOAT_0: two keys +0.0 and -0.0 are
  // taken for a clash that is not there, which only sends the stream down
  // the tree path, never the other way.
  bool keys_distinct(std::size_t mark) {
    const std::size_t n = key_spans_.size() - mark;
    return n < 2 || key_spans_distinct(emit_.out().at(0), key_spans_.data() + mark, n);
  }

  emit::Emitter emit_;
  std::string section_key_;
  bool aside_ = false;
  bool key_next_ = false;
  std::size_t open_ = 0;
  std::size_t stores_ = 0;
  std::vector<std::size_t> first_store_;
  RedRec* pending_payload_ = nullptr;
  std::vector<KeySpan> key_spans_;

  bool root_seen_ = false;
  std::size_t root_start_ = 0;
  bool has_section_ = false;
  Piece section_;
  ReadPoint section_point_;
  std::uint32_t others_levels_ = 1;
  OnePassStream stream_;
};

template <bool kWritesAll>
Expected<std::optional<OnePassRead>, MarshalError> read_with(std::string_view stream,
                                                             std::string_view section_key) {
  TranscodeSink<kWritesAll> sink(stream.size(), section_key);
  detail::Reader<TranscodeSink<kWritesAll>> reader(sink, stream);
  Piece root;
  detail::StreamEnd end;
  if (!reader.decode(root, end)) {
    if (sink.stepped_aside()) return std::optional<OnePassRead>();
    return Unexpected(reader.take_error());
  }
  if (!sink.finish(root, end.had_checksum)) return std::optional<OnePassRead>();
  OnePassRead read;
  read.end_offset = end.end_offset;
  if (sink.has_section()) {
    // Read alone, the section numbers its slots as it did in the stream;
    // one that refers to a slot stored before it began is not its own.
    read.section = detail::decode_value_at(stream, sink.section_point(), sink.outside_section());
    if (!read.section) return std::optional<OnePassRead>();
  }
  read.stream = sink.take_stream();
  return std::optional<OnePassRead>(std::move(read));
}

}  // namespace

Expected<std::optional<OnePassRead>, MarshalError> read_in_one_pass(std::string_view stream,
                                                                    std::string_view section_key,
                                                                    bool keep_stream) {
  return keep_stream ? read_with<true>(stream, section_key) : read_with<false>(stream, section_key);
}

std::vector<std::string_view> OnePassPieces::pieces() const {
  const std::string_view bytes = stream_->bytes;
  std::vector<std::string_view> parts;
  parts.reserve(6);
  const auto add = [&parts](std::string_view part) {
    if (!part.empty()) parts.push_back(part);
  };
  add(head_);
  if (!with_section_) {
    add(bytes.substr(kHeaderRoom));
  } else if (stream_->has_section) {
    add(bytes.substr(kHeaderRoom, stream_->section_begin - kHeaderRoom));
    add(value_);
    add(bytes.substr(stream_->section_end));
  } else {
    add(bytes.substr(kHeaderRoom, stream_->count_at - kHeaderRoom));
    add(count_);
    add(bytes.substr(stream_->count_at + stream_->count_size));
    add(value_);
    add(stream_->key_bytes);
  }
  return parts;
}

std::string OnePassPieces::joined() const {
  const std::vector<std::string_view> parts = pieces();
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) out += part;
  return out;
}

Expected<OnePassPieces, MarshalError> write_pieces_in_one_pass(const OnePassStream& stream,
                                                               const MarshalTree* section) {
  std::string value;
  if (section != nullptr) {
    // The section is an entry of the top-level Dict.
    auto written = encode_value_at(section->root(), stream.had_checksum ? 3 : 2, true,
                                   stream.section_end - stream.section_begin);
    if (!written) return Unexpected(std::move(written).error());
    value = std::move(*written);
  }
  std::string count;
  if (section != nullptr && !stream.has_section) {
    // A section added goes last, the Dict's count one more.
    emit::Emitter counted(0);
    counted.dict_header(stream.count + 1);
    count = std::string(counted.out().written().substr(1));
  }
  std::string head = "\x7D\x01";
  if (stream.had_checksum) head.append("\x1C\0\0\0\0", 5);
  OnePassPieces pieces(stream, std::move(head), std::move(value), std::move(count),
                       section != nullptr);
  if (stream.had_checksum) {
    std::uint32_t sum = adler32("");
    const std::vector<std::string_view> parts = pieces.pieces();
    // Every part but the head.
    for (std::size_t i = 1; i < parts.size(); ++i) sum = adler32_continue(sum, parts[i]);
    emit::put_le(pieces.head().data() + 3, sum);
  }
  return pieces;
}

Expected<std::string, MarshalError> write_in_one_pass(const OnePassStream& stream,
                                                      const MarshalTree* section) {
  auto pieces = write_pieces_in_one_pass(stream, section);
  if (!pieces) return Unexpected(std::move(pieces).error());
  return pieces->joined();
}

}  // namespace qpf::marshal
