// attn_prefill_cuda and attn_decode_cuda: calls with nothing to do, the split
// count, which path each dtype takes, what the tensor cores refuse, and the
// stream the work goes to.
#include "kernels/paged_attention.h"
#include "kernels/paged_prefill.h"

#include "attn_call.h"
#include "attn_checks.h"
#include "launch_checks.h"

#include "device/host_control.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::attn_call;
using testing::attn_shape;
using testing::expect_no_launch;
using testing::launches_of;
using testing::raises;

// A case of the table tests. num_splits defaults to 0, which leaves the split count to the entry
// point.
struct named_call {
    const char* what;
    attn_shape shape;
    std::int64_t num_splits = 0;
};

TEST(AttnEntryPoints, CallsWithNothingToComputeReturnAtOnce) {
    // The empty return comes before the dtype's path is chosen, so even a
    // head dimension that no tensor-core kernel has goes unremarked.
    const named_call cases[] = {
        {"prefill without rows", {.q_counts = {0, 0}, .seqlens_k = {3, 5}}},
        {"prefill without sequences", {.q_counts = {}, .seqlens_k = {}}},
        {"decode without sequences", {.decode = true, .seqlens_k = {}}},
        {"bfloat16 prefill without rows, head dim 96",
         {.dtype = at::kBFloat16, .head_dim = 96, .q_counts = {0}, .seqlens_k = {7}}},
        {"float16 decode without sequences, 3 splits", {.decode = true, .dtype = at::kHalf, .seqlens_k = {}}, 3},
        // No query heads: an empty grid would be left behind as a launch error.
        {"bfloat16 decode without query heads", {.decode = true, .dtype = at::kBFloat16, .n_q_heads = 0, .seqlens_k = {9, 40}}},
        {"float16 decode without query heads, 3 splits",
         {.decode = true, .dtype = at::kHalf, .n_q_heads = 0, .seqlens_k = {9, 40}}, 3},
    };
    for (const named_call& nc : cases) {
        const attn_call c(nc.shape);
        // Any kernel launch inside fails the expectation. The output must still have q's shape and
        // the call's dtype.
        expect_no_launch([&] {
            const at::Tensor out = c.run(nc.num_splits);
            EXPECT_EQ(out.sizes(), c.q.sizes()) << nc.what;
            EXPECT_EQ(out.scalar_type(), nc.shape.dtype) << nc.what;
        });
    }
}

// Each case would otherwise take another exit: an empty call returning at once, the float32 path,
// or the head-dim refusal. The split-count check comes before all of them.
TEST(AttnEntryPoints, ANegativeSplitCountFailsFirst) {
    const std::string message = "attn_decode: num_splits must be >= 0";
    const named_call cases[] = {
        {"no sequences", {.decode = true, .seqlens_k = {}}, -1},
        {"float32 sequences", {.decode = true, .seqlens_k = {9, 30}}, -1},
        {"bfloat16 of a head dim the tensor cores refuse",
         {.decode = true, .dtype = at::kBFloat16, .head_dim = 510, .seqlens_k = {9}}, -2},
    };
    for (const named_call& nc : cases) {
        const attn_call c(nc.shape);
        expect_no_launch([&] { EXPECT_TRUE(raises([&] { c.run(nc.num_splits); }, message)) << nc.what; });
    }
}

TEST(AttnEntryPoints, Float32TakesTheScalarPathWhateverTheTensorCoresServe) {
    // Head dim 510 and a forced split count mean nothing to the scalar path.
    const named_call cases[] = {
        {"prefill, head dim 510", {.head_dim = 510, .q_counts = {2, 1}, .seqlens_k = {20, 140}}},
        {"decode, head dim 510", {.decode = true, .head_dim = 510, .seqlens_k = {20, 140}}},
        {"decode, 4 splits", {.decode = true, .seqlens_k = {50, 3}}, 4},
    };
    for (const named_call& nc : cases) {
        const attn_call c(nc.shape);
        at::Tensor out;
        const auto trace = launches_of([&] { out = c.run(nc.num_splits); });
        // Exactly one launch: the scalar path needs no key rotation and no combine.
        ASSERT_EQ(trace.size(), 1u) << nc.what;
        EXPECT_EQ(trace[0].name, "attn_scalar_kernel") << nc.what;
        const testing::reference_attention_result ref = c.reference();
        const testing::attn_bounds b = testing::bounds_of(nc.shape);
        // A relative tolerance of 0 leaves only the absolute bounds from bounds_of.
        EXPECT_TRUE(testing::all_near(out, ref.out, b.out_abs, 0)) << nc.what;
        EXPECT_TRUE(testing::all_near(*c.lse_capture, ref.lse, b.lse_abs, 0)) << nc.what;
    }
}

TEST(AttnEntryPoints, WhatTheTensorCoresRefuseFailsWithTheReason) {
    const std::string dtype = " is not torch.float32, torch.float16 or torch.bfloat16";
    const struct {
        attn_shape shape;
        std::string message;
    } cases[] = {
        {{.dtype = at::kBFloat16, .head_dim = 510, .q_counts = {2}, .seqlens_k = {9}},
         "attn_prefill: head dim 510 is not 64, 128, 256 or 512"},
        {{.decode = true, .dtype = at::kBFloat16, .head_dim = 510, .seqlens_k = {9}},
         "attn_decode: head dim 510 is not 64, 128, 256 or 512"},
        {{.dtype = at::kDouble, .q_counts = {2}, .seqlens_k = {9}}, "attn_prefill: dtype torch.float64" + dtype},
        {{.decode = true, .dtype = at::kDouble, .seqlens_k = {9, 4}}, "attn_decode: dtype torch.float64" + dtype},
        {{.dtype = at::kHalf, .n_q_heads = 32, .n_kv_heads = 1, .q_counts = {1}, .seqlens_k = {9}},
         "attn_prefill: 32 query heads over 1 KV heads is not a group of at most 16"},
        {{.decode = true, .dtype = at::kHalf, .page_size = 32, .head_dim = 512, .seqlens_k = {9}},
         "attn_decode: page size 32 and head dim 512 exceed the device's shared memory"},
    };
    // Only the opt-in shared memory per block is lowered, to 65536 bytes, so the page size 32 and
    // head dim 512 case is refused. The guard restores the defaults when the test ends.
    device::properties small = device::host::default_properties();
    small.shared_mem_per_block_optin = 65536;
    const testing::scoped_device_properties device(small);
    for (const auto& rc : cases) {
        const attn_call c(rc.shape);
        expect_no_launch([&] { EXPECT_TRUE(raises([&] { c.run(); }, rc.message)); });
    }
}

TEST(AttnEntryPoints, TheHalfTypesReachTheirTensorCoreInstances) {
    // Prefill: the view-key rotation, then the prefill kernel of the dtype.
    std::vector<const void*> kernels;
    for (const c10::ScalarType dtype : {at::kBFloat16, at::kHalf}) {
        const attn_call c({.dtype = dtype, .q_counts = {3, 1}, .seqlens_k = {20, 7}});
        const auto trace = launches_of([&] { EXPECT_EQ(c.run().scalar_type(), dtype); });
        ASSERT_EQ(trace.size(), 2u) << c10::toString(dtype);
        EXPECT_EQ(trace[0].name, "rotate_view_keys_kernel") << c10::toString(dtype);
        EXPECT_EQ(trace[1].name, "attn_prefill_tc_kernel") << c10::toString(dtype);
        // Kernel pointers from different dtypes must differ, which shows each dtype launched its
        // own template instance.
        kernels.push_back(trace[1].kernel);
    }
    EXPECT_NE(kernels[0], kernels[1]) << "bfloat16 and float16 prefill ran one instance";

    // Decode: a single pass where the planning has nothing to split (one page
    // each), or with a split count the split and its combine.
    const struct {
        std::int64_t num_splits;
        std::vector<std::string> names;
    } decodes[] = {
        {0, {"attn_decode_tc_kernel"}},
        {2, {"paged_decode_split_kernel", "paged_decode_combine_kernel"}},
    };
    for (const auto& d : decodes) {
        kernels.clear();
        for (const c10::ScalarType dtype : {at::kBFloat16, at::kHalf}) {
            // Sequences of 10 and 7 slots each fit in one page of 16, so with a split count of 0
            // the planner has nothing to split.
            const attn_call c({.decode = true, .dtype = dtype, .seqlens_k = {10, 7}, .mass = false});
            const auto trace = launches_of([&] { EXPECT_EQ(c.run(d.num_splits).scalar_type(), dtype); });
            std::vector<std::string> names;
            for (const auto& r : trace) names.push_back(r.name);
            EXPECT_EQ(names, d.names) << c10::toString(dtype) << ", " << d.num_splits << " splits";
            // In the split case, trace[0] is the split kernel, so that is the instance compared
            // across dtypes.
            if (!trace.empty()) kernels.push_back(trace[0].kernel);
        }
        ASSERT_EQ(kernels.size(), 2u);
        EXPECT_NE(kernels[0], kernels[1]) << "bfloat16 and float16 decode ran one instance";
    }
}

TEST(AttnEntryPoints, WorkGoesToTheCurrentStream) {
    const device::stream stream = device::stream_from_pool(device::current_device());
    // The pooled stream must differ from the current one; otherwise the check below could pass by
    // accident.
    ASSERT_NE(stream, device::current_stream());
    const device::stream_guard guard(stream);
    for (const bool decode : {false, true}) {
        // The default float32 dtype takes the one-launch scalar path, so the single trace entry is
        // the whole call.
        const attn_call c({.decode = decode, .q_counts = {3}, .seqlens_k = {12}});
        const auto trace = launches_of([&] { c.run(); });
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].on, stream) << (decode ? "decode" : "prefill");
    }
}

TEST(AttnEntryPoints, AFailedLaunchRaisesNamingTheKernelInstance) {
    const struct {
        const char* what;
        attn_shape shape;
        std::int64_t num_splits;
        // For example, passing 1 lets the split kernel or the key rotation run, and the failure
        // hits the launch after it.
        int passing;  // launches of the call before the failing one
        std::string message;
    } cases[] = {
        {"bfloat16 decode",
         {.decode = true, .dtype = at::kBFloat16, .seqlens_k = {10, 7}, .mass = false}, 0, 0,
         "attn_decode_tc_kernel<__nv_bfloat16, 16, 64, true, 8>: invalid configuration argument"},
        {"float16 split decode",
         {.decode = true, .dtype = at::kHalf, .page_size = 32, .head_dim = 128, .seqlens_k = {10, 7}, .mass = false},
         2, 0, "paged_decode_split_kernel<__half, 32, 128, false, 8>: invalid configuration argument"},
        {"float16 split decode's combine",
         {.decode = true, .dtype = at::kHalf, .page_size = 32, .head_dim = 128, .seqlens_k = {10, 7}, .mass = false},
         2, 1, "paged_decode_combine_kernel<__half>: invalid configuration argument"},
        {"bfloat16 prefill's key rotation", {.dtype = at::kBFloat16, .q_counts = {3}, .seqlens_k = {12}}, 0, 0,
         "rotate_view_keys_kernel<__nv_bfloat16>: invalid configuration argument"},
        {"bfloat16 prefill", {.dtype = at::kBFloat16, .q_counts = {3}, .seqlens_k = {12}}, 0, 1,
         "attn_prefill_tc_kernel<__nv_bfloat16, 16, 64, true, 4, 2, 1>: invalid configuration argument"},
        {"float32 prefill", {.q_counts = {3}, .seqlens_k = {12}}, 0, 0,
         "attn_scalar_kernel<float, 16>: invalid configuration argument"},
    };
    for (const auto& c : cases) {
        const attn_call call(c.shape);
        // The next launch after `passing` successful ones fails with invalid_configuration.
        device::host::fail_next_launch(device::error::invalid_configuration, c.passing);
        try {
            call.run(c.num_splits);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const device::launch_error& e) {
            // The message names the kernel with its template arguments, followed by the device
            // error string.
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        // The raise must clear the device's error state, or the next check would see this failure.
        EXPECT_EQ(device::get_last_error(), device::error::success) << c.what;
        // Nothing is left behind: the same call runs.
        EXPECT_EQ(call.run(c.num_splits).sizes(), call.q.sizes()) << c.what;
    }
}

}  // namespace
}  // namespace vantorel
