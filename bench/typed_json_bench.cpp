// Speed of the typed JSON mapping on a settings-like stream of 32 MiB, in both
// directions, against decoding the same stream; and the cost of a Dict with
// many byte-string keys, which must grow linearly with the number of pairs.
//
// The stream benchmarks report bytes_per_second (of the stream) and
// "x_decode", their time as a multiple of one decode of the stream measured
// in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "marshal/json/typed_json.hpp"
#include "marshal/reader.hpp"
#include "support/smoke.hpp"
#include "support/synthetic_settings.hpp"
#include "support/timing.hpp"

namespace {

using namespace qpf::marshal;

const std::size_t kStreamBytes =
    qpf::bench::full_or_smoke(std::size_t{32} << 20, std::size_t{64} << 10);
// The widths of the wide Dicts.
const std::int64_t kFewPairs = qpf::bench::full_or_smoke<std::int64_t>(20000, 20);
const std::int64_t kManyPairs = qpf::bench::full_or_smoke<std::int64_t>(200000, 200);

const std::string& settings_stream() {
  static const std::string stream = qpf::bench::synthetic_settings_stream(kStreamBytes, 2000);
  return stream;
}

const MarshalTree& settings_value() {
  static const MarshalTree value = [] {
    auto decoded = decode_marshal(settings_stream());
    if (!decoded) {
      std::fprintf(stderr, "decode: %s\n", decoded.error().text().c_str());
      std::abort();
    }
    return std::move(decoded->tree);
  }();
  return value;
}

const JsonValue& settings_json() {
  static const JsonValue json = value_to_json(settings_value().root());
  return json;
}

// Best-of time of one decode, measured once.
double decode_seconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int i = 0; i < qpf::bench::rounds(5); ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto decoded = decode_marshal(settings_stream());
      benchmark::DoNotOptimize(decoded);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
    }
    return best;
  }();
  return seconds;
}

void report_against_decode(benchmark::State& state, double best_seconds) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * settings_stream().size()));
  state.counters["x_decode"] = best_seconds / decode_seconds();
}

using qpf::bench::timed;

void BM_DecodeStream(benchmark::State& state) {
  double best = 1e9;
  for (auto _ : state) {
    best = std::min(best, timed([] {
                      auto decoded = decode_marshal(settings_stream());
                      benchmark::DoNotOptimize(decoded);
                    }));
  }
  report_against_decode(state, best);
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValueToJson(benchmark::State& state) {
  const ValueRef value = settings_value().root();
  double best = 1e9;
  for (auto _ : state) {
    best = std::min(best, timed([&] {
                      JsonValue json = value_to_json(value);
                      benchmark::DoNotOptimize(json);
                    }));
  }
  report_against_decode(state, best);
}
BENCHMARK(BM_ValueToJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonToValue(benchmark::State& state) {
  const JsonValue& json = settings_json();
  double best = 1e9;
  for (auto _ : state) {
    best = std::min(best, timed([&] {
                      auto value = json_to_value(json);
                      benchmark::DoNotOptimize(value);
                    }));
  }
  report_against_decode(state, best);
}
BENCHMARK(BM_JsonToValue)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Dict of `pairs` distinct byte-string keys; time per pair should stay flat
// from 20,000 to 200,000 pairs.
MarshalTree wide_dict(std::size_t pairs) {
  ValueBuilder builder;
  const std::size_t mark = builder.open();
  for (std::size_t i = 0; i < pairs; ++i) {
    builder.push(builder.text_copy(Kind::kBytes, "setting." + std::to_string(i)));
    builder.push(ValueBuilder::integer(static_cast<std::int64_t>(i)));
  }
  return builder.finish(builder.close(Kind::kDict, mark));
}

void BM_WideDictToJson(benchmark::State& state) {
  const MarshalTree dict = wide_dict(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    JsonValue json = value_to_json(dict.root());
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WideDictToJson)->Arg(kFewPairs)->Arg(kManyPairs)->Unit(benchmark::kMillisecond);

void BM_WideDictFromJson(benchmark::State& state) {
  const JsonValue json = value_to_json(wide_dict(static_cast<std::size_t>(state.range(0))).root());
  for (auto _ : state) {
    auto value = json_to_value(json);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WideDictFromJson)->Arg(kFewPairs)->Arg(kManyPairs)->Unit(benchmark::kMillisecond);

}  // namespace
