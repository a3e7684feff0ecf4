#include "marshal/json/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace qpf::marshal {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648, section 10, plus bytes that use the last two symbols.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    {std::string("\xFF\x00", 2), "/wA="},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    const Result<std::string> decoded = base64_decode(v.text);
    ASSERT_TRUE(decoded) << v.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, v.bytes) << v.text;
  }
}

TEST(Base64, EveryByteValueAtEveryPositionOfAGroupSurvives) {
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::string bytes(shift, 'x');
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    const Result<std::string> decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  const char* const kBad[] = {
      "Zg",        // length not a multiple of four
      "Zg=",       // length not a multiple of four
      "Zm9vY",     // length not a multiple of four
      "Z===",      // one symbol cannot carry a byte
      "====",      // padding only
      "Zg=a",      // padding before the end
      "Zg==Zg==",  // padding before the end
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      // URL-safe alphabet
      "Zm9v\n",    // line break
      "Zm 9",      // space
      "Zm9\xFF",   // not even text
  };
  for (const char* text : kBad) {
    const Result<std::string> decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_FALSE(decoded.error().empty()) << text;
    EXPECT_TRUE(text::is_valid_utf8(decoded.error())) << text;
  }
}

TEST(Base64, FaultDescriptionSaysWhatIsWrong) {
  EXPECT_EQ(base64_decode("Zg=").error(), "length 3 is not a multiple of four");
  EXPECT_EQ(base64_decode("Zm\xFFv").error(), "invalid character 0xFF at offset 2");
  EXPECT_EQ(base64_decode("Zg=aZm9v").error(), "padding before the end at offset 2");
  EXPECT_EQ(base64_decode("Zh==").error(), "nonzero unused bits in the last symbol");
}

}  // namespace
}  // namespace qpf::marshal
