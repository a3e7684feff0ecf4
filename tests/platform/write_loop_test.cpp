// The loop that writes a whole buffer through a call that may write less.

#include "platform/write_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qpf::platform::detail {
namespace {

// A system call that writes at most the sizes it is given, one per call (0:
// succeeds having written nothing), then fails.
struct FakeWriter {
  // Without sizes the very first call fails.
  explicit FakeWriter(std::vector<std::size_t> s = {}) : sizes(std::move(s)) {}

  std::vector<std::size_t> sizes;
  std::string written;
  std::vector<std::size_t> asked;
  std::size_t calls = 0;

  // The size asked for is noted before the outcome is decided, so asked also lists a failing call,
  // while calls counts only those that succeed.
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
  // The writer is captured by reference, so the test can read its records afterwards. The last
  // argument supplies the error for a write that moves nothing.
  return write_all_with(
      bytes, chunk, [&](const char* data, std::size_t size) { return writer(data, size); },
      [] {
        return OsError{5, "stalled"};
      });
}

TEST(WriteAllWith, RepeatsPartialWritesInChunks) {
  // Of 10 bytes, 4 are asked for and 3 taken, then 4 and 4, then the remaining 3 of which 2 are
  // taken, then 1.
  FakeWriter writer({3, 100, 2, 100});
  ASSERT_TRUE(write_through(writer, "abcdefghij", 4));
  EXPECT_EQ(writer.written, "abcdefghij");
  EXPECT_EQ(writer.asked, (std::vector<std::size_t>{4, 4, 3, 1}));
}

TEST(WriteAllWith, NothingToWriteCallsNothing) {
  // This writer fails when called, so success alone already shows that it was not.
  FakeWriter writer;
  ASSERT_TRUE(write_through(writer, "", 4));
  EXPECT_TRUE(writer.asked.empty());
}

TEST(WriteAllWith, AWriteThatMovesNothingEndsTheLoop) {
  // The size 100 is left unused: the loop must stop at the 0 and not try again.
  FakeWriter writer({2, 0, 100});
  const auto written = write_through(writer, "abcdef", 8);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "stalled (os error 5)");
  EXPECT_EQ(writer.written, "ab");
  EXPECT_EQ(writer.calls, 2u);
}

TEST(WriteAllWith, AFailingWriteGivesItsError) {
  // The second call finds no size left and fails. What the first one wrote stays written.
  FakeWriter writer({2});
  const auto written = write_through(writer, "abcdef", 8);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(writer.written, "ab");
}

}  // namespace
}  // namespace qpf::platform::detail
