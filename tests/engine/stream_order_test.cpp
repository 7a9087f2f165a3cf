// On a GPU the engine's stream runs beside the caller's: its first steps must
// wait for what the caller queued before the engine existed, and the memory
// its steps use must be allocated on it or waited for, while the caller goes
// on queuing work on its own stream. The host backend's stream-order model
// checks both as the engine runs.
#include "engine_rig.h"

#include "device/host_allocations.h"
#include "device/host_control.h"
#include "device/tensor.h"

#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantorel::testing {
namespace {

namespace host = device::host;

std::string all(const std::vector<std::string>& faults) {
    std::string out;
    for (const std::string& f : faults) out += "\n  " + f;
    return out;
}

// What a caller keeps doing on its own stream (the default one here) while
// an engine runs: an allocation and an upload into it.
at::Tensor caller_work() {
    const at::Tensor values = at::arange(16, at::TensorOptions().dtype(at::kFloat));
    at::Tensor on_device = at::empty({16}, at::TensorOptions().dtype(at::kFloat).device(device::torch_device(0)));
    device::copy_to_device(values, on_device);
    return on_device;
}

// The one stream that every launch of the run went to.
device::stream engine_stream() {
    const std::vector<host::launch_record> trace = host::launch_trace();
    EXPECT_FALSE(trace.empty());
    std::set<void*> streams;
    for (const host::launch_record& r : trace) streams.insert(r.on.handle());
    EXPECT_EQ(streams.size(), 1u);
    const device::stream s = trace.empty() ? device::stream() : trace.front().on;
    EXPECT_NE(s, device::default_stream(0));
    return s;
}

// The fake model, reading in every step a weight of its own that the caller
// uploaded before the engine was built, as a model's kernels read theirs.
class weighted_model final : public Model {
public:
    weighted_model(fake_model_options options, at::Tensor weight)
        : inner_(std::move(options)), weight_(std::move(weight)) {}

    std::vector<kv_layer> kv_layers() const override { return inner_.kv_layers(); }
    void set_relevance_layers(const std::vector<std::int64_t>& layers) override { inner_.set_relevance_layers(layers); }
    bool has_relevance_layers() const override { return inner_.has_relevance_layers(); }
    StepLogits forward(const StepBatch& step, std::span<const kv> pools) override {
        const at::Tensor read = at::empty_like(weight_);
        const device::error e = device::memcpy_async(read.data_ptr(), weight_.const_data_ptr(), weight_.nbytes(),
                                                     device::copy_kind::device_to_device, device::current_stream());
        if (e != device::error::success) throw std::runtime_error("weighted_model: the weight copy failed");
        return inner_.forward(step, pools);
    }

private:
    fake_model inner_;
    at::Tensor weight_;
};

TEST(EngineStreamOrder, TheEngineStreamWaitsForWhatTheCallerQueuedBeforeIt) {
    const host::host_allocations tracked;
    host::reset_observations();
    const engine_setup setup;
    // Uploaded without waiting, as a caller uploads weights with non_blocking.
    const at::Tensor weight = caller_work();
    const std::vector<std::int64_t> tokens = prompt(40, 3, setup.vocab_size);  // fills two pages
    const request r = make_request(tokens, 4);
    std::vector<std::int64_t> produced;
    std::uint64_t queued_before = 0;
    {
        engine e(std::make_unique<weighted_model>(model_options_of(setup), weight), config_of(setup),
                 std::make_unique<memory_page_store>());
        // Everything the constructing thread queued, the model's and the
        // cache's allocations included.
        queued_before = host::stream_position(device::current_stream());
        auto log = submit(e, request(r));
        ASSERT_TRUE(log->wait_for_end());
        ASSERT_TRUE(log->result().has_value() && log->result()->has_value());
        produced = log->tokens();
        EXPECT_GE(host::waited_for(engine_stream(), device::current_stream()), queued_before);
    }
    EXPECT_EQ(produced, reference(model_options_of(setup), setup.page_size, setup.stop_ids, r, 0).generated);
    // Through the engine's destruction: nothing went back to a pool early.
    const std::vector<std::string> faults = host::stream_order_faults();
    EXPECT_TRUE(faults.empty()) << all(faults);
}

TEST(EngineStreamOrder, SequenceTablesAreAllocatedOnTheEngineStream) {
    const host::host_allocations tracked;
    host::reset_observations();
    engine_setup setup;
    engine_rig rig(setup);
    eviction_policy short_cycles;
    short_cycles.cycle_tokens = 16;  // every cycle's top-up uploads, and grows, the table
    std::vector<at::Tensor> kept;
    for (std::uint64_t i = 0; i < 3; ++i) {
        // The caller's stream moves on before each request is admitted.
        kept.push_back(caller_work());
        auto log = submit(*rig.eng, make_request(prompt(20, i, setup.vocab_size), 40, i, short_cycles));
        ASSERT_TRUE(log->wait_for_end());
        ASSERT_TRUE(log->result().has_value() && log->result()->has_value());
    }
    const std::vector<std::string> faults = host::stream_order_faults();
    EXPECT_TRUE(faults.empty()) << all(faults);
}

// Every path of a step: chunked prefill beside decode, a sliding window,
// attention mass and eviction, filtered sampling, the hand-over of full
// pages (through the pinned pool's segment copy, or page by page without
// one) and a second engine bringing pages back from the store.
TEST(EngineStreamOrder, NoStepTouchesMemoryOfAnotherStreamUnwaited) {
    for (const std::uint64_t store_bytes : {std::uint64_t{64} * 1024, std::uint64_t{0}}) {
        SCOPED_TRACE("store_bytes " + std::to_string(store_bytes));
        const host::host_allocations tracked;
        host::reset_observations();
        engine_setup setup;
        setup.layers = {fake_layer(1, 4, 1), fake_layer(1, 4, 1, false, 32)};
        setup.prefill_tokens_per_step = 24;
        setup.relevance_layers = {0};
        setup.store_bytes = store_bytes;
        setup.mass = [](std::int64_t first_token, std::int64_t) { return first_token % 4 == 0 ? 0.0f : 2.0f; };
        eviction_policy evicting;
        evicting.n_sink = 1;
        evicting.cycle_tokens = 32;
        evicting.evict_tau = 0.5;
        evicting.attention_mass_decay = 1.0;
        auto store = std::make_shared<memory_page_store>();
        std::vector<at::Tensor> kept;

        state reached;
        std::int64_t last = 0;
        {
            engine_rig first(setup, store);
            kept.push_back(caller_work());
            auto greedy = submit(*first.eng, make_request(prompt(45, 1, setup.vocab_size), 30, 1, evicting));
            request sampled = make_request(prompt(30, 2, setup.vocab_size), 20, 2);
            sampled.sampling = {.temperature = 0.8, .top_p = 0.9, .top_k = 5, .seed = 11};
            kept.push_back(caller_work());
            auto other = submit(*first.eng, std::move(sampled));
            ASSERT_TRUE(greedy->wait_for_end());
            ASSERT_TRUE(other->wait_for_end());
            ASSERT_TRUE(greedy->result().has_value() && greedy->result()->has_value());
            ASSERT_TRUE(other->result().has_value() && other->result()->has_value());
            reached = **greedy->result();
            last = greedy->tokens().back();
        }
        ASSERT_FALSE(reached.page_hashes.empty());
        {
            engine_rig second(setup, store);
            kept.push_back(caller_work());
            request resumed = make_request({last}, 10, 3);
            resumed.initial_state = reached;
            auto log = submit(*second.eng, std::move(resumed));
            ASSERT_TRUE(log->wait_for_end());
            ASSERT_TRUE(log->result().has_value() && log->result()->has_value()) << error_name(*log->result());
        }
        const std::vector<std::string> faults = host::stream_order_faults();
        EXPECT_TRUE(faults.empty()) << all(faults);
    }
}

}  // namespace
}  // namespace vantorel::testing
