#pragma once
// Whole steps through the scheduler: requests admitted by scheduler::submit
// with recording callbacks, then build_batch, launch and write_back in a
// loop until every request has ended, over a fake model (with the options a
// test chooses), a host KV cache and an in-memory page store that numbers
// its hand-overs on the callbacks' clock.
#include "next_pass.h"
#include "batch.h"
#include "engine_config.h"
#include "fake_model.h"
#include "memory_page_store.h"
#include "page_shape.h"
#include "recording_callbacks.h"
#include "request.h"
#include "result_writer.h"
#include "run_on_loop.h"
#include "scheduler.h"
#include "sequence.h"

#include "device/device.h"
#include "device/tensor.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantorel::testing {

// A store whose hand-overs also take a number from the callbacks' clock.
class numbered_store final : public page_store {
public:
    memory_page_store inner;
    std::vector<std::uint64_t> put_numbers;

    task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) override {
        return inner.fetch(keys);
    }
    void put(std::vector<digest>&& keys, std::vector<page>&& pages, std::vector<page_owner>&& owners) override {
        put_numbers.push_back(next_callback_number());
        inner.put(std::move(keys), std::move(pages), std::move(owners));
    }
};

// The batch whose step the drive loop below is launching, if any.
inline const batch*& launching_batch() {
    thread_local const batch* b = nullptr;
    return b;
}

// The model's options with its line check: every page a row of a step
// writes or reads must be one that the row's sequence holds, in that very
// line, as the launching batch's sequences list them.
inline fake_model_options with_line_check(fake_model_options options) {
    options.holds_line = [](bool prefill, std::int64_t s, std::size_t layer, std::int64_t page, std::int64_t line) {
        const batch* b = launching_batch();
        if (b == nullptr) return false;
        const sequence& seq = *b->entries.at(prefill ? b->n_decode + static_cast<std::size_t>(s) : static_cast<std::size_t>(s)).seq;
        const auto p = static_cast<std::uint64_t>(page);
        return p >= seq.first_held.at(layer) && p < seq.lines.at(layer).size() &&
               seq.lines[layer][p] == static_cast<std::uint32_t>(line);
    };
    return options;
}

struct step_setup {
    fake_model_options model{};  // its page_size is the engine's
    at::ScalarType dtype = at::kFloat;
    std::uint64_t lines_per_layer = 64;  // lines of the widest layer, per layer
    std::optional<std::uint64_t> kv_cache_bytes{};  // in place of lines_per_layer
    std::uint64_t prefill_tokens_per_step = 512;
    std::vector<std::int64_t> stop_ids{};
};

struct step_rig {
    explicit step_rig(step_setup s = {})
        : setup(std::move(s)),
          model(std::make_unique<fake_model>(with_line_check(setup.model))),
          store(std::make_unique<numbered_store>()) {
        engine_config config;
        config.model_name = "step test";
        config.page_size = static_cast<std::uint64_t>(setup.model.page_size);
        config.kv_dtype = setup.dtype;
        config.device = device::torch_device(0);
        config.prefill_tokens_per_step = setup.prefill_tokens_per_step;
        config.stop_ids = setup.stop_ids;
        config.vocab_size = static_cast<std::uint64_t>(setup.model.vocab_size);
        shapes = page_shapes(config, setup.model.layers);
        std::uint64_t widest = 0;
        for (const page_shape& shape : shapes) widest = std::max(widest, line_bytes(shape));
        config.kv_cache_bytes = setup.kv_cache_bytes.value_or(widest * setup.lines_per_layer * shapes.size());
        sched.emplace(*model, setup.model.layers, shapes, config, store.get(), device::stream_from_pool(0), root);
    }

    std::uint64_t P() const { return static_cast<std::uint64_t>(setup.model.page_size); }
    memory_page_store& pages() { return store->inner; }

    step_setup setup;
    digest root{{1, 2}};
    std::unique_ptr<fake_model> model;
    std::unique_ptr<numbered_store> store;
    std::vector<page_shape> shapes;
    std::optional<scheduler> sched;
};


// One request with its callbacks; the log stays with the test.
struct job {
    request req;
    std::unique_ptr<request_callbacks> callbacks;
    std::shared_ptr<callback_log> log;
};

inline job make_job(std::vector<std::int64_t> tokens, std::uint64_t request_id = 1) {
    auto [callbacks, log] = recorder();
    job j{.req = {}, .callbacks = std::move(callbacks), .log = log};
    j.req.tokens = std::move(tokens);
    j.req.request_id = request_id;
    j.req.sampling.seed = 1234 + request_id;
    return j;
}

// What a test may look at or change around each step.
struct step_hooks {
    std::function<void(batch&)> before_launch{};
    std::function<void(batch&)> after_launch{};  // before the write-back
    std::function<void(batch&)> after_write_back{};
};

inline task<void> drive(scheduler& sched, std::vector<std::shared_ptr<callback_log>> logs, const step_hooks& hooks,
                        std::size_t& steps) {
    const auto all_ended = [&] { return std::ranges::all_of(logs, [](const auto& log) { return log->ended(); }); };
    while (!all_ended()) {
        // Finished requests end in a later pass of the loop.
        if (sched.active.empty()) {
            co_await next_pass{};
            continue;
        }
        batch b = co_await sched.build_batch();
        if (hooks.before_launch) hooks.before_launch(b);
        launching_batch() = &b;
        co_await sched.launch(b);
        launching_batch() = nullptr;
        if (hooks.after_launch) hooks.after_launch(b);
        co_await sched.write_back(b);
        if (hooks.after_write_back) hooks.after_write_back(b);
        if (++steps > 2000) throw std::runtime_error("step rig: the requests never end");
    }
}

// Admits the jobs in order, runs steps until all have ended and returns the
// number of steps.
inline std::size_t run_jobs(scheduler& sched, std::vector<job>& jobs, const step_hooks& hooks = {}) {
    std::vector<std::shared_ptr<callback_log>> logs;
    std::vector<task<void>> roots;
    for (job& j : jobs) {
        logs.push_back(j.log);
        roots.push_back(sched.submit(std::move(j.req), result_writer(std::move(j.callbacks))));
    }
    std::size_t steps = 0;
    roots.push_back(drive(sched, logs, hooks, steps));
    run_all(std::move(roots));
    return steps;
}

inline std::size_t run_job(scheduler& sched, job& j, const step_hooks& hooks = {}) {
    std::vector<job> jobs;
    jobs.push_back(std::move(j));
    const std::size_t steps = run_jobs(sched, jobs, hooks);
    j = std::move(jobs[0]);
    return steps;
}

// The greedy continuation that the fake model predicts for a view.
inline std::vector<std::int64_t> greedy_tokens(const fake_model_options& options, std::vector<std::int64_t> view,
                                               std::size_t count) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(fake_next_token(options, view));
        view.push_back(out.back());
    }
    return out;
}

inline std::vector<std::int64_t> iota_tokens(std::size_t n, std::int64_t first = 1, std::int64_t vocab = 97) {
    std::vector<std::int64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = (first + static_cast<std::int64_t>(i)) % vocab;
    return t;
}

// The device table's columns of the sequence's view, row per layer.
inline std::vector<std::vector<std::int64_t>> table_columns(const sequence& s) {
    const auto width = static_cast<std::int64_t>(s.lines[0].size());
    const at::Tensor t = s.table.narrow(1, 0, width).to(at::kLong).contiguous();
    std::vector<std::vector<std::int64_t>> rows(t.size(0));
    for (std::int64_t l = 0; l < t.size(0); ++l)
        rows[l].assign(t[l].data_ptr<std::int64_t>(), t[l].data_ptr<std::int64_t>() + width);
    return rows;
}

inline std::vector<std::vector<std::int64_t>> lines_as_table(const sequence& s) {
    std::vector<std::vector<std::int64_t>> rows;
    for (const auto& list : s.lines) {
        auto& row = rows.emplace_back();
        for (std::uint32_t line : list) row.push_back(line == kv_cache::no_line ? 0 : line);
    }
    return rows;
}

}  // namespace vantorel::testing
