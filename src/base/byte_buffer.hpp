#pragma once

// Bytes read from a file, in memory that is not zeroed before the read and
// that the next file read takes again once these are let go: a run that
// reads one account file after another (install, apply to several targets)
// takes fresh memory only for a file larger than any before it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qpf {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // A copy of `bytes`.
  explicit ByteBuffer(std::string_view bytes);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  // The memory goes back for the next buffer; it never allocates.
  ~ByteBuffer();

  // Room for at least `n` bytes (and none of them yet): the memory a buffer
  // let go of before when it is large enough, else fresh memory, with large
  // pages asked for where the system has them.
  [[nodiscard]] static ByteBuffer with_room(std::size_t n);

  [[nodiscard]] char* data() { return data_.get(); }
  [[nodiscard]] const char* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
  // Sets the size; bytes past the old size are not set (they are whatever
  // the memory held). Grows the room, keeping the bytes, when it is short.
  void resize(std::size_t n);

  void swap(ByteBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  // The bytes as a string (a copy), and the memory let go of for good.
  [[nodiscard]] std::string take_string() &&;

 private:
  ByteBuffer(std::unique_ptr<char[]> data, std::size_t capacity)
      : data_(std::move(data)), capacity_(capacity) {}

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qpf
