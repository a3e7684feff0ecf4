#include "marshal/string_table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/sha256.hpp"

namespace qpf::marshal {
namespace {

// The table is part of the stream format: its digest pins every entry and
// the order.
TEST(StringTable, HoldsTheFixedEntriesInOrder) {
  std::string joined;
  for (const std::string_view entry : kStringTable) {
    if (!joined.empty()) joined += '\n';
    joined += entry;
  }
  EXPECT_EQ(qpf::testing::sha256_hex(joined),
            "21a7f0a914119674b09ad75dcfd30ed9ad99f1c806865629f9310da016efcccf");
  for (const std::string_view entry : kStringTable) {
    EXPECT_GE(entry.size(), 2u) << entry;
    EXPECT_LE(entry.size(), 65u) << entry;
  }
}

}  // namespace
}  // namespace qpf::marshal
