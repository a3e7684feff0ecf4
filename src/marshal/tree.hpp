#pragma once

// The compact marshal value tree.
//
// A MarshalTree owns everything its values refer to: the bytes it was read
// from and one arena. A value is a 16-byte Node; the children of a container
// are one array of nodes carved from the arena, texts and byte strings are
// views into the input where they stand in it (or into the arena, or the
// string table). A node is never changed once built, so a shared object and
// every reference to it are one array of children, not copies. The whole tree
// is freed at once with its owner, slab by slab, with no destructor per node.
//
// Read access goes through ValueRef, a cheap handle with `visit` over the
// fourteen kinds; trees are built by ValueBuilder (the reader, the rebuild
// from typed JSON, hand-built values).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qpf::marshal {

// The fourteen kinds of value, in the order of the format's value model.
enum class Kind : std::uint8_t {
  kNone,
  kBool,
  kInt,
  kLong,
  kFloat,
  kBytes,
  kUtf8,
  kTuple,
  kList,
  kDict,
  kGlobal,
  kInstance,
  kReduce,
  kCallback,
};

// One value. What `size` and the payload hold depends on the kind:
//   Bool: integer 0 or 1.  Int: integer.  Float: number, its bits as read.
//   Bytes, Utf8, Global: text and size.  Long: text and size, the integer's
//   little-endian two's-complement bytes as read (any length, none for 0).
//   Tuple, List: size children.  Dict: size pairs, 2*size children, each
//   key before its value.  Instance: children class (a Utf8) and state.
//   Callback: child value.  Reduce: children callable, args, state (None
//   when absent), list items (a List), dict items (a Dict), at the indices
//   of `record` below; flags say newobj and whether the state is present.
struct Node {
  Kind kind = Kind::kNone;
  std::uint8_t flags = 0;
  std::uint32_t size = 0;
  union {
    std::int64_t integer;
    double number;
    const char* text;
    const Node* children;
  };
  Node() : integer(0) {}
};
static_assert(sizeof(Node) == 16, "a settings file holds millions of nodes");

// Whether a value of `kind` holds other values: a container or a record.
[[nodiscard]] constexpr bool is_compound(Kind kind) {
  switch (kind) {
    case Kind::kTuple:
    case Kind::kList:
    case Kind::kDict:
    case Kind::kInstance:
    case Kind::kReduce:
    case Kind::kCallback:
      return true;
    default:
      return false;
  }
}

inline constexpr std::uint8_t kNewObjFlag = 1;
inline constexpr std::uint8_t kHasStateFlag = 2;

// Where a record's fields stand among its children.
namespace record {
inline constexpr std::size_t kInstanceClass = 0;
inline constexpr std::size_t kInstanceState = 1;
inline constexpr std::size_t kCallable = 0;
inline constexpr std::size_t kArgs = 1;
inline constexpr std::size_t kState = 2;  // None when absent
inline constexpr std::size_t kListItems = 3;
inline constexpr std::size_t kDictItems = 4;
inline constexpr std::size_t kReduceChildren = 5;
}  // namespace record

// Where a tree's nodes and converted texts live: slabs carved front to back
// and freed together.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // The next slab holds at least `bytes`: one slab for a tree whose size is
  // known roughly in advance. Its pages are taken only as they are filled.
  void reserve(std::size_t bytes);

  [[nodiscard]] void* allocate(std::size_t bytes, std::size_t alignment);
  [[nodiscard]] const char* copy_text(std::string_view text);
  [[nodiscard]] const Node* copy_nodes(std::span<const Node> nodes);

 private:
  std::byte* new_slab(std::size_t bytes);

  std::vector<std::unique_ptr<std::byte[]>> slabs_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t slab_size_ = 4096;
};

class ValueRef;

// The children of a Tuple, List or Reduce's list items, as values.
class Items {
 public:
  class Iterator;
  explicit Items(std::span<const Node> nodes) : nodes_(nodes) {}
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  [[nodiscard]] bool empty() const { return nodes_.empty(); }
  [[nodiscard]] ValueRef operator[](std::size_t i) const;
  [[nodiscard]] Iterator begin() const;
  [[nodiscard]] Iterator end() const;

 private:
  std::span<const Node> nodes_;
};

struct Pair;

// The pairs of a Dict or of a Reduce's dict items, in stream order.
class Pairs {
 public:
  class Iterator;
  explicit Pairs(std::span<const Node> nodes) : nodes_(nodes) {}
  [[nodiscard]] std::size_t size() const { return nodes_.size() / 2; }
  [[nodiscard]] bool empty() const { return nodes_.empty(); }
  [[nodiscard]] Pair operator[](std::size_t i) const;
  [[nodiscard]] Iterator begin() const;
  [[nodiscard]] Iterator end() const;

 private:
  std::span<const Node> nodes_;
};

// The payload of each kind as `ValueRef::visit` hands it out.
namespace view {
struct None {};
struct Bool {
  bool value;
};
struct Int {
  std::int64_t value;
};
struct Long {
  std::string_view bytes;  // little-endian two's complement, as read
};
struct Float {
  double value;
};
struct Bytes {
  std::string_view data;
};
struct Utf8 {
  std::string_view text;
};
struct Tuple {
  Items items;
};
struct List {
  Items items;
};
struct Dict {
  Pairs pairs;
};
struct Global {
  std::string_view name;
};
struct Instance;
struct Reduce;
struct Callback;
}  // namespace view

// A read-only handle on one value of a tree; valid while the tree lives.
class ValueRef {
 public:
  explicit ValueRef(const Node* node) : node_(node) {}

  [[nodiscard]] Kind kind() const { return node_->kind; }
  [[nodiscard]] const Node& node() const { return *node_; }

  [[nodiscard]] bool boolean() const { return node_->integer != 0; }
  [[nodiscard]] std::int64_t integer() const { return node_->integer; }
  [[nodiscard]] double number() const { return node_->number; }
  // Bytes, Utf8, Global, Long.
  [[nodiscard]] std::string_view text() const { return {node_->text, node_->size}; }
  // Tuple, List.
  [[nodiscard]] Items items() const { return Items(children(node_->size)); }
  // Dict.
  [[nodiscard]] Pairs pairs() const { return Pairs(children(2 * std::size_t{node_->size})); }
  // Instance, Callback, Reduce: the child at `i` (see Node).
  [[nodiscard]] ValueRef child(std::size_t i) const { return ValueRef(node_->children + i); }

  // Calls `f` with the payload as a view:: struct of the value's kind.
  template <typename F>
  decltype(auto) visit(F&& f) const;

 private:
  [[nodiscard]] std::span<const Node> children(std::size_t n) const {
    return n == 0 ? std::span<const Node>() : std::span<const Node>(node_->children, n);
  }
  const Node* node_;
};

struct Pair {
  ValueRef key;
  ValueRef value;
};

namespace view {
struct Instance {
  std::string_view class_name;
  ValueRef state;
};
struct Reduce {
  ValueRef callable;
  ValueRef args;
  std::optional<ValueRef> state;  // absent differs from a present None
  Items list_items;
  Pairs dict_items;
  bool newobj;
};
struct Callback {
  ValueRef value;
};
}  // namespace view

class Items::Iterator {
 public:
  explicit Iterator(const Node* p) : p_(p) {}
  ValueRef operator*() const { return ValueRef(p_); }
  Iterator& operator++() {
    ++p_;
    return *this;
  }
  bool operator==(const Iterator&) const = default;

 private:
  const Node* p_;
};

class Pairs::Iterator {
 public:
  explicit Iterator(const Node* p) : p_(p) {}
  Pair operator*() const { return {ValueRef(p_), ValueRef(p_ + 1)}; }
  Iterator& operator++() {
    p_ += 2;
    return *this;
  }
  bool operator==(const Iterator&) const = default;

 private:
  const Node* p_;
};

inline ValueRef Items::operator[](std::size_t i) const { return ValueRef(&nodes_[i]); }
inline Items::Iterator Items::begin() const { return Iterator(nodes_.data()); }
inline Items::Iterator Items::end() const { return Iterator(nodes_.data() + nodes_.size()); }
inline Pair Pairs::operator[](std::size_t i) const {
  return {ValueRef(&nodes_[2 * i]), ValueRef(&nodes_[2 * i + 1])};
}
inline Pairs::Iterator Pairs::begin() const { return Iterator(nodes_.data()); }
inline Pairs::Iterator Pairs::end() const { return Iterator(nodes_.data() + nodes_.size()); }

template <typename F>
decltype(auto) ValueRef::visit(F&& f) const {
  switch (node_->kind) {
    case Kind::kNone:
      break;
    case Kind::kBool:
      return f(view::Bool{boolean()});
    case Kind::kInt:
      return f(view::Int{integer()});
    case Kind::kLong:
      return f(view::Long{text()});
    case Kind::kFloat:
      return f(view::Float{number()});
    case Kind::kBytes:
      return f(view::Bytes{text()});
    case Kind::kUtf8:
      return f(view::Utf8{text()});
    case Kind::kTuple:
      return f(view::Tuple{items()});
    case Kind::kList:
      return f(view::List{items()});
    case Kind::kDict:
      return f(view::Dict{pairs()});
    case Kind::kGlobal:
      return f(view::Global{text()});
    case Kind::kInstance:
      return f(view::Instance{child(record::kInstanceClass).text(), child(record::kInstanceState)});
    case Kind::kReduce: {
      std::optional<ValueRef> state;
      if (node_->flags & kHasStateFlag) state = child(record::kState);
      return f(view::Reduce{child(record::kCallable), child(record::kArgs), state,
                            child(record::kListItems).items(), child(record::kDictItems).pairs(),
                            (node_->flags & kNewObjFlag) != 0});
    }
    case Kind::kCallback:
      return f(view::Callback{child(0)});
  }
  return f(view::None{});
}

// A tree of values and everything they refer to. Movable; the values keep
// their place when the tree moves.
class MarshalTree {
 public:
  // A tree whose root is None.
  MarshalTree();

  [[nodiscard]] ValueRef root() const { return ValueRef(&storage_->root); }

 private:
  friend class ValueBuilder;
  struct Storage {
    std::string input;
    Arena arena;
    Node root;
  };
  std::unique_ptr<Storage> storage_;
};

// Builds one tree. Scalars are made by the static functions; a container's
// children are pushed in order after `open()` and gathered by `close`.
class ValueBuilder {
 public:
  // `input` becomes the tree's own: texts that stand in it may be viewed.
  // `expected_bytes`, if known, sizes the arena's first slab.
  explicit ValueBuilder(std::string input = {}, std::size_t expected_bytes = 0);

  [[nodiscard]] std::string_view input() const { return tree_.storage_->input; }

  [[nodiscard]] static Node none() { return Node(); }
  [[nodiscard]] static Node boolean(bool value);
  [[nodiscard]] static Node integer(std::int64_t value);
  [[nodiscard]] static Node floating(double value);
  // Texts that outlive the tree: views into input() or static text.
  [[nodiscard]] static Node text_view(Kind kind, std::string_view text);
  // Any text, copied into the tree (Bytes, Utf8, Global, Long).
  [[nodiscard]] Node text_copy(Kind kind, std::string_view text);

  // Room in the tree for `n` children (n > 0) of a container of known size,
  // to be filled in place and then made a node by `container`. A Dict's n
  // is twice its pairs.
  [[nodiscard]] Node* children(std::size_t n) {
    return static_cast<Node*>(tree_.storage_->arena.allocate(n * sizeof(Node), alignof(Node)));
  }
  [[nodiscard]] static Node container(Kind kind, const Node* children, std::size_t n,
                                      std::uint8_t flags = 0);

  // The start of a container's children on the builder's stack.
  [[nodiscard]] std::size_t open() const { return stack_.size(); }
  void push(const Node& node) { stack_.push_back(node); }
  // The children pushed since `mark`, gathered into a Tuple, List, Dict
  // (key, value, key, value...), Instance, Callback or Reduce node.
  [[nodiscard]] Node close(Kind kind, std::size_t mark, std::uint8_t flags = 0);

  // The finished tree, with `root` as its root. The builder is spent.
  [[nodiscard]] MarshalTree finish(const Node& root);

 private:
  MarshalTree tree_;
  std::vector<Node> stack_;
};

}  // namespace qpf::marshal
