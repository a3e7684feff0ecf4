#include "base/byte_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/large_pages.hpp"

namespace qpf {
namespace {

// The memory of the last buffer let go of, for the next one. Held for a few
// instructions at a time, by a flag (the Windows build's library has no
// std::mutex).
struct Spare {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

class Held {
 public:
  explicit Held(Spare& s) : s_(s) {
    while (s_.busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Held() { s_.busy.clear(std::memory_order_release); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Spare& s_;
};

Spare& spare() {
  static Spare* const kept = new Spare;  // never destroyed: buffers may outlive statics
  return *kept;
}

}  // namespace

ByteBuffer::ByteBuffer(std::string_view bytes) : ByteBuffer(with_room(bytes.size())) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    ByteBuffer old(std::move(*this));
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  if (data_ == nullptr) return;
  Spare& s = spare();
  std::unique_ptr<char[]> freed;
  {
    const Held held(s);
    // The larger of the two is kept.
    if (capacity_ > s.capacity) {
      freed = std::move(s.data);
      s.data = std::move(data_);
      s.capacity = capacity_;
    } else {
      freed = std::move(data_);
    }
  }
}

ByteBuffer ByteBuffer::with_room(std::size_t n) {
  const std::size_t wanted = std::max<std::size_t>(n, 1);
  Spare& s = spare();
  std::unique_ptr<char[]> freed;
  {
    const Held held(s);
    if (s.capacity >= wanted) {
      const std::size_t capacity = std::exchange(s.capacity, 0);
      return ByteBuffer(std::move(s.data), capacity);
    }
    // Too small: it goes before the fresh memory is taken.
    freed = std::move(s.data);
    s.capacity = 0;
  }
  freed.reset();
  auto data = std::make_unique_for_overwrite<char[]>(wanted);
  advise_large_pages(data.get(), wanted);
  return ByteBuffer(std::move(data), wanted);
}

void ByteBuffer::resize(std::size_t n) {
  if (n > capacity_) {
    ByteBuffer larger = with_room(std::max(n, capacity_ * 2));
    if (size_ > 0) std::memcpy(larger.data_.get(), data_.get(), size_);
    larger.size_ = size_;
    *this = std::move(larger);
  }
  size_ = n;
}

std::string ByteBuffer::take_string() && {
  std::string out(view());
  // Let go of for good: the string now holds the bytes.
  data_.reset();
  size_ = capacity_ = 0;
  return out;
}

}  // namespace qpf
