#pragma once

// The differential check of the package reader's two halves, shared by the
// tests and the fuzz target: the quick scanner may decline any text, but a
// package it gives must be the full reader's, bit for bit, and
// parse_package must answer exactly as the full reader does.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/package.hpp"
#include "package/reader.hpp"

namespace qpf::package {

// Equal records with every double equal in its bits (-0.0 is not 0.0).
inline bool identical(const Package& a, const Package& b) {
  const auto same = [](double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  };
  if (a.format != b.format || a.version != b.version) return false;
  if (a.formations.size() != b.formations.size()) return false;
  for (std::size_t i = 0; i < a.formations.size(); ++i) {
    const Formation& f = a.formations[i];
    const Formation& g = b.formations[i];
    if (f.id != g.id || f.name != g.name || f.probes.size() != g.probes.size()) return false;
    for (std::size_t k = 0; k < f.probes.size(); ++k) {
      const Probe& p = f.probes[k];
      const Probe& q = g.probes[k];
      if (!same(p.x, q.x) || !same(p.y, q.y) || !same(p.z, q.z) || !same(p.range, q.range)) {
        return false;
      }
    }
  }
  return true;
}

// Empty when the halves agree on `text`, else what differs.
inline std::string reader_paths_disagree(std::string_view text) {
  const auto full = read_package_fully(text);
  if (const auto quick = scan_package(text)) {
    if (!full) return "the scanner took a text the full reader refuses: " + full.error();
    if (!identical(*quick, *full)) return "the scanner's records differ from the full reader's";
  }
  const auto answer = parse_package(text);
  if (answer.has_value() != full.has_value()) return "parse_package and the full reader differ";
  if (!answer) {
    if (answer.error() != full.error()) return "another message: " + answer.error();
  } else if (!identical(*answer, *full)) {
    return "parse_package's records differ from the full reader's";
  }
  return {};
}

}  // namespace qpf::package
