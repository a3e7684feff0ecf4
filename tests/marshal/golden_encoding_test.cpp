// The writer's exact output, pinned by digest: every stored stream of the
// repository (example settings, fuzz seeds), a settings-like stream of
// 32 MiB and a fixed run of generated values, each decoded and written again
// with and without a checksum block. A change in how the writer builds its
// output must leave every byte where it was.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "marshal/reader.hpp"
#include "marshal/writer.hpp"
#include "support/sha256.hpp"
#include "support/synthetic_settings.hpp"
#include "support/value_generator.hpp"

namespace qpf::marshal {
namespace {

namespace fs = std::filesystem;

// SHA-256 digests in hex of one value's two encodings. A field stays empty when its encoding
// failed, and an empty text cannot equal a listed digest.
struct Digests {
  std::string plain;     // encoded without a checksum block
  std::string checksum;  // encoded with one
};

// Encodes the value once per checksum setting and digests each result. It returns a value, so it
// can use only EXPECT here: GoogleTest's ASSERT macros return from the function without a value
// and do not compile in one like this.
Digests digests_of(const MarshalValue& value) {
  Digests d;
  for (const bool checksum : {false, true}) {
    // The sequential flag is fixed at 1, the same as in the generated run below, so that the
    // digests vary with the value and the writer alone.
    const auto encoded = encode_marshal(value, {.checksum = checksum, .sequential_flag = 1});
    EXPECT_TRUE(encoded.has_value());
    // A failed encoding holds no bytes to digest. Skipping it leaves its field empty and still
    // lets the other setting be tried.
    if (!encoded) continue;
    (checksum ? d.checksum : d.plain) = testing::sha256_hex(*encoded);
  }
  return d;
}

// Compares both digests without stopping at the first mismatch. If only the checksum digest
// differs, look at the writer's handling of the checksum block, since the same value was encoded
// both times.
void expect_digests(const std::string& what, const MarshalValue& value, const Digests& want) {
  const Digests got = digests_of(value);
  EXPECT_EQ(got.plain, want.plain) << what << " without checksum";
  EXPECT_EQ(got.checksum, want.checksum) << what << " with checksum";
}

// Binary mode keeps line-end bytes untouched on platforms that translate them. A file that cannot
// be opened gives an empty string here, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stored streams by path below the source folder. Every regular file of the
// folders named here must be listed, so that a new seed gets a digest too.
const std::map<std::string, Digests>& stored_streams() {
  // Built on the first call and then shared, so an iterator from find() can be compared with end()
  // of a later call. A stream stored in several folders needs one entry per path, even where the
  // digests are equal.
  static const std::map<std::string, Digests> streams = {
      {"examples/settings_Default/core_user_12345678.dat",
       {"819bd81680527735d354c721cd66b13d4593526588160f9168f50684b037ef63",
        "baf3fff69784bf95e0c2684403695109a409c7fe04c4fb3bd3544de1d69fb145"}},
      {"examples/settings_Default/core_user_abc.dat",
       {"b8927147498527d3bbd471f03b94ab269e84e7c4aef880b77bae8bc0a9b5503f",
        "81033e682f7d8def4c4ffe401676a15f1a8859bb6df980d44836043513004be4"}},
      {"examples/settings_Default/core_user_87654321.dat",
       {"3ade286ddf5fb94cc5fc96b475ebeaa474b3c206b21b5cc90747918126c1c5f7",
        "8f22fa58c8f3475eed13d99f99b458445276bc1d03d4a36dd6007959638d264a"}},
      {"fuzz/corpus/marshal_reader/core_user_12345678.dat",
       {"819bd81680527735d354c721cd66b13d4593526588160f9168f50684b037ef63",
        "baf3fff69784bf95e0c2684403695109a409c7fe04c4fb3bd3544de1d69fb145"}},
      {"fuzz/corpus/marshal_reader/checksum",
       {"4379c8520d54fa2364b914a58cff604002e11e4a518e64c91724e5d2edd8f70f",
        "0030b48a35fb3d463f109cc2a26862cac8e835ccb089e17132c9c4d9dc8ed870"}},
      {"fuzz/corpus/marshal_reader/mapped_reference",
       {"5616bb7b7129454ad96db44155b47111c201a94b5ff4ec4f35a6fdc9cdbef6e7",
        "cc804f0d9da468fca29624fe9cc704a59652d775f975b16f779fdcec826a7631"}},
      {"fuzz/corpus/marshal_reader/core_user_abc.dat",
       {"b8927147498527d3bbd471f03b94ab269e84e7c4aef880b77bae8bc0a9b5503f",
        "81033e682f7d8def4c4ffe401676a15f1a8859bb6df980d44836043513004be4"}},
      {"fuzz/corpus/marshal_reader/core_user_87654321.dat",
       {"3ade286ddf5fb94cc5fc96b475ebeaa474b3c206b21b5cc90747918126c1c5f7",
        "8f22fa58c8f3475eed13d99f99b458445276bc1d03d4a36dd6007959638d264a"}},
      {"fuzz/corpus/marshal_reader/newobj",
       {"107e9180cfb46caa6e19ab5866b656f009d43e5982225986bd4767c426ee9d46",
        "b6f0723396b0bcfe67d66eef8c748574fe9a0edca16218b2f9ee9f1fd8ffd3c4"}},
      {"fuzz/corpus/round_trip/core_user_12345678.dat",
       {"819bd81680527735d354c721cd66b13d4593526588160f9168f50684b037ef63",
        "baf3fff69784bf95e0c2684403695109a409c7fe04c4fb3bd3544de1d69fb145"}},
      {"fuzz/corpus/round_trip/checksum",
       {"4379c8520d54fa2364b914a58cff604002e11e4a518e64c91724e5d2edd8f70f",
        "0030b48a35fb3d463f109cc2a26862cac8e835ccb089e17132c9c4d9dc8ed870"}},
      {"fuzz/corpus/round_trip/mapped_reference",
       {"5616bb7b7129454ad96db44155b47111c201a94b5ff4ec4f35a6fdc9cdbef6e7",
        "cc804f0d9da468fca29624fe9cc704a59652d775f975b16f779fdcec826a7631"}},
      {"fuzz/corpus/round_trip/core_user_abc.dat",
       {"b8927147498527d3bbd471f03b94ab269e84e7c4aef880b77bae8bc0a9b5503f",
        "81033e682f7d8def4c4ffe401676a15f1a8859bb6df980d44836043513004be4"}},
      {"fuzz/corpus/round_trip/core_user_87654321.dat",
       {"3ade286ddf5fb94cc5fc96b475ebeaa474b3c206b21b5cc90747918126c1c5f7",
        "8f22fa58c8f3475eed13d99f99b458445276bc1d03d4a36dd6007959638d264a"}},
      {"fuzz/corpus/round_trip/newobj",
       {"107e9180cfb46caa6e19ab5866b656f009d43e5982225986bd4767c426ee9d46",
        "b6f0723396b0bcfe67d66eef8c748574fe9a0edca16218b2f9ee9f1fd8ffd3c4"}},
  };
  return streams;
}

// Checks the list in both directions: a file without an entry fails inside the loop, and an entry
// without a file leaves the count short at the end.
TEST(GoldenEncoding, StoredStreamsEncodeAsBefore) {
  // The build has to define this macro as the path of the source folder, since the listed names
  // are relative to it.
  const fs::path root = QPF_SOURCE_DIR;
  std::size_t seen = 0;
  for (const char* folder :
       {"examples/settings_Default", "fuzz/corpus/marshal_reader", "fuzz/corpus/round_trip"}) {
    // The iteration does not descend into subfolders, and a folder that does not exist throws,
    // which GoogleTest reports as a failure.
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      // The key is joined with a plain slash instead of a path operator, so it matches the map's
      // spelling on platforms with another separator.
      const std::string name = std::string(folder) + "/" + entry.path().filename().generic_string();
      const auto decoded = decode_value(read_file(entry.path()));
      // A stream that does not decode ends the whole test: later files and the final count are
      // then not checked.
      ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().text();
      const auto known = stored_streams().find(name);
      if (known == stored_streams().end()) {
        const Digests got = digests_of(decoded->value);
        // The message is laid out as a map entry that can be pasted into stored_streams(). The
        // loop goes on, so one run prints the entries for all new files it reaches.
        ADD_FAILURE() << "no digests for {\"" << name << "\", {\"" << got.plain << "\", \""
                      << got.checksum << "\"}},";
        continue;
      }
      ++seen;
      expect_digests(name, decoded->value, known->second);
    }
  }
  // File names are unique within a folder, so no key is counted twice, and equality means that
  // each listed stream was found.
  EXPECT_EQ(seen, stored_streams().size()) << "a listed stream is gone";
}

TEST(GoldenEncoding, LargeSettingsStreamEncodesAsBefore) {
  // The size is 32 << 20 = 33554432 bytes. Both arguments and the generator's output feed the
  // digests, so changing any of them needs new digests even if the writer is untouched.
  const auto decoded = decode_value(bench::synthetic_settings_stream(std::size_t{32} << 20, 2000));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  expect_digests("32 MiB settings stream", decoded->value,
                 {"8e2a58ed8648c70545019271000b8914b35b62de320047897faf769918ed355b",
                  "1e807f4d54c730073daa9d427efbdfcf5124a3f13b3e6fa2fb18f544cc795c1f"});
}

// Values of every variant and length class, as the fixtures may not hold
// them all: the streams of a fixed run, concatenated.
TEST(GoldenEncoding, GeneratedValuesEncodeAsBefore) {
  // One generator serves all 400 values, so the digests depend on its argument, the count and the
  // order of draws.
  testing::ValueGenerator gen(20240601);
  std::string plain;
  std::string checksum;
  for (int i = 0; i < 400; ++i) {
    // Drawn outside the inner loop so that both texts are built from the same values; drawing
    // inside would give each setting different ones.
    const MarshalValue value = gen.value();
    for (const bool with : {false, true}) {
      const auto encoded = encode_marshal(value, {.checksum = with, .sequential_flag = 1});
      // Stops at once, because a skipped value would change the digest of everything concatenated
      // and hide the real cause.
      ASSERT_TRUE(encoded.has_value());
      (with ? checksum : plain) += *encoded;
    }
  }
  // One digest covers the whole concatenation, so a mismatch shows that some value's bytes changed
  // but not which one.
  EXPECT_EQ(testing::sha256_hex(plain),
            "8d3e2f43ec397d8308eebbaba9dd937f91326cfd79139822500fa9795199c200");
  EXPECT_EQ(testing::sha256_hex(checksum),
            "2b0c7989bfba1989140efc816be922e3e3cca6bd8dec8579173e26b77efc1c62");
}

}  // namespace
}  // namespace qpf::marshal
