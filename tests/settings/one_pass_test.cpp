// The one pass from file to file must write what the tree path writes:
// every stream below goes through load, apply or replace and save on both,
// and the two must list, write and refuse alike. Each case also pins which
// path the stream takes: the pass, or the tree path it steps aside to.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "marshal/adler32.hpp"
#include "marshal/stream_bytes.hpp"
#include "settings/account_file.hpp"
#include "settings/apply.hpp"
#include "settings/formations.hpp"
#include "support/account_roads.hpp"
#include "support/synthetic_settings.hpp"

namespace qpf::settings {
namespace {

using marshal::testing::hex;
using marshal::testing::le32;
using marshal::testing::to_hex;
using qpf::testing::decode_by;
using qpf::testing::ReadRoad;

// Everything a road shows, and whether it went the one pass.
struct Road {
  std::string shown;
  bool one_pass = false;
};

Road road(const std::string& stream, ReadRoad scope) {
  static const std::vector<package::Formation> kPackage = {
      {2, "New", {{1.0, -2.5, 3.0, 37399467675.0}}}, {1, "alpha", {}}};
  Road r;
  for (const bool replace : {false, true}) {
    auto loaded = decode_by("core_user_1.dat", stream, scope);
    if (!loaded) {
      r.shown += "load: " + loaded.error() + "\n";
      continue;
    }
    r.one_pass = std::holds_alternative<UiSectionWithRest>(loaded->shape);
    for (const auto& f : read_custom_formations(loaded->tree)) r.shown += f.name + "\n";
    auto count = edit_formations(loaded->tree, kPackage, replace, 7);
    if (!count) {
      r.shown += "edit: " + count.error() + "\n";
      continue;
    }
    auto bytes = encode_account(*loaded);
    r.shown += bytes ? to_hex(*bytes) : "save: " + bytes.error();
    r.shown += "\n";
  }
  return r;
}

// What `list` shows of a stream, or the message it stops with.
std::string listing(const std::string& stream, ReadRoad scope) {
  auto loaded = decode_by("core_user_1.dat", stream, scope);
  if (!loaded) return "load: " + loaded.error();
  std::string shown;
  for (const auto& f : read_custom_formations(loaded->tree)) shown += f.name + "\n";
  return shown;
}

const std::string kUiKey = hex("13 02 75 69");  // Bytes "ui"
const std::string kX = hex("0F 78");            // Bytes "x"
const std::string kA = hex("0F 61");            // Bytes "a"

std::string sequential(const std::string& value) { return hex("7D 01") + value; }

// A sequential stream whose top-level value is in a checksum block.
std::string with_checksum(const std::string& value) {
  std::string sum(4, '\0');
  const std::uint32_t adler = marshal::adler32(value);
  for (int i = 0; i < 4; ++i) sum[i] = static_cast<char>(adler >> (8 * i));
  return hex("7D 01 1C") + sum + value;
}

// A sequential stream of `before`, a checksum block around `inner`, and
// `after`: the block's sum covers the rest of the top-level value.
std::string checksum_inside(const std::string& before, const std::string& inner,
                            const std::string& after) {
  const std::string covered = inner + after;
  const std::uint32_t adler = marshal::adler32(covered);
  std::string sum(4, '\0');
  for (int i = 0; i < 4; ++i) sum[i] = static_cast<char>(adler >> (8 * i));
  return hex("7D 01") + before + hex("1C") + sum + covered;
}

std::string tuple1_chain(int n, const std::string& bottom) {
  return std::string(static_cast<std::size_t>(n), '\x25') + bottom;
}

TEST(OnePass, WritesWhatTheTreePathWrites) {
  const std::string ui = hex("16 00");
  // The formations record, so that apply and replace find formations to keep.
  const std::string formations_ui =
      hex("16 01  2C 2F 01 05  16 01  2C 2E 03 6F 6C 64 26  09"  // {1: ("old", [])}
          "13 1E") +
      "probescanning.customFormations";
  std::string many;  // 254 entries, so that adding ui needs the long count
  for (int i = 0; i < 254; ++i) many += hex("09") + hex("05") + le32(i).substr(0, 2);
  struct Case {
    const char* label;
    std::string stream;
    bool one_pass;
  };
  const std::vector<Case> cases = {
      {"ui and a section", sequential(hex("16 02") + formations_ui + kUiKey + hex("09") + kX),
       true},
      {"checksum at the top", with_checksum(hex("16 02") + ui + kUiKey + hex("09") + kX), true},
      {"mapped stream, no map", hex("7E 00 00 00 00 16 01") + ui + kUiKey, true},
      {"no ui: added last, the count one more", sequential(hex("16 01 09") + kX), true},
      {"no ui, 254 entries: the count grows to five bytes", with_checksum(hex("16 FE") + many),
       true},
      {"ui not first", sequential(hex("16 02 09") + kX + formations_ui + kUiKey), true},
      // Shared values across the ui boundary.
      {"a value shared inside ui and referred to after it",
       sequential(hex("16 02 16 01 67 09") + kA + kUiKey + hex("1B 00") + kX), true},
      {"ui refers to a value stored before it",
       sequential(hex("16 02 67 09") + kX + hex("16 01 1B 00") + kA + kUiKey), false},
      {"ui itself a reference", sequential(hex("16 02 56 00") + kX + hex("1B 00") + kUiKey), false},
      {"a reference to the top-level value still being read, inside and outside ui",
       sequential(hex("56 02 16 01 1B 00") + kA + kUiKey + hex("1B 00") + kX), true},
      {"ui numbers its slots after those before it",
       sequential(hex("16 02 67 09") + kX + hex("16 02 67 08") + kA + hex("1B 01 0F 62") + kUiKey),
       true},
      {"mapped stream: the map numbers ui's slots",
       hex("7E 02 00 00 00 16 02 67 09") + kX + hex("16 02 67 08") + kA + hex("1B 01 0F 62") +
           kUiKey + le32(2) + le32(1),
       true},
      {"a reference outside ui to a slot the map gave twice",
       hex("7E 02 00 00 00 16 04 67 09") + kX + hex("67 08") + kA + hex("1B 01 0F 62") + ui +
           kUiKey + le32(1) + le32(1),
       true},
      // Records, whose header the pass writes over the payload's.
      {"reduce: elements past the state dropped",
       sequential(hex("16 02 22 14 04 02 01 66 09 01 0B 2D 2D") + kX + ui + kUiKey), true},
      {"newobj: a None state dropped",
       sequential(hex("16 02 23 2C 09 01 2D 09 08 2D") + kX + ui + kUiKey), true},
      {"newobj: a state kept, items and pairs",
       sequential(hex("16 02 23 2C 09 24 08 09 2D 09 08 2D") + kX + ui + kUiKey), true},
      {"reduce: a payload of 255 elements",
       sequential(hex("16 02 22 14 FF FF 00 00 00 02 01 66") + std::string(254, '\x09') +
                  hex("2D 2D") + kX + ui + kUiKey),
       true},
      {"reduce: the payload by reference",
       sequential(hex("16 03 6C 02 01 66 09") + kA + hex("22 1B 00 2D 2D") + kX + ui + kUiKey),
       false},
      {"reduce: a shared value in the payload",
       sequential(hex("16 02 22 2C 02 01 66 67 09 2D 2D") + kX + ui + kUiKey), false},
      {"reduce: the payload itself shared",
       sequential(hex("16 02 22 6C 02 01 66 09 2D 2D") + kX + ui + kUiKey), false},
      {"instance: a text class name", sequential(hex("16 02 17 2E 01 43 09") + kX + ui + kUiKey),
       true},
      {"instance: a class name of bad UTF-8",
       sequential(hex("16 02 17 13 02 FF 43 09") + kX + ui + kUiKey), true},
      {"instance: a shared class name",
       sequential(hex("16 02 17 53 02 43 44 09") + kX + ui + kUiKey), false},
      {"callback", sequential(hex("16 02 19 09") + kX + ui + kUiKey), true},
      // Keys.
      {"a key clash inside ui", sequential(hex("16 01 16 02 09 0F 62 08 0F 62") + kUiKey), true},
      {"a key clash outside ui",
       sequential(hex("16 02 16 02 09 0F 62 08 0F 62") + kX + ui + kUiKey), false},
      {"zeros of both signs as keys outside ui",
       sequential(hex("16 02 16 02 09 0A 00 00 00 00 00 00 00 80 08 0B") + kX + ui + kUiKey),
       false},
      {"a compound key at the top", sequential(hex("16 02 09 24") + ui + kUiKey), false},
      {"ui not a dict", sequential(hex("16 01 09") + kUiKey), false},
      {"the top-level value not a dict", sequential(hex("26")), false},
      // Levels: the reader counts a checksum block where it stands, the writer
      // puts it at the top.
      {"a checksum block inside a value",
       checksum_inside(hex("16 02"), hex("09") + kX, ui + kUiKey), true},
      {"a value as deep as the writer may write it, checksum inside",
       checksum_inside(hex("16 03") + tuple1_chain(997, hex("01")) + kA, hex("09") + kX,
                       ui + kUiKey),
       true},
      {"a value one level too deep for the writer, checksum inside",
       checksum_inside(hex("16 03") + tuple1_chain(998, hex("01")) + kA, hex("09") + kX,
                       ui + kUiKey),
       false},
      {"ui as deep as the reader reads it",
       with_checksum(hex("16 01 16 01") + tuple1_chain(996, hex("01")) + kA + kUiKey), true},
      // Errors: the stream's own, whichever path would have been taken.
      {"truncated after ui", sequential(hex("16 02") + ui + kUiKey + hex("14 05 09")), true},
      {"ui refers outside, then the stream is bad",
       sequential(hex("16 03 67 09") + kX + hex("16 01 1B 00") + kA + kUiKey + hex("0C")), true},
      {"a bad checksum", with_checksum(hex("16 01") + ui + kUiKey).substr(0, 7) + hex("16 00"),
       true},
  };
  for (const Case& c : cases) {
    const Road one = road(c.stream, ReadRoad::kUiSection);
    const Road tree = road(c.stream, ReadRoad::kUiSectionByTree);
    EXPECT_EQ(one.shown, tree.shown) << c.label;
    EXPECT_EQ(listing(c.stream, ReadRoad::kUiSectionReadOnly),
              listing(c.stream, ReadRoad::kUiSectionByTree))
        << c.label;
    const bool failed = one.shown.starts_with("load: ");
    EXPECT_EQ(one.one_pass, c.one_pass && !failed) << c.label;
  }
}

// A file like the game's goes the one pass, and writes the tree path's bytes.
TEST(OnePass, TakesASettingsLikeFile) {
  const std::string stream = bench::synthetic_settings_stream(200'000, 10);
  const Road one = road(stream, ReadRoad::kUiSection);
  EXPECT_TRUE(one.one_pass);
  EXPECT_EQ(one.shown, road(stream, ReadRoad::kUiSectionByTree).shown);
  auto read = decode_account("core_user_1.dat", stream, TreeScope::kUiSectionReadOnly);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::holds_alternative<UiSectionReadOnly>(read->shape));
  EXPECT_EQ(listing(stream, ReadRoad::kUiSectionReadOnly),
            listing(stream, ReadRoad::kUiSectionByTree));
}

// What the pass keeps to save a file is the bytes read and only what
// differs from them: a file already written in the normal form is kept as
// one run of its own bytes, and one like the game's (other integer, text and
// tuple forms, shared flags, references) in a program far smaller than
// itself. Both still save the tree path's bytes (above).
TEST(OnePass, KeepsTheBytesReadAndWhatDiffersOnly) {
  const std::string game_like = bench::synthetic_settings_stream(200'000, 10);
  auto first = decode_account("core_user_1.dat", game_like, TreeScope::kUiSection);
  ASSERT_TRUE(first);
  const auto* rest = std::get_if<UiSectionWithRest>(&first->shape);
  ASSERT_NE(rest, nullptr);
  EXPECT_LT(rest->rest.program.size(), game_like.size() / 8);
  auto normal = encode_account(*first);
  ASSERT_TRUE(normal);
  ASSERT_NE(*normal, game_like);

  auto again = decode_account("core_user_1.dat", *normal, TreeScope::kUiSection);
  ASSERT_TRUE(again);
  const auto* kept = std::get_if<UiSectionWithRest>(&again->shape);
  ASSERT_NE(kept, nullptr);
  // A seek past the head and one copy.
  EXPECT_LE(kept->rest.program.size(), 8u);
  auto same = encode_account(*again);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *normal);
}

}  // namespace
}  // namespace qpf::settings
