#pragma once
// What the dense models' tests share: tiny Llama, Qwen2 and Qwen3
// configurations, random weight dictionaries for them, and the check of a
// float32 run against the reference.
#include "kernel_checks.h"
#include "kernels/rope_parameters.h"
#include "model/model_config.h"
#include "model/weights.h"
#include "paged_fixture.h"
#include "test_placement.h"

#include <c10/core/ScalarType.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel::testing {

inline const rope_parameters plain_rope{.theta = 10000.0};
// A short original context, so that with positions below 30 one pair keeps
// its frequency, one is blended and the rest are divided by the factor.
inline const rope_parameters llama3_rope{
    .theta = 10000.0,
    .llama3_scaling = llama3_rope_scaling{.factor = 8, .low_freq_factor = 1, .high_freq_factor = 4,
                                          .original_max_position_embeddings = 32},
};

// Four query heads over two KV heads, hidden 64, intermediate 96, 80 tokens.
model_config tiny_dense(std::string architecture, const rope_parameters& rope, std::int64_t n_layers = 2,
                        std::int64_t head_dim = 16);

// Random weights scaled so that activations stay near 1 and attention is far
// from uniform: a wrong position or head shows in the logits. By the
// configuration's architecture, each layer also gets sizeable biases on its
// q, k and v projections ("qwen2") or per-head q and k norms with weights
// far from 1 ("qwen3").
weight_map dense_weights(const model_config& c, c10::ScalarType dtype, bool own_head, std::uint64_t seed = 7);

template <class M>
std::unique_ptr<M> make_dense(const model_config& c, const weight_map& weights) {
    return std::make_unique<M>(c.n_layers, c.n_heads, c.n_kv_heads, c.head_dim, c.hidden, c.intermediate,
                               c.vocab_size, c.rope, c.rms_eps, weights, placement_of(weights));
}

// Weights dropped from a complete dictionary, and the one construction names:
// the first missing in construction order.
struct missing_weight_case {
    std::vector<std::string> dropped;
    std::string named;
    std::string hint = {};  // what the weights hold instead, when it says
};

// Every case, and an empty dictionary (naming the embedding), fail M's
// construction with "<name>: missing weight '<named>'".
template <class M>
void expect_first_missing_weight(const std::string& name, const model_config& c, const weight_map& all,
                                 std::initializer_list<missing_weight_case> cases) {
    for (const missing_weight_case& k : cases) {
        SCOPED_TRACE(k.named);
        weight_map w = all.copy();
        for (const std::string& dropped : k.dropped) ASSERT_EQ(w.erase(dropped), 1u) << dropped;
        expect_message<std::invalid_argument>([&] { make_dense<M>(c, w); },
                                              name + ": missing weight '" + k.named + "'" + k.hint);
    }
    expect_message<std::invalid_argument>([&] { make_dense<M>(c, weight_map()); },
                                          name + ": missing weight 'model.embed_tokens.weight'");
}

// The three steps of three_step_schedule matched the reference within float32
// rounding: the groups, logits, pools, page mass and, when asked, captures.
void expect_float32_match(const std::vector<step_check>& checks);

}  // namespace vantorel::testing
