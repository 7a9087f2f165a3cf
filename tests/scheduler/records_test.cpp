// Default-constructed records are what Engine.submit uses when the caller
// gives no sampling or eviction settings.
#include "cycle_end.h"
#include "engine_config.h"
#include "eviction_policy.h"
#include "model/model.h"
#include "outcome.h"
#include "request.h"
#include "sampling_params.h"
#include "state.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vantorel {
namespace {

// The default is temperature 0, top_k 0 and top_p 1: by the sampling tests, a greedy row that asks
// for no filtering.
TEST(Records, SamplingDefaults) {
    const sampling_params s;
    EXPECT_EQ(s.temperature, 0.0);
    EXPECT_EQ(s.top_p, 1.0);
    EXPECT_EQ(s.top_k, 0u);
    EXPECT_FALSE(s.seed.has_value());
}

TEST(Records, EvictionDefaults) {
    const eviction_policy e;
    EXPECT_EQ(e.n_sink, 64u);
    EXPECT_EQ(e.n_working, 512u);
    EXPECT_EQ(e.cycle_tokens, 512u);
    EXPECT_FALSE(e.max_pages.has_value());
    EXPECT_EQ(e.evict_tau, 0.0);
    // 1.0 / 512 is exact in binary, so an exact comparison on the double holds.
    EXPECT_EQ(e.attention_mass_decay, 1.0 / 512);
}

TEST(Records, RequestDefaultsAndEmptyStates) {
    const request r;
    EXPECT_TRUE(r.initial_state.page_hashes.empty());
    EXPECT_TRUE(r.initial_state.tail.empty());
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_FALSE(r.max_tokens.has_value());
    EXPECT_EQ(r.request_id, 0u);
    // A request's nested sampling and eviction records keep their own defaults.
    EXPECT_EQ(r.sampling.top_p, 1.0);
    EXPECT_EQ(r.eviction.n_working, 512u);

    const cycle_end c;
    EXPECT_TRUE(c.reached.page_hashes.empty());
    EXPECT_EQ(c.token_count, 0u);
}

TEST(Records, RequestErrorCodes) {
    // Pinning the underlying type to std::uint32_t makes the casts below compare the codes at the
    // width the enum stores.
    static_assert(std::is_same_v<std::underlying_type_t<request_error>, std::uint32_t>);
    EXPECT_EQ(static_cast<std::uint32_t>(request_error::MISS), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(request_error::OOM), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(request_error::CANCELLED), 2u);
    // The result writer reports this code, 3, when it is destroyed before any end.
    EXPECT_EQ(static_cast<std::uint32_t>(request_error::LOOP_EXITED), 3u);
}

TEST(Records, EngineConfigDefaultsToTheCurrentCudaDevice) {
    const engine_config c;
    EXPECT_EQ(c.device.type(), c10::DeviceType::CUDA);
    // An index of -1 names no fixed device, leaving the choice to whichever CUDA device is
    // current.
    EXPECT_EQ(c.device.index(), -1);
    EXPECT_TRUE(c.stop_ids.empty());
    EXPECT_TRUE(c.model_name.empty());
}

TEST(Records, StatesCopyAndMoveMemberwise) {
    state s{.page_hashes = {digest{{1, 2}}, digest{{3, 4}}}, .tail = {5, 6, 7}};
    // The copy is taken before the move, so both are compared against the same original values; s
    // is not read after it is moved from.
    const state copy = s;
    const state moved = std::move(s);
    EXPECT_EQ(copy.page_hashes, moved.page_hashes);
    EXPECT_EQ(copy.tail, moved.tail);

    // A state converts to the success side of outcome, and std::unexpected builds the error side.
    outcome ok = copy;
    outcome failed = std::unexpected(request_error::OOM);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->tail, copy.tail);
    EXPECT_EQ(failed.error(), request_error::OOM);
}

// The base behaviour of the optional capture operations.
class null_model final : public Model {
public:
    // One small layer; the test reads back only k_eq_v and sliding_window.
    std::vector<kv_layer> kv_layers() const override { return {{.n_kv_heads = 1, .head_dim = 8, .n_q_heads = 1, .k_eq_v = false, .sliding_window = {}}}; }
    StepLogits forward(const StepBatch&, std::span<const kv>) override { return {}; }
    void set_relevance_layers(const std::vector<std::int64_t>&) override {}
    bool has_relevance_layers() const override { return false; }
};

TEST(Records, ModelsCaptureNothingByDefault) {
    std::unique_ptr<Model> model = std::make_unique<null_model>();
    EXPECT_FALSE(model->supports_capture());
    // Setting capture layers changes nothing here: every prefill flag and every layer, even 99
    // outside the set, yields undefined tensors.
    model->set_capture_layers({0, 1});
    for (bool prefill : {false, true})
        for (std::int64_t layer : {0, 1, 99}) {
            EXPECT_FALSE(model->captured_q(prefill, layer).defined());
            EXPECT_FALSE(model->captured_lse(prefill, layer).defined());
        }
    const kv_layer layer = model->kv_layers().at(0);
    EXPECT_FALSE(layer.k_eq_v);
    EXPECT_FALSE(layer.sliding_window.has_value());

    const GroupBatch group;
    EXPECT_EQ(group.mass_base, 0.0);
    EXPECT_FALSE(group.cu_seqlens_q.defined());
    const StepBatch step;
    // A default step batch is neither a prefill nor a decode.
    EXPECT_FALSE(step.prefill || step.decode);
}

}  // namespace
}  // namespace vantorel
