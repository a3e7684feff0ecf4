/*
 * Hashes inputs from zero to a million bytes with sha256_hex and compares each result with a known
 * lowercase hex digest.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qpf::testing {
namespace {

TEST(Sha256, MatchesTheStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // A million bytes is exactly 15625 blocks of 64, so there the padding fills a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding no longer fits in the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Names the input by its length, since the longest would flood the log.
    EXPECT_EQ(sha256_hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

}  // namespace
}  // namespace qpf::testing
