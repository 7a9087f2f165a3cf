// The engine's own host work: a model that does nothing, a store that drops
// what it gets and callbacks that only count, so what remains is batch
// building, the step's inputs, page-table gathering and sampling, the stream
// wait, the write-back (digests and store hand-overs every page) and
// admission. On the host backend the gathering and sampling kernels run in
// the SIMT emulator and are part of the figures.
#include "engine.h"

#include "device/tensor.h"
#include "kernels/gumbel_race.h"
#include "kernels/page_tables.h"

#include <ATen/ops/full.h>
#include <ATen/ops/zeros.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace vantorel;

constexpr std::int64_t vocab = 32;
constexpr std::uint64_t page_size = 16;

// Zero logits for the rows asked; counts its steps and the engine thread's
// CPU time at each of them.
class noop_model final : public Model {
public:
    std::atomic<std::uint64_t> steps{0};
    std::atomic<std::int64_t> thread_cpu_ns{0};

    std::vector<kv_layer> kv_layers() const override {
        kv_layer layer;
        layer.n_kv_heads = 1;
        layer.head_dim = 64;
        layer.n_q_heads = 1;
        return {layer};
    }

    StepLogits forward(const StepBatch& batch, std::span<const kv>) override {
        StepLogits out;
        if (batch.prefill) out.prefill = rows(batch.prefill->logit_rows.defined() ? batch.prefill->logit_rows.size(0)
                                                                                  : batch.prefill->token_ids.size(0));
        if (batch.decode) out.decode = rows(batch.decode->token_ids.size(0));
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        thread_cpu_ns.store(std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec);
        steps.fetch_add(1);
        return out;
    }

    void set_relevance_layers(const std::vector<std::int64_t>&) override {}

private:
    at::Tensor rows(std::int64_t n) {
        if (!zeros.defined() || zeros.size(0) < n)
            zeros = at::zeros({std::max<std::int64_t>(n, 256), vocab},
                              at::TensorOptions().dtype(at::kFloat).device(device::torch_device(0)));
        return zeros.narrow(0, 0, n);
    }
    at::Tensor zeros;
};

class dropping_store final : public page_store {
public:
    task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) override {
        co_return std::vector<std::optional<page>>(keys.size());
    }
    void put(std::vector<digest>&&, std::vector<page>&&, std::vector<page_owner>&&) override {}
};

struct end_counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t ended = 0;

    void wait_for(std::uint64_t n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return ended >= n; });
    }
};

class counting_callbacks final : public request_callbacks {
public:
    explicit counting_callbacks(end_counter& ends) : ends_(ends) {}
    void on_token(std::int64_t) override {}
    void on_cycle_end(cycle_end&&) override {}
    void on_end(outcome&&) override {
        {
            const std::lock_guard lock(ends_.mutex);
            ++ends_.ended;
        }
        ends_.cv.notify_all();
    }
    bool cancelled() const override { return false; }

private:
    end_counter& ends_;
};

struct bench_engine {
    noop_model* model;
    end_counter ends;
    std::unique_ptr<engine> eng;

    bench_engine() {
        auto m = std::make_unique<noop_model>();
        model = m.get();
        engine_config config;
        config.model_name = "bench";
        config.page_size = page_size;
        config.kv_dtype = at::kBFloat16;
        config.kv_cache_bytes = std::uint64_t{512} << 20;
        config.store_bytes = std::uint64_t{16} << 20;
        config.device = device::torch_device(0);
        config.vocab_size = vocab;
        config.prefill_tokens_per_step = 512;
        eng = std::make_unique<engine>(std::move(m), config, std::make_unique<dropping_store>());
    }

    void submit(std::vector<std::int64_t> tokens, std::optional<std::uint64_t> max_tokens) {
        request r;
        r.tokens = std::move(tokens);
        r.max_tokens = max_tokens;
        r.sampling.seed = 1;
        eng->submit(std::move(r), std::make_unique<counting_callbacks>(ends));
    }

    void wait_for_steps(std::uint64_t n) const {
        while (model->steps.load() < n) std::this_thread::yield();
    }
};

// One step with n sequences decoding: wall time per step, and the engine
// thread's own CPU time per step.
void BM_EngineDecodeStep(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    bench_engine b;
    for (std::uint64_t i = 0; i < n; ++i) b.submit({static_cast<std::int64_t>(i % vocab)}, std::nullopt);
    // Let every sequence reach decoding.
    const std::uint64_t warm = b.model->steps.load() + 8;
    b.wait_for_steps(warm);

    std::uint64_t step = b.model->steps.load();
    const std::uint64_t first = step;
    const std::int64_t cpu_start = b.model->thread_cpu_ns.load();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        b.wait_for_steps(step + 1);
        step = b.model->steps.load();
    }
    const double wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    const double steps = static_cast<double>(step - first);
    const double cpu_us = static_cast<double>(b.model->thread_cpu_ns.load() - cpu_start) / 1000.0;
    state.counters["us/step"] = steps > 0 ? wall_us / steps : 0.0;
    state.counters["engine_cpu_us/step"] = steps > 0 ? cpu_us / steps : 0.0;
    state.counters["us/token"] = steps > 0 ? wall_us / steps / static_cast<double>(n) : 0.0;
    b.eng.reset();
}
BENCHMARK(BM_EngineDecodeStep)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// The two kernels of such a step alone (page-table gathering and greedy
// sampling over the vocabulary), for n sequences: on the host backend their
// emulation is most of a step, and the difference is the engine's own work.
void BM_EngineStepKernels(benchmark::State& state) {
    const auto n = state.range(0);
    const at::TensorOptions on_device = at::TensorOptions().device(device::torch_device(0));
    std::vector<at::Tensor> tables(static_cast<std::size_t>(n), at::zeros({1, 64}, on_device.dtype(at::kInt)));
    const at::Tensor logits = at::zeros({n, vocab}, on_device.dtype(at::kFloat));
    const at::Tensor temperatures = at::zeros({n}, on_device.dtype(at::kFloat));
    const at::Tensor draws = at::full({2, n}, 1, on_device.dtype(at::kLong));
    for (auto _ : state) {
        benchmark::DoNotOptimize(gather_page_tables_cuda(tables, 1, 64));
        benchmark::DoNotOptimize(gumbel_race_cuda(logits, temperatures, draws));
    }
}
BENCHMARK(BM_EngineStepKernels)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Requests admitted, run for one step and ended: wall time per request, with
// 64 arriving at once (one step serves them all).
void BM_EngineAdmittedRequest(benchmark::State& state) {
    constexpr std::uint64_t per_round = 64;
    bench_engine b;
    std::uint64_t submitted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < per_round; ++i) b.submit({1, 2, 3}, 1);
        submitted += per_round;
        b.ends.wait_for(submitted);
    }
    const double wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(static_cast<std::int64_t>(submitted));
    state.counters["us/request"] = submitted ? wall_us / static_cast<double>(submitted) : 0.0;
    b.eng.reset();
}
BENCHMARK(BM_EngineAdmittedRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
