// Whatever the reader accepts must survive the whole road of an account
// file: typed JSON, back to a value, a new stream, decoded again. The values
// must be equal but for the documented corners.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "marshal/json/typed_json.hpp"
#include "marshal/reader.hpp"
#include "marshal/writer.hpp"
#include "support/marshal_values.hpp"
#include "support/value_corners.hpp"

namespace {

[[noreturn]] void fail(const char* what, const qpf::marshal::MarshalValue& expected,
                       const qpf::marshal::MarshalValue& actual) {
  std::fprintf(stderr, "%s\nexpected: %s\nactual:   %s\n", what,
               qpf::marshal::debug_text(expected).c_str(),
               qpf::marshal::debug_text(actual).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qpf::marshal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_value(input);
  if (!decoded) return 0;
  const MarshalValue& original = decoded->value;

  // The same bound on compound key texts as loading an account file uses.
  const std::size_t key_text_budget = (std::size_t{16} << 20) + 8 * size;
  const auto json = value_to_json_within(original, key_text_budget);
  if (!json) return 0;
  auto rebuilt = rebuilt_value(*json);
  if (!rebuilt) {
    std::fprintf(stderr, "typed JSON refused its own rendering: %s\n",
                 rebuilt.error().text().c_str());
    std::abort();
  }
  const MarshalValue expected_json = qpf::testing::after_typed_json(original);
  if (!(*rebuilt == expected_json)) fail("typed JSON round trip differs", expected_json, *rebuilt);

  for (const bool checksum : {false, true}) {
    auto stream = encode_marshal(*rebuilt, EncodeOptions{checksum, 1});
    if (!stream) {
      // The reader's depth limit keeps values encodable, but a checksum block
      // takes a level of its own.
      if (checksum && stream.error().kind() == MarshalError::Kind::kTooDeep) continue;
      std::abort();
    }
    auto again = decode_value(*stream);
    if (!again) {
      std::fprintf(stderr, "reader refused the writer's stream: %s\n",
                   again.error().text().c_str());
      std::abort();
    }
    if (again->had_checksum != checksum) std::abort();
    const MarshalValue expected_stream = qpf::testing::after_stream(*rebuilt);
    if (!(again->value == expected_stream))
      fail("stream round trip differs", expected_stream, again->value);
  }
  return 0;
}
