// What the models refuse at construction, each with std::invalid_argument
// naming the field or the weight: configurations that contradict themselves,
// and weights whose shape, dtype or device is not what the configuration and
// the engine say, the first in lookup order. Each family through the factory.
#include "model/make_model.h"

#include "dense_support.h"
#include "gemma4_weights.h"
#include "kernel_checks.h"
#include "test_placement.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>

namespace vantorel {
namespace {

using testing::test_placement;
using weight_list = std::unordered_map<std::string, at::Tensor>;
using any_config = std::variant<model_config, gemma4_model_config>;

// Both values feed the finite-and-positive checks below, and the expected messages print them as
// "nan" and "inf".
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
using testing::F;
using testing::S;

// Copies every entry of a weight_map into a plain unordered_map, so each test can replace, erase
// or add a weight with ordinary map calls. If two entries share a key, emplace keeps the first.
weight_list as_list(const weight_map& dict) {
    weight_list list;
    for (const auto& entry : dict) list.emplace(entry.key(), entry.value());
    return list;
}

// The message make_model raises, or nullopt when it builds the model.
std::optional<std::string> refusal(const any_config& config, const weight_list& weights,
                                   const weight_placement& placement) {
    // Only std::invalid_argument is turned into a message. Any other exception escapes and fails
    // the test, so a check that throws the wrong type cannot pass as a refusal.
    try {
        // The built model is discarded; reaching the next line is what counts as acceptance.
        make_model(config, weights, placement);
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        // The message is copied into a std::string, so it outlives the exception and compares
        // directly against the expected text.
        return e.what();
    }
}

// One row of a table-driven test: a label for SCOPED_TRACE, a change applied to a fresh valid
// setup, and the exact message expected from make_model.
struct mistake {
    const char* what;
    // Spoils a valid configuration, its weights or the placement.
    std::function<void(model_config&, weight_list&, weight_placement&)> spoil;
    std::optional<std::string> message;  // nullopt: accepted
};

// Llama unless a row names another family: four query heads over two KV
// heads of 16 channels, hidden 64, intermediate 96, 80 tokens, two layers and
// its own head.
TEST(ConstructionChecks, DenseModels) {
    // Builds the full name of a layer-0 weight, such as "model.layers.0.input_layernorm.weight".
    const auto layer0 = [](const char* name) { return std::string("model.layers.0.") + name; };
    // Uses at(), so it throws std::out_of_range when the name is absent. A row that means to
    // replace a weight therefore cannot silently add one; rows that add unknown names use emplace
    // instead.
    const auto set = [](weight_list& w, const std::string& name, at::Tensor t) { w.at(name) = std::move(t); };
    const mistake mistakes[] = {
        // Weights of the wrong shape.
        {"k_proj of another shape",
         [&](auto&, auto& w, auto&) { set(w, layer0("self_attn.k_proj.weight"), at::zeros({16, 64})); },
         "LlamaModel: 'model.layers.0.self_attn.k_proj.weight' is [16, 64], expected [32, 64]"},
        {"a norm of two dimensions",
         [&](auto&, auto& w, auto&) { set(w, layer0("input_layernorm.weight"), at::ones({64, 1})); },
         "LlamaModel: 'model.layers.0.input_layernorm.weight' is [64, 1], expected [64]"},
        {"the final norm", [&](auto&, auto& w, auto&) { set(w, "model.norm.weight", at::ones({63})); },
         "LlamaModel: 'model.norm.weight' is [63], expected [64]"},
        {"o_proj transposed",
         [&](auto& c, auto& w, auto&) {
             // Raising the counts to 8 query heads and 4 KV heads of 16 makes q_proj 8*16 = 128
             // rows and k_proj and v_proj 4*16 = 64 rows. o_proj must then be [hidden 64, 128], so
             // the [128, 64] given here is its transpose.
             c.n_heads = 8;
             c.n_kv_heads = 4;
             c.head_dim = 16;
             // Both layers are rewritten so that every projection except o_proj fits the new head
             // counts, and o_proj is the only weight that can be refused.
             for (std::int64_t i = 0; i < 2; ++i) {
                 const std::string p = "model.layers." + std::to_string(i) + ".self_attn.";
                 set(w, p + "q_proj.weight", at::zeros({128, 64}));
                 set(w, p + "k_proj.weight", at::zeros({64, 64}));
                 set(w, p + "v_proj.weight", at::zeros({64, 64}));
                 set(w, p + "o_proj.weight", at::zeros({128, 64}));
             }
         },
         "LlamaModel: 'model.layers.0.self_attn.o_proj.weight' is [128, 64], expected [64, 128]"},
        {"down_proj of the last layer",
         [&](auto&, auto& w, auto&) { set(w, "model.layers.1.mlp.down_proj.weight", at::zeros({64, 95})); },
         "LlamaModel: 'model.layers.1.mlp.down_proj.weight' is [64, 95], expected [64, 96]"},
        {"a head of fewer rows than the embedding",
         [&](auto&, auto& w, auto&) { set(w, "lm_head.weight", at::zeros({79, 64})); },
         "LlamaModel: 'lm_head.weight' is [79, 64], expected [80, 64]"},
        {"a head matching a larger embedding",
         [&](auto& c, auto& w, auto&) {
             // The head's expected rows follow the embedding's 80 rows rather than vocab_size 60,
             // so 81 rows is still refused as "expected [80, 64]".
             c.vocab_size = 60;  // fewer ids than rows is fine
             set(w, "lm_head.weight", at::zeros({81, 64}));
         },
         "LlamaModel: 'lm_head.weight' is [81, 64], expected [80, 64]"},
        {"an embedding short of the vocabulary", [](auto& c, auto&, auto&) { c.vocab_size = 81; },
         "LlamaModel: 'model.embed_tokens.weight' is [80, 64], expected [at least 81, 64]"},
        {"fewer ids than embedding rows", [](auto& c, auto&, auto&) { c.vocab_size = 79; }, std::nullopt},
        // Configurations that disagree with the weights.
        {"head_dim 8 over weights of 16", [](auto& c, auto&, auto&) { c.head_dim = 8; },
         "LlamaModel: 'model.layers.0.self_attn.q_proj.weight' is [64, 64], expected [32, 64]"},
        {"hidden 32 over weights of 64", [](auto& c, auto&, auto&) { c.hidden = 32; },
         "LlamaModel: 'model.embed_tokens.weight' is [80, 64], expected [at least 80, 32]"},
        {"intermediate 64 over weights of 96", [](auto& c, auto&, auto&) { c.intermediate = 64; },
         "LlamaModel: 'model.layers.0.mlp.gate_proj.weight' is [96, 64], expected [64, 64]"},
        // Dtype and device: the engine's.
        {"one float64 weight among float32 ones",
         [&](auto&, auto& w, auto&) {
             set(w, "model.layers.1.mlp.up_proj.weight", w.at("model.layers.1.mlp.up_proj.weight").to(at::kDouble));
         },
         "LlamaModel: 'model.layers.1.mlp.up_proj.weight' is torch.float64, expected torch.float32, the KV dtype"},
        {"bfloat16 weights for a float32 cache",
         [](auto&, auto& w, auto&) {
             // Every weight becomes bfloat16. The message names the embedding, which shows it is
             // the first weight checked.
             for (auto& [name, t] : w) t = t.to(at::kBFloat16);
         },
         "LlamaModel: 'model.embed_tokens.weight' is torch.bfloat16, expected torch.float32, the KV dtype"},
        {"float32 weights for a bfloat16 cache", [](auto&, auto&, auto& p) { p.dtype = at::kBFloat16; },
         "LlamaModel: 'model.embed_tokens.weight' is torch.float32, expected torch.bfloat16, the KV dtype"},
        {"a head on another device",
         [&](auto&, auto& w, auto&) { set(w, "lm_head.weight", at::empty({80, 64}, at::device(at::kMeta))); },
         "LlamaModel: 'lm_head.weight' is on meta, expected cpu, the engine's device"},
        // In lookup order, each weight's shape, dtype and device in turn; a
        // missing weight before any of them.
        {"layer 0's dtype before layer 1's shape",
         [&](auto&, auto& w, auto&) {
             set(w, layer0("mlp.up_proj.weight"), at::zeros({96, 64}, at::kDouble));
             set(w, "model.layers.1.self_attn.q_proj.weight", at::zeros({1, 64}));
         },
         "LlamaModel: 'model.layers.0.mlp.up_proj.weight' is torch.float64, expected torch.float32, the KV dtype"},
        {"a shape before the same weight's dtype",
         [&](auto&, auto& w, auto&) { set(w, layer0("self_attn.v_proj.weight"), at::zeros({1, 64}, at::kDouble)); },
         "LlamaModel: 'model.layers.0.self_attn.v_proj.weight' is [1, 64], expected [32, 64]"},
        // The configuration's own consistency.
        {"n_kv_heads 3 under 4 query heads", [](auto& c, auto&, auto&) { c.n_kv_heads = 3; },
         "LlamaModel: n_heads 4 is not a multiple of n_kv_heads 3"},
        {"vocab_size -1", [](auto& c, auto&, auto&) { c.vocab_size = -1; },
         "LlamaModel: vocab_size must be at least 1, not -1"},
        {"vocab_size 0", [](auto& c, auto&, auto&) { c.vocab_size = 0; },
         "LlamaModel: vocab_size must be at least 1, not 0"},
        {"no query heads", [](auto& c, auto&, auto&) { c.n_heads = 0; },
         "LlamaModel: n_heads must be at least 1, not 0"},
        {"no KV heads", [](auto& c, auto&, auto&) { c.n_kv_heads = 0; },
         "LlamaModel: n_kv_heads must be at least 1, not 0"},
        {"head_dim 0", [](auto& c, auto&, auto&) { c.head_dim = 0; }, "LlamaModel: head_dim must be at least 1, not 0"},
        {"hidden -64", [](auto& c, auto&, auto&) { c.hidden = -64; }, "LlamaModel: hidden must be at least 1, not -64"},
        {"intermediate 0", [](auto& c, auto&, auto&) { c.intermediate = 0; },
         "LlamaModel: intermediate must be at least 1, not 0"},
        {"n_layers -1", [](auto& c, auto&, auto&) { c.n_layers = -1; },
         "LlamaModel: n_layers must be at least 0, not -1"},
        {"theta NaN", [](auto& c, auto&, auto&) { c.rope.theta = nan; },
         "LlamaModel: rope.theta must be finite and positive, not nan"},
        {"theta 0", [](auto& c, auto&, auto&) { c.rope.theta = 0; },
         "LlamaModel: rope.theta must be finite and positive, not 0"},
        {"theta infinite", [](auto& c, auto&, auto&) { c.rope.theta = inf; },
         "LlamaModel: rope.theta must be finite and positive, not inf"},
        {"partial_rotary_factor 7", [](auto& c, auto&, auto&) { c.rope.partial_rotary_factor = 7; },
         "LlamaModel: rope.partial_rotary_factor must lie in (0, 1], not 7"},
        {"partial_rotary_factor 0", [](auto& c, auto&, auto&) { c.rope.partial_rotary_factor = 0; },
         "LlamaModel: rope.partial_rotary_factor must lie in (0, 1], not 0"},
        {"partial_rotary_factor NaN", [](auto& c, auto&, auto&) { c.rope.partial_rotary_factor = nan; },
         "LlamaModel: rope.partial_rotary_factor must lie in (0, 1], not nan"},
        {"a Llama 3 scaling factor of 0",
         [](auto& c, auto&, auto&) { c.rope.llama3_scaling = llama3_rope_scaling{0, 1, 4, 8192}; },
         "LlamaModel: rope.llama3_scaling.factor must be finite and positive, not 0"},
        {"a Llama 3 context of NaN",
         [](auto& c, auto&, auto&) { c.rope.llama3_scaling = llama3_rope_scaling{8, 1, 4, nan}; },
         "LlamaModel: rope.llama3_scaling.original_max_position_embeddings must be finite and positive, not nan"},
        {"a Llama 3 scaling", [](auto& c, auto&, auto&) { c.rope.llama3_scaling = llama3_rope_scaling{8, 1, 4, 64}; },
         std::nullopt},
        {"rms_eps NaN", [](auto& c, auto&, auto&) { c.rms_eps = nan; },
         "LlamaModel: rms_eps must be finite and not negative, not nan"},
        {"rms_eps -1", [](auto& c, auto&, auto&) { c.rms_eps = -1; },
         "LlamaModel: rms_eps must be finite and not negative, not -1"},
        {"rms_eps 0", [](auto& c, auto&, auto&) { c.rms_eps = 0; }, std::nullopt},
        {"relevance layer 5 of 2", [](auto& c, auto&, auto&) { c.relevance_layers = {1, 5}; },
         "LlamaModel: relevance_layers names layer 5; there are 2"},
        {"relevance layer -1", [](auto& c, auto&, auto&) { c.relevance_layers = {-1}; },
         "LlamaModel: relevance_layers names layer -1; there are 2"},
        // Each family's own weights.
        {"a Qwen2 bias of another length",
         [&](auto& c, auto& w, auto&) {
             // The default weights are Llama's, so the row switches the family and regenerates
             // weights that carry Qwen2's biases. The v_proj bias must be n_kv_heads 2 * head_dim
             // 16 = 32 long.
             c.architecture = "qwen2";
             w = as_list(testing::dense_weights(c, at::kFloat, false));
             set(w, "model.layers.1.self_attn.v_proj.bias", at::zeros({16}));
         },
         "Qwen2Model: 'model.layers.1.self_attn.v_proj.bias' is [16], expected [32]"},
        {"a Qwen3 key norm over another head size",
         [&](auto& c, auto& w, auto&) {
             c.architecture = "qwen3";
             // Qwen3 weights are regenerated for the new family. k_norm must be head_dim 16 long,
             // so 32 is refused.
             w = as_list(testing::dense_weights(c, at::kFloat, true));
             set(w, layer0("self_attn.k_norm.weight"), at::ones({32}));
         },
         "Qwen3Model: 'model.layers.0.self_attn.k_norm.weight' is [32], expected [16]"},
        // Weights the family has not, which would only change the tokens:
        // the first three in name order, and how many more.
        {"a query bias on Llama",
         [&](auto&, auto& w, auto&) { w.emplace(layer0("self_attn.q_proj.bias"), at::zeros({64})); },
         "LlamaModel: Llama models have no weight 'model.layers.0.self_attn.q_proj.bias'"},
        {"Qwen2's biases on Llama",
         [&](auto& c, auto& w, auto&) {
             // The configuration stays Llama while the weights come from a Qwen2 copy. Qwen2 has
             // q, k and v biases in each of the two layers, which gives six names: three are shown
             // in name order and "3 more".
             model_config qwen2 = c;
             qwen2.architecture = "qwen2";
             w = as_list(testing::dense_weights(qwen2, at::kFloat, true));
         },
         "LlamaModel: Llama models have no weights 'model.layers.0.self_attn.k_proj.bias', "
         "'model.layers.0.self_attn.q_proj.bias', 'model.layers.0.self_attn.v_proj.bias' and 3 more"},
        {"an MLP bias on Llama",
         [&](auto&, auto& w, auto&) { w.emplace("model.layers.1.mlp.down_proj.bias", at::zeros({64})); },
         "LlamaModel: Llama models have no weight 'model.layers.1.mlp.down_proj.bias'"},
        {"a Qwen3 query norm on Llama",
         [&](auto&, auto& w, auto&) { w.emplace("model.layers.1.self_attn.q_norm.weight", at::ones({16})); },
         "LlamaModel: Llama models have no weight 'model.layers.1.self_attn.q_norm.weight'"},
        {"a misspelt head",
         [&](auto&, auto& w, auto&) {
             // The head is moved under a name with an underscore. The expected message names only
             // the stray 'lm_head_weight', not the absent 'lm_head.weight'.
             w.emplace("lm_head_weight", w.at("lm_head.weight"));
             w.erase("lm_head.weight");
         },
         "LlamaModel: Llama models have no weight 'lm_head_weight'"},
        {"a layer past the last",
         [&](auto&, auto& w, auto&) { w.emplace("model.layers.2.input_layernorm.weight", at::ones({64})); },
         "LlamaModel: Llama models have no weight 'model.layers.2.input_layernorm.weight'"},
        {"a vision tower beside Llama",
         [&](auto&, auto& w, auto&) { w.emplace("model.vision_tower.proj.weight", at::ones({4})); },
         "LlamaModel: Llama models have no weight 'model.vision_tower.proj.weight'"},
        // The rotary frequencies older checkpoints saved: computed, not read.
        {"the rotary buffers of an older checkpoint",
         [&](auto&, auto& w, auto&) {
             // The three inv_freq buffers are accepted even as float64 beside float32 weights, so
             // neither the dtype check nor the unknown-name check applies to these names.
             for (const char* buffer : {"model.rotary_emb.inv_freq", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                        "model.layers.1.self_attn.rotary_emb.inv_freq"})
                 w.emplace(buffer, at::ones({8}, at::kDouble));
         },
         std::nullopt},
        {"a Qwen2 checkpoint's rotary buffers",
         [&](auto& c, auto& w, auto&) {
             // The same buffer under a layer's self_attn is accepted for Qwen2 too, not only for
             // Llama.
             c.architecture = "qwen2";
             w = as_list(testing::dense_weights(c, at::kFloat, false));
             w.emplace("model.layers.1.self_attn.rotary_emb.inv_freq", at::ones({8}));
         },
         std::nullopt},
        {"a rotary buffer under the MLP",
         [&](auto&, auto& w, auto&) { w.emplace("model.layers.0.mlp.rotary_emb.inv_freq", at::ones({8})); },
         "LlamaModel: Llama models have no weight 'model.layers.0.mlp.rotary_emb.inv_freq'"},
        {"a rotary buffer of a layer without its number",
         [&](auto&, auto& w, auto&) { w.emplace("model.layers.x.self_attn.rotary_emb.inv_freq", at::ones({8})); },
         "LlamaModel: Llama models have no weight 'model.layers.x.self_attn.rotary_emb.inv_freq'"},
        {"an unknown weight before a wrong shape",
         [&](auto&, auto& w, auto&) {
             set(w, layer0("self_attn.k_proj.weight"), at::zeros({16, 64}));
             // The wrong k_proj shape set just above is not the one reported: unknown names are
             // checked before shapes.
             w.emplace("lm_head.bias", at::zeros({80}));
         },
         "LlamaModel: Llama models have no weight 'lm_head.bias'"},
        {"an output bias on Qwen2",
         [&](auto& c, auto& w, auto&) {
             // Qwen2 reads q, k and v biases but neither an o_proj nor an MLP bias.
             c.architecture = "qwen2";
             w = as_list(testing::dense_weights(c, at::kFloat, false));
             w.emplace(layer0("self_attn.o_proj.bias"), at::zeros({64}));
             // Two extra names are listed in name order, where "mlp" sorts before "self_attn".
             // With only two, the message has no "and N more".
             w.emplace(layer0("mlp.up_proj.bias"), at::zeros({96}));
         },
         "Qwen2Model: Qwen2 models have no weights 'model.layers.0.mlp.up_proj.bias', "
         "'model.layers.0.self_attn.o_proj.bias'"},
        {"a key bias on Qwen3",
         [&](auto& c, auto& w, auto&) {
             c.architecture = "qwen3";
             w = as_list(testing::dense_weights(c, at::kFloat, true));
             // Qwen3 reads no projection biases. The 32 is n_kv_heads 2 * head_dim 16, so the
             // length is right and only the name is refused.
             w.emplace("model.layers.1.self_attn.k_proj.bias", at::zeros({32}));
         },
         "Qwen3Model: Qwen3 models have no weight 'model.layers.1.self_attn.k_proj.bias'"},
        {"a Qwen3 relevance layer past the last",
         [&](auto& c, auto& w, auto&) {
             // relevance_layers is checked for Qwen3 as well. With n_layers 2 the valid indices
             // are 0 and 1, so 2 is out of range.
             c.architecture = "qwen3";
             c.relevance_layers = {2};
             w = as_list(testing::dense_weights(c, at::kFloat, true));
         },
         "Qwen3Model: relevance_layers names layer 2; there are 2"},
    };
    // Each row starts from a fresh valid configuration and fresh weights, so one row's changes
    // never reach another.
    for (const mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        // A valid Llama base with theta 10000, which the rope.theta rows then spoil one at a time.
        model_config config = testing::tiny_dense("llama", {.theta = 10000.0});
        weight_list weights = as_list(testing::dense_weights(config, at::kFloat, true));
        weight_placement placement = test_placement();
        // Passing the placement lets a row change the engine's dtype, as the bfloat16-cache row
        // does, without touching the weights.
        m.spoil(config, weights, placement);
        // Compares optionals, so a row expecting acceptance fails if make_model refuses, and a row
        // expecting a message fails if the model builds.
        EXPECT_EQ(refusal(config, weights, placement), m.message);
    }
}

// Every weight is looked up before any is checked: a missing one is named
// even when an earlier one has the wrong shape.
TEST(ConstructionChecks, MissingWeightsFirst) {
    const model_config config = testing::tiny_dense("llama", {.theta = 10000.0});
    weight_list weights = as_list(testing::dense_weights(config, at::kFloat, true));
    // Layer 0's k_proj is given the wrong shape, which would be refused first if shapes were
    // checked as weights are looked up.
    weights.at("model.layers.0.self_attn.k_proj.weight") = at::zeros({16, 64});
    // Layer 1's up_proj comes later in lookup order, yet its absence is the error reported.
    weights.erase("model.layers.1.mlp.up_proj.weight");
    testing::expect_message<std::invalid_argument>([&] { make_model(config, weights, test_placement()); },
                            "LlamaModel: missing weight 'model.layers.1.mlp.up_proj.weight'");

    // The test config is assigned to the gemma4_config base of a gemma4_model_config. Fields
    // outside that base keep their defaults.
    gemma4_model_config gemma;
    static_cast<gemma4_config&>(gemma) = testing::tiny_gemma4({S, F});
    weight_list gemma_weights = as_list(testing::make_gemma4_weights(gemma));
    // A width of 31 where the hidden size is 32 is a wrong shape in the first weight, which still
    // loses to the missing k_norm of layer 1.
    gemma_weights.at("model.language_model.embed_tokens.weight") = at::zeros({40, 31});
    gemma_weights.erase("model.language_model.layers.1.self_attn.k_norm.weight");
    // Gemma 4 messages quote names with double quotes, where the dense families use single ones.
    EXPECT_EQ(refusal(gemma, gemma_weights, test_placement()),
              "Gemma4Model: missing weight \"model.language_model.layers.1.self_attn.k_norm.weight\"");
}

// The names `weights` has under `from`, put under `to`.
weight_list moved(weight_list weights, const std::string& from, const std::string& to) {
    // Takes the weights by value, so the caller's map is untouched and tensors can be moved out of
    // the copy. Only names that start with `from` are renamed.
    weight_list out;
    for (auto& [name, t] : weights)
        out.emplace(name.starts_with(from) ? to + name.substr(from.size()) : name, std::move(t));
    return out;
}

// A missing weight, when the weights make one of the common mistakes, says
// what they hold instead; otherwise just its name.
TEST(ConstructionChecks, MissingWeightHints) {
    const model_config llama = testing::tiny_dense("llama", {.theta = 10000.0});
    // A copy of the Llama configuration under another architecture, so all families share sizes
    // and only the family's own weights differ.
    const auto dense = [&](const char* architecture) {
        model_config c = llama;
        c.architecture = architecture;
        return c;
    };
    const weight_list llama_weights = as_list(testing::dense_weights(llama, at::kFloat, true));
    gemma4_model_config gemma;
    static_cast<gemma4_config&>(gemma) = testing::tiny_gemma4({S, F});
    const weight_list gemma_weights = as_list(testing::make_gemma4_weights(gemma));
    const std::string root = "model.language_model.";
    // Takes a copy and requires exactly one erased entry, so a misspelt name fails the test
    // instead of leaving the weights whole.
    const auto without = [](weight_list w, const std::string& name) {
        EXPECT_EQ(w.erase(name), 1u) << name;
        return w;
    };
    // Holds any_config so that dense and Gemma 4 cases share one table and one call to refusal.
    struct hint_case {
        const char* what;
        any_config config;
        weight_list weights;
        std::string message;
    };
    // Every case's expected text is exact. The hint is appended after the missing name and states
    // what the weights hold instead.
    const hint_case cases[] = {
        // Another prefix.
        {"Llama's names under a multimodal model's prefix", llama, moved(llama_weights, "model.", root),
         "LlamaModel: missing weight 'model.embed_tokens.weight'; the weights have it as "
         "'model.language_model.embed_tokens.weight', under 'model.language_model.' where the model reads 'model.'"},
        {"a base model's names, without a prefix", llama, moved(llama_weights, "model.", ""),
         "LlamaModel: missing weight 'model.embed_tokens.weight'; the weights have it as 'embed_tokens.weight', "
         "without the prefix 'model.'"},
        {"a text-only Gemma 4 checkpoint", gemma, moved(gemma_weights, root, "model."),
         "Gemma4Model: missing weight \"model.language_model.embed_tokens.weight\"; the weights have it as "
         "\"model.embed_tokens.weight\", under \"model.\" where the model reads \"model.language_model.\""},
        {"a later weight under another prefix", llama,
         [&] {
             // The embedding is present under both prefixes, and only layer 1's up_proj is moved
             // to the other one. This shows the prefix hint is given for the weight actually
             // missing, not only for the embedding.
             weight_list w = llama_weights;
             w.emplace("model.language_model.embed_tokens.weight", w.at("model.embed_tokens.weight"));
             w.emplace("model.language_model.layers.1.mlp.up_proj.weight", w.at("model.layers.1.mlp.up_proj.weight"));
             w.erase("model.layers.1.mlp.up_proj.weight");
             return w;
         }(),
         "LlamaModel: missing weight 'model.layers.1.mlp.up_proj.weight'; the weights have it as "
         "'model.language_model.layers.1.mlp.up_proj.weight', under 'model.language_model.' where the model reads "
         "'model.'"},
        // A tied checkpoint that saved its tensor as the head's.
        {"a tied Llama saved as its head", llama, without(llama_weights, "model.embed_tokens.weight"),
         "LlamaModel: missing weight 'model.embed_tokens.weight'; the weights have 'lm_head.weight': if the model "
         "ties its head to its embedding, pass that tensor as 'model.embed_tokens.weight' too"},
        {"a tied Gemma 4 saved as its head", gemma,
         [&] {
             // The embedding is stored only as lm_head.weight, as a tied checkpoint may save it,
             // so the hint suggests passing that tensor under the embedding's name as well.
             weight_list w = gemma_weights;
             w.emplace("lm_head.weight", w.at(root + "embed_tokens.weight"));
             return without(w, root + "embed_tokens.weight");
         }(),
         "Gemma4Model: missing weight \"model.language_model.embed_tokens.weight\"; the weights have "
         "\"lm_head.weight\": if the model ties its head to its embedding, pass that tensor as "
         "\"model.language_model.embed_tokens.weight\" too"},
        // Another family's weights, by the names only it has.
        {"Qwen2 weights for Qwen3", dense("qwen3"), as_list(testing::dense_weights(dense("qwen2"), at::kFloat, true)),
         "Qwen3Model: missing weight 'model.layers.0.self_attn.q_norm.weight'; the weights look like a Qwen2 "
         "model's: they have 'model.layers.0.self_attn.q_proj.bias'"},
        {"Qwen3 weights for Qwen2", dense("qwen2"), as_list(testing::dense_weights(dense("qwen3"), at::kFloat, true)),
         "Qwen2Model: missing weight 'model.layers.0.self_attn.q_proj.bias'; the weights look like a Qwen3 "
         "model's: they have 'model.layers.0.self_attn.q_norm.weight'"},
        {"Llama weights for Qwen2", dense("qwen2"), llama_weights,
         "Qwen2Model: missing weight 'model.layers.0.self_attn.q_proj.bias'; the weights look like a Llama model's"},
        {"Gemma 4 weights for Llama", llama, gemma_weights,
         "LlamaModel: missing weight 'model.embed_tokens.weight'; the weights look like a Gemma 4 model's: they "
         "have 'model.language_model.layers.0.layer_scalar'"},
        {"Llama weights for Gemma 4", gemma, llama_weights,
         "Gemma4Model: missing weight \"model.language_model.embed_tokens.weight\"; the weights look like a Llama "
         "model's"},
        // No hint.
        {"a weight of the family missing", llama, without(llama_weights, "model.layers.1.mlp.up_proj.weight"),
         "LlamaModel: missing weight 'model.layers.1.mlp.up_proj.weight'"},
        {"the name under a prefix holding no embedding", llama,
         [&] {
             // "model.vision_tower.norm.weight" ends in the missing name's suffix, but no
             // embedding sits under that prefix, so no prefix hint is given.
             weight_list w = without(llama_weights, "model.norm.weight");
             w.emplace("model.vision_tower.norm.weight", at::ones({64}));
             return w;
         }(),
         "LlamaModel: missing weight 'model.norm.weight'"},
        {"an empty dictionary", gemma, weight_list{},
         "Gemma4Model: missing weight \"model.language_model.embed_tokens.weight\""},
    };
    // Each case uses the default placement, since hints depend only on names.
    for (const hint_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.config, c.weights, test_placement()), c.message);
        // Every message, hint included, must stay under 300 characters.
        EXPECT_LT(c.message.size(), 300u);
    }
}

// The Gemma 4 counterpart of mistake: the same three parts over a gemma4_model_config.
struct gemma4_mistake {
    const char* what;
    std::function<void(gemma4_model_config&, weight_list&, weight_placement&)> spoil;
    std::optional<std::string> message;  // nullopt: accepted
};

// A sliding layer (two KV heads of 16 channels) and a full one (one KV head
// of 32), four query heads, hidden 32, 40 tokens, per-layer inputs of 8, and
// two of four experts (width 16) per token beside a dense width of 24.
TEST(ConstructionChecks, Gemma4) {
    // Every text weight of Gemma 4 lives under this root, while a separate head ("lm_head.weight")
    // and the multimodal parts do not.
    const std::string root = "model.language_model.";
    const auto name = [&](const std::string& n) { return root + n; };
    // As in the dense test, at() makes a row fail loudly if it names a weight the base set lacks.
    const auto set = [&](weight_list& w, const std::string& n, at::Tensor t) { w.at(name(n)) = std::move(t); };
    // Builds the expected message prefix with the rooted name in double quotes.
    const auto say = [&](const std::string& n, const std::string& rest) {
        return "Gemma4Model: \"" + name(n) + "\" " + rest;
    };
    // The expected sizes follow from the setup. The full layer's q_proj is 4 heads * 32 = 128 rows
    // against 4 * 16 = 64 on the sliding layer. The sliding v_proj is 2 * 16 = 32.
    // per_layer_model_projection is 2 layers * 8 = 16 rows. The experts' down_proj is [4 experts,
    // hidden 32, width 16]. gate_up_proj's middle size must be even, so 31 is refused.
    const gemma4_mistake mistakes[] = {
        // Weights of the wrong shape, sized by each layer's kind.
        {"a full layer's queries at the sliding size",
         [&](auto&, auto& w, auto&) { set(w, "layers.1.self_attn.q_proj.weight", at::zeros({64, 32})); },
         say("layers.1.self_attn.q_proj.weight", "is [64, 32], expected [128, 32]")},
        {"a sliding layer's values for one KV head",
         [&](auto&, auto& w, auto&) { set(w, "layers.0.self_attn.v_proj.weight", at::zeros({16, 32})); },
         say("layers.0.self_attn.v_proj.weight", "is [16, 32], expected [32, 32]")},
        {"an up projection of another width than the gate's",
         [&](auto&, auto& w, auto&) { set(w, "layers.0.mlp.up_proj.weight", at::zeros({25, 32})); },
         say("layers.0.mlp.up_proj.weight", "is [25, 32], expected [24, 32]")},
        {"a gate projection of one dimension",
         [&](auto&, auto& w, auto&) { set(w, "layers.1.mlp.gate_proj.weight", at::zeros({24})); },
         say("layers.1.mlp.gate_proj.weight", "is [24], expected [any, 32]")},
        {"each layer its own dense width",
         [&](auto&, auto& w, auto&) {
             set(w, "layers.1.mlp.gate_proj.weight", at::zeros({48, 32}));
             set(w, "layers.1.mlp.up_proj.weight", at::zeros({48, 32}));
             set(w, "layers.1.mlp.down_proj.weight", at::zeros({32, 48}));
         },
         std::nullopt},
        {"a layer scalar per row",
         [&](auto&, auto& w, auto&) { set(w, "layers.0.layer_scalar", at::ones({2, 32})); },
         say("layers.0.layer_scalar", "is [2, 32], expected a shape that broadcasts against [rows, 32]")},
        {"a layer scalar of another width",
         [&](auto&, auto& w, auto&) { set(w, "layers.0.layer_scalar", at::ones({16})); },
         say("layers.0.layer_scalar", "is [16], expected a shape that broadcasts against [rows, 32]")},
        {"layer scalars that broadcast",
         [&](auto&, auto& w, auto&) {
             set(w, "layers.0.layer_scalar", at::ones({32}));
             set(w, "layers.1.layer_scalar", at::ones({1, 1}));
         },
         std::nullopt},
        {"a 0-d layer scalar", [&](auto&, auto& w, auto&) { set(w, "layers.1.layer_scalar", at::ones({})); },
         std::nullopt},
        {"a layer scalar of more dimensions than rows and width",
         [&](auto&, auto& w, auto&) { set(w, "layers.1.layer_scalar", at::ones({1, 1, 1})); },
         say("layers.1.layer_scalar", "is [1, 1, 1], expected a shape that broadcasts against [rows, 32]")},
        {"an odd gate-up width",
         [&](auto&, auto& w, auto&) { set(w, "layers.0.experts.gate_up_proj", at::zeros({4, 31, 32})); },
         say("layers.0.experts.gate_up_proj", "is [4, 31, 32], expected [4, any even size, 32]")},
        {"a down projection of another expert width",
         [&](auto&, auto& w, auto&) { set(w, "layers.1.experts.down_proj", at::zeros({4, 32, 8})); },
         say("layers.1.experts.down_proj", "is [4, 32, 8], expected [4, 32, 16]")},
        {"a scale per expert for five experts",
         [&](auto&, auto& w, auto&) { set(w, "layers.0.router.per_expert_scale", at::ones({5})); },
         say("layers.0.router.per_expert_scale", "is [5], expected [4]")},
        {"per-layer inputs for another layer count",
         [&](auto&, auto& w, auto&) { set(w, "per_layer_model_projection.weight", at::zeros({24, 32})); },
         say("per_layer_model_projection.weight", "is [24, 32], expected [16, 32]")},
        {"a per-layer embedding short of the vocabulary",
         [&](auto&, auto& w, auto&) { set(w, "embed_tokens_per_layer.weight", at::zeros({39, 16})); },
         say("embed_tokens_per_layer.weight", "is [39, 16], expected [at least 40, 16]")},
        {"an embedding short of the vocabulary", [](auto& c, auto&, auto&) { c.vocab_size = 41; },
         say("embed_tokens.weight", "is [40, 32], expected [at least 41, 32]")},
        // Dtype and device.
        {"one bfloat16 key norm",
         [&](auto&, auto& w, auto&) {
             // Only one norm of one layer changes dtype, which shows that every weight's dtype is
             // checked, norms included.
             const std::string k_norm = "layers.1.self_attn.k_norm.weight";
             set(w, k_norm, w.at(name(k_norm)).to(at::kBFloat16));
         },
         say("layers.1.self_attn.k_norm.weight", "is torch.bfloat16, expected torch.float32, the KV dtype")},
        {"a final norm on another device",
         [&](auto&, auto& w, auto&) { set(w, "norm.weight", at::empty({32}, at::device(at::kMeta))); },
         say("norm.weight", "is on meta, expected cpu, the engine's device")},
        // The configuration's own consistency.
        {"hidden_size 0", [](auto& c, auto&, auto&) { c.hidden_size = 0; },
         "Gemma4Model: hidden_size must be at least 1, not 0"},
        {"vocab_size -1", [](auto& c, auto&, auto&) { c.vocab_size = -1; },
         "Gemma4Model: vocab_size must be at least 1, not -1"},
        {"global_head_dim 0", [](auto& c, auto&, auto&) { c.global_head_dim = 0; },
         "Gemma4Model: global_head_dim must be at least 1, not 0"},
        {"four query heads over three full KV heads", [](auto& c, auto&, auto&) { c.global_n_kv_heads = 3; },
         "Gemma4Model: n_heads 4 is not a multiple of global_n_kv_heads 3"},
        {"four query heads over three sliding KV heads", [](auto& c, auto&, auto&) { c.n_kv_heads = 3; },
         "Gemma4Model: n_heads 4 is not a multiple of n_kv_heads 3"},
        {"a sliding theta of NaN", [](auto& c, auto&, auto&) { c.sliding_rope.theta = nan; },
         "Gemma4Model: sliding_rope.theta must be finite and positive, not nan"},
        {"a full rotary factor of 0", [](auto& c, auto&, auto&) { c.full_rope.partial_rotary_factor = 0; },
         "Gemma4Model: full_rope.partial_rotary_factor must lie in (0, 1], not 0"},
        {"rms_norm_eps NaN", [](auto& c, auto&, auto&) { c.rms_norm_eps = nan; },
         "Gemma4Model: rms_norm_eps must be finite and not negative, not nan"},
        {"a logit cap of 0", [](auto& c, auto&, auto&) { c.final_logit_softcapping = 0.0; },
         "Gemma4Model: final_logit_softcapping must be finite and positive, not 0"},
        {"a logit cap of 30", [](auto& c, auto&, auto&) { c.final_logit_softcapping = 30.0; }, std::nullopt},
        {"hidden_size_per_layer_input -1", [](auto& c, auto&, auto&) { c.hidden_size_per_layer_input = -1; },
         "Gemma4Model: hidden_size_per_layer_input must be at least 0, not -1"},
        // An untied head: the vocabulary's rows, each as wide as the model.
        {"its own head", [&](auto&, auto& w, auto&) { w.emplace("lm_head.weight", at::zeros({40, 32})); },
         std::nullopt},
        {"a head short of the embedding",
         [&](auto&, auto& w, auto&) { w.emplace("lm_head.weight", at::zeros({39, 32})); },
         "Gemma4Model: \"lm_head.weight\" is [39, 32], expected [40, 32]"},
        // Weights the model would not read: those no Gemma 4 model has, then
        // those a field of the configuration leaves out, naming the field.
        {"a query bias",
         [&](auto&, auto& w, auto&) { w.emplace(name("layers.0.self_attn.q_proj.bias"), at::zeros({64})); },
         "Gemma4Model: Gemma 4 models have no weight \"" + name("layers.0.self_attn.q_proj.bias") + "\""},
        {"a misspelt head", [&](auto&, auto& w, auto&) { w.emplace("lm_head_weight", at::zeros({40, 32})); },
         "Gemma4Model: Gemma 4 models have no weight \"lm_head_weight\""},
        {"a layer past the last",
         [&](auto&, auto& w, auto&) { w.emplace(name("layers.2.layer_scalar"), at::ones({1})); },
         "Gemma4Model: Gemma 4 models have no weight \"" + name("layers.2.layer_scalar") + "\""},
        {"the vision and audio parts of a multimodal checkpoint",
         [&](auto&, auto& w, auto&) {
             // Names outside the language model's root, under the vision and audio towers and
             // their embedders, are accepted whatever their shape.
             for (const char* part : {"model.vision_tower.patch_embedder.weight", "model.audio_tower.conv.weight",
                                      "model.embed_vision.embedding_projection.weight",
                                      "model.embed_audio.embedding_projection.weight"})
                 w.emplace(part, at::zeros({4}));
         },
         std::nullopt},
        {"experts with enable_moe_block off", [](auto& c, auto&, auto&) { c.enable_moe_block = false; },
         "Gemma4Model: with enable_moe_block False, the model has no weights \"" + name("layers.0.experts.down_proj") +
             "\", \"" + name("layers.0.experts.gate_up_proj") + "\", \"" +
             name("layers.0.post_feedforward_layernorm_1.weight") + "\" and 13 more"},
        {"per-layer inputs with hidden_size_per_layer_input 0",
         [](auto& c, auto&, auto&) { c.hidden_size_per_layer_input = 0; },
         "Gemma4Model: with hidden_size_per_layer_input 0, the model has no weights \"" +
             name("embed_tokens_per_layer.weight") + "\", \"" + name("layers.0.per_layer_input_gate.weight") +
             "\", \"" + name("layers.0.per_layer_projection.weight") + "\" and 6 more"},
        {"values on a K=V layer", [](auto& c, auto&, auto&) { c.attention_k_eq_v = true; },
         "Gemma4Model: with attention_k_eq_v True, the model has no weight \"" +
             name("layers.1.self_attn.v_proj.weight") + "\""},
        {"keys and values on a KV-shared layer",
         [&](auto& c, auto& w, auto&) {
             // Weights are generated while both layers have the same kind and no layer shares KV.
             // Setting num_kv_shared_layers after generation makes layer 1's k_norm, k_proj and
             // v_proj the extra weights.
             c.layer_types = {F, F};
             w = as_list(testing::make_gemma4_weights(c));
             c.num_kv_shared_layers = 1;
         },
         "Gemma4Model: with num_kv_shared_layers 1, the model has no weights \"" +
             name("layers.1.self_attn.k_norm.weight") + "\", \"" + name("layers.1.self_attn.k_proj.weight") +
             "\", \"" + name("layers.1.self_attn.v_proj.weight") + "\""},
        {"an unknown name before those the configuration leaves out",
         [&](auto& c, auto& w, auto&) {
             // Turning the experts off would make sixteen weights extra, but the unknown norm.bias
             // is reported before any of them.
             c.enable_moe_block = false;
             w.emplace(name("norm.bias"), at::zeros({32}));
         },
         "Gemma4Model: Gemma 4 models have no weight \"" + name("norm.bias") + "\""},
    };
    // Each row starts from a fresh configuration whose per-layer inputs, experts and top-k are set
    // before the weights are made, so the base weights include the expert and per-layer tensors
    // that several rows spoil or leave out.
    for (const gemma4_mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        gemma4_model_config config;
        static_cast<gemma4_config&>(config) = testing::tiny_gemma4({S, F});
        config.hidden_size_per_layer_input = 8;
        config.enable_moe_block = true;
        config.top_k_experts = 2;
        // The weights are generated after the fields above are set; generating them earlier would
        // leave out the expert and per-layer tensors.
        weight_list weights = as_list(testing::make_gemma4_weights(config));
        weight_placement placement = test_placement();
        m.spoil(config, weights, placement);
        EXPECT_EQ(refusal(config, weights, placement), m.message);
    }
}

// Where only full layers exist, the sliding layers' fields are not read.
TEST(ConstructionChecks, Gemma4SlidingFieldsOnlyWithSlidingLayers) {
    // Both layers are given the same kind, so the model has no layer that reads n_kv_heads or
    // sliding_rope.
    gemma4_model_config config;
    static_cast<gemma4_config&>(config) = testing::tiny_gemma4({F, F});
    // 3 does not divide the 4 query heads, and NaN is no valid theta; both are accepted here only
    // because no layer reads them.
    config.n_kv_heads = 3;
    config.sliding_rope.theta = nan;
    EXPECT_EQ(refusal(config, as_list(testing::make_gemma4_weights(config)), test_placement()), std::nullopt);
}

}  // namespace
}  // namespace vantorel
