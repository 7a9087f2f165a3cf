/*
 * Llama lists its per-layer checkpoint tensors, each with the member it fills and its expected
 * shape in the dense dimensions. The constructor hands this table and the dimensions to DenseModel
 * under the name "LlamaModel". The table has no bias and no per-head norm entries.
 */
#include "model/llama.h"

#include <utility>

namespace vantorel {
namespace {

using L = dense_layer_weights;
using D = dense_dim;
// The entries are checked in this order, which sets which missing weight is reported first. Shapes
// run [out, in], e.g. q_proj is [q_width, hidden] and o_proj is [hidden, q_width].
constexpr layer_weight kLayerWeights[] = {
    {"input_layernorm.weight", &L::input_layernorm, {D::hidden}},
    {"post_attention_layernorm.weight", &L::post_attention_layernorm, {D::hidden}},
    {"self_attn.q_proj.weight", &L::q_proj, {D::q_width, D::hidden}},
    {"self_attn.k_proj.weight", &L::k_proj, {D::kv_width, D::hidden}},
    {"self_attn.v_proj.weight", &L::v_proj, {D::kv_width, D::hidden}},
    {"self_attn.o_proj.weight", &L::o_proj, {D::hidden, D::q_width}},
    {"mlp.gate_proj.weight", &L::gate_proj, {D::intermediate, D::hidden}},
    {"mlp.up_proj.weight", &L::up_proj, {D::intermediate, D::hidden}},
    {"mlp.down_proj.weight", &L::down_proj, {D::hidden, D::intermediate}},
};

}  // namespace

LlamaModel::LlamaModel(std::int64_t n_layers, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                       std::int64_t hidden, std::int64_t intermediate, std::int64_t vocab_size,
                       rope_parameters rope, double rms_eps, weight_map weights,
                       const weight_placement& placement)
    : DenseModel("LlamaModel", kLayerWeights, n_layers, n_heads, n_kv_heads, head_dim, hidden, intermediate,
                 vocab_size, rope, rms_eps, std::move(weights), placement) {}

}  // namespace vantorel
