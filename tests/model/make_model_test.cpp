// make_model: the class each configuration names, with the configuration's
// relevance layers in place of the model's default, over the very tensors of
// the weight map; unknown architectures and the models' own errors.
#include "model/make_model.h"

#include "dense_support.h"
#include "format.h"
#include "gemma4_weights.h"
#include "kernel_checks.h"
#include "model/gemma4.h"
#include "model/llama.h"
#include "model/qwen2.h"
#include "model/qwen3.h"
#include "paged_fixture.h"
#include "reference_gemma4.h"
#include "reference_model.h"
#include "test_placement.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>

namespace vantorel {
namespace {

using testing::paged_fixture;
using weight_list = std::unordered_map<std::string, at::Tensor>;
using any_config = std::variant<model_config, gemma4_model_config>;

using testing::F;
using testing::S;

using testing::plain_rope;

// Copies the entries into an unordered_map; the at::Tensor handles share storage with the dict's,
// which the sharing test relies on.
weight_list as_map(const weight_map& dict) {
    weight_list map;
    for (const auto& entry : dict) map.emplace(entry.key(), entry.value());
    return map;
}

model_config dense(const char* architecture, std::vector<std::int64_t> relevance) {
    model_config c = testing::tiny_dense(architecture, plain_rope);
    c.relevance_layers = std::move(relevance);
    return c;
}

// Per-layer inputs, two experts of four per token and K=V full layers, the
// last layer sharing the KV of layer 1.
gemma4_model_config gemma(std::vector<std::int64_t> relevance) {
    gemma4_model_config c;
    // Assigns only the gemma4_config base: four layers, sliding, full, sliding, full, with one
    // shared.
    static_cast<gemma4_config&>(c) = testing::tiny_gemma4({S, F, S, F}, 1);
    c.hidden_size_per_layer_input = 8;
    c.enable_moe_block = true;
    c.top_k_experts = 2;
    c.attention_k_eq_v = true;
    c.relevance_layers = std::move(relevance);
    return c;
}

// Every family through the factory, checked against its reference with the
// page mass of exactly the configured relevance layers (each model's default
// set differs from the configured one).
TEST(MakeModel, BuildsTheFamilyWithTheConfiguredRelevanceLayers) {
    struct family_case {
        any_config config;
        const std::type_info& type;
    };
    const family_case cases[] = {
        {dense("llama", {0}), typeid(LlamaModel)},
        {dense("qwen2", {0}), typeid(Qwen2Model)},
        {dense("qwen3", {0}), typeid(Qwen3Model)},
        {dense("llama", {}), typeid(LlamaModel)},
        {gemma({1}), typeid(Gemma4Model)},
        {gemma({}), typeid(Gemma4Model)},
    };
    for (const family_case& k : cases) {
        const auto* d = std::get_if<model_config>(&k.config);
        const auto* g = std::get_if<gemma4_model_config>(&k.config);
        // Exactly one of d and g is non-null, since the variant holds one of the two
        // configurations.
        const std::vector<std::int64_t>& relevance = d ? d->relevance_layers : g->relevance_layers;
        SCOPED_TRACE(std::string(d ? d->architecture : "gemma4") + " relevance " + fmt::format("{}", relevance));
        // Dense families use a tied head; Gemma uses the default sizes of four experts of width
        // 16.
        const weight_map weights = d ? testing::dense_weights(*d, at::kFloat, false) : testing::make_gemma4_weights(*g);

        const std::unique_ptr<Model> model = make_model(k.config, as_map(weights), testing::test_placement());
        ASSERT_TRUE(model);
        const Model& m = *model;
        // typeid of the dereferenced reference gives the dynamic class make_model built.
        EXPECT_EQ(typeid(m), k.type);

        paged_fixture fixture(model->kv_layers(), testing::three_step_schedule(),
                              {.vocab_size = d ? d->vocab_size : g->vocab_size, .decays = {0.25f, 0.5f, 1.0f}});
        if (d) {
            // The architecture string picks the matching reference; anything other than qwen2 or
            // qwen3 gets the Llama reference.
            const testing::reference_model reference = d->architecture == "qwen2"   ? testing::qwen2_reference(*d, weights)
                                                       : d->architecture == "qwen3" ? testing::qwen3_reference(*d, weights)
                                                                                    : testing::llama_reference(*d, weights);
            testing::expect_float32_match(fixture.run(*model, reference, relevance));
        } else {
            const testing::gemma4_reference reference = testing::make_gemma4_reference(*g, weights);
            // The Gemma reference is supplied as two lambdas, and page mass is taken over exactly
            // the configured relevance layers.
            testing::expect_float32_match(fixture.run(
                *model, paged_fixture::reference_fns{
                            .pass = [&](std::span<const std::int64_t> tokens) { return run_reference(reference, tokens); },
                            .page_mass =
                                [&](const testing::reference_pass& pass, std::int64_t first_row, std::int64_t rows,
                                    double decay, std::int64_t page_size, std::int64_t view_pages) {
                                    return reference_page_mass(reference, pass, relevance, first_row, rows, decay,
                                                               page_size, view_pages);
                                },
                        }));
        }
    }
}

// Two models from one map hold its tensors themselves: an embedding zeroed in
// place afterwards zeroes both models' logits.
TEST(MakeModel, ModelsShareTheMapsTensors) {
    const model_config llama = dense("llama", {});
    const gemma4_model_config gemma4 = gemma({});
    const std::pair<any_config, weight_list> families[] = {
        {llama, as_map(testing::dense_weights(llama, at::kFloat, false))},
        {gemma4, as_map(testing::make_gemma4_weights(gemma4))},
    };
    for (const auto& [config, weights] : families) {
        const std::unique_ptr<Model> first = make_model(config, weights, testing::test_placement());
        const std::unique_ptr<Model> second = make_model(config, weights, testing::test_placement());
        // zero_ writes into the shared storage even through the const map, so any model holding
        // these tensors sees zeros.
        for (const auto& [name, tensor] : weights)
            if (name.ends_with("embed_tokens.weight")) tensor.zero_();
        for (const auto& model : {first.get(), second.get()}) {
            paged_fixture fixture(model->kv_layers(), {{.prefill = {{0, 3}}}}, {.vocab_size = 40});
            const StepLogits logits = model->forward(fixture.batch({.prefill = {{0, 3}}}), fixture.pools());
            ASSERT_TRUE(logits.prefill);
            // A zero embedding must give logits that are exactly zero, not merely small.
            EXPECT_EQ(logits.prefill->abs().max().item<double>(), 0.0);
        }
    }
}

TEST(MakeModel, UnknownArchitecturesAreQuoted) {
    const model_config llama = dense("llama", {});
    const weight_list weights = as_map(testing::dense_weights(llama, at::kFloat, false));
    struct unknown_case {
        std::string architecture;
        std::string message;
    };
    // Matching is exact: case, trailing spaces and the empty string are all refused. The message
    // escapes tabs, quotes and backslashes, so the tab becomes \t, a quote \" and a backslash \\.
    const unknown_case cases[] = {
        {"Llama", "unknown architecture \"Llama\""},
        {"QWEN2", "unknown architecture \"QWEN2\""},
        {"", "unknown architecture \"\""},
        {"llama ", "unknown architecture \"llama \""},
        {"qwen\t\"3\"\\", "unknown architecture \"qwen\\t\\\"3\\\"\\\\\""},
    };
    for (const unknown_case& k : cases) {
        model_config c = llama;
        c.architecture = k.architecture;
        testing::expect_message<std::invalid_argument>(
            [&] { make_model(c, weights, testing::test_placement()); }, k.message);
    }
}

TEST(MakeModel, TheModelsErrorsPropagate) {
    model_config llama = dense("llama", {});
    weight_list weights = as_map(testing::dense_weights(llama, at::kFloat, false));
    // The model constructor's error passes through make_model with its text unchanged.
    weights.erase("model.layers.1.mlp.up_proj.weight");
    testing::expect_message<std::invalid_argument>([&] { make_model(llama, weights, testing::test_placement()); },
                            "LlamaModel: missing weight 'model.layers.1.mlp.up_proj.weight'");

    // Layer 3 is full attention but layer 0 is sliding, so the error names layer 0 even though it
    // is listed second.
    const gemma4_model_config gemma4 = gemma({3, 0});
    const weight_list gemma_weights = as_map(testing::make_gemma4_weights(gemma4));
    testing::expect_message<std::invalid_argument>(
        [&] { make_model(gemma4, gemma_weights, testing::test_placement()); },
                                                   "Gemma4Model: layer 0 is not a full-attention layer");
    gemma4_model_config shared_all = gemma4;
    // Sharing all 4 layers leaves keeping at 0, which the model refuses.
    shared_all.num_kv_shared_layers = 4;
    testing::expect_message<std::invalid_argument>(
        [&] { make_model(shared_all, gemma_weights, testing::test_placement()); },
        "Gemma4Model: num_kv_shared_layers must leave a layer keeping KV");
}

}  // namespace
}  // namespace vantorel
