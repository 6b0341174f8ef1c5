// Every unit of the shared table (cases/bench_cases.h, which `ember bench` times too), one
// benchmark a case, reported per sample, stereo frame or control tick as "per_item".
#include <benchmark/benchmark.h>

#include <string>

#include "bench_cases.h"
#include "dsp/fpmode.h"

namespace {

using namespace ember;

const bool registered = [] {
  for (const bench::UnitCase& c : bench::unitCases()) {
    benchmark::RegisterBenchmark(("BM_Unit/" + c.name).c_str(), [c](benchmark::State& state) {
      FpModeScope fp;
      for (auto _ : state) c.run();
      state.counters["per_item"] = benchmark::Counter(
          static_cast<double>(c.items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    });
  }
  return true;
}();

}  // namespace
