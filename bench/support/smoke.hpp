#pragma once

// The smoke run of a benchmark program: with QPF_BENCH_SMOKE set (to
// anything but empty or 0), every benchmark runs once on a tiny input, so
// that the test command shows that each program still builds and runs. No
// figure of a smoke run means anything.

#include <cstddef>

namespace qpf::bench {

// True in a smoke run.
[[nodiscard]] bool smoke_run();

// `full` in a measuring run, `tiny` in a smoke run.
template <typename T>
[[nodiscard]] T full_or_smoke(T full, T tiny) {
  return smoke_run() ? tiny : full;
}

// How many times a benchmark runs: `full`, or once in a smoke run.
[[nodiscard]] inline int rounds(int full) { return full_or_smoke(full, 1); }

}  // namespace qpf::bench
