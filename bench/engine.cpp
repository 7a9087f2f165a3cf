// The engine's own host work: a model that does nothing, a store that drops
// what it gets and callbacks that only count, so what remains is batch
// building, the step's inputs, page-table gathering and sampling, the stream
// wait, the write-back (digests and store hand-overs every page) and
// admission. On the host backend the gathering and sampling kernels run in
// the SIMT emulator; the decode benchmark takes their time out through the
// device layer's counters, and the stream wait through the event loop's idle
// time, and reports each part of a step on its own, as medians over the
// steps of a run (so a step preempted by other load on the machine does not
// move them). For medians over runs as well:
//   bench_engine --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// Instruction counts, which no load on the machine changes: --count=N:S runs
// N sequences decoding and collects S steps of the engine thread, the
// emulated kernels left out, under
//   valgrind --tool=callgrind --collect-atstart=no --separate-threads=yes
//            bench_engine --count=256:40
// (the engine thread's file holds them all; divide its total by S).
// --count=N:S:F:V samples every sequence at temperature 0.8 over a
// vocabulary of V, the first F of them with top_k 5, as the mixed decode
// benchmark does.
#include "engine.h"

#include "device/host_control.h"
#include "device/tensor.h"
#include "kernels/gumbel_race.h"
#include "kernels/page_tables.h"

#include <ATen/ops/full.h>
#include <ATen/ops/zeros.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

#include <vantorel/event_loop.h>

namespace {

using namespace vantorel;

constexpr std::int64_t vocab = 32;
constexpr std::uint64_t page_size = 16;

std::int64_t this_thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Where the engine thread stands at one point of every step.
struct step_mark {
    std::chrono::steady_clock::time_point wall;
    std::int64_t thread_cpu_ns = 0;
    std::chrono::nanoseconds loop_idle{0};
    device::host::counters device;
};

void toggle_callgrind_collection() {
#if defined(CALLGRIND_TOGGLE_COLLECT)
    CALLGRIND_TOGGLE_COLLECT;
#endif
}

// Zero logits for the rows asked; counts its steps and, while recording,
// marks each of them. Under callgrind it collects the steps from
// `collect_from` on, `collect_steps` of them, on its calling thread and
// without the emulated launches.
class noop_model final : public Model {
public:
    explicit noop_model(std::int64_t vocab_size) : vocab_size(vocab_size) {}

    const std::int64_t vocab_size;
    std::atomic<std::uint64_t> steps{0};
    std::uint64_t collect_from = 0;
    std::uint64_t collect_steps = 0;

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
        const std::uint64_t k = steps.load();
        if (collect_steps > 0 && k == collect_from) {
            toggle_callgrind_collection();
            device::host::leave_launches_uncollected(true);
        }
        if (collect_steps > 0 && k == collect_from + collect_steps) {
            device::host::leave_launches_uncollected(false);
            toggle_callgrind_collection();
        }
        {
            const std::lock_guard lock(mutex_);
            if (recording_)
                marks_.push_back({std::chrono::steady_clock::now(), this_thread_cpu_ns(),
                                  event_loop::current()->idle_time(), device::host::read_counters()});
        }
        steps.fetch_add(1);
        return out;
    }

    void set_relevance_layers(const std::vector<std::int64_t>&) override {}
    bool has_relevance_layers() const override { return false; }

    void record(bool on) {
        const std::lock_guard lock(mutex_);
        if (on) {
            marks_.clear();
            marks_.reserve(1 << 18);
        }
        recording_ = on;
    }
    std::vector<step_mark> marks() {
        const std::lock_guard lock(mutex_);
        return marks_;
    }

private:
    // The first n rows of one zero tensor; each view is made once, so the
    // model's own ATen work stays out of the step.
    at::Tensor rows(std::int64_t n) {
        const auto i = static_cast<std::size_t>(n);
        if (i < views.size() && views[i].defined()) return views[i];
        if (!zeros.defined() || zeros.size(0) < n) {
            zeros = at::zeros({std::max<std::int64_t>(n, 256), vocab_size},
                              at::TensorOptions().dtype(at::kFloat).device(device::torch_device(0)));
            views.clear();
        }
        if (views.size() <= i) views.resize(i + 1);
        return views[i] = zeros.narrow(0, 0, n);
    }
    at::Tensor zeros;
    std::vector<at::Tensor> views;  // views[n]: zeros' first n rows
    std::mutex mutex_;
    bool recording_ = false;
    std::vector<step_mark> marks_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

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

    explicit bench_engine(std::int64_t vocab_size = vocab) {
        auto m = std::make_unique<noop_model>(vocab_size);
        model = m.get();
        engine_config config;
        config.model_name = "bench";
        config.page_size = page_size;
        config.kv_dtype = at::kBFloat16;
        config.kv_cache_bytes = std::uint64_t{512} << 20;
        config.store_bytes = std::uint64_t{16} << 20;
        config.device = device::torch_device(0);
        config.vocab_size = static_cast<std::uint64_t>(vocab_size);
        config.prefill_tokens_per_step = 512;
        eng = std::make_unique<engine>(std::move(m), config, std::make_unique<dropping_store>());
    }

    void submit(std::vector<std::int64_t> tokens, std::optional<std::uint64_t> max_tokens,
                sampling_params sampling = {}) {
        request r;
        r.tokens = std::move(tokens);
        r.max_tokens = max_tokens;
        r.sampling = sampling;
        r.sampling.seed = 1;
        eng->submit(std::move(r), std::make_unique<counting_callbacks>(ends));
    }

    void wait_for_steps(std::uint64_t n) const {
        while (model->steps.load() < n) std::this_thread::yield();
    }
};

// One step with n sequences decoding, each part as its own counter (per
// step, the median over the steps of the run):
//   us/step              wall time of a step;
//   kernels_us/step      the emulated kernels (wall time of their launches);
//   own_us/step          the rest: what the engine itself costs a step;
//   stream_wait_us/step  the stream wait's round trip through the callback
//                        thread: handing the callback over, and the engine
//                        thread's loop asleep until it is woken;
//   engine_work_us/step  the engine thread at work: the step's wall time
//                        outside the kernels and the stream wait;
//   engine_cpu_us/step   CPU time of the engine thread outside the kernels,
//                        which also holds what the kernel spends putting the
//                        thread to sleep and waking it (a round trip costs
//                        the sleeping thread about 10 us of CPU on a VM);
// and, as means over the run, the pinned allocations, host-to-device copies
// and kernel launches of a step from the device layer's counters.
void measure_decode_steps(benchmark::State& state, bench_engine& b);

void BM_EngineDecodeStep(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    bench_engine b;
    for (std::uint64_t i = 0; i < n; ++i) b.submit({static_cast<std::int64_t>(i % vocab)}, std::nullopt);
    measure_decode_steps(state, b);
}
BENCHMARK(BM_EngineDecodeStep)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// The same with every sequence sampling at temperature 0.8 over a vocabulary
// of the third argument, the first `filtering` of them (the second argument)
// with top_k 5: what a step costs as filtering rows join plain ones.
void BM_EngineMixedDecodeStep(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const auto filtering = static_cast<std::uint64_t>(state.range(1));
    const std::int64_t vocab_size = state.range(2);
    bench_engine b(vocab_size);
    for (std::uint64_t i = 0; i < n; ++i) {
        sampling_params p;
        p.temperature = 0.8;
        if (i < filtering) p.top_k = 5;
        b.submit({static_cast<std::int64_t>(i) % vocab_size}, std::nullopt, p);
    }
    measure_decode_steps(state, b);
}
BENCHMARK(BM_EngineMixedDecodeStep)
    ->ArgNames({"n", "filtering", "vocab"})
    ->Args({64, 0, 32})
    ->Args({64, 1, 32})
    ->Args({64, 32, 32})
    ->Args({64, 64, 32})
    ->Args({64, 0, 4096})
    ->Args({64, 1, 4096})
    ->Args({64, 32, 4096})
    ->Args({64, 64, 4096})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

void measure_decode_steps(benchmark::State& state, bench_engine& b) {
    // Let every sequence reach decoding.
    b.wait_for_steps(b.model->steps.load() + 8);

    b.model->record(true);
    std::uint64_t step = b.model->steps.load();
    for (auto _ : state) {
        b.wait_for_steps(step + 1);
        step = b.model->steps.load();
    }
    b.model->record(false);
    const std::vector<step_mark> marks = b.model->marks();
    b.eng.reset();

    std::vector<double> wall, kernels, own, cpu, wait, work;
    constexpr auto h2d = static_cast<int>(device::copy_kind::host_to_device);
    for (std::size_t i = 1; i < marks.size(); ++i) {
        const step_mark& a = marks[i - 1];
        const step_mark& z = marks[i];
        const double w = std::chrono::duration<double, std::micro>(z.wall - a.wall).count();
        const double k = static_cast<double>(z.device.kernel_ns - a.device.kernel_ns) / 1000.0;
        const double k_cpu = static_cast<double>(z.device.kernel_thread_cpu_ns - a.device.kernel_thread_cpu_ns) / 1000.0;
        const double c = static_cast<double>(z.thread_cpu_ns - a.thread_cpu_ns) / 1000.0 - k_cpu;
        const double s =
            static_cast<double>((z.loop_idle - a.loop_idle).count() +
                                static_cast<std::int64_t>(z.device.callback_posting_ns - a.device.callback_posting_ns)) /
            1000.0;
        wall.push_back(w);
        kernels.push_back(k);
        own.push_back(w - k);
        cpu.push_back(c);
        wait.push_back(s);
        work.push_back(w - k - s);
    }
    const double steps = marks.size() > 1 ? static_cast<double>(marks.size() - 1) : 0.0;
    const auto per_step = [&](auto field) {
        return steps > 0 ? static_cast<double>(field(marks.back()) - field(marks.front())) / steps : 0.0;
    };
    state.counters["us/step"] = median(wall);
    state.counters["kernels_us/step"] = median(kernels);
    state.counters["own_us/step"] = median(own);
    state.counters["engine_work_us/step"] = median(work);
    state.counters["engine_cpu_us/step"] = median(cpu);
    state.counters["stream_wait_us/step"] = median(wait);
    state.counters["pinned_allocs/step"] = per_step([](const step_mark& m) { return m.device.pinned_allocations; });
    state.counters["h2d_copies/step"] =
        per_step([](const step_mark& m) { return m.device.copies_by_kind[h2d]; });
    state.counters["launches/step"] = per_step([](const step_mark& m) { return m.device.launches; });
}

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

// --count=N:S[:F:V]: N sequences decode; steps 16 to 16 + S are marked and,
// under callgrind, collected. Prints the window's device counts per step.
int count_steps(const std::string& what) {
    std::vector<std::uint64_t> field;
    for (std::size_t from = 0; from <= what.size();) {
        const std::size_t colon = std::min(what.find(':', from), what.size());
        field.push_back(std::stoull(what.substr(from, colon - from)));
        from = colon + 1;
    }
    if (field.size() != 2 && field.size() != 4) return 2;
    const std::uint64_t n = field[0];
    const std::uint64_t s = field[1];
    const bool sampled = field.size() == 4;
    const std::int64_t vocab_size = sampled ? static_cast<std::int64_t>(field[3]) : vocab;
    bench_engine b(vocab_size);
    b.model->collect_from = 16;
    b.model->collect_steps = s;
    b.model->record(true);
    for (std::uint64_t i = 0; i < n; ++i) {
        sampling_params p;
        if (sampled) p.temperature = 0.8;
        if (sampled && i < field[2]) p.top_k = 5;
        b.submit({static_cast<std::int64_t>(i) % vocab_size}, std::nullopt, p);
    }
    b.wait_for_steps(16 + s + 1);
    b.model->record(false);
    const std::vector<step_mark> marks = b.model->marks();
    b.eng.reset();
    // The marks start at the model's first recorded step, step 0.
    const step_mark& from = marks.at(16);
    const step_mark& to = marks.at(16 + s);
    constexpr auto h2d = static_cast<int>(device::copy_kind::host_to_device);
    const auto steps = static_cast<double>(s);
    constexpr auto d2h = static_cast<int>(device::copy_kind::device_to_host);
    const auto per_step = [&](std::uint64_t z, std::uint64_t a) { return static_cast<double>(z - a) / steps; };
    std::printf("%llu sequences, %llu steps collected, per step: %.2f pinned allocations, %.2f host-to-device copies "
                "(%.0f bytes), %.2f device-to-host copies (%.0f bytes), %.2f launches\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(s),
                per_step(to.device.pinned_allocations, from.device.pinned_allocations),
                per_step(to.device.copies_by_kind[h2d], from.device.copies_by_kind[h2d]),
                per_step(to.device.bytes_by_kind[h2d], from.device.bytes_by_kind[h2d]),
                per_step(to.device.copies_by_kind[d2h], from.device.copies_by_kind[d2h]),
                per_step(to.device.bytes_by_kind[d2h], from.device.bytes_by_kind[d2h]),
                per_step(to.device.launches, from.device.launches));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]).starts_with("--count=")) return count_steps(std::string(argv[1]).substr(8));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
