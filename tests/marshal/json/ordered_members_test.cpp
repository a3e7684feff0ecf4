/*
 * Drives OrderedMembers with lists of names whose values are their insertion numbers and compares
 * the JSON object it yields with the expected text. Each row runs once with room for all its names
 * and once with none, and both runs must give the same result. The steps of a run have a fixed
 * order: insert and count, look names up, then let take() hand out the object, after which the
 * container must report size zero.
 */
#include "marshal/json/ordered_members.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace qpf::marshal {
namespace {

// "name=value ..." of an object, in member order.
std::string summary(const JsonValue& object) {
  std::string out;
  for (const auto& [name, value] : object.items()) {
    // The parentheses settle the separator before the concatenation, and joining it to name gives
    // a std::string.
    out += (out.empty() ? "" : " ") + name + "=" + value.dump();
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST(OrderedMembers, NewNamesAppendKnownNamesKeepTheirPlaceAndTakeTheLastValue) {
  struct Case {
    const char* label;
    std::string inserts;  // member names; the value is the insertion number
    std::string expected;
    // How many inserts must return true: "a b a a" makes four inserts but only 2 new names.
    std::size_t new_names;
  };
  // An expected value is the position of the name's last insert, while its place is that of the
  // first. In "a b a a" the name a arrives at 0, 2 and 3, so it reads a=3 and still stands before
  // b=1.
  const Case cases[] = {
      {"nothing", "", "", 0},
      {"distinct names keep insertion order", "b a c", "b=0 a=1 c=2", 3},
      {"a repeat among few members", "a b a a", "a=3 b=1", 2},
      {"the name that crosses to the index repeats the first", "m0 m1 m2 m3 m4 m5 m6 m7 m8 m0 m8",
       "m0=9 m1=1 m2=2 m3=3 m4=4 m5=5 m6=6 m7=7 m8=10", 9},
      {"repeats found through the index, first, middle and last",
       "n0 n1 n2 n3 n4 n5 n6 n7 n8 n9 n10 n11 n0 n11 n5 x",
       "n0=12 n1=1 n2=2 n3=3 n4=4 n5=14 n6=6 n7=7 n8=8 n9=9 n10=10 n11=13 x=15", 13},
      {"repeats after the storage has grown past the index",
       "k0 k1 k2 k3 k4 k5 k6 k7 k8 k9 k10 k11 k12 k13 k14 k15 k16 k17 k18 k19 k0 k9 k19 k20",
       "k0=20 k1=1 k2=2 k3=3 k4=4 k5=5 k6=6 k7=7 k8=8 k9=21 k10=10 k11=11 k12=12 k13=13 k14=14 "
       "k15=15 k16=16 k17=17 k18=18 k19=22 k20=23",
       21},
      {"names differ by case and by length only", "A a aa A", "A=3 a=1 aa=2", 3},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> names = words(c.inserts);
    // Room for every member up front, and none (the storage moves as it grows).
    for (const std::size_t room : {names.size(), std::size_t{0}}) {
      OrderedMembers members(room);
      std::size_t new_names = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (members.insert(names[i], static_cast<std::int64_t>(i))) ++new_names;
      }
      EXPECT_EQ(new_names, c.new_names) << c.label;
      EXPECT_EQ(members.size(), c.new_names) << c.label;
      // Lookups must come before take(), which empties the container.
      for (const std::string& name : names) {
        const JsonValue* found = members.find(name);
        ASSERT_NE(found, nullptr) << c.label << ": " << name;
      }
      EXPECT_EQ(members.find("absent"), nullptr) << c.label;
      const JsonValue object = members.take();
      EXPECT_TRUE(object.is_object()) << c.label;
      EXPECT_EQ(summary(object), c.expected) << c.label << ", room " << room;
      EXPECT_EQ(members.size(), 0u) << c.label;
    }
  }
}

}  // namespace
}  // namespace qpf::marshal
