// Arbitrary text through the typed-JSON string parser; whatever it accepts
// must render back to a value that parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "marshal/json/typed_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qpf::marshal::parse_prefixed_string(text);
  if (!value) return 0;
  // A parsed string renders as typed JSON and converts back to an equal
  // value (NaN is the one value that only comes back as the canonical NaN).
  const auto again = qpf::marshal::json_to_value(qpf::marshal::value_to_json(value->root()));
  if (!again) std::abort();
  if (!(qpf::marshal::value_to_json(again->root()) == qpf::marshal::value_to_json(value->root())))
    std::abort();
  return 0;
}
