#pragma once

#include <chrono>

namespace qpf::bench {

// Seconds that one call of `body` takes.
template <typename Body>
double timed(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

}  // namespace qpf::bench
