// Time per line of the queue's line loop for growing queues: it must stay
// flat, since the loop never copies the rest of the text for each line.
#include <benchmark/benchmark.h>

#include "app/queue/queue_file.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"

namespace {

void LineLoop(benchmark::State& state) {
  velmor::fake::TFakePlatform os;
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::u16string text;
  for (std::size_t i = 0; i < lines; ++i)
    text += u"C:\\Program Files\\App\\lib\\module" + velmor::ToDecimal(i) + u".dll|3|killexe|x\r\n";
  std::size_t records = 0;
  for (auto _ : state) {
    velmor::ForEachQueueRecord(
        text, [&](std::size_t, const velmor::TQueueRecord& r) { records += r.size(); });
  }
  benchmark::DoNotOptimize(records);
  // Seconds per line, printed with an SI prefix (n = nanoseconds).
  state.counters["time_per_line"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(LineLoop)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
