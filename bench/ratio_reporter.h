// A console reporter that also keeps each benchmark's rate of one counter, so that a
// benchmark program can print ratios between implementations measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace talvex::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // counter: "bytes_per_second" or "items_per_second".
  explicit RatioReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find(counter_);
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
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

}  // namespace talvex::bench
