#pragma once
// One paged attention call built from a short description, with everything
// needed to check it: pools laid out as the cache lays them out (or with
// padding between token rows and between lines), page tables
// over shuffled lines, table entries that no visible slot may reach pointing
// at a line of NaNs, NaN in the slots past each context, and mass rows with
// unowned rows between the sequences, all filled with a sentinel.
#include "kernels/paged_common.h"
#include "kernels/rope_parameters.h"

#include "reference_attention.h"

#include <ATen/core/Tensor.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantorel::testing {

// What every mass entry holds before a call.
inline constexpr float kMassSentinel = 0.25f;

struct attn_shape {
    bool decode = false;
    c10::ScalarType dtype = c10::ScalarType::Float;
    std::int64_t page_size = 16;
    std::int64_t head_dim = 64;  // pool rows are padded to 16 bytes when head_dim needs it
    std::int64_t n_q_heads = 4;
    std::int64_t n_kv_heads = 2;
    std::vector<std::int32_t> q_counts{};  // rows per sequence; decode: one each, whatever this says
    std::vector<std::int32_t> seqlens_k{};
    std::vector<std::array<std::int32_t, 3>> layouts{};  // per sequence; empty: (0, 0, -1) for all
    std::int64_t sliding_window = 0;                     // 0: none
    std::optional<std::int64_t> max_pages{};  // table columns; absent: one more than the longest context needs
    bool k_norm_weight = false;
    bool k_eq_v = false;
    bool padded_pools = false;  // NaN in 16 bytes after every token row and after every line
    bool lse_capture = true;
    bool mass = true;
    // Sequence 0's rows of mass start two pages late, too few for its view:
    // it breaks seq_mass and must add no mass anywhere.
    bool first_breaks_seq_mass = false;
    std::vector<float> decay{};  // per sequence; empty: 0.5 for all
    double mass_base = 0;
    rope_parameters rope{.theta = 10000.0, .partial_rotary_factor = 1.0, .llama3_scaling = std::nullopt};
    std::uint64_t seed = 1;
};

struct attn_call {
    attn_shape shape;
    line_pools pools;
    at::Tensor q, page_tables, seqlens_k, rope_layout;
    std::optional<at::Tensor> cu_seqlens_q;  // absent in a decode call
    double scale = 1;
    std::optional<at::Tensor> k_norm_weight, mass, cu_view_pages, attention_mass_decay, lse_capture;
    at::Tensor reached;  // bool, shaped like mass: the entries some row's visible slots reach

    explicit attn_call(const attn_shape& shape);

    // Through attn_prefill_cuda or attn_decode_cuda (with num_splits).
    at::Tensor run(std::int64_t num_splits = 0) const;
    // The validated batch, as the entry point builds it.
    attn::PagedAttnBatch batch() const;
    // The float64 reference of the same call; keys rounded to the call's dtype.
    reference_attention_result reference() const;
    reference_attention_args reference_args() const;
};

// Error bounds of the float arithmetic of one call, from its sizes: with
// normal q, k, v and a key-norm weight w <= 1.5, sum |q k| over a key is at
// most about head_dim w^2, and a float sum of head_dim products errs by at
// most head_dim 2^-24 of that (the rotation adds a few ulps of each channel);
// the output, a convex combination of values |v| < 5, moves by at most twice
// the logit error times 5, plus the float sum over the visible slots. The
// half types add the rounding of the output and, where float and float64
// round a rotated key to opposite sides, one ulp of that key channel.
struct attn_bounds {
    double logit;
    double out_abs;
    double out_rel;
    double lse_abs;
    double mass_rel;
    double mass_abs;
};
attn_bounds bounds_of(const attn_shape& shape);

// |got - want| <= abs + rel |want| everywhere (both compared in float64),
// naming the worst entry otherwise.
::testing::AssertionResult all_near(const at::Tensor& got, const at::Tensor& want, double abs, double rel);

}  // namespace vantorel::testing
