/*
 * Compares, prints and converts the owning values that tests build by hand. Each job is a
 * recursive walk: a visitor handles one payload type per overload and calls the shared function
 * again for nested values, so the call stack grows with nesting depth. Towards a tree, nodes are
 * built children first through one ValueBuilder, whose open and close calls must nest. The way
 * back reads the tree's views and copies what they show into a value that owns its data. The two
 * directions must agree on child order and flags, or a round trip would change the value.
 */
#include "support/marshal_value.hpp"

#include <bit>
#include <sstream>

namespace qpf::marshal {

// A decoded settings file is millions of nodes; the node size sets the
// memory a decode needs.
static_assert(sizeof(MarshalValue) <= 40, "keep large payloads boxed");

namespace {

// Vector equality checks the lengths first and then the elements in order, each through the
// MarshalValue operator below.
bool equal_lists(const ValueList& a, const ValueList& b) { return a == b; }

// Visits the left operand while `other` is the right one. Both must hold the same alternative,
// because as<T>() reads with std::get and throws on a mismatch; operator== compares the indices
// before it gets here.
struct Equal {
  const MarshalValue& other;

  bool operator()(const None&) const { return true; }
  bool operator()(const Bool& x) const { return x.value == other.as<Bool>().value; }
  bool operator()(const Int& x) const { return x.value == other.as<Int>().value; }
  bool operator()(const Long& x) const { return x.value == other.as<Long>().value; }
  bool operator()(const Float& x) const {
    // With a plain double comparison a NaN would differ from itself, and 0.0 would equal -0.0
    // although their top bits differ.
    return std::bit_cast<std::uint64_t>(x.value) ==
           std::bit_cast<std::uint64_t>(other.as<Float>().value);
  }
  bool operator()(const Bytes& x) const { return x.data == other.as<Bytes>().data; }
  bool operator()(const Utf8& x) const { return x.text == other.as<Utf8>().text; }
  bool operator()(const Tuple& x) const { return equal_lists(x.items, other.as<Tuple>().items); }
  bool operator()(const List& x) const { return equal_lists(x.items, other.as<List>().items); }
  // Pairs are compared by position, so {1: a, 2: b} and {2: b, 1: a} are unequal although they map
  // the same keys.
  bool operator()(const Dict& x) const { return x.pairs == other.as<Dict>().pairs; }
  bool operator()(const Global& x) const { return x.name == other.as<Global>().name; }
  bool operator()(const Instance& x) const {
    const auto& y = other.as<Instance>();
    return x.class_name == y.class_name && *x.state == *y.state;
  }
  bool operator()(const Reduce& x) const {
    const auto& y = other.as<Reduce>();
    // Both states are known to be present or both absent after this line, which makes the
    // dereference of y.state below valid. An absent state is unequal to a present None.
    if (x.newobj != y.newobj || x.state.has_value() != y.state.has_value()) return false;
    if (x.state && !(**x.state == **y.state)) return false;
    return *x.callable == *y.callable && *x.args == *y.args && x.list_items == y.list_items &&
           x.dict_items == y.dict_items;
  }
  bool operator()(const Callback& x) const { return *x.value == *other.as<Callback>().value; }
};

void write_debug(std::ostream& out, const MarshalValue& value);

void write_items(std::ostream& out, const ValueList& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out << ", ";
    write_debug(out, items[i]);
  }
}

void write_pairs(std::ostream& out, const PairList& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out << ", ";
    write_debug(out, pairs[i].key);
    out << ": ";
    write_debug(out, pairs[i].value);
  }
}

void write_debug(std::ostream& out, const MarshalValue& value) {
  struct Visitor {
    std::ostream& out;
    void operator()(const None&) { out << "None"; }
    void operator()(const Bool& x) { out << (x.value ? "True" : "False"); }
    void operator()(const Int& x) { out << x.value; }
    void operator()(const Long& x) { out << x.value << 'L'; }
    void operator()(const Float& x) {
      // Printing the bits in hex keeps apart floats that would round to the same decimal text; 1.0
      // gives float(3ff0000000000000). The stream is shared by the whole walk, so std::dec has to
      // be restored or later integers would come out in hex.
      out << "float(" << std::hex << std::bit_cast<std::uint64_t>(x.value) << std::dec << ')';
    }
    void operator()(const Bytes& x) { out << "b'" << x.data << '\''; }
    void operator()(const Utf8& x) { out << "u'" << x.text << '\''; }
    void operator()(const Tuple& x) { out << '(', write_items(out, x.items), out << ')'; }
    void operator()(const List& x) { out << '[', write_items(out, x.items), out << ']'; }
    void operator()(const Dict& x) { out << '{', write_pairs(out, x.pairs), out << '}'; }
    void operator()(const Global& x) { out << "global(" << x.name << ')'; }
    void operator()(const Instance& x) {
      out << "instance(" << x.class_name << ", ";
      write_debug(out, *x.state);
      out << ')';
    }
    void operator()(const Reduce& x) {
      out << (x.newobj ? "newobj(" : "reduce(");
      write_debug(out, *x.callable);
      out << ", ";
      write_debug(out, *x.args);
      out << ", state=";
      // A present None prints as "None" and a missing state as "absent", so a failure message
      // shows which of the two it was.
      if (x.state)
        write_debug(out, **x.state);
      else
        out << "absent";
      out << ", [";
      write_items(out, x.list_items);
      out << "], {";
      write_pairs(out, x.dict_items);
      out << "})";
    }
    void operator()(const Callback& x) {
      out << "callback(";
      write_debug(out, *x.value);
      out << ')';
    }
  };
  value.visit(Visitor{out});
}

}  // namespace

bool operator==(const MarshalValue& a, const MarshalValue& b) {
  // The number 1 held as an Int differs from 1 held as a Long, since the alternative itself is
  // part of the value.
  if (a.v.index() != b.v.index()) return false;
  return a.visit(Equal{b});
}

bool operator==(const DictEntry& a, const DictEntry& b) {
  return a.key == b.key && a.value == b.value;
}

std::string debug_text(const MarshalValue& value) {
  std::ostringstream out;
  write_debug(out, value);
  return out.str();
}

namespace {

Node build(ValueBuilder& b, const MarshalValue& value);

// Each child is finished, including its own open and close, before it is pushed, so only direct
// children lie between this mark and its close. An empty list closes right after opening.
Node build_items(ValueBuilder& b, Kind kind, const ValueList& items) {
  const std::size_t mark = b.open();
  for (const MarshalValue& item : items) b.push(build(b, item));
  return b.close(kind, mark);
}

// A dict's children are flat and alternate key, value: two pairs push four nodes. Order and
// repeated keys are kept as they stand.
Node build_pairs(ValueBuilder& b, const PairList& pairs) {
  const std::size_t mark = b.open();
  for (const DictEntry& pair : pairs) {
    b.push(build(b, pair.key));
    b.push(build(b, pair.value));
  }
  return b.close(Kind::kDict, mark);
}

Node build(ValueBuilder& b, const MarshalValue& value) {
  struct Visitor {
    ValueBuilder& b;
    Node operator()(const None&) { return ValueBuilder::none(); }
    Node operator()(const Bool& x) { return ValueBuilder::boolean(x.value); }
    Node operator()(const Int& x) { return ValueBuilder::integer(x.value); }
    // A Long is stored in the tree as bytes; to_value turns them back with long_value.
    Node operator()(const Long& x) { return b.text_copy(Kind::kLong, long_bytes(x.value)); }
    Node operator()(const Float& x) { return ValueBuilder::floating(x.value); }
    Node operator()(const Bytes& x) { return b.text_copy(Kind::kBytes, x.data); }
    Node operator()(const Utf8& x) { return b.text_copy(Kind::kUtf8, x.text); }
    Node operator()(const Global& x) { return b.text_copy(Kind::kGlobal, x.name); }
    Node operator()(const Tuple& x) { return build_items(b, Kind::kTuple, x.items); }
    Node operator()(const List& x) { return build_items(b, Kind::kList, x.items); }
    Node operator()(const Dict& x) { return build_pairs(b, x.pairs); }
    Node operator()(const Instance& x) {
      const std::size_t mark = b.open();
      b.push(b.text_copy(Kind::kUtf8, x.class_name));
      b.push(build(b, *x.state));
      return b.close(Kind::kInstance, mark);
    }
    // The five children have fixed places: callable, args, state, list items, dict items.
    Node operator()(const Reduce& x) {
      const std::size_t mark = b.open();
      b.push(build(b, *x.callable));
      b.push(build(b, *x.args));
      // A missing state still fills its place with a none node, so the lists after it do not
      // shift. The flag below is what tells it from a state that really is None.
      b.push(x.state ? build(b, **x.state) : ValueBuilder::none());
      b.push(build_items(b, Kind::kList, x.list_items));
      b.push(build_pairs(b, x.dict_items));
      const std::uint8_t flags = (x.newobj ? kNewObjFlag : 0) | (x.state ? kHasStateFlag : 0);
      return b.close(Kind::kReduce, mark, flags);
    }
    Node operator()(const Callback& x) {
      const std::size_t mark = b.open();
      b.push(build(b, *x.value));
      return b.close(Kind::kCallback, mark);
    }
  };
  return value.visit(Visitor{b});
}

ValueList values_of(Items items) {
  ValueList out;
  out.reserve(items.size());
  for (ValueRef item : items) out.push_back(to_value(item));
  return out;
}

PairList pairs_of(Pairs pairs) {
  PairList out;
  out.reserve(pairs.size());
  for (const Pair pair : pairs) out.push_back({to_value(pair.key), to_value(pair.value)});
  return out;
}

}  // namespace

// The root is not pushed anywhere, as it has no parent; it is handed to finish instead.
MarshalTree build_tree(const MarshalValue& value) {
  ValueBuilder builder;
  const Node root = build(builder, value);
  return builder.finish(root);
}

// Text and bytes are copied into strings, so the result stays usable after the tree is gone.
MarshalValue to_value(ValueRef ref) {
  struct Visitor {
    MarshalValue operator()(const view::None&) { return None{}; }
    MarshalValue operator()(const view::Bool& x) { return Bool{x.value}; }
    MarshalValue operator()(const view::Int& x) { return Int{x.value}; }
    MarshalValue operator()(const view::Long& x) { return Long{long_value(x.bytes)}; }
    MarshalValue operator()(const view::Float& x) { return Float{x.value}; }
    MarshalValue operator()(const view::Bytes& x) { return Bytes{std::string(x.data)}; }
    MarshalValue operator()(const view::Utf8& x) { return Utf8{std::string(x.text)}; }
    MarshalValue operator()(const view::Global& x) { return Global{std::string(x.name)}; }
    MarshalValue operator()(const view::Tuple& x) { return Tuple{values_of(x.items)}; }
    MarshalValue operator()(const view::List& x) { return List{values_of(x.items)}; }
    MarshalValue operator()(const view::Dict& x) { return Dict{pairs_of(x.pairs)}; }
    MarshalValue operator()(const view::Instance& x) {
      return Instance{std::string(x.class_name), Box<MarshalValue>(to_value(x.state))};
    }
    MarshalValue operator()(const view::Reduce& x) {
      // The default Box constructor already allocates a None for callable and args, so both can be
      // assigned through below.
      Reduce r;
      r.list_items = values_of(x.list_items);
      r.dict_items = pairs_of(x.dict_items);
      *r.callable = to_value(x.callable);
      *r.args = to_value(x.args);
      // The optional is filled only when the view has a state, which keeps absent distinct from
      // None.
      if (x.state) r.state.emplace(to_value(*x.state));
      r.newobj = x.newobj;
      return r;
    }
    MarshalValue operator()(const view::Callback& x) {
      return Callback{Box<MarshalValue>(to_value(x.value))};
    }
  };
  return ref.visit(Visitor{});
}

}  // namespace qpf::marshal
