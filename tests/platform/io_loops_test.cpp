// The loops that read a whole input and write a whole buffer through calls
// that may move less than they were asked to.

#include "platform/io_loops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qpf::platform::detail {
namespace {

// A system call that writes at most the sizes it is given, one per call (0:
// succeeds having written nothing), then fails.
struct FakeWriter {
  explicit FakeWriter(std::vector<std::size_t> s = {}) : sizes(std::move(s)) {}

  std::vector<std::size_t> sizes;
  std::string written;
  std::vector<std::size_t> asked;
  std::size_t calls = 0;

  Expected<std::size_t, OsError> operator()(const char* data, std::size_t size) {
    asked.push_back(size);
    if (calls == sizes.size()) return Unexpected(OsError{28, "No space left on device"});
    const std::size_t n = std::min(size, sizes[calls++]);
    written.append(data, n);
    return n;
  }
};

Expected<void, OsError> write_through(FakeWriter& writer, std::string_view bytes,
                                      std::size_t chunk) {
  return write_all_with(
      bytes, chunk, [&](const char* data, std::size_t size) { return writer(data, size); },
      [] {
        return OsError{5, "stalled"};
      });
}

TEST(WriteAllWith, RepeatsPartialWritesInChunks) {
  FakeWriter writer({3, 100, 2, 100});
  ASSERT_TRUE(write_through(writer, "abcdefghij", 4));
  EXPECT_EQ(writer.written, "abcdefghij");
  EXPECT_EQ(writer.asked, (std::vector<std::size_t>{4, 4, 3, 1}));
}

TEST(WriteAllWith, NothingToWriteCallsNothing) {
  FakeWriter writer;
  ASSERT_TRUE(write_through(writer, "", 4));
  EXPECT_TRUE(writer.asked.empty());
}

TEST(WriteAllWith, AWriteThatMovesNothingEndsTheLoop) {
  FakeWriter writer({2, 0, 100});
  const auto written = write_through(writer, "abcdef", 8);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "stalled (os error 5)");
  EXPECT_EQ(writer.written, "ab");
  EXPECT_EQ(writer.calls, 2u);
}

TEST(WriteAllWith, AFailingWriteGivesItsError) {
  FakeWriter writer({2});
  const auto written = write_through(writer, "abcdef", 8);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(writer.written, "ab");
}

// A system call that writes from several parts at once, at most the sizes
// it is given, one per call (0: succeeds having written nothing), then fails;
// it records where each call began.
struct FakePartsWriter {
  explicit FakePartsWriter(std::vector<std::size_t> s) : sizes(std::move(s)) {}

  std::vector<std::size_t> sizes;
  std::string written;
  std::vector<std::size_t> offsets;

  Expected<std::size_t, OsError> operator()(std::span<const std::string_view> rest,
                                            std::size_t skip, std::size_t offset) {
    offsets.push_back(offset);
    if (offsets.size() > sizes.size()) return Unexpected(OsError{28, "No space left on device"});
    std::size_t left = sizes[offsets.size() - 1];
    std::size_t n = 0;
    for (std::size_t i = 0; i < rest.size() && left > 0; ++i) {
      const std::string_view part = rest[i].substr(i == 0 ? skip : 0);
      const std::size_t k = std::min(left, part.size());
      written.append(part.substr(0, k));
      left -= k;
      n += k;
    }
    return n;
  }
};

TEST(WritePiecesWith, GoesOnWherePartialWritesStopped) {
  struct Case {
    std::vector<std::string_view> parts;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> offsets;
    const char* what;
  };
  const Case cases[] = {
      {{"abc", "defg", "h"}, {100}, {0}, "all at once"},
      {{"abc", "defg", "h"}, {2, 1, 3, 2}, {0, 2, 3, 6}, "stops inside and at the ends of parts"},
      {{"abc", "defg", "h"}, {5, 100}, {0, 5}, "stops inside the second part"},
      {{"", "ab", "", "", "cd", ""}, {1, 2, 100}, {0, 1, 3}, "empty parts anywhere"},
      {{"", ""}, {}, {}, "only empty parts: no call"},
      {{}, {}, {}, "no parts: no call"},
  };
  for (const Case& c : cases) {
    FakePartsWriter writer(c.sizes);
    const auto done = write_pieces_with(c.parts, std::ref(writer), [] {
      return OsError{5, "stalled"};
    });
    ASSERT_TRUE(done) << c.what;
    std::string whole;
    for (const std::string_view part : c.parts) whole += part;
    EXPECT_EQ(writer.written, whole) << c.what;
    EXPECT_EQ(writer.offsets, c.offsets) << c.what;
  }
}

TEST(WritePiecesWith, AWriteThatMovesNothingOrFailsEndsTheLoop) {
  const std::vector<std::string_view> parts = {"abc", "def"};
  FakePartsWriter stalls({4, 0, 100});
  const auto stalled = write_pieces_with(parts, std::ref(stalls), [] {
    return OsError{5, "stalled"};
  });
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "stalled (os error 5)");
  EXPECT_EQ(stalls.written, "abcd");
  FakePartsWriter fails({4});
  const auto failed = write_pieces_with(parts, std::ref(fails), [] {
    return OsError{5, "stalled"};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(fails.written, "abcd");
}

// An input that hands out `data` in pieces of at most the sizes given, one
// per call, then reports its end; or fails at call `fail_at`.
struct FakeReader {
  std::string data;
  std::vector<std::size_t> pieces;
  std::size_t fail_at = SIZE_MAX;
  std::size_t offset = 0;
  std::size_t calls = 0;

  Expected<std::size_t, OsError> operator()(char* out, std::size_t size) {
    if (calls == fail_at) return Unexpected(OsError{5, "Input/output error"});
    const std::size_t piece = calls < pieces.size() ? pieces[calls] : SIZE_MAX;
    ++calls;
    const std::size_t n = std::min({size, piece, data.size() - offset});
    data.copy(out, n, offset);
    offset += n;
    return n;
  }
};

TEST(ReadAllWith, ReadsToTheEndWhateverThePieces) {
  const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    const char* what;
    std::size_t reserved;  // 0: nothing reserved
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"nothing reserved, whole chunks", 0, {}},
      {"nothing reserved, short reads", 0, {1, 3, 2, 7}},
      {"the size plus one reserved", data.size() + 1, {}},
      {"the size plus one reserved, short reads", data.size() + 1, {5, 1, 9}},
      {"less than the size reserved", 20, {}},
  };
  for (const Case& c : cases) {
    FakeReader reader{data, c.pieces};
    std::string out = "kept:";
    if (c.reserved > 0) out.reserve(out.size() + c.reserved);
    ASSERT_TRUE(read_all_with(out, 8, std::ref(reader))) << c.what;
    EXPECT_EQ(out, "kept:" + data) << c.what;

    // The same into memory that is not zeroed first.
    FakeReader again{data, c.pieces};
    ByteBuffer bytes = ByteBuffer::with_room(5 + c.reserved);
    bytes.resize(5);
    std::memcpy(bytes.data(), "kept:", 5);
    ASSERT_TRUE(read_all_with(bytes, 8, std::ref(again))) << c.what;
    EXPECT_EQ(bytes.view(), "kept:" + data) << c.what;
  }
}

// The memory of a buffer let go of is taken again by the next one it is
// large enough for, so that a run reading file after file does not take
// fresh memory for each; a buffer that grows keeps its bytes.
TEST(ByteBuffer, TakesTheMemoryOfTheLastBufferAgain) {
  const char* first = nullptr;
  ByteBuffer small = ByteBuffer::with_room(100);
  {
    ByteBuffer large = ByteBuffer::with_room(1 << 20);
    first = large.data();
  }
  // A smaller one let go of later does not take the larger one's place.
  ByteBuffer().swap(small);
  ByteBuffer next = ByteBuffer::with_room(300'000);
  EXPECT_EQ(next.data(), first);
  EXPECT_GE(next.capacity(), std::size_t{1} << 20);
  EXPECT_NE(ByteBuffer::with_room(100).data(), first);

  ByteBuffer growing(std::string_view("abc"));
  growing.resize(1'000'000);
  EXPECT_EQ(growing.view().substr(0, 3), "abc");
  EXPECT_EQ(growing.size(), 1'000'000u);
}

TEST(ReadAllWith, ABufferReservedForTheFileDoesNotGrow) {
  // Growing it at the last chunk would copy the whole file into a buffer
  // twice its size.
  const std::string data(100'000, 'x');
  FakeReader reader{data, {}};
  std::string out;
  out.reserve(data.size() + 1);
  const char* const buffer = out.data();
  const std::size_t capacity = out.capacity();
  ASSERT_TRUE(read_all_with(out, 64 * 1024, std::ref(reader)));
  EXPECT_EQ(out.size(), data.size());
  EXPECT_EQ(out.data(), buffer);
  EXPECT_EQ(out.capacity(), capacity);
}

TEST(ReadAllWith, AFailingReadKeepsWhatWasReadBefore) {
  FakeReader reader{"abcdefghij", {4, 4}, 2};
  std::string out;
  const auto read = read_all_with(out, 8, std::ref(reader));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Input/output error (os error 5)");
  EXPECT_EQ(out, "abcdefgh");
}

}  // namespace
}  // namespace qpf::platform::detail
