#pragma once
// Checks of decode calls on the tensor-core path, over calls built by
// attn_call: runs that each start from the call's own mass and log-sum-exp
// contents, NaN in the slots no query sees, results against the float64
// reference within the arithmetic's error bounds, and the kernels queued.
#include "attn_call.h"

#include <ATen/core/Tensor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vantorel::testing {

std::string describe(const attn_shape& s);

// NaN in every slot of a page that a kernel visits but no row sees: past
// each sequence's context in its last page, and before its first visible
// slot in that slot's page.
void poison_unseen_slots(attn_call& c);

struct decode_outputs {
    at::Tensor out;
    at::Tensor lse;   // undefined when the call captures none
    at::Tensor mass;  // the call's mass contents plus what the run added; undefined without mass
};

// Runs the call on copies of its mass and log-sum-exp tensors.
decode_outputs run_fresh(const attn_call& c, std::int64_t num_splits);

// Out, log-sum-exp and mass against the reference, within the tensor-core
// kernels' error bounds. Mass entries no visible slot reaches must keep their
// contents exactly.
::testing::AssertionResult matches_reference(const attn_call& c, const decode_outputs& got);

// The kernels launched since the last reset of the launch trace.
struct launched {
    std::string name;
    unsigned blocks;
    friend bool operator==(const launched&, const launched&) = default;
};
std::vector<launched> launches_since_reset();
void PrintTo(const launched& l, std::ostream* os);

}  // namespace vantorel::testing
