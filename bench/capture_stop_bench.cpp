// What stopping the capture helper adds to quitting when no helper runs (as
// always on this platform): the exit's stop on a capture thread that the
// stop itself starts (no capture command was sent before, the usual case)
// and on one that already runs, against a plain thread started and joined
// (the least a thread that is started and ended costs) in the same run.
#include <thread>

#include <benchmark/benchmark.h>

#include "capture/capture_thread.hpp"
#include "core/log.hpp"

namespace {

using brindlex::capture::CaptureThread;

// The baseline: a thread that does nothing, started and joined.
void BM_PlainThreadStartAndJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread plain([] {});
        plain.join();
    }
}
BENCHMARK(BM_PlainThreadStartAndJoin)->UseRealTime();

// Quit's step: the thread is started by the shutdown command itself, answers
// it and ends.
void BM_StopCaptureHelperUnstarted(benchmark::State& state) {
    for (auto _ : state) {
        CaptureThread capture;
        capture.stop_helper();
    }
}
BENCHMARK(BM_StopCaptureHelperUnstarted)->UseRealTime();

// The same when a command had started the thread earlier (only the
// shutdown's round trip and the thread's end are timed).
void BM_StopCaptureHelperRunning(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            CaptureThread capture;
            (void)capture.send(brindlex::capture::WakeCommand{});
            state.ResumeTiming();
            capture.stop_helper();
        }
    }
}
BENCHMARK(BM_StopCaptureHelperRunning)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
