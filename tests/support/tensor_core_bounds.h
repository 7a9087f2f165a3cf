#pragma once
// Error bounds for the tensor-core attention kernels against the float64
// reference: how far a correct kernel's output, log-sum-exp and mass may lie
// from the reference on a GPU, derived from the roundings the kernels make,
// never from observed errors:
// - each m16n8k16 accumulates in float, 2^-20 (sum |a b| + |c|) per multiply;
// - the prepared keys are rounded to T from float arithmetic, so where the
//   exact value lies within the rotation's float error of a rounding midpoint
//   the kernel may hold the neighbouring value of T;
// - the probabilities are rounded to T before P V, the output is rounded to T;
// - the fast exponentials, logarithms and powers, 2^-21 relative or absolute.
// An error in the logits moves each probability by that error relatively, so
// a logit bound delta gives sum_t pi_t delta_t (|v_t| + |o|) on the output
// and sum_t pi_t delta_t on the log-sum-exp (first order; a margin of 1/4
// covers the rest).
#include "reference_attention.h"

#include <ATen/core/Tensor.h>

namespace vantorel::testing {

struct tensor_core_bounds {
    at::Tensor out;   // float64 [total_q, n_q_heads, head_dim]
    at::Tensor lse;   // float64 [total_q, n_q_heads]
    at::Tensor mass;  // float64 [total_view_pages, page_size, n_q_heads]; empty without mass
};

// Bounds for a kernel of element type `dtype` with `block_keys` keys per
// block of its online softmax, over the call that `args` describes (its
// key_dtype is ignored: the keys are taken rounded to dtype) whose reference
// result is `ref`.
tensor_core_bounds tensor_core_error_bounds(const reference_attention_args& args,
                                            const reference_attention_result& ref, c10::ScalarType dtype,
                                            std::int64_t block_keys);

}  // namespace vantorel::testing
