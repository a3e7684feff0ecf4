/*
 * Reads QPF_BENCH_SMOKE once, at the first call, and keeps that answer for the whole run.
 */
#include "smoke.hpp"

#include <cstdlib>
#include <string_view>

namespace qpf::bench {

bool smoke_run() {
  static const bool smoke = [] {
    const char* value = std::getenv("QPF_BENCH_SMOKE");
    return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
  }();
  return smoke;
}

}  // namespace qpf::bench
