// A console reporter that also keeps each benchmark's rate of one counter, so that a
// benchmark program can print ratios between implementations measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace talvex::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // counter: "bytes_per_second" or "items_per_second".
  explicit RatioReporter(std::string counter) : counter_(std::move(counter)) {}

  // A benchmark run several times (repetitions) keeps its fastest run: what the machine
  // adds to a run, another program or a slower phase, only ever makes it slower.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find(counter_);
      if (it == run.counters.end()) continue;
      double& rate = rates_[run.benchmark_name()];
      if (it->second.value > rate) rate = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }

 private:
  std::string counter_;
  std::map<std::string, double> rates_;
};

// benchmark::Initialize, with five repetitions of 0.1 s per benchmark, interleaved in a
// random order, unless the command line sets repetitions itself: a case and its baseline
// then meet the same phases of a shared machine, and each keeps its fastest repetition
// (RatioReporter). One run of each, one after the other, let a slow phase fall on a case
// and not on its baseline, or the other way round.
inline void Initialize(int* argc, char** argv) {
  bool repetitions = false;
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions = true;
  if (repetitions) {
    benchmark::Initialize(argc, argv);
    return;
  }
  static std::vector<std::string> storage;
  static std::vector<char*> args;
  static const char* const kDefaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                                          "--benchmark_min_time=0.1"};
  storage.clear();
  for (int i = 0; i < *argc; ++i) {
    storage.emplace_back(argv[i]);
    if (i == 0)
      for (const char* d : kDefaults) storage.emplace_back(d);
  }
  for (std::string& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  int n = static_cast<int>(storage.size());
  benchmark::Initialize(&n, args.data());
  // What the library left of the command line (flags it did not know) goes back.
  const int kept = n < *argc ? n : *argc;  // the added flags are always the library's
  for (int i = 0; i < kept; ++i) argv[i] = args[static_cast<std::size_t>(i)];
  *argc = kept;
}

}  // namespace talvex::bench
