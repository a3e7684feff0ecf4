// Throughput of the marshal reader and writer on a settings-like stream of
// 80 MiB, against memcpy of the same bytes, and the memory a decode needs;
// and the scan of the stream in one pass, as the read-only commands check it
// (BM_ScanCheck) and as an edit transcodes it (BM_ScanTranscode).
//
// Each throughput benchmark reports bytes_per_second, "GB_per_s" (10^9 bytes
// a second) and "of_memcpy", its throughput as a fraction of memcpy's
// measured in the same run. The
// *FreshPages variants time one call in a forked child, after the parent has
// returned its free memory to the system: every page the call writes is new
// to the process, as in a one-shot run of the tool.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "marshal/one_pass.hpp"
#include "marshal/reader.hpp"
#include "marshal/writer.hpp"
#include "support/smoke.hpp"
#include "support/synthetic_settings.hpp"

namespace {

using qpf::marshal::decode_marshal;
using qpf::marshal::encode_marshal;

const std::size_t kStreamBytes =
    qpf::bench::full_or_smoke(std::size_t{80} << 20, std::size_t{64} << 10);

// The in-process runs reuse the memory of the runs before them, as memcpy's
// do: the heap keeps what is freed instead of handing it back to the system
// (a block this large would otherwise be mapped afresh for every run). The
// *FreshPages runs, in a child after the heap is trimmed, measure the first
// touch of every page, as a one-shot run of the tool pays it.
const bool kHeapKept = [] {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  return true;
}();

const std::string& settings_stream() {
  static const std::string stream = qpf::bench::synthetic_settings_stream(kStreamBytes, 2000);
  return stream;
}

// Best-of memcpy throughput on the stream's size, measured once.
double memcpy_bytes_per_second() {
  static const double rate = [] {
    const std::string& src = settings_stream();
    std::string dst(src.size(), '\0');
    double best = 0;
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(dst.data(), src.data(), src.size());
      benchmark::ClobberMemory();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::max(best, static_cast<double>(src.size()) / took.count());
    }
    return best;
  }();
  return rate;
}

// The process's resident memory now, in bytes (Linux).
double resident_bytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The memory a decoded tree holds, as a multiple of the stream: the pages
// resident once it is decoded that were not before, which counts the copy
// of the input the tree owns and the arena as far as it is filled (its room
// reserved but not yet used takes no pages).
void BM_DecodeMemory(benchmark::State& state) {
  const std::string& stream = settings_stream();
  for (auto _ : state) {
    malloc_trim(0);
    const double before = resident_bytes();
    auto decoded = decode_marshal(stream);
    const double after = resident_bytes();
    if (!decoded) state.SkipWithError(decoded.error().text().c_str());
    state.counters["resident_x_stream"] = (after - before) / static_cast<double>(stream.size());
  }
  state.counters["stream_MiB"] = static_cast<double>(stream.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void report(benchmark::State& state, std::size_t bytes, double seconds) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  const double rate =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds;
  state.counters["of_memcpy"] = rate / memcpy_bytes_per_second();
  state.counters["GB_per_s"] = rate / 1e9;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& src = settings_stream();
  std::string dst(src.size(), '\0');
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  report(state, src.size(),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Decoding includes releasing the tree (and the input it owns), as a load
// that discards it would. The input is copied outside the timed part: the
// tool hands the buffer it read over to the decoder, and copies nothing.
void BM_Decode(benchmark::State& state) {
  const std::string& stream = settings_stream();
  std::chrono::duration<double> timed{0};
  for (auto _ : state) {
    std::string input = stream;
    const auto start = std::chrono::steady_clock::now();
    {
      auto decoded = decode_marshal(std::move(input));
      if (!decoded) state.SkipWithError(decoded.error().text().c_str());
      benchmark::DoNotOptimize(decoded);
    }
    timed += std::chrono::steady_clock::now() - start;
  }
  report(state, stream.size(), timed.count());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Decoding alone, the tree released outside the timed part: the difference to
// BM_Decode is what releasing the tree costs.
void BM_DecodeKeepTree(benchmark::State& state) {
  const std::string& stream = settings_stream();
  std::chrono::duration<double> timed{0};
  for (auto _ : state) {
    std::string input = stream;
    const auto start = std::chrono::steady_clock::now();
    auto decoded = decode_marshal(std::move(input));
    timed += std::chrono::steady_clock::now() - start;
    if (!decoded) state.SkipWithError(decoded.error().text().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  report(state, stream.size(), timed.count());
}
BENCHMARK(BM_DecodeKeepTree)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const auto decoded = decode_marshal(settings_stream());
  if (!decoded) {
    state.SkipWithError(decoded.error().text().c_str());
    return;
  }
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto encoded = encode_marshal(
        decoded->tree.root(),
        {.checksum = true, .sequential_flag = 1, .size_hint = settings_stream().size()});
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  report(state, bytes,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// The one pass of a save: the stream read and transcoded, its ui section
// read into a tree and written back in its place, the checksum over the
// result.
void BM_OnePass(benchmark::State& state) {
  const std::string& stream = settings_stream();
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto read = qpf::marshal::read_in_one_pass(stream, "ui");
    if (!read || !*read) {
      state.SkipWithError("the stream does not go the one pass");
      return;
    }
    const qpf::marshal::MarshalTree* section = (*read)->section ? &*(*read)->section : nullptr;
    auto written = qpf::marshal::write_in_one_pass((*read)->stream, section);
    bytes = written->size();
    benchmark::DoNotOptimize(written);
  }
  report(state, bytes,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_OnePass)->Unit(benchmark::kMillisecond);

// The scan of the stream in one pass, the stream only checked and nothing of
// it kept but the ui section's tree: what `list` and `export` read.
void BM_ScanCheck(benchmark::State& state) {
  const std::string& stream = settings_stream();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto read = qpf::marshal::read_in_one_pass(stream, "ui", /*keep_stream=*/false);
    if (!read || !*read) {
      state.SkipWithError("the stream does not go the one pass");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  report(state, stream.size(),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_ScanCheck)->Unit(benchmark::kMillisecond);

// The same scan transcoding the stream into the writer's normal form as it
// goes, as `apply` and `replace` read it (nothing written yet).
void BM_ScanTranscode(benchmark::State& state) {
  const std::string& stream = settings_stream();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto read = qpf::marshal::read_in_one_pass(stream, "ui");
    if (!read || !*read) {
      state.SkipWithError("the stream does not go the one pass");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  report(state, stream.size(),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_ScanTranscode)->Unit(benchmark::kMillisecond);

// Seconds that `body` takes (it returns them) in a forked child whose heap
// holds no free pages from earlier runs; negative if the child failed.
template <typename Body>
double in_fresh_process(Body body) {
  malloc_trim(0);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const double seconds = body();
    const bool sent = write(pipe_ends[1], &seconds, sizeof seconds) == sizeof seconds;
    _exit(sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  double seconds = -1;
  if (child < 0 || read(pipe_ends[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  close(pipe_ends[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return seconds;
}

template <typename Body>
void fresh_pages(benchmark::State& state, std::size_t bytes, Body body) {
  double total = 0;
  for (auto _ : state) {
    const double seconds = in_fresh_process(body);
    if (seconds < 0) {
      state.SkipWithError("the measuring child failed");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  report(state, bytes, total);
}

// Decoding and releasing the tree.
void BM_DecodeFreshPages(benchmark::State& state) {
  const std::string& stream = settings_stream();
  fresh_pages(state, stream.size(), [&stream] {
    std::string input = stream;
    const auto start = std::chrono::steady_clock::now();
    {
      auto decoded = decode_marshal(std::move(input));
      if (!decoded) std::abort();
      benchmark::DoNotOptimize(decoded);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}
BENCHMARK(BM_DecodeFreshPages)
    ->UseManualTime()
    ->Iterations(qpf::bench::rounds(5))
    ->Unit(benchmark::kMillisecond);

// Decoding alone; the child exits with the tree alive.
void BM_DecodeKeepTreeFreshPages(benchmark::State& state) {
  const std::string& stream = settings_stream();
  fresh_pages(state, stream.size(), [&stream] {
    std::string input = stream;
    const auto start = std::chrono::steady_clock::now();
    auto* decoded = new auto(decode_marshal(std::move(input)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!*decoded) std::abort();
    benchmark::DoNotOptimize(decoded);
    return seconds;
  });
}
BENCHMARK(BM_DecodeKeepTreeFreshPages)
    ->UseManualTime()
    ->Iterations(qpf::bench::rounds(5))
    ->Unit(benchmark::kMillisecond);

void BM_EncodeFreshPages(benchmark::State& state) {
  const auto decoded = decode_marshal(settings_stream());
  if (!decoded) {
    state.SkipWithError(decoded.error().text().c_str());
    return;
  }
  const auto encoded = encode_marshal(
      decoded->tree.root(),
      {.checksum = true, .sequential_flag = 1, .size_hint = settings_stream().size()});
  fresh_pages(state, encoded->size(), [&decoded] {
    const auto start = std::chrono::steady_clock::now();
    auto again = encode_marshal(
        decoded->tree.root(),
        {.checksum = true, .sequential_flag = 1, .size_hint = settings_stream().size()});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!again) std::abort();
    benchmark::DoNotOptimize(again);
    return seconds;
  });
}
BENCHMARK(BM_EncodeFreshPages)
    ->UseManualTime()
    ->Iterations(qpf::bench::rounds(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace
