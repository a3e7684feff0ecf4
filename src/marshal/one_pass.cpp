#include "marshal/one_pass.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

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

constexpr std::size_t kNoStore = std::numeric_limits<std::size_t>::max();

// A text at least this long that stands in the read stream is not copied:
// only its header is made and compared.
constexpr std::size_t kLongText = 16;
// A mark every this many steps of the program.
constexpr std::size_t kStepsPerMark = 32;

// A stretch of the written bytes: `size` bytes from `from` of the read
// stream, or of the bytes the cut holds for a patch.
struct Span {
  std::size_t from;
  std::size_t size;
  bool patch;
};

struct Cut {
  std::vector<Span> spans;
  std::string patches;
};

// Whether `n` bytes at `a` and `b` are the same: short runs (most values)
// with loads of fixed size, overlapping where they must, instead of a call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  const auto load8 = [](const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::size_t read_number(std::string_view program, std::size_t& i) {
  std::size_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(program[i++]);
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// Calls `f(patch, from, size)` for each stretch of the written bytes [from,
// to): `from` in the read stream, or in the program for a patch.
template <typename F>
void walk(const OnePassStream& s, std::size_t from, std::size_t to, F&& f) {
  if (from >= to || s.marks.empty()) return;
  const auto mark =
      std::upper_bound(s.marks.begin(), s.marks.end(), from,
                       [](std::size_t a, const OnePassStream::Mark& m) { return a < m.at; }) -
      1;
  std::size_t at = mark->at;
  std::size_t i = mark->step;
  std::size_t next_read = mark->next_read;
  const std::string_view program = s.program;
  while (i < program.size() && at < to) {
    const std::size_t v = read_number(program, i);
    const std::size_t n = v >> 2;
    std::size_t source = 0;
    bool patch = false;
    switch (v & 3) {
      case OnePassStream::kSeek:
        next_read = n;
        continue;
      case OnePassStream::kCopy:
        source = next_read;
        next_read += n;
        break;
      case OnePassStream::kReplace:
        next_read += n;
        [[fallthrough]];
      default:
        source = i;
        patch = true;
        i += n;
        break;
    }
    const std::size_t begin = std::max(from, at);
    const std::size_t end = std::min(to, at + n);
    if (begin < end) f(patch, source + (begin - at), end - begin);
    at += n;
  }
}

// The written stream as it grows: the program of OnePassStream. Every
// value's bytes in the normal form are handed over with the read bytes they
// stand for, and only those that differ are kept as bytes of its own. The
// last step is held open so that the next value's bytes join it.
class ProgramWriter {
 public:
  ProgramWriter(OnePassStream& stream, std::string_view input) : s_(stream), input_(input) {
    s_.marks.push_back(OnePassStream::Mark{});
  }

  [[nodiscard]] std::size_t size() const { return done_ + open_size(); }

  // `bytes`, which the read bytes [from, to) are the same as where they
  // match.
  // Whether they are the bytes read.
  bool put(std::string_view bytes, std::size_t from, std::size_t to) {
    const std::size_t n = bytes.size();
    if (from > to || to > input_.size() || to - from != n) {
      patch(bytes);
      return false;
    }
    const char* read = input_.data() + from;
    if (same_bytes(read, bytes.data(), n)) {
      copy(from, n);
      return true;
    }
    // As long as the bytes read: only those that differ are kept.
    std::size_t first = 0;
    while (first < n && read[first] == bytes[first]) ++first;
    std::size_t last = n;
    while (last > first && read[last - 1] == bytes[last - 1]) --last;
    copy(from, first);
    replace(from + first, bytes.substr(first, last - first));
    copy(from + last, n - last);
    return false;
  }
  // `n` read bytes from `from`.
  void copy(std::size_t from, std::size_t n) {
    if (n == 0) return;
    if (open_ == Open::kCopy && copy_from_ + copy_size_ == from) {
      copy_size_ += n;
      return;
    }
    close();
    open_ = Open::kCopy;
    copy_from_ = from;
    copy_size_ = n;
  }
  // Bytes of the pass's own.
  void patch(std::string_view bytes) {
    if (bytes.empty()) return;
    if (open_ != Open::kPatch) {
      close();
      open_ = Open::kPatch;
    }
    patch_.append(bytes);
  }
  // Bytes of the pass's own in place of as many read bytes from `from`.
  void replace(std::size_t from, std::string_view bytes) {
    if (bytes.empty()) return;
    if (open_ != Open::kReplace || copy_from_ + patch_.size() != from) {
      close();
      open_ = Open::kReplace;
      copy_from_ = from;
    }
    patch_.append(bytes);
  }

  // The written bytes [from, to) once more.
  void repeat(std::size_t from, std::size_t to) {
    cut_into(from, to, repeated_);
    append(repeated_);
  }

  // The written bytes [from, to), with the bytes of their patches.
  [[nodiscard]] Cut cut(std::size_t from, std::size_t to) {
    Cut out;
    cut_into(from, to, out);
    return out;
  }
  void cut_into(std::size_t from, std::size_t to, Cut& out) {
    close();
    out.spans.clear();
    out.patches.clear();
    walk(s_, from, to, [&](bool patch, std::size_t source, std::size_t n) {
      if (!patch) {
        out.spans.push_back(Span{source, n, false});
        return;
      }
      out.spans.push_back(Span{out.patches.size(), n, true});
      out.patches.append(std::string_view(s_.program).substr(source, n));
    });
  }
  void append(const Cut& cut) {
    for (const Span& span : cut.spans) {
      if (span.patch) {
        patch(std::string_view(cut.patches).substr(span.from, span.size));
      } else {
        copy(span.from, span.size);
      }
    }
  }
  // The written bytes [from, to) into `out`.
  void gather(std::size_t from, std::size_t to, std::string& out) {
    out.clear();
    const Cut c = cut(from, to);
    for (const Span& span : c.spans) {
      out.append((span.patch ? std::string_view(c.patches) : input_).substr(span.from, span.size));
    }
  }
  // Whether the written bytes of `cut` are `bytes`.
  [[nodiscard]] bool holds(const Cut& cut, std::string_view bytes) const {
    std::size_t at = 0;
    for (const Span& span : cut.spans) {
      const std::string_view source = span.patch ? std::string_view(cut.patches) : input_;
      if (at + span.size > bytes.size() ||
          source.substr(span.from, span.size) != bytes.substr(at, span.size)) {
        return false;
      }
      at += span.size;
    }
    return at == bytes.size();
  }
  // Drops what was written from `at` on.
  void truncate(std::size_t at) {
    if (at >= size()) return;
    close();
    // The step that holds `at`, read from the mark before it.
    auto mark =
        std::upper_bound(s_.marks.begin(), s_.marks.end(), at,
                         [](std::size_t a, const OnePassStream::Mark& m) { return a < m.at; }) -
        1;
    std::size_t here = mark->at;
    std::size_t i = mark->step;
    std::size_t next_read = mark->next_read;
    const std::string_view program = s_.program;
    for (;;) {
      const std::size_t step = i;
      const std::size_t read_before = next_read;
      const std::size_t v = read_number(program, i);
      const std::size_t n = v >> 2;
      if ((v & 3) == OnePassStream::kSeek) {
        next_read = n;
        continue;
      }
      if (here + n <= at) {
        if ((v & 3) != OnePassStream::kPatch) next_read += n;
        if ((v & 3) != OnePassStream::kCopy) i += n;
        here += n;
        continue;
      }
      // This step is cut: what stands before `at` is written again.
      const std::size_t keep = at - here;
      std::string kept_patch;
      if ((v & 3) != OnePassStream::kCopy) kept_patch = std::string(program.substr(i, keep));
      s_.program.resize(step);
      while (s_.marks.size() > 1 && s_.marks.back().step > step) s_.marks.pop_back();
      done_ = here;
      next_read_ = read_before;
      steps_ = 0;
      if ((v & 3) == OnePassStream::kCopy) {
        copy(read_before, keep);
      } else if ((v & 3) == OnePassStream::kReplace) {
        replace(read_before, kept_patch);
      } else {
        patch(kept_patch);
      }
      return;
    }
  }
  // The program whole.
  void finish() {
    close();
    s_.size = done_;
  }

 private:
  enum class Open { kNone, kCopy, kPatch, kReplace };

  [[nodiscard]] std::size_t open_size() const {
    return open_ == Open::kCopy ? copy_size_ : open_ == Open::kNone ? 0 : patch_.size();
  }
  void step(unsigned kind, std::size_t n) {
    if (++steps_ == kStepsPerMark) {
      steps_ = 0;
      s_.marks.push_back(OnePassStream::Mark{done_, s_.program.size(), next_read_});
    }
    std::size_t v = n << 2 | kind;
    do {
      const auto b = static_cast<unsigned char>(v & 0x7F);
      v >>= 7;
      s_.program.push_back(static_cast<char>(v != 0 ? b | 0x80 : b));
    } while (v != 0);
  }
  // Writes the open step into the program.
  void close() {
    if (open_ == Open::kCopy) {
      if (copy_from_ != next_read_) {
        step(OnePassStream::kSeek, copy_from_);
        next_read_ = copy_from_;
      }
      step(OnePassStream::kCopy, copy_size_);
      next_read_ = copy_from_ + copy_size_;
      done_ += copy_size_;
    } else if (open_ == Open::kPatch) {
      step(OnePassStream::kPatch, patch_.size());
      s_.program.append(patch_);
      done_ += patch_.size();
      patch_.clear();
    } else if (open_ == Open::kReplace) {
      if (copy_from_ != next_read_) {
        step(OnePassStream::kSeek, copy_from_);
        next_read_ = copy_from_;
      }
      step(OnePassStream::kReplace, patch_.size());
      s_.program.append(patch_);
      next_read_ = copy_from_ + patch_.size();
      done_ += patch_.size();
      patch_.clear();
    }
    open_ = Open::kNone;
  }

  OnePassStream& s_;
  std::string_view input_;
  std::size_t done_ = 0;       // the bytes the program holds
  std::size_t next_read_ = 0;  // the read byte its next copy starts at
  std::size_t steps_ = 0;      // since the last mark
  Open open_ = Open::kNone;
  std::size_t copy_from_ = 0;  // of an open copy or replacement
  std::size_t copy_size_ = 0;
  std::string patch_;
  Cut repeated_;  // a reference's stretch, kept for the next
};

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
// form as it is read, as the bytes read and what differs from them
// (ProgramWriter), and keeps of the top-level Dict where its count and each
// entry stand. The keys of the Dicts being read are also written on their
// own, to check them. With kWritesAll false it writes only those keys and
// keeps nothing: the check of a stream that is only read.
template <bool kWritesAll>
class TranscodeSink {
 public:
  using Value = Piece;

  TranscodeSink(std::string_view input, std::string_view section_key)
      : input_(input), out_(stream_, input), scratch_(0) {
    emit::Emitter key(0);
    key.bytes(section_key);
    section_key_ = std::string(key.out().written());
    stream_.refer_to(input);
  }

  // Where the reader stands: the tag of the value read and the next byte.
  void watch_input(const std::size_t* tag_at, const std::size_t* pos) {
    tag_at_ = tag_at;
    pos_ = pos;
  }

  // Set when the read stopped because the case is the tree path's.
  [[nodiscard]] bool stepped_aside() const { return aside_; }

  // --- scalars
  void none(Piece& out) {
    const std::size_t start = here();
    if (writes()) {
      made().none();
      put_value();
    }
    scalar(Kind::kNone, start, out);
  }
  void boolean(bool v, Piece& out) {
    const std::size_t start = here();
    if (writes()) {
      made().boolean(v);
      put_value();
    }
    scalar(Kind::kBool, start, out);
  }
  void integer(std::int64_t v, Piece& out) {
    const std::size_t start = here();
    if (writes()) {
      made().integer(v);
      put_value();
    }
    scalar(Kind::kInt, start, out);
  }
  void floating(double v, Piece& out) {
    const std::size_t start = here();
    if (writes()) {
      made().floating(v, true);
      put_value();
    }
    scalar(Kind::kFloat, start, out);
  }
  void text(Kind kind, std::string_view text, Piece& out) {
    const std::size_t start = here();
    if (!writes()) {
      scalar(kind, start, out);
      return;
    }
    const std::string_view body = kind == Kind::kLong ? shortest_long_bytes(text) : text;
    if (body.size() >= kLongText && in_input(body)) {
      // Only the header is made: the text's bytes are the read ones.
      made().sized_header(sized_tag(kind), body.size());
      if (!kWritesAll) {
        // A key, written on its own.
        keep_bytes(body);
        key_ = {key_mark_, keys_.out().size() - key_mark_};
        scalar(kind, start, out);
        return;
      }
      const std::string_view header = scratch_.out().written();
      const auto body_at = static_cast<std::size_t>(body.data() - input_.data());
      bool as_read = false;
      if (*tag_at_ + header.size() == body_at) {
        as_read = out_.put(header, *tag_at_, body_at);
      } else {
        out_.patch(header);
      }
      out_.copy(body_at, body.size());
      if (key_next_) {
        if (as_read && body_at + body.size() == *pos_) {
          key_ = {*tag_at_ | KeySpan::kInInput, *pos_ - *tag_at_};
        } else {
          key_ = {keys_.out().size(), header.size() + body.size()};
          keep_bytes(header);
          keep_bytes(body);
        }
      }
    } else {
      emit::Emitter& e = made();
      switch (kind) {
        case Kind::kBytes:
          e.bytes(text);
          break;
        case Kind::kUtf8:
          e.utf8(text);
          break;
        case Kind::kGlobal:
          e.global(text);
          break;
        default:
          e.long_integer(text);
          break;
      }
      put_value();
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

  // A reference writes the shared value's bytes again, as the runs they
  // were first written as; an unfilled slot (a value still being read, or
  // none stored yet) is None.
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
    if (key_next_ && !is_compound(slot.kind)) {
      out_.gather(slot.start, slot.end, gathered_);
      key_ = {keys_.out().size(), gathered_.size()};
      keep_bytes(gathered_);
    }
    const std::size_t start = here();
    out_.repeat(slot.start, slot.end);
    out = slot;
    out.start = start;
    out.end = here();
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
    if (kWritesAll) {
      if (kind == Kind::kTuple) {
        made().tuple_header(n);
      } else {
        made().list_header(n);
      }
      put_header();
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
    std::size_t key_bytes_mark;
    bool root;
    Gathered children{};
    bool key_clash = false;
    ReadPoint point{};
    Piece value{};
    Piece key{};
  };
  DictSeq begin_dict(std::size_t n) {
    const std::size_t start = here();
    if (kWritesAll) {
      made().dict_header(n);
      put_header();
    }
    const bool root = open_ == 0 && !root_seen_;
    if (root) {
      root_seen_ = true;
      root_start_ = start;
      stream_.count = n;
      stream_.count_at = start + 1;
      stream_.count_size = here() - stream_.count_at;
    }
    opened();
    return DictSeq{start, key_spans_.size(), keys_.out().size(), root};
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
      key_spans_.push_back(key_);
    }
    if (d.root) return root_pair(d);
    return true;
  }
  bool end_dict(DictSeq& d, Piece& out) {
    --open_;
    if (!d.key_clash) d.key_clash = !keys_distinct(d.keys_mark);
    key_spans_.resize(d.keys_mark);
    keys_.out().truncate(d.key_bytes_mark);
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
    if (kWritesAll) {
      if (kind == Kind::kInstance) {
        emit::Output& o = made().out();
        o.advance_to(emit::put_byte(o.room(1), tags::kInstance));
      } else {
        made().callback_header();
      }
      put_header();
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
    out_.gather(guid.start, guid.end, gathered_);
    const std::string_view text = normal_text(gathered_.data());
    if (guid.kind == Kind::kBytes && text::is_valid_utf8(text)) return true;
    const std::string name = guid.kind == Kind::kUtf8 ? std::string(text) : text::utf8_lossy(text);
    out_.truncate(r.start);
    made().instance_header(name);
    out_.patch(scratch_.out().written());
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
      emit::Output& o = made().out();
      o.advance_to(emit::put_byte(o.room(1), newobj ? tags::kNewObj : tags::kReduce));
      put_header();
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
  // is None, so its count is known only now: the header is written in place
  // of the payload's and the fields' runs follow it.
  bool reduce_fields(RedRec& r, const Piece& payload, std::size_t first, bool has_state) {
    pending_payload_ = nullptr;
    // The payload's fields were gathered as the tuple was read (the reader
    // has checked that it is one); by reference they were not. Its shared
    // values would have their bytes moved.
    (void)payload;
    if (!r.payload_read || (kWritesAll && stores_ != r.stores)) return aside();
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
    const std::size_t at = r.start + 1;
    const Cut kept = out_.cut(from, to);
    // The payload's own header, when it is the one written, is kept.
    Cut header = out_.cut(at, from);
    out_.truncate(at);
    emit::Output& o = made().out();
    o.advance_to(scratch_.tuple_tag(o.room(emit::kMaxFixedPart), fields));
    const std::string_view made_header = scratch_.out().written();
    if (!out_.holds(header, made_header)) {
      header.spans.clear();
      out_.patch(made_header);
    }
    out_.append(header);
    out_.append(kept);
    return true;
  }
  static Piece& item(RedRec& r) { return r.scratch; }
  bool item_done(RedRec& r) {
    r.children.add(r.scratch);
    return true;
  }
  bool end_items(RedRec&, bool) {
    if (kWritesAll) {
      made().mark();
      out_.put(scratch_.out().written(), *pos_ - 1, *pos_);
    }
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
    if (scratch_.oversize() || keys_.oversize()) return false;
    if (has_section_ && section_.kind != Kind::kDict) return false;
    const std::uint32_t entry_level = had_checksum ? 3 : 2;
    if (entry_level + others_levels_ - 1 > static_cast<std::uint32_t>(kMaxDepth)) return false;
    if (kWritesAll) out_.finish();
    stream_.had_checksum = had_checksum;
    stream_.has_section = has_section_;
    stream_.section_begin = has_section_ ? section_.start : here();
    stream_.section_end = has_section_ ? section_.end : here();
    stream_.key_bytes = section_key_;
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
  [[nodiscard]] std::size_t here() const { return kWritesAll ? out_.size() : 0; }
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

  // The emitter a value's bytes are made in, emptied.
  // A stream only checked makes only keys, right where they are kept.
  emit::Emitter& made() {
    if (!kWritesAll) {
      key_mark_ = keys_.out().size();
      return keys_;
    }
    scratch_.out().truncate(0);
    return scratch_;
  }
  [[nodiscard]] bool in_input(std::string_view text) const {
    return text.data() >= input_.data() &&
           text.data() + text.size() <= input_.data() + input_.size();
  }
  static std::uint8_t sized_tag(Kind kind) {
    switch (kind) {
      case Kind::kBytes:
        return tags::kBuffer;
      case Kind::kUtf8:
        return tags::kUtf8;
      case Kind::kGlobal:
        return tags::kGlobal;
      default:
        return tags::kLong;
    }
  }
  // The value just made, in the place of the bytes read for it; a key's also
  // on its own.
  void put_value() {
    if (!kWritesAll) {
      // A key, made where the keys are kept.
      key_ = {key_mark_, keys_.out().size() - key_mark_};
      return;
    }
    const std::string_view bytes = scratch_.out().written();
    const bool as_read = out_.put(bytes, *tag_at_, *pos_);
    if (key_next_) {
      if (as_read) {
        key_ = {*tag_at_ | KeySpan::kInInput, bytes.size()};
      } else {
        key_ = {keys_.out().size(), bytes.size()};
        keep_bytes(bytes);
      }
    }
  }
  // `bytes` after the keys kept.
  void keep_bytes(std::string_view bytes) {
    emit::Output& o = keys_.out();
    o.advance_to(emit::put_bytes(o.room(bytes.size()), bytes.data(), bytes.size()));
  }
  [[nodiscard]] std::string_view key_bytes(const KeySpan& k) const {
    return (k.start & KeySpan::kInInput) != 0 ? input_.substr(k.start & ~KeySpan::kInInput, k.size)
                                              : keys_written().substr(k.start, k.size);
  }
  [[nodiscard]] std::string_view keys_written() const {
    return const_cast<emit::Emitter&>(keys_).out().written();
  }
  // A container's header just made, in the place of the one read.
  void put_header() { out_.put(scratch_.out().written(), *tag_at_, *pos_); }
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
    if (d.key.kind == Kind::kBytes && key_bytes(key_) == section_key_) {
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
    return n < 2 ||
           key_spans_distinct(input_.data(), keys_.out().at(0), key_spans_.data() + mark, n);
  }

  std::string_view input_;
  OnePassStream stream_;
  ProgramWriter out_;
  emit::Emitter scratch_;
  const std::size_t* tag_at_ = nullptr;
  const std::size_t* pos_ = nullptr;
  std::string section_key_;
  bool aside_ = false;
  bool key_next_ = false;
  std::size_t open_ = 0;
  std::size_t stores_ = 0;
  std::vector<std::size_t> first_store_;
  RedRec* pending_payload_ = nullptr;
  // The keys of the Dicts being read, each in the normal form; the last key
  // written.
  emit::Emitter keys_{0};
  std::size_t key_mark_ = 0;  // where the key being made began
  std::vector<KeySpan> key_spans_;
  KeySpan key_{0, 0};
  std::string gathered_;

  bool root_seen_ = false;
  std::size_t root_start_ = 0;
  bool has_section_ = false;
  Piece section_;
  ReadPoint section_point_;
  std::uint32_t others_levels_ = 1;
};

template <bool kWritesAll>
Expected<std::optional<OnePassRead>, MarshalError> read_with(std::string_view stream,
                                                             std::string_view section_key) {
  TranscodeSink<kWritesAll> sink(stream, section_key);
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

void OnePassStream::for_each_part(std::size_t from, std::size_t to,
                                  const std::function<void(std::string_view)>& part) const {
  const std::string_view read = input();
  walk(*this, from, to, [&](bool patch, std::size_t source, std::size_t n) {
    part((patch ? std::string_view(program) : read).substr(source, n));
  });
}

void OnePassPieces::for_each_part(const std::function<void(std::string_view)>& part) const {
  const OnePassStream& s = *stream_;
  const auto add = [&part](std::string_view bytes) {
    if (!bytes.empty()) part(bytes);
  };
  add(head_);
  if (!with_section_) {
    s.for_each_part(0, s.size, part);
  } else if (s.has_section) {
    s.for_each_part(0, s.section_begin, part);
    add(value_);
    s.for_each_part(s.section_end, s.size, part);
  } else {
    s.for_each_part(0, s.count_at, part);
    add(count_);
    s.for_each_part(s.count_at + s.count_size, s.size, part);
    add(value_);
    add(s.key_bytes);
  }
}

std::vector<std::string_view> OnePassPieces::pieces() const {
  std::vector<std::string_view> parts;
  for_each_part([&parts](std::string_view bytes) { parts.push_back(bytes); });
  return parts;
}

std::string OnePassPieces::joined() const {
  std::string out;
  for_each_part([&out](std::string_view bytes) { out += bytes; });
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
    // Every part but the head; small parts are summed a block at a time.
    constexpr std::size_t kBlock = 16 << 10;
    char block[kBlock];
    std::size_t held = 0;
    bool first = true;
    pieces.for_each_part([&](std::string_view part) {
      if (std::exchange(first, false)) return;
      if (held + part.size() > kBlock) {
        sum = adler32_continue(sum, std::string_view(block, held));
        held = 0;
      }
      if (part.size() >= kBlock / 4) {
        sum = adler32_continue(sum, part);
        return;
      }
      emit::put_bytes(block + held, part.data(), part.size());
      held += part.size();
    });
    sum = adler32_continue(sum, std::string_view(block, held));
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
