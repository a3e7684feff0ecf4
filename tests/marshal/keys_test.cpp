#include "marshal/keys.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qpf::marshal {
namespace {

// Keys laid end to end in one buffer, as the one pass writes them.
struct Laid {
  std::string buffer;
  std::vector<KeySpan> spans;

  explicit Laid(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      spans.push_back({buffer.size(), key.size()});
      buffer += key;
    }
  }
  [[nodiscard]] bool distinct() const {
    return key_spans_distinct(buffer.data(), spans.data(), spans.size());
  }
};

// Keys of the lengths a settings file holds, from none to longer than the
// hash's blocks: every one differs from every other.
std::vector<std::string> distinct_keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = "\x13";
    key += std::string(i % 41, 'k');
    key += std::to_string(i);
    keys.push_back(key);
  }
  return keys;
}

// Each count goes another way: pair by pair, the table on the stack, the
// table on the heap; a clash is found wherever its two keys stand.
TEST(KeySpans, FindEveryClashWhateverTheCount) {
  for (const std::size_t n : {2u, 8u, 9u, 40u, 256u, 257u, 3000u}) {
    const std::vector<std::string> keys = distinct_keys(n);
    EXPECT_TRUE(Laid(keys).distinct()) << n;
    for (const auto& [first, second] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 1}, {0, n - 1}, {n / 2, n - 1}, {n - 2, n - 1}}) {
      if (first == second) continue;
      std::vector<std::string> clashing = keys;
      clashing[second] = clashing[first];
      EXPECT_FALSE(Laid(clashing).distinct()) << n << ": " << first << " and " << second;
    }
  }
}

// Keys that share their hash's loads or differ only in length are told
// apart by their bytes.
TEST(KeySpans, ComparesTheBytesOfKeysAlike) {
  const std::vector<std::vector<std::string>> distinct = {
      {"", "\x01", std::string("\x00", 1), std::string("\x00\x00", 2)},
      {"abc", "acc", "abcd", "abdd", "abcc"},
      {"0123456789abcdefX", "0123456789abcdefY", "0123456789abcdef", "0123456789abcdeX"},
      {std::string(33, 'a'), std::string(34, 'a'), std::string(32, 'a') + "b",
       "b" + std::string(32, 'a')},
      {std::string(100, 'z') + "1", std::string(100, 'z') + "2", std::string(101, 'z'),
       std::string(50, 'z') + "1" + std::string(50, 'z'), "a", "b", "c", "d", "e"},
  };
  for (const auto& keys : distinct) {
    EXPECT_TRUE(Laid(keys).distinct()) << keys.size();
    std::vector<std::string> clashing = keys;
    clashing.push_back(keys.back());
    EXPECT_FALSE(Laid(clashing).distinct()) << keys.size();
  }
}

}  // namespace
}  // namespace qpf::marshal
