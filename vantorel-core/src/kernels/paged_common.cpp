/*
 * Checks the arguments of a paged attention call and packs them into a PagedAttnBatch, and decides
 * whether a dtype, page size, head dimension and head grouping can be served. paged_attn_batch
 * checks placement, dtypes and pool layout (through check_pools) before reading any size, then
 * stores contiguous forms of the small tensors, the pools as given, the rope turns table and an
 * uninitialised output. Float32 batches then go to launch_attn_scalar. Half and bfloat16 batches
 * pass require_tensor_core_support, which applies the same rule that attention_unsupported_reason
 * reports to callers.
 */
#include "kernels/paged_common.h"

#include "device/tensor.h"
#include "dtype_name.h"
#include "format.h"
#include "kernels/attn_scalar_launch.h"
#include "kernels/element_dispatch.h"
#include "kernels/paged_attention.h"
#include "kernels/paged_prefill.h"
#include "kernels/rope_tables.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <iterator>

namespace vantorel {

// Joins the names with ", " and puts " or " before the last one, so three dtypes read "a, b or c"
// and a single dtype has no separator.
std::string attention_dtype_names() {
    std::string names;
    for (std::size_t i = 0; i < std::size(attention_dtypes); ++i)
        names += (i == 0 ? "" : i + 1 == std::size(attention_dtypes) ? " or " : ", ") + dtype_name(attention_dtypes[i]);
    return names;
}

std::optional<std::string> attention_unsupported_reason(c10::ScalarType dtype, long page_size, long head_dim,
                                                        long n_q_heads, long n_kv_heads) {
    // Float32 runs on the scalar path, so only parity, the head-dim bound, page size and whole
    // groups matter here: no group cap and no shared-memory query.
    if (dtype == c10::ScalarType::Float) {
        // The scalar path, and the KV writes that every path shares.
        if (head_dim < 2 || head_dim % 2 != 0 || head_dim > attn::kMaxHeadDim)
            return format("head dim {} is not even and within [2, {}]", head_dim, attn::kMaxHeadDim);
        if (page_size != 16 && page_size != 32) return format("page size {} is not 16 or 32", page_size);
        // n_kv_heads < 1 is tested first, so the modulo never divides by zero.
        if (n_kv_heads < 1 || n_q_heads % n_kv_heads != 0)
            return format("{} query heads over {} KV heads is not a whole number of groups", n_q_heads, n_kv_heads);
        return std::nullopt;
    }
    if (dtype != c10::ScalarType::Half && dtype != c10::ScalarType::BFloat16)
        return format("dtype {} is not {}", dtype_name(dtype), attention_dtype_names());
    // Half and bfloat16 reach this point; the tensor-core paths take only these four head dims.
    if (head_dim != 64 && head_dim != 128 && head_dim != 256 && head_dim != 512)
        return format("head dim {} is not 64, 128, 256 or 512", head_dim);
    if (page_size != 16 && page_size != 32) return format("page size {} is not 16 or 32", page_size);
    // The group is capped at 16: 32 query heads over 2 KV heads (16) pass, while 32 over 1 fail.
    if (n_kv_heads < 1 || n_q_heads % n_kv_heads != 0 || n_q_heads / n_kv_heads > 16)
        return format("{} query heads over {} KV heads is not a group of at most 16", n_q_heads, n_kv_heads);
    // Both decode and prefill must fit, so a layer accepted here can run either. These queries
    // come after the size checks, so they only see head dims 64 to 512 and page sizes 16 or 32.
    if (!attn::decode_fits(page_size, head_dim) || !attn::prefill_fits(page_size, head_dim))
        return format("page size {} and head dim {} exceed the device's shared memory", page_size, head_dim);
    return std::nullopt;
}

}  // namespace vantorel

namespace vantorel::attn {
namespace {

// defined() is tested first, so an absent tensor fails the placement check rather than being
// queried.
bool on_device(const at::Tensor& t) { return t.defined() && device::is_device_tensor(t); }

}  // namespace

void check_pools(const char* name, const at::Tensor& k_pool, const at::Tensor& v_pool) {
    // Both pools must share strides because the kernels get one set, read from k_pool, for both.
    TORCH_CHECK(k_pool.dim() == 4 && v_pool.sizes() == k_pool.sizes() && v_pool.strides() == k_pool.strides(),
                name, ": k_pool and v_pool must be 4-D [num_pages, page_size, n_kv_heads, head_dim] of one shape "
                      "and stride");
    TORCH_CHECK(k_pool.stride(3) == 1, name, ": a pool's head_dim must be contiguous");
    // The kernels move keys and values in 16-byte pieces.
    const auto aligned = [](const at::Tensor& t) {
        // An empty pool has no data to load, so its pointer is not held to the alignment rule.
        return t.numel() == 0 || reinterpret_cast<std::uintptr_t>(t.const_data_ptr()) % 16 == 0;
    };
    const std::int64_t element = k_pool.element_size();
    // Strides are in elements, so they are scaled to bytes. For example, packed float16 with
    // head_dim 64 gives a head stride of 128 bytes and passes, while head_dim 4 gives 8 bytes and
    // fails.
    TORCH_CHECK(aligned(k_pool) && aligned(v_pool) && k_pool.stride(0) * element % 16 == 0 &&
                    k_pool.stride(1) * element % 16 == 0 && k_pool.stride(2) * element % 16 == 0,
                name, ": pool pages, tokens and heads must start at multiples of 16 bytes");
}

PagedAttnBatch paged_attn_batch(const char* name, const at::Tensor& q, const at::Tensor& k_pool,
                                const at::Tensor& v_pool, const at::Tensor& page_tables,
                                const std::optional<at::Tensor>& cu_seqlens_q, const at::Tensor& seqlens_k,
                                const at::Tensor& rope_layout, const rope_parameters& rope, double scale,
                                std::optional<long> sliding_window, const std::optional<at::Tensor>& k_norm_weight,
                                const std::optional<at::Tensor>& mass,
                                const std::optional<at::Tensor>& cu_view_pages,
                                const std::optional<at::Tensor>& attention_mass_decay, double mass_base,
                                const std::optional<at::Tensor>& lse_capture) {
    // Placement, dtype and pool checks come first, so the sizes read below come from tensors
    // already known to be CUDA pools of the right form.
    TORCH_CHECK(on_device(q) && on_device(k_pool) && on_device(v_pool) && on_device(page_tables) &&
                    on_device(seqlens_k) && on_device(rope_layout),
                name, ": all inputs must be CUDA tensors");
    TORCH_CHECK(k_pool.scalar_type() == q.scalar_type() && v_pool.scalar_type() == q.scalar_type(), name,
                ": q, k_pool, v_pool must share a dtype");
    TORCH_CHECK(q.dim() == 3, name, ": q must be 3-D [total_q, n_q_heads, head_dim]");
    check_pools(name, k_pool, v_pool);

    const std::int64_t total_q = q.size(0);
    const std::int64_t n_q_heads = q.size(1);
    const std::int64_t head_dim = q.size(2);
    const std::int64_t page_size = k_pool.size(1);
    const std::int64_t n_kv_heads = k_pool.size(2);
    // A seqlens_k of another rank is refused below; until then it has no sequences.
    const std::int64_t num_seqs = seqlens_k.dim() == 1 ? seqlens_k.size(0) : 0;
    TORCH_CHECK(!sliding_window || *sliding_window >= 1, name, ": sliding_window must be at least 1");
    TORCH_CHECK(k_pool.size(3) == head_dim, name, ": pool head_dim must match q");
    TORCH_CHECK(head_dim % 2 == 0 && head_dim <= kMaxHeadDim, name, ": head_dim must be even and <= ",
                kMaxHeadDim);
    TORCH_CHECK(n_kv_heads >= 1 && n_q_heads % n_kv_heads == 0, name,
                ": n_q_heads must be a multiple of n_kv_heads");
    TORCH_CHECK(seqlens_k.scalar_type() == at::kInt && seqlens_k.dim() == 1, name,
                ": seqlens_k must be int32 [num_seqs]");
    TORCH_CHECK(page_tables.scalar_type() == at::kInt && page_tables.dim() == 2 && page_tables.size(0) == num_seqs,
                name, ": page_tables must be int32 [num_seqs, max_pages]");
    TORCH_CHECK(rope_layout.scalar_type() == at::kInt && rope_layout.dim() == 2 &&
                    rope_layout.size(0) == num_seqs && rope_layout.size(1) == 3,
                name, ": rope_layout must be int32 [num_seqs, 3]");
    if (cu_seqlens_q) {
        const at::Tensor& cu = *cu_seqlens_q;
        TORCH_CHECK(on_device(cu) && cu.scalar_type() == at::kInt && cu.dim() == 1 && cu.size(0) == num_seqs + 1,
                    name, ": cu_seqlens_q must be int32 [num_seqs + 1] on CUDA");
    } else {
        // A decode call has one query row per sequence, so total_q has to equal num_seqs.
        TORCH_CHECK(total_q == num_seqs, name, ": one query row per sequence");
    }

    const std::int64_t max_pages = page_tables.size(1);
    // The three mass tensors are only meaningful together, so passing only some of them is an
    // error.
    TORCH_CHECK(mass.has_value() == cu_view_pages.has_value() && mass.has_value() == attention_mass_decay.has_value(),
                name, ": mass, cu_view_pages and attention_mass_decay are passed together or not at all");
    if (mass) {
        TORCH_CHECK(on_device(*mass) && on_device(*cu_view_pages) && on_device(*attention_mass_decay), name,
                    ": all inputs must be CUDA tensors");
        // mass is kept as given and written by the kernels. A non-contiguous one would have to be
        // copied, and the results written into that copy would never reach the caller.
        TORCH_CHECK(mass->scalar_type() == at::kFloat && mass->dim() == 3 && mass->size(1) == page_size &&
                        mass->size(2) == n_q_heads && mass->is_contiguous(),
                    name, ": mass must be contiguous fp32 [total_view_pages, page_size, n_q_heads]");
        TORCH_CHECK(cu_view_pages->scalar_type() == at::kInt && cu_view_pages->dim() == 1 &&
                        cu_view_pages->size(0) == num_seqs + 1,
                    name, ": cu_view_pages must be int32 [num_seqs + 1]");
        TORCH_CHECK(attention_mass_decay->scalar_type() == at::kFloat && attention_mass_decay->dim() == 1 &&
                        attention_mass_decay->size(0) == num_seqs,
                    name, ": attention_mass_decay must be fp32 [num_seqs]");
    }
    if (k_norm_weight) {
        TORCH_CHECK(on_device(*k_norm_weight) && k_norm_weight->dim() == 1 && k_norm_weight->size(0) == head_dim,
                    name, ": k_norm_weight must be a CUDA tensor of [head_dim]");
    }
    // Only the element count is checked, so any contiguous shape with total_q * n_q_heads floats
    // is accepted; it is stored as-is for the same reason as mass.
    if (lse_capture) {
        TORCH_CHECK(on_device(*lse_capture) && lse_capture->scalar_type() == at::kFloat &&
                        lse_capture->is_contiguous() && lse_capture->numel() == total_q * n_q_heads,
                    name, ": lse_capture must be a contiguous fp32 CUDA tensor of [total_q, n_q_heads] elements");
    }

    PagedAttnBatch batch;
    if (cu_seqlens_q) batch.cu_seqlens_q = cu_seqlens_q->contiguous();
    if (mass) {
        batch.mass = *mass;
        batch.cu_view_pages = cu_view_pages->contiguous();
        batch.attention_mass_decay = attention_mass_decay->contiguous();
    }
    // The kernels read the norm weight as float, so any dtype is converted here.
    if (k_norm_weight) batch.k_norm_weight = k_norm_weight->to(at::kFloat).contiguous();
    if (lse_capture) batch.lse_capture = *lse_capture;
    batch.q = q.contiguous();
    // The pools are not copied: they are written in place, and their strides, checked above, are
    // passed to the kernels.
    batch.k_pool = k_pool;
    batch.v_pool = v_pool;
    batch.page_tables = page_tables.contiguous();
    batch.seqlens_k = seqlens_k.contiguous();
    batch.rope_layout = rope_layout.contiguous();
    batch.rope_turns = rope_turns_per_position(rope, head_dim, q.device());
    // out takes the contiguous q's shape and dtype; every element is left for the kernels to fill.
    batch.out = at::empty(batch.q.sizes(), batch.q.options());
    batch.mass_base = mass_base;
    batch.scale = scale;
    // The check above makes any given window at least 1, so 0 can only mean that no window was
    // passed.
    batch.sliding_window = sliding_window.value_or(0);
    batch.num_seqs = num_seqs;
    batch.total_q = total_q;
    batch.n_q_heads = n_q_heads;
    batch.n_kv_heads = n_kv_heads;
    batch.head_dim = head_dim;
    batch.page_size = page_size;
    batch.max_pages = max_pages;
    return batch;
}

void launch_attn_scalar(const PagedAttnBatch& batch, device::stream stream) {
    // This returns before the dtype is looked at, so an empty batch of any dtype queues nothing
    // and never launches an empty grid.
    if (batch.total_q == 0 || batch.num_seqs == 0) return;
    const element_type type = floating_element_type(batch.q.scalar_type(), "attn_scalar");
    // One block per (query row, head): 3 rows with 8 heads give 24 blocks.
    launch_attn_scalar_kernel(type, batch.page_size, static_cast<unsigned>(batch.total_q * batch.n_q_heads), stream,
                              batch.params<void>());
}

void require_tensor_core_support(const char* name, const PagedAttnBatch& batch) {
    // This is the same rule that callers can query, so a refused batch gets the same reason they
    // would see.
    const std::optional<std::string> reason = attention_unsupported_reason(
        batch.q.scalar_type(), batch.page_size, batch.head_dim, batch.n_q_heads, batch.n_kv_heads);
    // value_or only builds the message; when there is no reason, the check passes and the message
    // is never used.
    TORCH_CHECK(!reason, name, ": ", reason.value_or(""));
}

}  // namespace vantorel::attn
