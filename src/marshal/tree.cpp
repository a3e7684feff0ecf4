#include "marshal/tree.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace qpf::marshal {
namespace {

// Slabs double up to this size; a request larger than a quarter of the slab
// gets a slab of its own, so that little room is left unused.
constexpr std::size_t kMaxSlab = std::size_t{16} << 20;

}  // namespace

void Arena::reserve(std::size_t bytes) { slab_size_ = std::max(slab_size_, bytes); }

// Memory from new[] is aligned for every fundamental type, and left as it is:
// a slab's pages are taken only as it is carved, so a slab sized for more
// than the tree needs costs no more than the tree. Large pages are not asked
// for: where the system had to compact its memory to find them, runs took up
// to twice as long.
std::byte* Arena::new_slab(std::size_t bytes) {
  slabs_.push_back(std::unique_ptr<std::byte[]>(new std::byte[bytes]));
  return slabs_.back().get();
}

void* Arena::allocate(std::size_t bytes, std::size_t alignment) {
  const std::size_t pad =
      (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
  if (next_ == nullptr || left_ < pad + bytes) {
    if (bytes > slab_size_ / 4) return new_slab(bytes);
    next_ = new_slab(slab_size_);
    left_ = slab_size_;
    // After a slab reserved for the whole tree, one that outgrows it goes
    // on in slabs of the largest usual size.
    slab_size_ = std::min(kMaxSlab, slab_size_ * 2);
    return allocate(bytes, alignment);
  }
  std::byte* p = next_ + pad;
  next_ = p + bytes;
  left_ -= pad + bytes;
  return p;
}

const char* Arena::copy_text(std::string_view text) {
  if (text.empty()) return "";
  auto* p = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return p;
}

const Node* Arena::copy_nodes(std::span<const Node> nodes) {
  if (nodes.empty()) return nullptr;
  auto* p = static_cast<Node*>(allocate(nodes.size_bytes(), alignof(Node)));
  std::uninitialized_copy(nodes.begin(), nodes.end(), p);
  return p;
}

MarshalTree::MarshalTree() : storage_(std::make_unique<Storage>()) {}

ValueBuilder::ValueBuilder(std::string input, std::size_t expected_bytes) {
  tree_.storage_->input = std::move(input);
  if (expected_bytes > 0) tree_.storage_->arena.reserve(expected_bytes);
}

Node ValueBuilder::boolean(bool value) {
  Node node;
  node.kind = Kind::kBool;
  node.integer = value ? 1 : 0;
  return node;
}

Node ValueBuilder::integer(std::int64_t value) {
  Node node;
  node.kind = Kind::kInt;
  node.integer = value;
  return node;
}

Node ValueBuilder::floating(double value) {
  Node node;
  node.kind = Kind::kFloat;
  node.number = value;
  return node;
}

Node ValueBuilder::text_view(Kind kind, std::string_view text) {
  Node node;
  node.kind = kind;
  // A text too long for the size field keeps a size the writer refuses (a
  // stream holds lengths below 2^31), so it can never be written cut short.
  node.size = static_cast<std::uint32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()));
  node.text = text.empty() ? "" : text.data();
  return node;
}

Node ValueBuilder::text_copy(Kind kind, std::string_view text) {
  return text_view(kind, {tree_.storage_->arena.copy_text(text), text.size()});
}

Node ValueBuilder::container(Kind kind, const Node* children, std::size_t n, std::uint8_t flags) {
  Node node;
  node.kind = kind;
  node.flags = flags;
  node.size = static_cast<std::uint32_t>(kind == Kind::kDict ? n / 2 : n);
  node.children = n == 0 ? nullptr : children;
  return node;
}

Node ValueBuilder::close(Kind kind, std::size_t mark, std::uint8_t flags) {
  const std::span<const Node> children(stack_.data() + mark, stack_.size() - mark);
  const Node node =
      container(kind, tree_.storage_->arena.copy_nodes(children), children.size(), flags);
  stack_.resize(mark);
  return node;
}

MarshalTree ValueBuilder::finish(const Node& root) {
  tree_.storage_->root = root;
  std::vector<Node>().swap(stack_);
  return std::move(tree_);
}

}  // namespace qpf::marshal
