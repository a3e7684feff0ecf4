// The entry point of every benchmark program: Google Benchmark's own, but a
// smoke run (support/smoke.hpp) gives each benchmark that sets no number of
// iterations of its own a minimum time of 0, so that it too runs once.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/smoke.hpp"

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string once = "--benchmark_min_time=0";
  // After the program's own path, before the caller's arguments, which win.
  if (qpf::bench::smoke_run()) args.insert(args.begin() + 1, once.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
