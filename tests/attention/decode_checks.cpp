/*
 * Helpers for decode tests. Before a run, poison_unseen_slots fills with NaN the KV slots that a
 * kernel may load but no query may see, so a leak shows up as NaN. run_fresh then runs the call on
 * clones of its mass and log-sum-exp tensors, leaving the call's own mass at its starting
 * contents. matches_reference needs those starting contents to subtract from the new total before
 * comparing the run against the float64 reference within tensor-core error bounds.
 * launches_since_reset lists the kernels and their block counts from the launch trace.
 */
#include "decode_checks.h"

#include "device/host_control.h"
#include "tensor_core_bounds.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace vantorel::testing {
namespace {

// Turns a row-major flat index into a bracketed multi-index. For sizes [2,3,4] and flat 17: the
// last axis gives 17%4=1, leaving 4; the middle gives 4%3=1, leaving 1; the first gives 1%2=1, so
// the text is "[1,1,1]".
std::string index_text(std::int64_t flat, at::IntArrayRef sizes) {
    std::vector<std::int64_t> at(sizes.size());
    // Counting down with d-- > 0 visits the last axis first and stops at 0 without wrapping the
    // unsigned index.
    for (std::size_t d = sizes.size(); d-- > 0;) {
        at[d] = flat % sizes[d];
        flat /= sizes[d];
    }
    std::ostringstream s;
    for (std::size_t d = 0; d < at.size(); ++d) s << (d ? "," : "[") << at[d];
    s << "]";
    return s.str();
}

// Every element within its own bound; equal infinities are equal, and a NaN
// never passes.
::testing::AssertionResult within(const char* what, const at::Tensor& actual, const at::Tensor& expected,
                                  const at::Tensor& bound) {
    const at::Tensor a = actual.to(at::kDouble).contiguous().view(-1);
    const at::Tensor e = expected.to(at::kDouble).contiguous().view(-1);
    const at::Tensor b = bound.to(at::kDouble).contiguous().view(-1);
    // Equal elements get a difference of 0, so matching infinities pass even though inf - inf is
    // NaN. A NaN in either tensor makes the difference NaN.
    const at::Tensor diff = at::where(a == e, at::zeros_like(a), (a - e).abs());
    // Negating <= instead of testing > counts a NaN difference as out of bounds.
    const at::Tensor bad = (diff <= b).logical_not();
    const std::int64_t count = bad.sum().item<std::int64_t>();
    if (count == 0) return ::testing::AssertionSuccess();
    // argmax over the 0/1 mask returns the first failing element; count is already known to be
    // above 0 here.
    const std::int64_t i = bad.to(at::kInt).argmax().item<std::int64_t>();
    return ::testing::AssertionFailure() << what << ": " << count << " of " << a.numel()
                                         << " elements outside their bounds; first at "
                                         << index_text(i, expected.sizes()) << ": got " << a[i].item<double>()
                                         << ", expected " << e[i].item<double>() << " within " << b[i].item<double>();
}

}  // namespace

std::string describe(const attn_shape& s) {
    std::ostringstream o;
    o << c10::toString(s.dtype) << " page " << s.page_size << " head dim " << s.head_dim << " " << s.n_q_heads
      << "/" << s.n_kv_heads << " heads, contexts";
    for (const std::int32_t c : s.seqlens_k) o << " " << c;
    // A window of 0 or less means no sliding window, so it is left out of the text.
    if (s.sliding_window > 0) o << ", window " << s.sliding_window;
    if (s.k_norm_weight) o << ", weighted";
    if (s.mass) o << ", mass";
    return o.str();
}

void poison_unseen_slots(attn_call& c) {
    const std::int64_t P = c.shape.page_size;
    for (std::size_t s = 0; s < c.shape.seqlens_k.size(); ++s) {
        const std::int64_t ctx = c.shape.seqlens_k[s];
        // A decode call has one query row per sequence; otherwise the row count comes from
        // q_counts.
        const std::int64_t rows = c.shape.decode ? 1 : c.shape.q_counts[s];
        // An empty context or a sequence with no rows has no visible slot to poison around.
        if (ctx == 0 || rows == 0) continue;
        const auto poison = [&](std::int64_t t) {
            // The sequence's page table maps logical page t / P to the pool line that holds token
            // t.
            const std::int64_t line = c.page_tables[static_cast<std::int64_t>(s)][t / P].item<std::int64_t>();
            c.pools.k[line][t % P].fill_(NAN);
            c.pools.v[line][t % P].fill_(NAN);
        };
        // The rest of the last page after the context. With ctx 17 and P 16, tokens 17 to 31 are
        // poisoned.
        for (std::int64_t t = ctx; t < (ctx + P - 1) / P * P; ++t) poison(t);
        // Position of the first query row, whose window starts earliest of all the rows.
        const std::int64_t pos = ctx - rows;
        const std::int64_t first =
            c.shape.sliding_window > 0 ? std::max<std::int64_t>(pos - c.shape.sliding_window + 1, 0) : 0;
        // Slots in the first visible slot's page that come before it. With ctx 100, one row,
        // window 45 and P 16: pos 99, first 55, so tokens 48 to 54 are poisoned.
        for (std::int64_t t = first / P * P; t < first; ++t) poison(t);
    }
}

decode_outputs run_fresh(const attn_call& c, std::int64_t num_splits) {
    attn_call run = c;
    // Tensor copies share storage, so without the clone the run would change c.mass, which
    // matches_reference reads as the starting contents.
    if (c.mass) run.mass = c.mass->clone();
    if (c.lse_capture) run.lse_capture = c.lse_capture->clone();
    decode_outputs r;
    r.out = run.run(num_splits);
    if (run.lse_capture) r.lse = *run.lse_capture;
    if (run.mass) r.mass = *run.mass;
    return r;
}

::testing::AssertionResult matches_reference(const attn_call& c, const decode_outputs& got) {
    const reference_attention_args args = c.reference_args();
    const reference_attention_result ref = reference_attention(args);
    // The decode's online softmax takes a page at a time.
    const tensor_core_bounds bounds = tensor_core_error_bounds(args, ref, c.shape.dtype, c.shape.page_size);
    if (auto r = within("out", got.out, ref.out, bounds.out); !r) return r;
    if (got.lse.defined())
        if (auto r = within("lse", got.lse.view(ref.lse.sizes()), ref.lse, bounds.lse); !r) return r;
    if (got.mass.defined()) {
        // What the call added, and the fused add's rounding to the new total;
        // entries no visible slot reaches keep their contents exactly.
        const at::Tensor start = c.mass->to(at::kDouble);
        const at::Tensor total = got.mass.to(at::kDouble);
        // Reached entries get the mass bound plus 2^-23 times the new total's size, covering the
        // fused add's rounding. Unreached entries get a zero bound, so they must stay exactly at
        // their starting contents.
        const at::Tensor bound =
            at::where(c.reached, bounds.mass + std::ldexp(1.0, -23) * total.abs(), at::zeros_like(start));
        if (auto r = within("mass", total - start, ref.mass, bound); !r) return r;
    }
    return ::testing::AssertionSuccess();
}

std::vector<launched> launches_since_reset() {
    std::vector<launched> r;
    // Each trace record keeps the kernel name and its grid's x extent as the block count.
    for (const device::host::launch_record& l : device::host::launch_trace()) r.push_back({l.name, l.grid.x});
    return r;
}

// Lets gtest print a launched value as name and block count in failure messages.
void PrintTo(const launched& l, std::ostream* os) { *os << l.name << " x" << l.blocks; }

}  // namespace vantorel::testing
