#pragma once

// Synthetic account-settings streams for benchmarks.
//
// The stream imitates what the game writes: a sequential stream (7D 01) with
// a checksum block, whose root is a Dict keyed by byte strings ("section
// names"), each section a Dict of settings holding ints of every width,
// floats, texts, byte strings, tuples, lists and small nested dicts. A few
// containers carry the shared flag and are referred to later by REFERENCE
// tags, as real files do. The content is deterministic: the same arguments
// give the same bytes.

#include <cstddef>
#include <string>

namespace qpf::bench {

// A stream of about `approx_bytes` bytes (within a few KiB).
[[nodiscard]] std::string synthetic_settings_stream(std::size_t approx_bytes);

// The same, with the root also holding the byte-string key "ui": a Dict whose
// "probescanning.customFormations" entry is Tuple(Long stamp, Dict) with
// `formations` entries Int id -> Tuple(Utf8 name, List of probes), each probe
// Tuple(Tuple(x, y, z), range), and a "probescanning.selectedFormationID"
// entry Tuple(Int 0, Int first id).
[[nodiscard]] std::string synthetic_settings_stream(std::size_t approx_bytes,
                                                    std::size_t formations);

}  // namespace qpf::bench
