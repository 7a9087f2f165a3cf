// LlamaModel over the paged cache against the float64 reference model: the
// logits at every step, the pools' contents, the page mass of the relevance
// layers, and the construction errors.
#include "model/llama.h"

#include "dense_support.h"
#include "device/host_control.h"
#include "kernel_checks.h"
#include "paged_fixture.h"
#include "reference_model.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::expect_message;
using testing::paged_fixture;
using testing::step_check;

using testing::llama3_rope;
using testing::plain_rope;
const rope_parameters half_rotating{.theta = 10000.0, .partial_rotary_factor = 0.5};

// Two layers with a head dimension of 16 unless a test asks otherwise.
model_config tiny_llama(const rope_parameters& rope, std::int64_t n_layers = 2, std::int64_t head_dim = 16) {
    return testing::tiny_dense("llama", rope, n_layers, head_dim);
}

// The seed defaults to 7, so every call with the same configuration, dtype and head choice yields
// the same weights.
weight_map llama_weights(const model_config& c, at::ScalarType dtype, bool own_head, std::uint64_t seed = 7) {
    return testing::dense_weights(c, dtype, own_head, seed);
}

std::unique_ptr<LlamaModel> make_llama(const model_config& c, const weight_map& weights) {
    return testing::make_dense<LlamaModel>(c, weights);
}

using testing::expect_float32_match;

// every_prefill_row and decode_row_subset choose which logit rows the fixture requests and
// compares; own_head chooses between a tied head and one of its own.
struct float32_case {
    const char* what;
    rope_parameters rope;
    bool own_head;
    bool every_prefill_row;
    bool decode_row_subset;
};

TEST(Llama, Float32MatchesTheReferenceAtEveryStep) {
    const float32_case cases[] = {
        {"tied head, Llama 3 scaling, logits of every prefill row and of some decode rows", llama3_rope, false, true,
         true},
        {"own head, half the pairs rotating, the engine's logit rows", half_rotating, true, false, false},
    };
    for (const float32_case& k : cases) {
        SCOPED_TRACE(k.what);
        const model_config config = tiny_llama(k.rope);
        const weight_map weights = llama_weights(config, at::kFloat, k.own_head);
        const auto model = make_llama(config, weights);
        // The tiny configuration gives each layer 2 KV heads of 16 channels under 4 query heads,
        // with neither K=V nor a sliding window.
        const std::vector<kv_layer> layers = model->kv_layers();
        ASSERT_EQ(layers.size(), 2u);
        for (const kv_layer& l : layers) {
            EXPECT_EQ(l.n_kv_heads, 2);
            EXPECT_EQ(l.head_dim, 16);
            EXPECT_EQ(l.n_q_heads, 4);
            EXPECT_FALSE(l.k_eq_v);
            EXPECT_FALSE(l.sliding_window);
        }
        // The fixture sizes its pools from the model's own KV layers, so pool and model layouts
        // agree.
        paged_fixture fixture(layers, testing::three_step_schedule(),
                              {.vocab_size = config.vocab_size,
                               .every_prefill_row = k.every_prefill_row,
                               .decode_row_subset = k.decode_row_subset});
        // An empty relevance list means no layer's page mass is expected.
        expect_float32_match(fixture.run(*model, testing::llama_reference(config, weights), {}));
    }
}

TEST(Llama, PageMassOfTheRelevanceLayers) {
    const model_config config = tiny_llama(llama3_rope);
    const weight_map weights = llama_weights(config, at::kFloat, true);
    const testing::reference_model reference = testing::llama_reference(config, weights);
    struct relevance_case {
        const char* what;
        std::optional<std::vector<std::int64_t>> set;  // absent: the constructor's default
        std::vector<std::int64_t> effective;
    };
    // effective is the requested set sorted and with duplicates removed: {1, 0} becomes {0, 1} and
    // {0, 0} becomes {0}. With two layers the default is {1}.
    const relevance_case cases[] = {
        {"default: the last quarter", std::nullopt, {1}},
        {"both layers: the larger of the two", std::vector<std::int64_t>{1, 0}, {0, 1}},
        {"the first layer alone", std::vector<std::int64_t>{0, 0}, {0}},
        {"none", std::vector<std::int64_t>{}, {}},
    };
    for (const relevance_case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto model = make_llama(config, weights);
        // When no set is given, the default chosen by the constructor stays in effect.
        if (k.set) model->set_relevance_layers(*k.set);
        // A decay of 1 leaves only each chunk's last row.
        paged_fixture fixture(model->kv_layers(), testing::three_step_schedule(),
                              {.vocab_size = config.vocab_size, .decays = {0.25f, 0.5f, 1.0f}});
        // Page mass is compared for exactly the effective layers and no others.
        expect_float32_match(fixture.run(*model, reference, k.effective));
    }
}

// The tensor-core paths, prefill and decode, at both page sizes.
TEST(Llama, Bfloat16FollowsTheReference) {
    // Page size 32 also takes the model's own head, so each head variant runs at one page size.
    for (const std::int64_t page_size : {16, 32}) {
        SCOPED_TRACE("page size " + std::to_string(page_size));
        // A head dimension of 64 instead of the default 16.
        const model_config config = tiny_llama(llama3_rope, 2, 64);
        const weight_map weights = llama_weights(config, at::kBFloat16, page_size == 32);
        const auto model = make_llama(config, weights);
        paged_fixture fixture(model->kv_layers(), testing::three_step_schedule(),
                              {.page_size = page_size,
                               .dtype = at::kBFloat16,
                               .vocab_size = config.vocab_size,
                               .every_prefill_row = true});
        // The activations are rounded to bfloat16 (2^-9 relative) more than a
        // dozen times per layer: a top logit that leads by less than 16 such
        // units of the row's largest logit may lose its lead to them.
        device::host::reset_observations();
        // The margin is 16 * 2^-9 = 1/32, about 0.031 of the row's largest logit.
        const auto checks = fixture.run(*model, testing::llama_reference(config, weights), {}, 16 * 0x1p-9);
        std::set<std::string> kernels;
        for (const auto& launch : device::host::launch_trace()) kernels.insert(launch.name);
        EXPECT_TRUE(kernels.contains("attn_prefill_tc_kernel"));
        // Decode may take either the tensor-core kernel or the split kernel; the scalar kernel
        // must not run at all.
        EXPECT_TRUE(kernels.contains("attn_decode_tc_kernel") || kernels.contains("paged_decode_split_kernel"));
        EXPECT_FALSE(kernels.contains("attn_scalar_kernel"));
        // Every step must pick the same groups, keep each logit row's cosine above 0.999, agree on
        // every argmax and put every KV entry in its place.
        for (std::size_t s = 0; s < checks.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const step_check& c = checks[s];
            EXPECT_TRUE(c.groups_match);
            EXPECT_GT(c.min_cosine, 0.999);
            EXPECT_EQ(c.argmax_differs, 0);
            EXPECT_EQ(c.kv_misplaced, 0);
        }
    }
}

// The model adds no check of its own: the KV write, which comes first, refuses
// activations of another dtype than the pools'.
TEST(Llama, ActivationsOfAnotherDtypeThanThePools) {
    const model_config config = tiny_llama(plain_rope);
    const auto model = make_llama(config, llama_weights(config, at::kFloat, false));
    const paged_fixture fixture(model->kv_layers(), testing::three_step_schedule(),
                                {.dtype = at::kBFloat16, .vocab_size = config.vocab_size});
    // Float32 weights meet bfloat16 pools on the first scheduled step, and the error comes from
    // the KV write.
    expect_message([&] { model->forward(fixture.batch(testing::three_step_schedule()[0]), fixture.pools()); },
                   "write_kv: k_pool, v_pool, k_new, v_new must share a dtype");
}

TEST(Llama, DefaultRelevanceIsTheLastQuarter) {
    using set = std::set<std::int64_t>;
    // The count is n/4 rounded up, taken from the end: 1 gives {0}, 2 gives {1}, 5 gives 2 layers
    // {3, 4}, 32 gives 8 layers from 24 to 31, and 0 gives none.
    EXPECT_EQ(default_relevance_layers(0), set{});
    EXPECT_EQ(default_relevance_layers(1), set{0});
    EXPECT_EQ(default_relevance_layers(2), set{1});
    EXPECT_EQ(default_relevance_layers(5), (set{3, 4}));
    EXPECT_EQ(default_relevance_layers(32), (set{24, 25, 26, 27, 28, 29, 30, 31}));
}

TEST(Llama, NoLayers) {
    const model_config config = tiny_llama(plain_rope, 0);
    const weight_map weights = llama_weights(config, at::kFloat, false);
    const auto model = make_llama(config, weights);
    EXPECT_TRUE(model->kv_layers().empty());
    // With no layers there are no pools; the embedding, final norm and head alone must still match
    // the reference.
    paged_fixture fixture({}, testing::three_step_schedule(), {.vocab_size = config.vocab_size});
    for (const step_check& c : fixture.run(*model, testing::llama_reference(config, weights), {})) {
        EXPECT_TRUE(c.groups_match);
        EXPECT_LE(c.logits_error, 1e-5);
    }
}

TEST(Llama, FirstMissingWeightInConstructionOrder) {
    const model_config config = tiny_llama(plain_rope, 4);
    const weight_map all = llama_weights(config, at::kFloat, true);
    // Each entry removes a pair of weights and expects the one constructed first to be named. For
    // example, layer 2's k_proj is sought before its o_proj, and layer 1's
    // post_attention_layernorm before its q_proj. The first entry also expects a hint pointing at
    // lm_head.weight.
    testing::expect_first_missing_weight<LlamaModel>(
        "LlamaModel", config, all,
        {
            {{"model.embed_tokens.weight", "model.norm.weight"},
             "model.embed_tokens.weight",
             "; the weights have 'lm_head.weight': if the model ties its head to its embedding, pass that tensor as "
             "'model.embed_tokens.weight' too"},
            {{"model.norm.weight", "model.layers.0.input_layernorm.weight"}, "model.norm.weight"},
            {{"model.layers.0.mlp.down_proj.weight", "model.layers.1.self_attn.q_proj.weight"},
             "model.layers.0.mlp.down_proj.weight"},
            {{"model.layers.2.self_attn.o_proj.weight", "model.layers.2.self_attn.k_proj.weight"},
             "model.layers.2.self_attn.k_proj.weight"},
            {{"model.layers.3.mlp.up_proj.weight", "model.layers.3.mlp.down_proj.weight"},
             "model.layers.3.mlp.up_proj.weight"},
            {{"model.layers.1.post_attention_layernorm.weight", "model.layers.1.self_attn.q_proj.weight"},
             "model.layers.1.post_attention_layernorm.weight"},
        });
}

// The engine accepts every token id below vocab_size: an embedding with fewer
// rows would be read past its end.
TEST(Llama, RefusesAVocabularyBeyondTheEmbedding) {
    model_config config = tiny_llama(plain_rope);
    const weight_map weights = llama_weights(config, at::kFloat, true);
    // The embedding keeps its 80 rows while the configuration now allows 81 ids.
    config.vocab_size += 1;
    expect_message<std::invalid_argument>(
        [&] { make_llama(config, weights); },
        "LlamaModel: 'model.embed_tokens.weight' is [80, 64], expected [at least 81, 64]");
    // Checked once every weight is found: a missing one is still named first.
    weight_map without = weights.copy();
    ASSERT_EQ(without.erase("model.layers.1.mlp.up_proj.weight"), 1u);
    expect_message<std::invalid_argument>([&] { make_llama(config, without); },
                   "LlamaModel: missing weight 'model.layers.1.mlp.up_proj.weight'");
    // 79 ids against 80 rows: spare rows are allowed.
    config.vocab_size -= 2;  // fewer ids than rows is fine
    EXPECT_NO_THROW(make_llama(config, weights));
}

}  // namespace
}  // namespace vantorel
