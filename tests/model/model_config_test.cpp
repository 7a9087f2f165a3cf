// The configuration records: a default-constructed record holds zeros and
// empty lists, even over storage that held garbage.
#include "model/model_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

namespace vantorel {
namespace {

// Default-initialises a T over storage filled with 0xAB bytes, so a field
// without an initialiser shows up as garbage instead of a lucky zero.
template <class T>
struct over_garbage {
    alignas(T) unsigned char storage[sizeof(T)];
    T* value;
    over_garbage() {
        std::memset(storage, 0xAB, sizeof storage);
        value = new (storage) T;
    }
    ~over_garbage() { std::destroy_at(value); }
};

TEST(ModelConfig, DefaultsAreZeroAndEmpty) {
    over_garbage<model_config> g;
    const model_config& c = *g.value;
    EXPECT_TRUE(c.architecture.empty());
    EXPECT_EQ(c.n_layers, 0);
    EXPECT_EQ(c.n_heads, 0);
    EXPECT_EQ(c.n_kv_heads, 0);
    EXPECT_EQ(c.head_dim, 0);
    EXPECT_EQ(c.hidden, 0);
    EXPECT_EQ(c.intermediate, 0);
    EXPECT_EQ(c.vocab_size, 0);
    EXPECT_EQ(c.rope.theta, 0.0);
    EXPECT_EQ(c.rope.partial_rotary_factor, 1.0);
    EXPECT_FALSE(c.rope.llama3_scaling);
    EXPECT_EQ(c.rms_eps, 0.0);
    EXPECT_TRUE(c.relevance_layers.empty());
}

TEST(ModelConfig, Gemma4DefaultsAreZeroAndEmpty) {
    over_garbage<gemma4_model_config> g;
    const gemma4_model_config& c = *g.value;
    EXPECT_EQ(c.vocab_size, 0);
    EXPECT_EQ(c.hidden_size, 0);
    EXPECT_EQ(c.n_heads, 0);
    EXPECT_EQ(c.n_kv_heads, 0);
    EXPECT_EQ(c.head_dim, 0);
    EXPECT_EQ(c.global_n_kv_heads, 0);
    EXPECT_EQ(c.global_head_dim, 0);
    EXPECT_FALSE(c.attention_k_eq_v);
    EXPECT_TRUE(c.layer_types.empty());
    EXPECT_EQ(c.sliding_window, 0);
    EXPECT_EQ(c.sliding_rope.theta, 0.0);
    EXPECT_EQ(c.full_rope.theta, 0.0);
    EXPECT_EQ(c.sliding_rope.partial_rotary_factor, 1.0);
    EXPECT_EQ(c.rms_norm_eps, 0.0);
    EXPECT_FALSE(c.final_logit_softcapping);
    EXPECT_EQ(c.num_kv_shared_layers, 0);
    EXPECT_EQ(c.hidden_size_per_layer_input, 0);
    EXPECT_FALSE(c.enable_moe_block);
    EXPECT_EQ(c.top_k_experts, 0);
    EXPECT_TRUE(c.relevance_layers.empty());
}

// The Python side names layer types by these values.
TEST(ModelConfig, LayerTypeValues) {
    static_assert(sizeof(gemma4_layer_type) == sizeof(int));
    EXPECT_EQ(static_cast<int>(gemma4_layer_type::sliding_attention), 0);
    EXPECT_EQ(static_cast<int>(gemma4_layer_type::full_attention), 1);
}

}  // namespace
}  // namespace vantorel
