// Gemma4Model's construction: the layer plan and the KV layers it gives the
// engine, every weight it needs in the order it looks them up, the checks of
// the configuration in their order, and the relevance layers.
#include "model/gemma4.h"

#include "gemma4_weights.h"
#include "test_placement.h"

#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace vantorel {
namespace {

using testing::gemma4_weight_names;
using testing::make_gemma4_weights;
using testing::tiny_gemma4;

using testing::F;
using testing::S;

// The message of the std::invalid_argument that constructing raises, or
// nullopt when it succeeds.
std::optional<std::string> construction_error(const gemma4_config& config,
                                              const c10::Dict<std::string, at::Tensor>& weights) {
    // Only std::invalid_argument is turned into a message. Any other exception escapes and fails
    // the calling test.
    try {
        Gemma4Model model(config, weights, testing::placement_of(weights));
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// The exact text construction is expected to raise for an absent weight, quoting the name in
// double quotes.
std::string missing(const std::string& name) { return "Gemma4Model: missing weight \"" + name + "\""; }

// One layer plan and what the model must derive from it.
struct plan_case {
    const char* what;
    std::vector<gemma4_layer_type> types;
    // The number of trailing layers that read another layer's KV instead of keeping their own.
    std::int64_t shared;
    // For each model layer, the index of the KV layer it reads.
    std::vector<std::uint64_t> kv_index;
    // The relevance layers the model picks before set_relevance_layers is called.
    std::set<std::int64_t> default_relevance;
};

// In the sharing cases a shared layer maps to the nearest earlier keeping layer of its own type.
// For example, in {S, F, S, F, S, F} with two shared, layer 4 (sliding) reads KV layer 2 and layer
// 5 (full) reads 3.
const plan_case plan_cases[] = {
    {"no sharing", {S, S, F}, 0, {0, 1, 2}, {2}},
    {"each shared layer finds its type", {S, F, S, F, S, F}, 2, {0, 1, 2, 3, 2, 3}, {5}},
    {"the nearest KV-keeping layer of the type wins", {F, S, F}, 1, {0, 1, 0}, {2}},
    {"one layer", {F}, 0, {0}, {0}},
    {"the default relevance takes only full layers", {S, F, S, S, S, F, S, F}, 3, {0, 1, 2, 3, 4, 1, 4, 1}, {7}},
    {"all full", {F, F, F, F, F}, 2, {0, 1, 2, 2, 2}, {3, 4}},
};

TEST(Gemma4Model, LayerPlanAndKvLayers) {
    // Each plan is run with K=V off and on. Only the full layers' KV entries may follow the flag.
    for (const bool k_eq_v : {false, true}) {
        for (const plan_case& pc : plan_cases) {
            SCOPED_TRACE(std::string(pc.what) + (k_eq_v ? ", K=V" : ""));
            gemma4_config config = tiny_gemma4(pc.types, pc.shared);
            config.attention_k_eq_v = k_eq_v;
            // Construction here must succeed, so a plan case cannot describe an invalid
            // configuration.
            const Gemma4Model model(config, make_gemma4_weights(config), testing::test_placement());

            const std::vector<kv_layer> kv = model.kv_layers();
            // The KV layers are expected in layer order and to cover exactly the leading
            // non-shared layers, so kv[j] belongs to layer j.
            const std::size_t keeping = pc.types.size() - static_cast<std::size_t>(pc.shared);
            ASSERT_EQ(kv.size(), keeping);
            for (std::size_t j = 0; j < keeping; ++j) {
                SCOPED_TRACE(j);
                // The expected shapes are the ones tiny_gemma4's configuration implies. Full
                // layers have one KV head of size 32 and no window. Sliding layers have two heads
                // of size 16, a window of 8 and never K=V.
                if (pc.types[j] == F) {
                    EXPECT_EQ(kv[j].n_kv_heads, 1);
                    EXPECT_EQ(kv[j].head_dim, 32);
                    EXPECT_EQ(kv[j].k_eq_v, k_eq_v);
                    EXPECT_FALSE(kv[j].sliding_window);
                } else {
                    EXPECT_EQ(kv[j].n_kv_heads, 2);
                    EXPECT_EQ(kv[j].head_dim, 16);
                    EXPECT_FALSE(kv[j].k_eq_v);
                    EXPECT_EQ(kv[j].sliding_window, 8);
                }
                EXPECT_EQ(kv[j].n_q_heads, 4);
            }
            for (std::size_t i = 0; i < pc.types.size(); ++i)
                EXPECT_EQ(model.kv_layer_of(static_cast<std::int64_t>(i)), pc.kv_index[i]) << "layer " << i;
            EXPECT_EQ(model.relevance_layers(), pc.default_relevance);
        }
    }
}

// Every weight the configuration needs is required, the lookup goes in the
// expected order (with all later weights gone too, the first one missing is
// still the one named), and the vision and audio parts of a multimodal
// checkpoint are skipped.
TEST(Gemma4Model, NeedsEveryWeightInLookupOrder) {
    gemma4_config shared_kv = tiny_gemma4({S, F, S, F, S, F}, 2);
    gemma4_config everything = tiny_gemma4({S, F, S, F}, 1);
    everything.attention_k_eq_v = true;
    everything.hidden_size_per_layer_input = 8;
    everything.enable_moe_block = true;
    everything.top_k_experts = 2;
    for (const gemma4_config& config : {shared_kv, everything}) {
        c10::Dict<std::string, at::Tensor> weights = make_gemma4_weights(config);
        // Multimodal tower weights the model does not use. Construction must still succeed with
        // them present.
        for (const char* part : {"model.vision_tower.encoder.layers.0.mlp.weight", "model.audio_tower.conv.weight",
                                 "model.embed_vision.embedding_projection.weight",
                                 "model.embed_audio.embedding_projection.weight"})
            weights.insert(part, at::zeros({4}));
        EXPECT_EQ(construction_error(config, weights), std::nullopt);

        const auto names = gemma4_weight_names(config);
        for (std::size_t p = 0; p < names.size(); ++p) {
            // Each name starts from a complete copy, so exactly one weight is missing at the first
            // check.
            c10::Dict<std::string, at::Tensor> without = weights.copy();
            (void)without.erase(names[p].name);
            EXPECT_EQ(construction_error(config, without), missing(names[p].name));
            // With every later weight also gone, the error must still name p. A lookup that
            // reached a later name before p would name that one instead.
            for (std::size_t later = p + 1; later < names.size(); ++later) (void)without.erase(names[later].name);
            EXPECT_EQ(construction_error(config, without), missing(names[p].name));
        }
    }
}

TEST(Gemma4Model, KvSharedLayersNeedNoKeysOrValues) {
    const gemma4_config config = tiny_gemma4({S, F, S, F, S, F}, 2);
    const auto names = gemma4_weight_names(config);
    // Checks that the last two layers, the shared ones, need no k_proj, v_proj or k_norm weights.
    for (const auto& [name, shape] : names) {
        const bool shared_layer = name.starts_with("model.language_model.layers.4.") ||
                                  name.starts_with("model.language_model.layers.5.");
        if (shared_layer) {
            EXPECT_EQ(name.find("k_proj"), std::string::npos) << name;
            EXPECT_EQ(name.find("v_proj"), std::string::npos) << name;
            EXPECT_EQ(name.find("k_norm"), std::string::npos) << name;
        }
    }
    // 2 + 4 * 14 + 2 * 11 = 80 names. Each shared layer has three names fewer than each of the
    // four keeping layers, matching the three kinds excluded above.
    EXPECT_EQ(names.size(), 2 + 4 * 14 + 2 * 11u);
}

struct error_case {
    const char* what;
    gemma4_config config;
    // Dropping weights shows whether a missing-weight error or a configuration error is reported
    // first.
    std::vector<std::string> drop;  // weights taken out after they were made
    std::string message;
};

// Takes the configuration by value and returns the changed copy, so cases can be built inline in
// the table below.
gemma4_config with(gemma4_config c, auto&& change) {
    change(c);
    return c;
}

TEST(Gemma4Model, ConfigurationErrorsInTheirOrder) {
    const std::string last_full = "Gemma4Model: the last layer must be a full-attention layer";
    const std::string keep_one = "Gemma4Model: num_kv_shared_layers must leave a layer keeping KV";
    const gemma4_config moe = with(tiny_gemma4({S, F}), [](auto& c) {
        c.enable_moe_block = true;
        c.top_k_experts = 2;
    });
    // The table pins the order of checks by pairing errors. An empty layer list with a -1 share
    // count reports the last-layer error, so that check comes before the share count. The share
    // count comes before the window, and the window comes before the search for shared layers'
    // owners. top_k is checked after router.proj.weight is looked up but before router.scale. The
    // embedding and final norm are looked up before any configuration check, and layer weights
    // only after those checks.
    const error_case cases[] = {
        {"no layers", tiny_gemma4({}), {}, last_full},
        {"a last sliding layer", tiny_gemma4({F, S}), {}, last_full},
        {"the last layer before the share count", tiny_gemma4({F, S}, 2), {}, last_full},
        {"no layers before the share count", tiny_gemma4({}, -1), {}, last_full},
        {"every layer shared", tiny_gemma4({S, F}, 2), {}, keep_one},
        {"a negative share count", tiny_gemma4({S, F}, -1), {}, keep_one},
        {"a shared layer without an earlier one of its type", tiny_gemma4({S, F, F}, 2), {},
         "Gemma4Model: KV-shared layer 1 has no earlier layer of its type"},
        {"a shared sliding layer without an earlier one", tiny_gemma4({F, S, F}, 2), {},
         "Gemma4Model: KV-shared layer 1 has no earlier layer of its type"},
        {"a window of 0", with(tiny_gemma4({S, F}), [](auto& c) { c.sliding_window = 0; }), {},
         "Gemma4Model: sliding_window must be at least 1, not 0"},
        {"a negative window", with(tiny_gemma4({S, F}), [](auto& c) { c.sliding_window = -3; }), {},
         "Gemma4Model: sliding_window must be at least 1, not -3"},
        {"the share count before the window", with(tiny_gemma4({S, F}, 2), [](auto& c) { c.sliding_window = 0; }),
         {}, keep_one},
        {"the window before the shared layers' owners",
         with(tiny_gemma4({F, S, F}, 2), [](auto& c) { c.sliding_window = 0; }), {},
         "Gemma4Model: sliding_window must be at least 1, not 0"},
        {"more experts per token than experts", with(moe, [](auto& c) { c.top_k_experts = 5; }), {},
         "Gemma4Model: top_k_experts 5 must lie in [1, 4], the experts of layer 0"},
        {"no experts per token", with(moe, [](auto& c) { c.top_k_experts = 0; }), {},
         "Gemma4Model: top_k_experts 0 must lie in [1, 4], the experts of layer 0"},
        {"the expert count after the router", with(moe, [](auto& c) { c.top_k_experts = 5; }),
         {"model.language_model.layers.0.router.proj.weight"},
         missing("model.language_model.layers.0.router.proj.weight")},
        {"the expert count before the router's other weights", with(moe, [](auto& c) { c.top_k_experts = 5; }),
         {"model.language_model.layers.0.router.scale"},
         "Gemma4Model: top_k_experts 5 must lie in [1, 4], the experts of layer 0"},
        {"a missing embedding first", tiny_gemma4({}), {"model.language_model.embed_tokens.weight"},
         missing("model.language_model.embed_tokens.weight")},
        {"a missing final norm before a configuration error", tiny_gemma4({F, S}, 5),
         {"model.language_model.norm.weight"}, missing("model.language_model.norm.weight")},
        {"configuration errors before layer weights", tiny_gemma4({S, F}, 2),
         {"model.language_model.layers.0.input_layernorm.weight"}, keep_one},
    };
    for (const error_case& ec : cases) {
        SCOPED_TRACE(ec.what);
        // Weights for a configuration the weight maker can follow.
        gemma4_config buildable = ec.config;
        // The weight maker needs at least one layer, no sharing and a valid top_k. The weights are
        // built for that variant but constructed against ec.config.
        if (buildable.layer_types.empty()) buildable.layer_types = {F};
        buildable.num_kv_shared_layers = 0;
        buildable.top_k_experts = 2;
        c10::Dict<std::string, at::Tensor> weights = make_gemma4_weights(buildable);
        // erase returns the number removed. Asserting it proves each dropped name really existed,
        // so the case tests what it claims.
        for (const std::string& name : ec.drop) ASSERT_TRUE(weights.erase(name)) << name;
        EXPECT_EQ(construction_error(ec.config, weights), ec.message);
    }
}

// The window and the expert count only matter where they are used.
TEST(Gemma4Model, WindowAndExpertsAreCheckedWhereUsed) {
    gemma4_config all_full = tiny_gemma4({F, F});
    // A window of 0 is only refused when some layer slides.
    all_full.sliding_window = 0;
    EXPECT_EQ(construction_error(all_full, make_gemma4_weights(all_full)), std::nullopt);

    gemma4_config dense = tiny_gemma4({S, F});
    // top_k_experts is ignored while enable_moe_block is off.
    dense.top_k_experts = 9;
    EXPECT_EQ(construction_error(dense, make_gemma4_weights(dense)), std::nullopt);

    gemma4_config every_expert = tiny_gemma4({S, F});
    every_expert.enable_moe_block = true;
    // top_k equal to the expert count is accepted: the upper bound of [1, 4] is inclusive.
    every_expert.top_k_experts = 4;
    EXPECT_EQ(construction_error(every_expert, make_gemma4_weights(every_expert)), std::nullopt);
}

// The engine accepts every token id below vocab_size: an embedding with fewer
// rows would be read past its end.
TEST(Gemma4Model, RefusesAVocabularyBeyondAnEmbedding) {
    gemma4_config config = tiny_gemma4({S, F});
    config.hidden_size_per_layer_input = 8;
    c10::Dict<std::string, at::Tensor> weights = make_gemma4_weights(config);
    // The embedding has 40 rows, and a vocabulary of 41 would let token id 40 index past them.
    config.vocab_size += 1;
    EXPECT_EQ(construction_error(config, weights),
              "Gemma4Model: \"model.language_model.embed_tokens.weight\" is [40, 32], expected [at least 41, 32]");
    // Checked once every weight is found: a missing one is still named first.
    c10::Dict<std::string, at::Tensor> without = weights.copy();
    // The shape check runs only after every lookup. A missing layer weight is therefore reported
    // even though the vocabulary is already too large.
    ASSERT_TRUE(without.erase("model.language_model.layers.1.mlp.up_proj.weight"));
    EXPECT_EQ(construction_error(config, without), missing("model.language_model.layers.1.mlp.up_proj.weight"));
    // With the main embedding widened to 41 rows, the per-layer embedding, still 40 rows, is the
    // next one refused.
    weights.insert_or_assign("model.language_model.embed_tokens.weight", at::zeros({41, 32}));
    EXPECT_EQ(construction_error(config, weights),
              "Gemma4Model: \"model.language_model.embed_tokens_per_layer.weight\" is [40, 16], "
              "expected [at least 41, 16]");
    // A vocabulary of 39 fits both 40-row tensors and the 41-row one.
    config.vocab_size -= 2;  // fewer ids than rows is fine
    EXPECT_EQ(construction_error(config, weights), std::nullopt);
}

TEST(Gemma4Model, RelevanceLayersAreFullLayers) {
    const gemma4_config config = tiny_gemma4({S, F, S, F, S, F});
    Gemma4Model model(config, make_gemma4_weights(config), testing::test_placement());
    EXPECT_EQ(model.relevance_layers(), (std::set<std::int64_t>{5}));

    // Duplicates collapse and the order does not matter, since the result is a set.
    model.set_relevance_layers({3, 1, 3});
    EXPECT_EQ(model.relevance_layers(), (std::set<std::int64_t>{1, 3}));

    struct refused {
        std::vector<std::int64_t> list;
        std::int64_t named;
    };
    // The first non-full or out-of-range entry in list order is named. For example, {7, 0} names
    // 7, which is beyond the six layers, before the sliding layer 0.
    for (const auto& [list, named] : {refused{{5, 0}, 0}, {{5, 2, 4}, 2}, {{-1}, -1}, {{1, 6}, 6}, {{7, 0}, 7}}) {
        try {
            model.set_relevance_layers(list);
            ADD_FAILURE() << "accepted a list naming " << named;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Gemma4Model: layer " + std::to_string(named) + " is not a full-attention layer");
        }
        // A refused list leaves the earlier set untouched, so validation finishes before anything
        // is replaced.
        EXPECT_EQ(model.relevance_layers(), (std::set<std::int64_t>{1, 3}));
    }

    // An empty list is accepted and clears the set.
    model.set_relevance_layers({});
    EXPECT_TRUE(model.relevance_layers().empty());
}

}  // namespace
}  // namespace vantorel
