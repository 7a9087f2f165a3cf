// Which KV layers attention serves, the shared-memory budget behind it, and
// the dispatch onto compiled instances.
#include "kernels/attn_common.h"
#include "kernels/paged_attention.h"
#include "kernels/paged_common.h"
#include "kernels/paged_prefill.h"

#include "attn_checks.h"
#include "shared_memory_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel {
namespace {

using testing::raises;
using testing::scoped_device_properties;

struct reason_case {
    c10::ScalarType dtype;
    long page_size, head_dim, n_q_heads, n_kv_heads;
    std::optional<std::string> reason;
};

TEST(AttentionSupport, TheReasonTable) {
    using c10::ScalarType;
    // Shared suffix of the tensor-core grouping message; the float32 rows instead report "not a
    // whole number of groups", because the scalar path takes groups of any size.
    const std::string grouping = " KV heads is not a group of at most 16";
    const std::string float_head_dim = " is not even and within [2, 512]";
    // Rows with more than one fault fix which reason is reported. The dtype comes first (the int32
    // row has four bad inputs), then head dim, then page size, then grouping.
    const reason_case cases[] = {
        // float32 on the scalar path: any even head dimension, groups of any
        // size, and the page sizes of the KV writes.
        {ScalarType::Float, 16, 96, 6, 3, std::nullopt},
        {ScalarType::Float, 32, 2, 64, 1, std::nullopt},
        {ScalarType::Float, 32, 512, 8, 8, std::nullopt},
        {ScalarType::Float, 8, 96, 6, 3, "page size 8 is not 16 or 32"},
        {ScalarType::Float, 1, 32, 4, 2, "page size 1 is not 16 or 32"},
        {ScalarType::Float, 3, 32, 4, 2, "page size 3 is not 16 or 32"},
        {ScalarType::Float, 64, 32, 4, 2, "page size 64 is not 16 or 32"},
        {ScalarType::Float, 16, 95, 4, 2, "head dim 95" + float_head_dim},
        {ScalarType::Float, 16, 514, 4, 2, "head dim 514" + float_head_dim},
        {ScalarType::Float, 16, 0, 4, 2, "head dim 0" + float_head_dim},
        {ScalarType::Float, 8, 1000, 16, 0, "head dim 1000" + float_head_dim},  // head dim first
        {ScalarType::Float, 16, 32, 4, 3, "4 query heads over 3 KV heads is not a whole number of groups"},
        {ScalarType::Float, 16, 32, 4, 0, "4 query heads over 0 KV heads is not a whole number of groups"},
        {ScalarType::Float, 8, 32, 4, 3, "page size 8 is not 16 or 32"},  // page size before grouping
        // The half types on the tensor cores.
        {ScalarType::BFloat16, 16, 128, 8, 2, std::nullopt},
        {ScalarType::Half, 32, 64, 16, 1, std::nullopt},
        {ScalarType::Half, 16, 512, 4, 4, std::nullopt},
        {ScalarType::Half, 16, 96, 8, 8, "head dim 96 is not 64, 128, 256 or 512"},
        {ScalarType::Half, 8, 96, 8, 8, "head dim 96 is not 64, 128, 256 or 512"},  // head dim wins
        {ScalarType::BFloat16, 64, 128, 8, 8, "page size 64 is not 16 or 32"},
        {ScalarType::BFloat16, 16, 128, 32, 1, "32 query heads over 1" + grouping},
        {ScalarType::BFloat16, 16, 128, 16, 1, std::nullopt},
        {ScalarType::BFloat16, 16, 128, 12, 8, "12 query heads over 8" + grouping},
        {ScalarType::Half, 16, 128, 8, 0, "8 query heads over 0" + grouping},
        {ScalarType::Half, 8, 128, 32, 1, "page size 8 is not 16 or 32"},  // page size before grouping
        // Nothing else.
        {ScalarType::Long, 16, 128, 8, 8, "dtype torch.int64 is not torch.float32, torch.float16 or torch.bfloat16"},
        {ScalarType::Double, 16, 128, 8, 8,
         "dtype torch.float64 is not torch.float32, torch.float16 or torch.bfloat16"},
        {ScalarType::Int, 99, 3, 1, 7, "dtype torch.int32 is not torch.float32, torch.float16 or torch.bfloat16"},
    };
    // The streamed inputs name the failing row, which a bare comparison of two optionals would
    // not.
    for (const reason_case& c : cases)
        EXPECT_EQ(attention_unsupported_reason(c.dtype, c.page_size, c.head_dim, c.n_q_heads, c.n_kv_heads),
                  c.reason)
            << c10::toString(c.dtype) << " page " << c.page_size << " head dim " << c.head_dim << " "
            << c.n_q_heads << "/" << c.n_kv_heads;
}

TEST(AttentionSupport, SixtyFourKibOfOptInSharedMemory) {
    // The virtual device has 64 KiB of opt-in shared memory for this scope, so the fit tests read
    // these properties instead of the real device's.
    scoped_device_properties device({.shared_mem_per_block_optin = 65536, .major = 8, .minor = 6,
                                     .multi_processor_count = 84});
    for (const c10::ScalarType type : {c10::ScalarType::Half, c10::ScalarType::BFloat16}) {
        // Prefill at page 32, head dim 512 needs 85504 bytes (85056 dynamic plus 448 static),
        // above 65536.
        EXPECT_EQ(attention_unsupported_reason(type, 32, 512, 8, 1),
                  "page size 32 and head dim 512 exceed the device's shared memory");
        EXPECT_EQ(attention_unsupported_reason(type, 16, 512, 8, 1), std::nullopt);  // 51200 and 50944 bytes
        // Page 32, head dim 256 needs 44544 bytes for prefill and 44288 for decode, both within
        // 65536.
        EXPECT_EQ(attention_unsupported_reason(type, 32, 256, 8, 1), std::nullopt);
    }
    // float32 runs on the scalar path, which these tensor-core budgets do not limit, so the same
    // shape is accepted.
    EXPECT_EQ(attention_unsupported_reason(c10::ScalarType::Float, 32, 512, 8, 1), std::nullopt);
}

TEST(AttentionSupport, TheFitTestsCompareWithTheOptInLimitInclusively) {
    // Page 16, head dim 512: prefill needs 50752 + 448 bytes, decode 50944.
    {
        // An opt-in of exactly 51200 bytes equals the prefill need, and the fit still passes, so
        // the comparison is less-than-or-equal.
        scoped_device_properties device({.shared_mem_per_block_optin = 51200, .major = 9});
        EXPECT_TRUE(attn::prefill_fits(16, 512));
        EXPECT_TRUE(attn::decode_fits(16, 512));
        EXPECT_EQ(attention_unsupported_reason(c10::ScalarType::Half, 16, 512, 8, 8), std::nullopt);
    }
    {
        // Enough for decode, one byte short for prefill.
        scoped_device_properties device({.shared_mem_per_block_optin = 51199, .major = 9});
        // At 51199, prefill is one byte short while decode's 50944 still fits. The reason is
        // reported when either kernel does not fit.
        EXPECT_FALSE(attn::prefill_fits(16, 512));
        EXPECT_TRUE(attn::decode_fits(16, 512));
        EXPECT_EQ(attention_unsupported_reason(c10::ScalarType::Half, 16, 512, 8, 8),
                  "page size 16 and head dim 512 exceed the device's shared memory");
    }
    {
        // One byte below decode's 50944 bytes.
        scoped_device_properties device({.shared_mem_per_block_optin = 50943, .major = 9});
        EXPECT_FALSE(attn::decode_fits(16, 512));
    }
    // Sizes that are not compiled are dispatch errors, not a lack of room.
    EXPECT_TRUE(raises([] { attn::prefill_fits(8, 128); },
                       "attn_prefill: unsupported page_size 8 (compiled for 16 and 32)"));
    // Head dim 96 has no tensor-core instance, so the fit test raises a dispatch error instead of
    // returning false.
    EXPECT_TRUE(raises([] { attn::decode_fits(16, 96); },
                       "attn_decode: unsupported head_dim 96 (tensor-core path compiled for 64, 128, 256 and 512)"));
}

TEST(AttentionSupport, SharedMemoryOfEveryInstance) {
    // page size, head dim, prefill dynamic, prefill need, decode.
    struct row {
        // Need is the dynamic bytes plus kPrefillStaticSharedBytes. Every row differs by 448; for
        // example, 13824 - 13376 = 448.
        std::size_t prefill_dynamic, prefill_need, decode;
    };
    // A template lambda: dispatch_page_head calls it with int_constant arguments, so P and D are
    // compile-time constants that can instantiate the byte templates.
    const auto sizes = []<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
        return row{attn::prefill_dynamic_shared_bytes<P, D>,
                   attn::prefill_dynamic_shared_bytes<P, D> + attn::kPrefillStaticSharedBytes,
                   attn::decode_dynamic_shared_bytes<P, D>};
    };
    // Example row: page 16, head dim 512 has 50752 prefill dynamic bytes, plus 448 static gives
    // 51200, and 50944 for decode.
    const std::tuple<long, long, row> table[] = {
        {16, 64, {13376, 13824, 7936}},   {16, 128, {23616, 24064, 14080}}, {16, 256, {44096, 44544, 26368}},
        {16, 512, {50752, 51200, 50944}}, {32, 64, {24640, 25088, 13568}},  {32, 128, {43072, 43520, 23808}},
        {32, 256, {44096, 44544, 44288}}, {32, 512, {85056, 85504, 85248}},
    };
    for (const auto& [page, head, expected] : table) {
        // Turns the runtime page and head values into one compiled instance and returns the
        // lambda's result unchanged.
        const row got = attn::dispatch_page_head("test", page, head, sizes);
        EXPECT_EQ(got.prefill_dynamic, expected.prefill_dynamic) << page << " " << head;
        EXPECT_EQ(got.prefill_need, expected.prefill_need) << page << " " << head;
        EXPECT_EQ(got.decode, expected.decode) << page << " " << head;
        // Only head dim 512 needs more than the default limit.
        EXPECT_EQ(got.prefill_dynamic > attn::kDefaultDynamicSharedLimit, head == 512);
        EXPECT_EQ(got.decode > attn::kDefaultDynamicSharedLimit, head == 512);
    }
    // The prefill blocks of 16/512 and 32/256 take one page each, while 32/128 takes two.
    EXPECT_EQ((attn::prefill_pages_per_block<16, 512>), 1);
    EXPECT_EQ((attn::prefill_pages_per_block<32, 256>), 1);
    EXPECT_EQ((attn::prefill_pages_per_block<32, 128>), 2);
}

TEST(AttentionSupport, TheDefaultSharedMemoryLimitCoversStaticAndDynamicTogether) {
    // A launch whose dynamic bytes fit 48 KiB but whose static ones push the
    // block past it needs the attribute raised as well.
    struct opt_in_case {
        std::size_t dynamic_bytes, static_bytes;
        // Whether the pair of byte counts exceeds the default block limit and so needs the opt-in
        // attribute raised.
        bool needs;
    };
    // The limit is 49152 bytes, and the sum is compared with it, not the dynamic part alone. For
    // example, 48704 + 448 = 49152 needs nothing, while 48705 + 448 = 49153 needs the opt-in.
    const opt_in_case cases[] = {
        {48 * 1024, 0, false},        {48 * 1024 + 1, 0, true},
        {48 * 1024 - 448, 448, false}, {48 * 1024 - 447, 448, true},
        {48 * 1024, 448, true},       {0, 48 * 1024 + 1, true},
    };
    for (const opt_in_case& c : cases)
        EXPECT_EQ(attn::needs_shared_opt_in(c.dynamic_bytes, c.static_bytes), c.needs)
            << c.dynamic_bytes << " + " << c.static_bytes;
    // Today only head dim 512 lies above the limit, counted either way.
    for (const long page : {16, 32})
        for (const long head : {64, 128, 256, 512}) {
            const auto [prefill, decode] = attn::dispatch_page_head(
                "test", page, head, []<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
                    // Each kernel is judged with its own static byte constant, prefill with
                    // kPrefillStaticSharedBytes and decode with kDecodeStaticSharedBytes.
                    return std::pair(attn::needs_shared_opt_in(attn::prefill_dynamic_shared_bytes<P, D>,
                                                               attn::kPrefillStaticSharedBytes),
                                     attn::needs_shared_opt_in(attn::decode_dynamic_shared_bytes<P, D>,
                                                               attn::kDecodeStaticSharedBytes));
                });
            EXPECT_EQ(prefill, head == 512) << page << " " << head;
            EXPECT_EQ(decode, head == 512) << page << " " << head;
        }
}

TEST(AttentionDispatch, PageSizeAndHeadDimBecomeConstants) {
    // Records the compile-time constants each dispatch reaches, in call order.
    std::vector<std::pair<int, int>> seen;
    for (const long page : {16, 32})
        for (const long head : {64, 128, 256, 512})
            attn::dispatch_page_head("x", page, head, [&]<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
                seen.emplace_back(P, D);
            });
    // Each runtime pair reaches exactly its matching instance, in the loops' order: page outer,
    // head inner.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{16, 64}, {16, 128}, {16, 256}, {16, 512},
                                                      {32, 64}, {32, 128}, {32, 256}, {32, 512}}));
    // The single-axis dispatch passes the lambda's return value through.
    EXPECT_EQ(attn::dispatch_page_size("x", 32, []<int P>(attn::int_constant<P>) { return P; }), 32);

    // The error names the calling kernel, which is passed in as the first argument.
    for (const char* name : {"attn_scalar", "write_kv", "attn_decode"})
        EXPECT_TRUE(raises([&] { attn::dispatch_page_size(name, 8, [](auto) {}); },
                           std::string(name) + ": unsupported page_size 8 (compiled for 16 and 32)"));
    // Page size is checked before head dim: 64 and 96 are both unsupported, but only the page size
    // is reported.
    EXPECT_TRUE(raises([] { attn::dispatch_page_head("attn_prefill", 64, 96, [](auto, auto) {}); },
                       "attn_prefill: unsupported page_size 64 (compiled for 16 and 32)"));
    EXPECT_TRUE(raises([] { attn::dispatch_page_head("attn_prefill", 16, 96, [](auto, auto) {}); },
                       "attn_prefill: unsupported head_dim 96 (tensor-core path compiled for 64, 128, 256 and 512)"));
}

TEST(AttentionDispatch, TheTuningRow) {
    // The default form picks a tuning row from the current device's properties. The single-row
    // form, <1>, always yields row 0.
    const auto row = [] { return attn::dispatch_attn_tuning([]<int R>(attn::int_constant<R>) { return R; }); };
    const auto single = [] {
        return attn::dispatch_attn_tuning<1>([]<int R>(attn::int_constant<R>) { return R; });
    };
    {
        // Compute capability 12.0 selects row 0.
        scoped_device_properties device({.shared_mem_per_block_optin = 101376, .major = 12, .minor = 0});
        EXPECT_EQ(row(), 0);
        EXPECT_EQ(single(), 0);
    }
    {
        scoped_device_properties device({.shared_mem_per_block_optin = 101376, .major = 8, .minor = 6});
        // Capability 8.6 selects row 1.
        EXPECT_EQ(row(), 1);
        EXPECT_EQ(single(), 0);  // the prefill family has one row for every device
    }
    {
        // Capability 12.1 also selects row 1, so among these devices only exactly 12.0 maps to row
        // 0.
        scoped_device_properties device({.shared_mem_per_block_optin = 101376, .major = 12, .minor = 1});
        EXPECT_EQ(row(), 1);
    }
    // An explicit runtime row 2, within the bounds 0 and 3, becomes the constant 2.
    EXPECT_EQ((attn::dispatch_tuning_row<0, 3>(2, []<int R>(attn::int_constant<R>) { return R; })), 2);
}

TEST(AllowSharedMemory, RaisesTheKernelsLimitOrRaisesTheCudaError) {
    const void* kernel = testing::shared_memory_probe_kernel();
    unsigned char seen = 0;
    // 85248 bytes is decode's dynamic need at page 32, head dim 512, above the default limit.
    testing::allow_probe_shared_memory(85248);
    EXPECT_EQ(device::host::max_dynamic_shared_memory(kernel), 85248u);
    (void)device::get_last_error();
    // The probe writes its marker into seen only if the launch with 85248 dynamic bytes runs.
    testing::run_shared_memory_probe(85248, &seen);
    EXPECT_EQ(device::get_last_error(), device::error::success);
    EXPECT_EQ(seen, 0x5a);
    {
        // Beyond what the device lets a block opt in to.
        scoped_device_properties device({.shared_mem_per_block_optin = 65536, .major = 8, .minor = 6});
        // With a 64 KiB opt-in, asking for 85248 bytes fails, and the failure is raised as the
        // CUDA error text.
        EXPECT_TRUE(raises([] { testing::allow_probe_shared_memory(85248); }, "CUDA error: invalid argument"));
        // As PyTorch's check, the raise reads the error: the next launch
        // check does not report it again.
        EXPECT_EQ(device::get_last_error(), device::error::success);
    }
    // Set each time, not remembered: a smaller value replaces it.
    testing::allow_probe_shared_memory(50000);
    // The attribute takes whatever value the last call set: 50000 overwrites the earlier 85248.
    EXPECT_EQ(device::host::max_dynamic_shared_memory(kernel), 50000u);
}

}  // namespace
}  // namespace vantorel
