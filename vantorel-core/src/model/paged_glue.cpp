/*
 * paged_group_forward runs a group through caller-supplied layer and head functions. rope_q
 * reorders queries for the rotary kernel and back. paged_attention writes a layer's new keys and
 * values into the pools before attending over the paged cache, so this step's rows are visible to
 * its own attention. For a relevance layer, it allocates a per-slot mass buffer for the attention
 * kernel and folds it into the group's page mass.
 */
#include "model/paged_glue.h"

#include "kernels/paged_attention.h"
#include "kernels/paged_prefill.h"
#include "kernels/rope.h"

#include <ATen/ATen.h>

namespace vantorel {

at::Tensor paged_group_forward(const at::Tensor& embed, const GroupBatch& group, std::int64_t n_layers,
                               const std::function<at::Tensor(at::Tensor, std::int64_t)>& block,
                               const std::function<at::Tensor(at::Tensor)>& head) {
    // The embedding rows go in unscaled; any scaling is left to block.
    at::Tensor x = embed.index_select(0, group.token_ids);
    for (std::int64_t i = 0; i < n_layers; ++i) x = block(std::move(x), i);
    if (group.logit_rows.defined()) x = x.index_select(0, group.logit_rows);
    return head(std::move(x));
}

at::Tensor rope_q(const at::Tensor& q, const at::Tensor& positions, std::int64_t n_heads, std::int64_t head_dim,
                  const rope_parameters& rope) {
    // The rotary kernel works on [heads, rows, channels].
    const at::Tensor heads = q.view({q.size(0), n_heads, head_dim}).transpose(0, 1).contiguous();
    // The result is transposed back to [T, heads, head_dim] and made contiguous again.
    return rope_cuda(heads, positions, rope).transpose(0, 1).contiguous();
}

at::Tensor paged_attention(const at::Tensor& q, const at::Tensor& k_new, const at::Tensor& v_new, const kv& pools,
                           std::uint64_t kv_layer, const GroupBatch& group, bool mass_wanted, double scale,
                           const rope_parameters& rope, std::optional<std::int64_t> window,
                           const std::optional<at::Tensor>& k_norm_weight, const at::Tensor& lse) {
    // A group counts as prefill exactly when cu_seqlens_q is defined; decode groups leave it
    // undefined.
    const bool prefill = group.cu_seqlens_q.defined();
    const at::Tensor& seqlens_k = prefill ? group.prefill_seqlens_k : group.decode_seqlens_k;
    // The page tables become [S, capacity] for this KV layer alone.
    const at::Tensor page_tables = group.page_tables.select(0, static_cast<std::int64_t>(kv_layer));
    // In prefill, cu_seqlens_q tells the kernel which rows belong to which sequence; in decode,
    // each sequence contributes one row.
    if (k_new.defined())
        write_kv_cuda(pools.k_pool, pools.v_pool, k_new, v_new, page_tables,
                      prefill ? std::optional(group.cu_seqlens_q) : std::nullopt, seqlens_k);

    const std::optional<at::Tensor> lse_capture = lse.defined() ? std::optional(lse) : std::nullopt;
    // One float per token slot and query head of every view page of the group.
    std::optional<at::Tensor> mass, cu_view_pages, decay;
    // The buffer is float32 zeros of [total view pages, page_size, query heads], since k_pool's
    // dimension 1 is the page size.
    if (mass_wanted && group.cu_view_pages.defined()) {
        mass = at::zeros({group.page_mass.size(0), pools.k_pool.size(1), q.size(1)},
                         q.options().dtype(at::kFloat));
        cu_view_pages = group.cu_view_pages;
        decay = group.attention_mass_decay;
    }
    // The window is carried into the std::optional<long> type the attention kernels take.
    const std::optional<long> sliding_window = window ? std::optional<long>(*window) : std::nullopt;

    at::Tensor out =
        prefill ? attn_prefill_cuda(q, pools.k_pool, pools.v_pool, page_tables, group.cu_seqlens_q, seqlens_k,
                                    group.rope_layout, rope, scale, sliding_window, k_norm_weight, mass,
                                    cu_view_pages, decay, group.mass_base, lse_capture)
                : attn_decode_cuda(q, pools.k_pool, pools.v_pool, page_tables, seqlens_k, group.rope_layout, rope,
                                   scale, sliding_window, k_norm_weight, mass, cu_view_pages, decay,
                                   group.mass_base, lse_capture, /*num_splits=*/0);

    if (mass) {
        // A page counts by its most attended slot, each slot by its mean over
        // the query heads; the layers raise the page mass to their largest.
        at::Tensor page_mass = group.page_mass;
        // The mean over heads (dim 2), then the maximum over slots (dim 1), gives one value per
        // view page. The in-place maximum keeps the larger of old and new values: slots at 0.1 and
        // 0.4 give 0.4, which leaves an existing 0.5 unchanged. The GroupBatch tensor shares
        // storage with this handle, so the mass from each relevance layer carries into the next.
        at::maximum_out(page_mass, page_mass, mass->mean(2).amax(1));
    }
    return out;
}

}  // namespace vantorel
