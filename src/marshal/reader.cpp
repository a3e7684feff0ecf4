#include "marshal/reader.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "marshal/reader_core.hpp"

namespace qpf::marshal {
namespace {

using detail::Extent;

// A container of up to this many elements is read straight into its place in
// the tree, which is taken when its count is read; a larger one is gathered
// as its elements arrive, so that a count never sizes more than this much
// memory before the elements it claims are there.
constexpr std::size_t kInPlaceElements = 256;

// The tree's arena is sized up front for about this many bytes per input
// byte (settings files hold mostly small values of a few bytes each).
constexpr std::size_t kTreeBytesPerInputByte = 2;

Extent combine_all(Extent children, const Node* nodes, std::size_t n);

// Counted over the value as if every shared part were a copy of its own.
Extent extent_of(const Node& node) {
  Extent children{0, 0};
  switch (node.kind) {
    case Kind::kTuple:
    case Kind::kList:
      children = combine_all(children, node.children, node.size);
      break;
    case Kind::kDict:
      children = combine_all(children, node.children, 2 * std::size_t{node.size});
      break;
    case Kind::kInstance:
      children = extent_of(node.children[record::kInstanceState]);
      break;
    case Kind::kCallback:
      children = extent_of(node.children[0]);
      break;
    case Kind::kReduce: {
      children = detail::combine(extent_of(node.children[record::kCallable]),
                                 extent_of(node.children[record::kArgs]));
      if (node.flags & kHasStateFlag) {
        children = detail::combine(children, extent_of(node.children[record::kState]));
      }
      const Node& list = node.children[record::kListItems];
      const Node& dict = node.children[record::kDictItems];
      children = combine_all(children, list.children, list.size);
      children = combine_all(children, dict.children, 2 * std::size_t{dict.size});
      break;
    }
    default:
      break;
  }
  return {children.nodes + 1, children.height + 1};
}

Extent combine_all(Extent children, const Node* nodes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) children = detail::combine(children, extent_of(nodes[i]));
  return children;
}

// What the reader reads, built into a compact tree.
class TreeSink {
 public:
  using Value = Node;

  // `copy_texts`: texts are copied into the tree rather than viewed where
  // they stand, for a tree that outlives the input it was read from.
  TreeSink(ValueBuilder& builder, bool copy_texts) : b_(builder), copy_texts_(copy_texts) {}

  static void none(Node& out) { out = ValueBuilder::none(); }
  static void boolean(bool v, Node& out) { out = ValueBuilder::boolean(v); }
  static void integer(std::int64_t v, Node& out) { out = ValueBuilder::integer(v); }
  static void floating(double v, Node& out) { out = ValueBuilder::floating(v); }
  void text(Kind kind, std::string_view text, Node& out) {
    out = copy_texts_ ? b_.text_copy(kind, text) : ValueBuilder::text_view(kind, text);
  }
  bool converted_text(Kind kind, std::string_view text, Node& out) {
    out = b_.text_copy(kind, text);
    return true;
  }
  static Kind kind(const Node& v) { return v.kind; }
  static std::size_t tuple_size(const Node& v) { return v.size; }
  static Extent extent(const Node& v) { return extent_of(v); }
  static bool reference(const Node& slot, Node& out) {
    out = slot;
    return true;
  }
  static bool stored(std::size_t, std::size_t) { return true; }

  // A small container's elements go straight to their place; a large one's
  // are gathered on the builder's stack as they arrive.
  struct Seq {
    Kind kind;
    std::size_t n;
    Node* elements;
    std::size_t i = 0;
    std::size_t mark = 0;
    Node scratch{};
  };
  Seq begin_sequence(Kind kind, std::size_t n) {
    if (n <= kInPlaceElements) return Seq{kind, n, n == 0 ? nullptr : b_.children(n)};
    return Seq{kind, n, nullptr, 0, b_.open()};
  }
  static Node& element(Seq& s) { return s.elements != nullptr ? s.elements[s.i] : s.scratch; }
  bool element_done(Seq& s) {
    if (s.elements == nullptr) b_.push(s.scratch);
    ++s.i;
    return true;
  }
  bool end_sequence(Seq& s, Node& out) {
    out = s.elements != nullptr || s.n == 0 ? ValueBuilder::container(s.kind, s.elements, s.n)
                                            : b_.close(s.kind, s.mark);
    return true;
  }

  // The tree holds each pair key first.
  struct DictSeq {
    std::size_t n;
    Node* entries;
    std::size_t i = 0;
    std::size_t mark = 0;
    Node value{};
    Node key{};
  };
  DictSeq begin_dict(std::size_t n) {
    if (n <= kInPlaceElements / 2) return DictSeq{n, n == 0 ? nullptr : b_.children(2 * n)};
    return DictSeq{n, nullptr, 0, b_.open()};
  }
  static Node& value_slot(DictSeq& d, const detail::ReadPoint&) {
    return d.entries != nullptr ? d.entries[2 * d.i + 1] : d.value;
  }
  static Node& key_slot(DictSeq& d) { return d.entries != nullptr ? d.entries[2 * d.i] : d.key; }
  bool pair_done(DictSeq& d) {
    if (d.entries == nullptr) {
      b_.push(d.key);
      b_.push(d.value);
    }
    ++d.i;
    return true;
  }
  bool end_dict(DictSeq& d, Node& out) {
    out = d.entries != nullptr || d.n == 0
              ? ValueBuilder::container(Kind::kDict, d.entries, 2 * d.n)
              : b_.close(Kind::kDict, d.mark);
    return true;
  }

  // Instance and Callback: their children gathered on the stack.
  struct Rec {
    Kind kind;
    std::size_t mark;
    Node scratch{};
  };
  Rec begin_record(Kind kind) { return Rec{kind, b_.open()}; }
  bool class_name(Rec&, const Node& guid) {
    const std::string_view bytes = ValueRef(&guid).text();
    if (guid.kind == Kind::kUtf8) {
      b_.push(guid);
    } else if (text::is_valid_utf8(bytes)) {
      b_.push(copy_texts_ ? b_.text_copy(Kind::kUtf8, bytes)
                          : ValueBuilder::text_view(Kind::kUtf8, bytes));
    } else {
      b_.push(b_.text_copy(Kind::kUtf8, text::utf8_lossy(bytes)));
    }
    return true;
  }
  static Node& child(Rec& r) { return r.scratch; }
  bool child_done(Rec& r) {
    b_.push(r.scratch);
    return true;
  }
  bool end_record(Rec& r, Node& out) {
    out = b_.close(r.kind, r.mark);
    return true;
  }

  // Reduce: callable, args and state from the payload, then the item runs.
  struct RedRec {
    bool newobj;
    std::size_t mark = 0;
    std::size_t items_mark = 0;
    bool items_open = false;
    Node items[2]{};
    Node scratch{};
  };
  static RedRec begin_reduce(bool newobj) { return RedRec{newobj}; }
  static void expect_payload(RedRec&) {}
  bool reduce_fields(RedRec& r, const Node& payload, std::size_t first, bool has_state) {
    const Items items = ValueRef(&payload).items();
    r.mark = b_.open();
    b_.push(r.newobj ? ValueBuilder::none() : items[0].node());
    b_.push(items[first].node());
    b_.push(has_state ? items[first + 1].node() : ValueBuilder::none());
    return true;
  }
  Node& item(RedRec& r) {
    if (!r.items_open) {
      r.items_mark = b_.open();
      r.items_open = true;
    }
    return r.scratch;
  }
  bool item_done(RedRec& r) {
    b_.push(r.scratch);
    return true;
  }
  bool end_items(RedRec& r, bool pairs) {
    if (!r.items_open) r.items_mark = b_.open();
    r.items[pairs ? 1 : 0] = b_.close(pairs ? Kind::kDict : Kind::kList, r.items_mark);
    r.items_open = false;
    return true;
  }
  bool end_reduce(RedRec& r, std::uint8_t flags, Node& out) {
    b_.push(r.items[0]);
    b_.push(r.items[1]);
    out = b_.close(Kind::kReduce, r.mark, flags);
    return true;
  }

 private:
  ValueBuilder& b_;
  bool copy_texts_;
};

}  // namespace

Expected<DecodedStream, MarshalError> decode_marshal(std::string input) {
  const std::size_t size = input.size();
  ValueBuilder builder(std::move(input), size * kTreeBytesPerInputByte + 4096);
  TreeSink sink(builder, false);
  detail::Reader<TreeSink> reader(sink, builder.input());
  Node root;
  detail::StreamEnd end;
  if (!reader.decode(root, end)) return Unexpected(reader.take_error());
  DecodedStream result;
  result.end_offset = end.end_offset;
  result.had_checksum = end.had_checksum;
  result.tree = builder.finish(root);
  return result;
}

namespace detail {

std::optional<MarshalTree> decode_value_at(std::string_view stream, const ReadPoint& point,
                                           std::vector<bool> outside) {
  ValueBuilder builder;
  TreeSink sink(builder, true);
  Reader<TreeSink> reader(sink, stream);
  Node value;
  if (!reader.read_at(point, std::move(outside), value)) return std::nullopt;
  return builder.finish(value);
}

}  // namespace detail

}  // namespace qpf::marshal
