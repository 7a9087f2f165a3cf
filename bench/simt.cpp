// Emulated throughput of the SIMT emulator: fiber switches, one 128-thread
// block's barrier round trip, warp shuffles and tensor-core multiplies.
#include <benchmark/benchmark.h>

#include <thread>

namespace simt_bench {
void barrier_loop(unsigned blocks, unsigned threads, int rounds, int* sink);
void shuffle_loop(unsigned threads, int rounds, int* sink);
void mma_loop(unsigned blocks, unsigned warps, int rounds, float* sink);
}  // namespace simt_bench

namespace {

int int_sink;
float float_sink;

// Every thread waits at each barrier once: one switch per thread per round.
void BM_FiberSwitch(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    constexpr int rounds = 2000;
    for (auto _ : state) simt_bench::barrier_loop(1, threads, rounds, &int_sink);
    state.counters["switches/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rounds * threads, benchmark::Counter::kIsRate);
    state.counters["ns/switch"] = benchmark::Counter(static_cast<double>(state.iterations()) * rounds * threads,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FiberSwitch)->Arg(2)->Arg(32)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 128-thread block: time per __syncthreads.
void BM_BarrierRoundTrip128(benchmark::State& state) {
    constexpr int rounds = 2000;
    for (auto _ : state) simt_bench::barrier_loop(1, 128, rounds, &int_sink);
    state.counters["ns/barrier"] = benchmark::Counter(static_cast<double>(state.iterations()) * rounds,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarrierRoundTrip128)->Unit(benchmark::kMillisecond)->UseRealTime();

// Many 128-thread blocks on the pool: barriers per second over all blocks.
void BM_BarrierManyBlocks(benchmark::State& state) {
    const auto blocks = static_cast<unsigned>(state.range(0));
    constexpr int rounds = 200;
    for (auto _ : state) simt_bench::barrier_loop(blocks, 128, rounds, &int_sink);
    state.counters["block-barriers/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rounds * blocks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarrierManyBlocks)->Arg(1)->Arg(8)->Arg(132)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full-warp __shfl_xor_sync: time per warp-wide shuffle.
void BM_WarpShuffle(benchmark::State& state) {
    constexpr int rounds = 2000;
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) simt_bench::shuffle_loop(threads, rounds, &int_sink);
    state.counters["warp-shuffles/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * rounds * (threads / 32), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WarpShuffle)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

// mma.sync m16n8k16 (bf16): warp-wide multiplies per second.
void BM_Mma(benchmark::State& state) {
    const auto blocks = static_cast<unsigned>(state.range(0));
    constexpr int rounds = 500;
    constexpr unsigned warps = 4;
    for (auto _ : state) simt_bench::mma_loop(blocks, warps, rounds, &float_sink);
    state.counters["mma/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * rounds * warps * blocks,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mma)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
