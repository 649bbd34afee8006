// ComputeCrc32 against zlib's crc32 on the same buffers, then the throughput ratio per size
// (ours / zlib; above 1 is faster). Links zlib (-lz) as the baseline only.
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frame/crc32.h"

namespace {

// No size may exceed the 4 MiB that Buffer() holds, since both functions read that many bytes from
// its start.
constexpr size_t kSizes[] = {64, 32 * 1024, 4 * 1024 * 1024};

// Built once, on the first call, which comes before a timed loop. Both implementations then read
// the same bytes.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(4 * 1024 * 1024);
    // The fixed seed gives the same data in every run. It must not be 0, because the xorshift
    // below would then yield only zeros.
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (auto& byte : b) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      byte = static_cast<uint8_t>(s >> 24);
    }
    return b;
  }();
  return buffer;
}

void Ours(benchmark::State& state, size_t size) {
  const uint8_t* data = Buffer().data();
  for (auto _ : state) benchmark::DoNotOptimize(talvex::ComputeCrc32(data, size));
  // 1,000 iterations at 64 bytes count as 64,000 bytes, from which the library derives
  // bytes_per_second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Zlib(benchmark::State& state, size_t size) {
  const uint8_t* data = Buffer().data();
  // The cast loses nothing, as the largest size is 4,194,304.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data, static_cast<uInt>(size)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

std::string Name(const char* impl, size_t size) {
  return std::string("crc32/") + impl + "/" + std::to_string(size);
}

}  // namespace

int main(int argc, char** argv) {
  for (size_t size : kSizes) {
    benchmark::RegisterBenchmark(Name("ours", size).c_str(), Ours, size);
    benchmark::RegisterBenchmark(Name("zlib", size).c_str(), Zlib, size);
  }
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvex::bench::RatioReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (size_t size : kSizes) {
    const double ours = reporter.Rate(Name("ours", size));
    const double zlib = reporter.Rate(Name("zlib", size));
    // These are throughputs, so ours is the numerator: 3 GB/s against 1.5 GB/s prints 2.00. A size
    // that lacks either rate, for instance because a filter left it out, gets no line.
    if (ours > 0 && zlib > 0) std::printf("ratio %zu %.2f\n", size, ours / zlib);
  }
  return 0;
}
