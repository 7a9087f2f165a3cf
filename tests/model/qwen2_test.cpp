// Qwen2Model over the paged cache against the float64 reference model: the
// biases on q, k and v, its own head when the weights have one, no captures,
// and the construction errors.
#include "model/qwen2.h"

#include "dense_support.h"
#include "kernel_checks.h"
#include "paged_fixture.h"
#include "reference_model.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::expect_message;
using testing::make_dense;
using testing::paged_fixture;

using testing::plain_rope;

// Each case runs the three-step schedule and checks, through expect_float32_match, the float32
// model's results against the float64 Qwen2 reference.
TEST(Qwen2, Float32MatchesTheReferenceAtEveryStep) {
    // own_head picks whether dense_weights adds a separate head. every_prefill_row asks for logits
    // of every prefill row instead of only the engine's rows. An empty decays list means the case
    // does not check page mass.
    struct float32_case {
        const char* what;
        bool own_head;
        bool every_prefill_row;
        std::vector<float> decays;
    };
    const float32_case cases[] = {
        {"own head, the engine's logit rows, page mass", true, false, {0.25f, 0.5f, 1.0f}},
        {"tied head, logits of every row", false, true, {}},
    };
    for (const float32_case& k : cases) {
        SCOPED_TRACE(k.what);
        const model_config config = testing::tiny_dense("qwen2", plain_rope);
        const weight_map weights = testing::dense_weights(config, at::kFloat, k.own_head);
        const auto model = make_dense<Qwen2Model>(config, weights);
        EXPECT_FALSE(model->supports_capture());
        // Qwen2Model takes the capture request without complaint, but the fixture below expects no
        // captures at all.
        model->set_capture_layers({0, 1});  // records nothing
        // The captures set is empty, so the fixture checks that no layer recorded queries or
        // log-sum-exp values, despite the request on the line above.
        paged_fixture fixture(model->kv_layers(), testing::three_step_schedule(),
                              {.vocab_size = config.vocab_size,
                               .decays = k.decays,
                               .every_prefill_row = k.every_prefill_row,
                               .captures = std::set<std::int64_t>{}});
        // The default relevance set: the last of the two layers.
        testing::expect_float32_match(fixture.run(*model, testing::qwen2_reference(config, weights), {1}));
    }
}

TEST(Qwen2, FirstMissingWeightInConstructionOrder) {
    const model_config config = testing::tiny_dense("qwen2", plain_rope);
    // The true flag includes the model's own head weights, as own_head does in the test above.
    const weight_map all = testing::dense_weights(config, at::kFloat, true);
    // Each entry removes its listed weights and expects construction to name the one it reaches
    // first. For example, model.norm.weight is reported ahead of layer 0's input_layernorm.weight,
    // and layer 0's q_proj.weight ahead of its q_proj.bias.
    testing::expect_first_missing_weight<Qwen2Model>(
        "Qwen2Model", config, all,
        {
            {{"model.layers.0.self_attn.q_proj.bias", "model.layers.0.self_attn.k_proj.weight"},
             "model.layers.0.self_attn.q_proj.bias"},
            {{"model.layers.0.self_attn.q_proj.weight", "model.layers.0.self_attn.q_proj.bias"},
             "model.layers.0.self_attn.q_proj.weight"},
            {{"model.layers.1.self_attn.k_proj.bias", "model.layers.1.self_attn.v_proj.weight"},
             "model.layers.1.self_attn.k_proj.bias"},
            {{"model.layers.1.self_attn.v_proj.bias", "model.layers.1.self_attn.o_proj.weight"},
             "model.layers.1.self_attn.v_proj.bias"},
            {{"model.norm.weight", "model.layers.0.input_layernorm.weight"}, "model.norm.weight"},
            {{"model.layers.1.mlp.down_proj.weight"}, "model.layers.1.mlp.down_proj.weight"},
        });
}

}  // namespace
}  // namespace vantorel
