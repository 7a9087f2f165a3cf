#pragma once
// Float64 paged attention written from the attention conventions with plain
// PyTorch operators, to check the attention kernels against. It reads keys
// and values through the page tables from pools laid out as the KV cache lays
// them out, rotates stored keys by the position their view slot maps to, and
// gives the output, the log-sum-exp and the attention mass of every row.
#include "kernels/rope_parameters.h"

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantorel::testing {

// An integer tensor's values on the host, as int64.
inline at::Tensor host_int64(const at::Tensor& t) { return t.to(at::kCPU).to(at::kLong).contiguous(); }

// Key and value pools over one buffer of lines, as the cache lays them out:
// per line, per KV head, a [page_size, head_dim] block of keys and then one of
// values (k_eq_v: keys only, and v is k). Filled with normal random values.
struct line_pools {
    at::Tensor buffer{};  // 1-D, all lines
    at::Tensor k{};       // [num_pages, page_size, n_kv_heads, head_dim], strided
    at::Tensor v{};
};
line_pools make_line_pools(std::int64_t num_pages, std::int64_t page_size, std::int64_t n_kv_heads,
                           std::int64_t head_dim, c10::ScalarType dtype, bool k_eq_v = false,
                           std::uint64_t seed = 1);

// Per-pair rotation frequencies f_i in radians per position, from the rotary
// parameters' definition (pair i is channels i and i + head_dim / 2).
std::vector<long double> reference_rope_frequencies(const rope_parameters& rope, std::int64_t head_dim);

// The rotary position at which the stored key of view slot t is rotated under
// the layout triple (a, b, c).
std::int64_t reference_rope_position(std::array<std::int64_t, 3> layout, std::int64_t t);

// keys [n, heads, head_dim] rotated, in float64, pair i of row r by
// f_i * positions[r]; each channel first multiplied by `weight` when given.
at::Tensor reference_rotate_keys(const at::Tensor& keys, const std::vector<std::int64_t>& positions,
                                 const rope_parameters& rope, const std::optional<at::Tensor>& weight = {});

struct reference_attention_args {
    at::Tensor q{};                          // [total_q, n_q_heads, head_dim], already rotated
    at::Tensor k_pool{};                     // [num_pages, page_size, n_kv_heads, head_dim], unrotated
    at::Tensor v_pool{};
    at::Tensor page_tables{};                // int32 [num_seqs, max_pages]
    std::optional<at::Tensor> cu_seqlens_q{};  // absent: one row per sequence
    at::Tensor seqlens_k{};                  // int32 [num_seqs]
    at::Tensor rope_layout{};                // int32 [num_seqs, 3]
    rope_parameters rope{};
    double scale = 1;
    std::int64_t sliding_window = 0;       // 0: none
    std::optional<at::Tensor> k_norm_weight{};
    // Mass: the view-page rows of each sequence, its decay and the weight base.
    std::optional<at::Tensor> cu_view_pages{};
    std::optional<at::Tensor> attention_mass_decay{};
    std::int64_t total_view_pages = 0;
    double mass_base = 0;
    // Round the prepared (weighted, rotated) keys to this type, as the kernels
    // do before the dot product; absent: keep them in float64.
    std::optional<c10::ScalarType> key_dtype{};
};

struct reference_attention_result {
    at::Tensor out{};   // float64 [total_q, n_q_heads, head_dim]
    at::Tensor lse{};   // float64 [total_q, n_q_heads]
    at::Tensor mass{};  // float64 [total_view_pages, page_size, n_q_heads]: what the call adds; empty without mass
};

reference_attention_result reference_attention(const reference_attention_args& args);

// What the rows of one sequence see. Row i stands at view position pos[i]
// and sees the slots [first[i], pos[i]]: causal, and with a window w the last
// w up to its own. Only the slots from lo on, the first any row sees, are
// read: table entries before the window may name no page at all.
struct reference_rows {
    std::int64_t q_start = 0;
    std::int64_t q_count = 0;
    std::int64_t ctx = 0;
    std::vector<std::int64_t> pos{}, first{};
    std::int64_t lo = 0;
    at::Tensor pages{}, slots{};         // int64 [ctx - lo]: where slot lo + j lies
    std::vector<std::int64_t> rotary{};  // the position its key is rotated by
    at::Tensor visible{};                // bool [q_count, ctx - lo]

    // Row i's mass weight: decay (1 - decay)^(q_count - 1 - i) times its base,
    // mass_base or the number of slots it sees. float64 [q_count].
    at::Tensor mass_weights(double decay, double mass_base) const;
};

// The rows of every sequence of the call, in order.
std::vector<reference_rows> reference_sequences(const reference_attention_args& args);

}  // namespace vantorel::testing
