// Speed of reading a package text: the whole reader (the quick scanner for a
// valid package) against the full nlohmann reader alone, on a package shaped
// like a large export (formations of 1,000 probes with short decimals, as
// the preview page's measurement writes them), 20 MB by default. Each
// reports bytes_per_second of the text and probes_per_second.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/package.hpp"
#include "package/reader.hpp"
#include "support/smoke.hpp"

namespace {

const int kFormations = qpf::bench::full_or_smoke(260, 2);
constexpr int kProbes = 1000;

std::string probe_text(int i, int k) {
  return "        {\"x\": " + std::to_string((i * 7919 + k * 104729) % 5000000) + ".5, \"y\": -" +
         std::to_string(k * 1000 + i % 977) + ".25, \"z\": " + std::to_string(i % 13) +
         ".0, \"range\": 37399467675.0}";
}

const std::string& package_text() {
  static const std::string text = [] {
    std::string out =
        "{\n  \"format\": \"vorn-probe-formations\",\n  \"version\": 1,\n  \"formations\": [\n";
    for (int i = 0; i < kFormations; ++i) {
      out += "    {\n      \"id\": " + std::to_string(i + 1) + ",\n      \"name\": \"Formation " +
             std::to_string(i + 1) + "\",\n      \"probes\": [\n";
      for (int k = 0; k < kProbes; ++k) out += probe_text(i, k) + (k + 1 < kProbes ? ",\n" : "\n");
      out += std::string("      ]\n    }") + (i + 1 < kFormations ? ",\n" : "\n");
    }
    return out + "  ]\n}";
  }();
  return text;
}

template <typename Read>
void read_package(benchmark::State& state, Read read) {
  for (auto _ : state) {
    auto package = read(package_text());
    if (!package) {
      state.SkipWithError(package.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(package);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_text().size()));
  state.counters["probes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFormations * kProbes, benchmark::Counter::kIsRate);
}

void BM_ParsePackage(benchmark::State& state) {
  read_package(state, [](std::string_view text) { return qpf::package::parse_package(text); });
}

void BM_FullReaderAlone(benchmark::State& state) {
  read_package(state, [](std::string_view text) { return qpf::package::read_package_fully(text); });
}

BENCHMARK(BM_ParsePackage)->Unit(benchmark::kMillisecond)->Iterations(qpf::bench::rounds(5));
BENCHMARK(BM_FullReaderAlone)->Unit(benchmark::kMillisecond)->Iterations(qpf::bench::rounds(3));

}  // namespace
