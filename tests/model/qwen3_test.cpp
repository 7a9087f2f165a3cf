// Qwen3Model over the paged cache against the float64 reference model: the
// per-head q and k norms, the captured queries and log-sum-exp values of the
// capture layers, no captures in the other families, and the construction
// errors.
#include "model/qwen3.h"

#include "dense_support.h"
#include "kernel_checks.h"
#include "model/llama.h"
#include "model/qwen2.h"
#include "paged_fixture.h"
#include "reference_model.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::expect_message;
using testing::make_dense;
using testing::paged_fixture;

using testing::llama3_rope;
using testing::plain_rope;

// The fixture checks every step's captures against the reference's
// normalised, unrotated queries and log-sum-exp values, and that nothing else
// is recorded: the last step is decode-only, so the prefill captures of the
// step before must be gone.
TEST(Qwen3, Float32MatchesTheReferenceWithCaptures) {
    struct float32_case {
        const char* what;
        rope_parameters rope;
        bool own_head;
        bool every_prefill_row;
        std::vector<float> decays;
        std::vector<std::int64_t> capture;
        std::set<std::int64_t> captured;
        double rms_eps = 1e-5;
    };
    const float32_case cases[] = {
        {"own head, the engine's logit rows, page mass, capturing the last layer and one that is not there",
         plain_rope, true, false, {0.25f, 0.5f, 1.0f}, {1, 9}, {1}},
        {"tied head, Llama 3 scaling, logits of every row, capturing both layers", llama3_rope, false, true, {},
         {0, 1}, {0, 1}},
        // Every other test uses 1e-5, where a fixed epsilon in the q and k
        // norms would go unseen.
        {"an epsilon of 0.1, in the q and k norms too", plain_rope, true, false, {}, {}, {}, 0.1},
    };
    for (const float32_case& k : cases) {
        SCOPED_TRACE(k.what);
        model_config config = testing::tiny_dense("qwen3", k.rope);
        config.rms_eps = k.rms_eps;
        const weight_map weights = testing::dense_weights(config, at::kFloat, k.own_head);
        const auto model = make_dense<Qwen3Model>(config, weights);
        EXPECT_TRUE(model->supports_capture());
        model->set_capture_layers(k.capture);
        paged_fixture fixture(model->kv_layers(), testing::three_step_schedule(),
                              {.vocab_size = config.vocab_size,
                               .decays = k.decays,
                               .every_prefill_row = k.every_prefill_row,
                               .captures = k.captured});
        testing::expect_float32_match(fixture.run(*model, testing::qwen3_reference(config, weights), {1}));
    }
}

// Three prefill rows of one sequence and a decode row of another.
const std::vector<testing::paged_step> one_step{{.prefill = {{0, 3}}, .decode = {1}}};

// Which layers hold a record of each group, over the layers 0 and 1.
std::set<std::int64_t> recorded(const Model& model, bool prefill) {
    std::set<std::int64_t> layers;
    for (std::int64_t l = 0; l < 2; ++l) {
        const bool q = model.captured_q(prefill, l).defined(), lse = model.captured_lse(prefill, l).defined();
        EXPECT_EQ(q, lse) << "layer " << l;
        if (q) layers.insert(l);
    }
    return layers;
}

TEST(Qwen3, CaptureSetTakesEffectFromTheNextPass) {
    using set = std::set<std::int64_t>;
    const model_config config = testing::tiny_dense("qwen3", plain_rope);
    const weight_map weights = testing::dense_weights(config, at::kFloat, false);
    const auto model = make_dense<Qwen3Model>(config, weights);
    paged_fixture fixture(model->kv_layers(), one_step, {.vocab_size = config.vocab_size});
    const StepBatch batch = fixture.batch(one_step[0]);

    model->forward(batch, fixture.pools());
    EXPECT_EQ(recorded(*model, true), set{});  // nothing until asked

    model->set_capture_layers({0});
    EXPECT_EQ(recorded(*model, true), set{});
    model->forward(batch, fixture.pools());
    EXPECT_EQ(recorded(*model, true), set{0});
    EXPECT_EQ(recorded(*model, false), set{0});
    // Another call hands out the record itself.
    EXPECT_TRUE(model->captured_q(true, 0).is_same(model->captured_q(true, 0)));

    model->set_capture_layers({1});  // replaces the set; the last pass's records stay
    EXPECT_EQ(recorded(*model, true), set{0});
    model->forward(batch, fixture.pools());
    EXPECT_EQ(recorded(*model, true), set{1});
    EXPECT_EQ(recorded(*model, false), set{1});

    model->set_capture_layers({});
    EXPECT_EQ(recorded(*model, false), set{1});
    model->forward(batch, fixture.pools());
    EXPECT_EQ(recorded(*model, true), set{});
    EXPECT_EQ(recorded(*model, false), set{});
}

TEST(Qwen3, OtherFamiliesDoNotCapture) {
    struct family_case {
        const char* architecture;
        std::function<std::unique_ptr<Model>(const model_config&, const weight_map&)> make;
    };
    const family_case cases[] = {
        {"llama", make_dense<LlamaModel>},
        {"qwen2", make_dense<Qwen2Model>},
    };
    for (const family_case& k : cases) {
        SCOPED_TRACE(k.architecture);
        const model_config config = testing::tiny_dense(k.architecture, plain_rope);
        const auto model = k.make(config, testing::dense_weights(config, at::kFloat, false));
        EXPECT_FALSE(model->supports_capture());
        model->set_capture_layers({0, 1});
        paged_fixture fixture(model->kv_layers(), one_step, {.vocab_size = config.vocab_size});
        model->forward(fixture.batch(one_step[0]), fixture.pools());
        EXPECT_EQ(recorded(*model, true), std::set<std::int64_t>{});
        EXPECT_EQ(recorded(*model, false), std::set<std::int64_t>{});
    }
}

TEST(Qwen3, FirstMissingWeightInConstructionOrder) {
    const model_config config = testing::tiny_dense("qwen3", plain_rope);
    const weight_map all = testing::dense_weights(config, at::kFloat, true);
    testing::expect_first_missing_weight<Qwen3Model>(
        "Qwen3Model", config, all,
        {
            {{"model.layers.0.self_attn.q_norm.weight", "model.layers.0.mlp.gate_proj.weight"},
             "model.layers.0.self_attn.q_norm.weight"},
            {{"model.layers.1.self_attn.o_proj.weight", "model.layers.1.self_attn.q_norm.weight"},
             "model.layers.1.self_attn.o_proj.weight"},
            {{"model.layers.1.self_attn.k_norm.weight", "model.layers.1.mlp.gate_proj.weight"},
             "model.layers.1.self_attn.k_norm.weight"},
            {{"model.layers.0.self_attn.q_norm.weight", "model.layers.0.self_attn.k_norm.weight"},
             "model.layers.0.self_attn.q_norm.weight"},
            {{"model.norm.weight", "model.layers.0.input_layernorm.weight"}, "model.norm.weight"},
        });
}

}  // namespace
}  // namespace vantorel
