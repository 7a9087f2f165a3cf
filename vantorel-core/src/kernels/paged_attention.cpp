/*
 * Runs attention decode over a paged KV cache and writes new keys and values into the page pools.
 * attn_decode_cuda has paged_attn_batch build and check a batch, and paged_decode routes it by
 * query type. float32 goes to the scalar path; bfloat16 and float16 go to launch_tc_decode. That
 * function either queues a single pass or a split pass, followed by a combine that merges the
 * splits and, when attention mass is requested, a mass kernel. auto_splits chooses the split count
 * from a wave-cost model. Its input comes from resident_split_ctas, which reads occupancy measured
 * once per device and kernel instance. write_kv_cuda checks the pools and new rows and queues one
 * block per new token.
 */
#include "kernels/paged_attention.h"

#include "check.h"
#include "device/device.h"
#include "device/tensor.h"
#include "kernels/attn_common.h"
#include "kernels/element_dispatch.h"
#include "kernels/paged_common.h"
#include "kernels/paged_decode_launch.h"
#include "kernels/write_kv_launch.h"

#include <ATen/ops/empty.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace vantorel {
namespace {

// Decode of a half-precision batch on the tensor cores: one pass over every
// (sequence, KV head)'s pages, or num_splits > 0 chunks of pages merged
// afterwards (0: as the planning chooses). Queued on `stream`; the buffers
// it allocates are released on return, the kernels still queued, which the
// stream-ordered allocator makes safe.
template <class T, bool IS_BF16>
void launch_tc_decode(const attn::PagedAttnBatch& batch, std::int64_t num_splits, device::stream stream) {
    // Ties the element type to the flag, so a mismatched instantiation fails at compile time.
    static_assert(std::is_same_v<T, c10::BFloat16> == IS_BF16);
    // The combine step keeps one weight per split in its shared memory.
    TORCH_CHECK(num_splits <= kMaxDecodeSplits, "attn_decode: num_splits must be <= ", kMaxDecodeSplits);
    // No query heads: nothing to compute, and an empty grid would leave a
    // launch error behind.
    if (batch.n_q_heads == 0) return;

    // This type-free parameter view is what every launch below receives.
    const attn::PagedAttnParams<void> p = batch.params<void>();
    // This is the number of query heads per KV head. For example, 32 query heads over 8 KV heads
    // give 4.
    const std::int64_t group = batch.n_q_heads / batch.n_kv_heads;
    // The single pass uses one block per (sequence, KV head). For example, 3 sequences with 8 KV
    // heads give 24.
    const std::int64_t head_blocks = batch.num_seqs * batch.n_kv_heads;
    const at::TensorOptions f32 = batch.q.options().dtype(at::kFloat);

    decode_scratch scratch;
    // These strides follow logit_scratch's [num_seqs, n_kv_heads, max_pages * page_size, group]
    // layout. With group 4, 10 pages of 16 and 8 KV heads, head_stride is 640 floats and
    // seq_stride is 5120.
    scratch.head_stride = group * batch.max_pages * batch.page_size;
    scratch.seq_stride = batch.n_kv_heads * scratch.head_stride;
    at::Tensor logit_scratch;
    // Only a batch that asks for attention mass gets the logit buffer, which launch_decode_mass
    // reads once the combine has run.
    if (batch.mass.defined()) {
        logit_scratch = at::empty({batch.num_seqs, batch.n_kv_heads, batch.max_pages * batch.page_size, group}, f32);
        scratch.logits = logit_scratch.data_ptr<float>();
    }
    // These are the pages a query can see. A sliding window caps them at window_page_span. For
    // example, a window of 100 over pages of 16 spans 8 pages, and the result is still capped at
    // max_pages.
    const std::int64_t page_span =
        batch.sliding_window == 0
            ? batch.max_pages
            : std::min(batch.max_pages, attn::window_page_span(batch.sliding_window, batch.page_size));

    std::int64_t splits = num_splits;
    // Zero means the split count is planned here. An explicit num_splits, including 1, skips this
    // block and always takes the split-and-combine path.
    if (splits == 0) {
        // Without a page (every context empty) there is nothing to split.
        splits = page_span < 1 ? 1
                               : attn::auto_splits(head_blocks, page_span,
                                                   attn::resident_split_ctas<T, IS_BF16>(batch));
        // When planning yields one split, the single-pass kernel runs and no partial buffers are
        // allocated.
        if (splits <= 1) {
            attn::dispatch_page_head("attn_decode", batch.page_size, batch.head_dim,
                                     [&]<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
                                         launch_decode_single<IS_BF16, P, D>(
                                             p, scratch, static_cast<unsigned>(head_blocks), stream);
                                     });
            return;
        }
    }

    decode_partials parts;
    parts.splits = static_cast<std::int32_t>(splits);
    // The chunk is the ceiling of page_span / splits. For example, 10 pages over 4 splits give
    // chunks of 3.
    parts.chunk = static_cast<std::int32_t>((splits + page_span - 1) / splits);
    // For each split and each query head in the group there is a partial output row (o_part) and
    // two per-head values (m_part, l_part), all in float32.
    at::Tensor o_part = at::empty({batch.num_seqs, batch.n_kv_heads, splits, group, batch.head_dim}, f32);
    at::Tensor m_part = at::empty({batch.num_seqs, batch.n_kv_heads, splits, group}, f32);
    at::Tensor l_part = at::empty({batch.num_seqs, batch.n_kv_heads, splits, group}, f32);
    // The merged log-sum-exp lands in the caller's capture when there is one.
    at::Tensor lse = batch.lse_capture.defined() ? batch.lse_capture.view({batch.num_seqs, batch.n_kv_heads, group})
                                                 : at::empty({batch.num_seqs, batch.n_kv_heads, group}, f32);
    parts.o = o_part.data_ptr<float>();
    parts.m = m_part.data_ptr<float>();
    parts.l = l_part.data_ptr<float>();

    // The grid is splits × head_blocks. For example, 24 head blocks with 4 splits give 96 blocks.
    attn::dispatch_page_head("attn_decode", batch.page_size, batch.head_dim,
                             [&]<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
                                 launch_decode_split<IS_BF16, P, D>(p, scratch, parts,
                                                                    static_cast<unsigned>(splits * head_blocks),
                                                                    stream);
                             });
    // Queued after the split pass on the same stream, so the partials are complete when it reads
    // them. It uses one block per (sequence, query head) and writes the merged log-sum-exp to lse.
    launch_decode_combine<IS_BF16>(p, lse.data_ptr<float>(), parts,
                                   static_cast<unsigned>(batch.num_seqs * batch.n_q_heads), stream);
    // The mass step reads the merged lse, which is why it is queued after the combine.
    if (logit_scratch.defined())
        launch_decode_mass<IS_BF16>(p, static_cast<std::int32_t>(batch.page_size), scratch, lse.data_ptr<float>(),
                                    static_cast<unsigned>(head_blocks), stream);
}

// float32 runs on the scalar path; bfloat16 and float16 on the tensor cores
// when they can serve the batch.
at::Tensor paged_decode(const attn::PagedAttnBatch& batch, std::int64_t num_splits) {
    // Negative counts are rejected; 0 asks for planning.
    TORCH_CHECK(num_splits >= 0, "attn_decode: num_splits must be >= 0");
    // With no sequences, out is returned untouched and nothing is launched.
    if (batch.num_seqs == 0) return batch.out;
    const device::stream stream = device::current_stream();
    const c10::ScalarType type = batch.q.scalar_type();
    // The scalar path takes no split count, so num_splits is ignored for float32.
    if (type == c10::ScalarType::Float) {
        attn::launch_attn_scalar(batch, stream);
        return batch.out;
    }
    attn::require_tensor_core_support("attn_decode", batch);
    // Any type that is not float32 or bfloat16 runs as float16 here.
    if (type == c10::ScalarType::BFloat16) launch_tc_decode<c10::BFloat16, true>(batch, num_splits, stream);
    else launch_tc_decode<c10::Half, false>(batch, num_splits, stream);
    return batch.out;
}

}  // namespace

at::Tensor attn_decode_cuda(const at::Tensor& q, const at::Tensor& k_pool, const at::Tensor& v_pool,
                            const at::Tensor& page_tables, const at::Tensor& seqlens_k, const at::Tensor& rope_layout,
                            const rope_parameters& rope, double scale, std::optional<long> sliding_window,
                            const std::optional<at::Tensor>& k_norm_weight, const std::optional<at::Tensor>& mass,
                            const std::optional<at::Tensor>& cu_view_pages,
                            const std::optional<at::Tensor>& attention_mass_decay, double mass_base,
                            const std::optional<at::Tensor>& lse_capture, std::int64_t num_splits) {
    // paged_attn_batch builds and checks the batch; this decode entry point passes nullopt in the
    // position after page_tables.
    return paged_decode(attn::paged_attn_batch("attn_decode", q, k_pool, v_pool, page_tables, std::nullopt, seqlens_k,
                                               rope_layout, rope, scale, sliding_window, k_norm_weight, mass,
                                               cu_view_pages, attention_mass_decay, mass_base, lse_capture),
                        num_splits);
}

void write_kv_cuda(const at::Tensor& k_pool, const at::Tensor& v_pool, const at::Tensor& k_new,
                   const at::Tensor& v_new, const at::Tensor& page_tables,
                   const std::optional<at::Tensor>& cu_seqlens_q, const at::Tensor& seqlens_k) {
    // An undefined tensor counts as not on the device. cu_seqlens_q is checked only when given.
    const auto on_device = [](const at::Tensor& t) { return t.defined() && device::is_device_tensor(t); };
    TORCH_CHECK(on_device(k_pool) && on_device(v_pool) && on_device(k_new) && on_device(v_new) &&
                    on_device(page_tables) && on_device(seqlens_k) && (!cu_seqlens_q || on_device(*cu_seqlens_q)),
                "write_kv: all inputs must be CUDA tensors");
    const c10::ScalarType type = k_pool.scalar_type();
    TORCH_CHECK(v_pool.scalar_type() == type && k_new.scalar_type() == type && v_new.scalar_type() == type,
                "write_kv: k_pool, v_pool, k_new, v_new must share a dtype");
    attn::check_pools("write_kv", k_pool, v_pool);

    // The sizes are read from the pool as [pages, page_size, n_kv_heads, head_dim].
    const std::int64_t page_size = k_pool.size(1);
    const std::int64_t n_kv_heads = k_pool.size(2);
    const std::int64_t head_dim = k_pool.size(3);
    TORCH_CHECK(k_new.dim() == 3 && v_new.sizes() == k_new.sizes() && k_new.size(1) == n_kv_heads &&
                    k_new.size(2) == head_dim,
                "write_kv: k_new, v_new must be [num_new_tokens, n_kv_heads, head_dim] of the pool's heads");
    const std::int64_t num_new_tokens = k_new.size(0);
    TORCH_CHECK(page_tables.scalar_type() == at::kInt && page_tables.dim() == 2,
                "write_kv: page_tables must be int32 [num_seqs, max_pages]");
    const std::int64_t num_seqs = page_tables.size(0);
    const std::int64_t max_pages = page_tables.size(1);
    TORCH_CHECK(seqlens_k.scalar_type() == at::kInt && seqlens_k.dim() == 1 && seqlens_k.size(0) == num_seqs,
                "write_kv: seqlens_k must be int32 [num_seqs]");
    if (cu_seqlens_q) {
        TORCH_CHECK(cu_seqlens_q->scalar_type() == at::kInt && cu_seqlens_q->dim() == 1 &&
                        cu_seqlens_q->size(0) == num_seqs + 1,
                    "write_kv: cu_seqlens_q must be int32 [num_seqs + 1]");
    } else {
        // Without cu_seqlens_q, there must be exactly one new token per sequence.
        TORCH_CHECK(num_new_tokens == num_seqs, "write_kv: one new token per sequence without cu_seqlens_q");
    }
    // With no tokens the grid would be empty, so the function returns before launching.
    if (num_new_tokens == 0) return;

    // The new rows, tables and lengths are made contiguous before their pointers are passed. The
    // pools are passed as they are, together with their strides.
    const at::Tensor k = k_new.contiguous();
    const at::Tensor v = v_new.contiguous();
    const at::Tensor tables = page_tables.contiguous();
    const at::Tensor lengths = seqlens_k.contiguous();
    const at::Tensor cu = cu_seqlens_q ? cu_seqlens_q->contiguous() : at::Tensor();
    const element_type element = floating_element_type(type, "write_kv");

    // Rows without elements have nothing to store, and an empty block would
    // leave a launch error behind for some unrelated later check.
    const std::int64_t row = n_kv_heads * head_dim;
    if (row == 0) {
        // An empty row still goes through page-size dispatch, so an unsupported page size raises
        // just as it does when there is data.
        attn::dispatch_page_size("write_kv", page_size, [](auto) {});
        return;
    }
    // Each block gets at most 256 threads, and fewer when the row is shorter. For example, 8 heads
    // × 128 elements give 256 threads, while 1 head × 64 elements gives 64.
    const auto threads = static_cast<unsigned>(std::min<std::int64_t>(row, 256));
    launch_write_kv_kernel(element, page_size,
                           {.grid = {static_cast<unsigned>(num_new_tokens)}, .block = {threads}},
                           {.k_pool = k_pool.mutable_data_ptr(),
                            .v_pool = v_pool.mutable_data_ptr(),
                            .k_new = k.const_data_ptr(),
                            .v_new = v.const_data_ptr(),
                            .page_tables = tables.const_data_ptr<std::int32_t>(),
                            .cu_seqlens_q = cu.defined() ? cu.const_data_ptr<std::int32_t>() : nullptr,
                            .seqlens_k = lengths.const_data_ptr<std::int32_t>(),
                            .num_seqs = static_cast<std::int32_t>(num_seqs),
                            .max_pages = static_cast<std::int32_t>(max_pages),
                            .n_kv_heads = static_cast<std::int32_t>(n_kv_heads),
                            .head_dim = static_cast<std::int32_t>(head_dim),
                            .page_stride = k_pool.stride(0),
                            .token_stride = k_pool.stride(1),
                            .head_stride = k_pool.stride(2)});
}

}  // namespace vantorel

namespace vantorel::attn {

// (w + page_size - 2) / page_size + 1, without overflow for windows near the
// int64 limit (which see every page).
std::int64_t window_page_span(std::int64_t w, std::int64_t page_size) {
    // For example, w = 17 with pages of 16 gives 15 / 16 + 2 = 2, the same as (17 + 14) / 16 + 1.
    // A window of 1 or less always gives 1.
    return w <= 1 ? 1 : (w - 2) / page_size + 2;
}

// Each candidate i yields a chunk of ceil(pages / i) and the number of splits that actually hold
// pages. The cost is waves × (chunk + 1), where waves is ceil(head_blocks × splits / resident).
// The strict "<" keeps the smallest split count on a tie. For example, with 24 head blocks, 10
// pages and 64 resident blocks, 1 split costs 11 and 2 splits cost 6, and neither 3 (10) nor 4 (8)
// nor 5 (6) beats 2.
int auto_splits(std::int64_t head_blocks, std::int64_t pages, std::int64_t resident) {
    VANTOREL_CHECK(pages >= 1 && resident >= 1);
    int best = 1;
    std::int64_t best_cost = std::numeric_limits<std::int64_t>::max();
    // Capping i at half the pages, rounded up, keeps every chunk at two pages or more whenever
    // there are at least two pages. A separate cap of 128 also applies.
    const std::int64_t candidates = std::min<std::int64_t>((pages + 1) / 2, 128);
    for (std::int64_t i = 1; i <= candidates; ++i) {
        const std::int64_t chunk = (pages + i - 1) / i;
        // Rounding can leave trailing chunks empty. For example, 11 pages with i = 5 gives chunks
        // of 3, so only 4 splits.
        const std::int64_t splits = (pages + chunk - 1) / chunk;  // the chunks that hold pages
        const std::int64_t waves = (head_blocks * splits + resident - 1) / resident;
        const std::int64_t cost = waves * (chunk + 1);
        if (cost < best_cost) {
            best_cost = cost;
            best = static_cast<int>(splits);
        }
    }
    return best;
}

namespace {

// Function-local, so each instance and tuning row has its own, and within
// it one count per device: devices of one process may differ in their
// multiprocessors and residency. Each is measured once, on its device the
// first time that device needs it; a query that raises leaves it unset, and
// the next call measures again.
template <bool IS_BF16, int P, int D, int ROW>
std::int64_t kernel_resident() {
    static std::mutex mutex;
    static std::vector<std::optional<std::int64_t>> by_device;
    const int index = device::current_device();
    // The lock covers both the resize and the measurement, so concurrent first calls do not race
    // on the vector.
    const std::lock_guard lock(mutex);
    if (static_cast<std::size_t>(index) >= by_device.size()) by_device.resize(static_cast<std::size_t>(index) + 1);
    std::optional<std::int64_t>& resident = by_device[static_cast<std::size_t>(index)];
    // The count is blocks per multiprocessor times multiprocessors; for example, 2 × 108 gives
    // 216. The optional is set only if both queries return.
    if (!resident)
        resident = std::int64_t{decode_split_blocks_per_sm<IS_BF16, P, D>()} *
                   std::int64_t{device::device_properties(index).multi_processor_count};
    return *resident;
}

}  // namespace

template <class T, bool IS_BF16>
std::int64_t resident_split_ctas(const PagedAttnBatch& batch) {
    static_assert(std::is_same_v<T, c10::BFloat16> == IS_BF16);
    // Selects the instance for this page size, head dimension and tuning row, and returns that
    // instance's cached residency.
    return dispatch_page_head("attn_decode", batch.page_size, batch.head_dim,
                              []<int P, int D>(int_constant<P>, int_constant<D>) {
                                  return dispatch_attn_tuning([]<int ROW>(int_constant<ROW>) {
                                      return kernel_resident<IS_BF16, P, D, ROW>();
                                  });
                              });
}

// These explicit instantiations cover the two half-precision paths, since the template is defined
// only in this file.
template std::int64_t resident_split_ctas<c10::BFloat16, true>(const PagedAttnBatch&);
template std::int64_t resident_split_ctas<c10::Half, false>(const PagedAttnBatch&);

// The test compares the device's opt-in shared memory per block with the decode kernel's dynamic
// shared bytes for this page size and head dimension.
bool decode_fits(long page_size, long head_dim) {
    return dispatch_page_head("attn_decode", page_size, head_dim, []<int P, int D>(int_constant<P>, int_constant<D>) {
        return device::current_device_properties().shared_mem_per_block_optin >= decode_dynamic_shared_bytes<P, D>;
    });
}

}  // namespace vantorel::attn
