// The shared tiles of the tensor-core attention kernels are swizzled so that
// every ldmatrix they issue is served without bank conflicts: under the
// emulator's traffic counters, each attention launch's ldmatrix wavefronts
// equal the conflict-free minimum. The decode single pass and the prefill
// kernel (with its attention-mass pass), once per page size and head
// dimension, in bfloat16; the counts do not depend on the data, so the
// shapes are as small as reach every tile: a context over two pages, two
// query tiles of the prefill chunk.
#include "kernels/attn_common.h"
#include "kernels/paged_common.h"
#include "kernels/paged_decode_launch.h"
#include "simt/traffic.h"

#include "attn_call.h"
#include "device/device.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel {
namespace tile_conflicts {
namespace {

using testing::attn_call;
using testing::attn_shape;

enum class entry { decode, prefill };

struct tile_case {
    entry kind;
    std::int64_t page_size;
    std::int64_t head_dim;
};

std::vector<tile_case> every_case() {
    std::vector<tile_case> all;
    for (const entry kind : {entry::decode, entry::prefill})
        for (const std::int64_t page_size : {16, 32})
            for (const std::int64_t head_dim : {64, 128, 256, 512}) all.push_back({kind, page_size, head_dim});
    return all;
}

std::string name_of(const tile_case& c) {
    std::ostringstream o;
    o << (c.kind == entry::decode ? "decode" : "prefill") << ", page " << c.page_size << ", head dim "
      << c.head_dim;
    return o.str();
}

// The kernel whose launches the case checks.
const char* kernel_of(entry kind) {
    return kind == entry::decode ? "attn_decode_tc_kernel" : "attn_prefill_tc_kernel";
}

attn_call call_of(const tile_case& c) {
    const auto p = static_cast<std::int32_t>(c.page_size);
    if (c.kind == entry::decode)
        // One sequence, one KV head and its group of four: a single block
        // over a full page and one slot of the next.
        return attn_call({.decode = true,
                          .dtype = at::kBFloat16,
                          .page_size = c.page_size,
                          .head_dim = c.head_dim,
                          .n_q_heads = 4,
                          .n_kv_heads = 1,
                          .seqlens_k = {p + 1},
                          .max_pages = 2,
                          .mass = false,
                          .seed = static_cast<std::uint64_t>(c.page_size + c.head_dim)});
    // Seventeen rows, a full query tile and a row of the next, over a cached
    // prefix; two query heads over one KV head.
    return attn_call({.dtype = at::kBFloat16,
                      .page_size = c.page_size,
                      .head_dim = c.head_dim,
                      .n_q_heads = 2,
                      .n_kv_heads = 1,
                      .q_counts = {17},
                      .seqlens_k = {p + 9},
                      .mass = true,
                      .seed = static_cast<std::uint64_t>(c.page_size + c.head_dim)});
}

// The decode single pass, whatever the planner would choose.
void run_decode_single(const attn_call& c) {
    const attn::PagedAttnBatch batch = c.batch();
    attn::dispatch_page_head("attn_decode", batch.page_size, batch.head_dim,
                             [&]<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
                                 launch_decode_single<true, P, D>(
                                     batch.params<void>(), decode_scratch{},
                                     static_cast<unsigned>(batch.num_seqs * batch.n_kv_heads),
                                     device::current_stream());
                             });
}

TEST(TileConflicts, EveryLdmatrixOfTheAttentionKernelsIsConflictFree) {
    for (const tile_case& tc : every_case()) {
        SCOPED_TRACE(name_of(tc));
        const attn_call c = call_of(tc);
        std::vector<simt::launch_traffic> launches;
        {
            simt::traffic_recorder recorder;
            if (tc.kind == entry::decode) run_decode_single(c);
            else c.run();
            device::synchronize(device::current_stream());
            launches = recorder.launches();
        }
        int checked = 0;
        for (const simt::launch_traffic& l : launches) {
            // No launch of the call, attention or not, may issue conflicting
            // ldmatrix; the attention kernel must issue some.
            EXPECT_EQ(l.ldmatrix.issued, l.ldmatrix.minimum) << l.kernel;
            if (!l.kernel.starts_with(kernel_of(tc.kind))) continue;
            ++checked;
            EXPECT_GT(l.ldmatrix.minimum, 0u) << l.kernel;
            EXPECT_GT(l.mma, 0u) << l.kernel;
        }
        EXPECT_EQ(checked, 1) << "launches of " << kernel_of(tc.kind);
    }
}

}  // namespace
}  // namespace tile_conflicts
}  // namespace vantorel
