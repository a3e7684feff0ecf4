#include "marshal/adler32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qpf::marshal {
namespace {

TEST(Adler32, MatchesKnownSums) {
  EXPECT_EQ(adler32(""), 1u);
  EXPECT_EQ(adler32("\x01"), 0x00020002u);
  EXPECT_EQ(adler32("Wikipedia"), 0x11E60398u);
}

// The sums taken one byte at a time, reducing after every byte.
std::uint32_t reference_adler32(std::string_view bytes) {
  std::uint64_t a = 1, b = 0;
  for (const char c : bytes) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  return static_cast<std::uint32_t>(b << 16 | a);
}

TEST(Adler32, MatchesByteWiseSumsAtEveryLength) {
  // Lengths around the 16-byte groups and the 5552-byte reduction blocks;
  // long runs of 0xFF would overflow 32-bit sums without the block
  // reduction; varied bytes at odd lengths and offsets catch a misweighted
  // byte within a group or a lost tail.
  std::string varied(100'003, '\0');
  std::uint32_t seed = 12345;
  for (char& c : varied) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  const std::string all_ff(1 << 20, '\xFF');
  struct Case {
    std::string_view bytes;
    const char* what;
  };
  const std::string_view v = varied;
  const Case cases[] = {
      {v.substr(0, 0), "empty"},
      {v.substr(3, 1), "1 byte"},
      {v.substr(1, 15), "15 bytes"},
      {v.substr(1, 16), "16 bytes"},
      {v.substr(5, 31), "31 bytes"},
      {v.substr(7, 13), "13 bytes"},
      {v.substr(2, 5552), "one block"},
      {v.substr(1, 5553), "one block and a byte"},
      {v.substr(9, 2 * 5552 + 17), "two blocks and a tail"},
      {v, "100003 varied bytes"},
      {all_ff, "1 MiB of 0xFF"},
      {std::string_view(all_ff).substr(0, 5553), "5553 bytes of 0xFF"},
  };
  for (const Case& c : cases) {
    const std::uint32_t expected = reference_adler32(c.bytes);
    EXPECT_EQ(adler32(c.bytes), expected) << c.what;
    EXPECT_EQ(adler32_portable(c.bytes), expected) << c.what << ", portable form";
  }
}

TEST(Adler32, ContinuedOverPartsMatchesTheWhole) {
  // Sums that stand near the modulus when the next part begins (runs of
  // 0xFF) and splits inside a 16-byte group and a reduction block.
  std::string bytes(3 * 5552 + 40, '\xFF');
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
  const std::string_view all = bytes;
  const std::uint32_t whole = reference_adler32(all);
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{17},
                                  std::size_t{5551}, std::size_t{5553}, all.size()}) {
    const std::uint32_t first = adler32(all.substr(0, split));
    EXPECT_EQ(adler32_continue(first, all.substr(split)), whole) << "split at " << split;
  }
  // Many small parts, as a stream written in pieces.
  std::uint32_t sum = 1;
  for (std::size_t at = 0; at < all.size(); at += 3) sum = adler32_continue(sum, all.substr(at, 3));
  EXPECT_EQ(sum, whole);
}

}  // namespace
}  // namespace qpf::marshal
